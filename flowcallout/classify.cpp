// Transport classification: per packet of a flow with a context, pass it, take it over
// and send it again inline (DSCP-marked), queue it in the shaper of its device, or
// consume it; plus the byte counters and the completions of injected packets.
#include "flowcallout/packet.h"

namespace {

volatile LONG64 gFortiStamp = 0;

void Add64(UCHAR* base, size_t off, ULONG64 v) {
    __atomic_fetch_add(reinterpret_cast<ULONG64*>(base + off), v, __ATOMIC_RELAXED);
}

LONG Slot(LONG tc) {
    return tc < 0 ? 2048 : tc;
}

void AddDevice(LONG device, ULONG64 DeviceCounters::*field, ULONG bytes) {
    if (device < 0 || device > 15)
        return;
    InStackLock lock(&DeviceCounterLock);
    gDeviceCounters[device].*field += bytes;
}

void Permit(const FWPS_FILTER3* filter, FWPS_CLASSIFY_OUT0* out) {
    PermitVerdict(filter, out);
}

// A packet the driver looked at and let go on unchanged.
void PacketForwardedEvent(const CfeFlowContext* flow, ULONG direction, ULONG agent,
                          USHORT localPort) {
    EtwWriteNotify(
        "Packet Forwarded",
        {FAStr("Direction", direction ? " Inbound" : "Outbound"),
         FNum(EtwField::HEX32, "Virtual Flag", agent), FNum(EtwField::U16, "LocalPort", localPort),
         FWStrN("ProcName", flow->processPath,
                static_cast<uint16_t>(std::min<ULONG>(flow->processPathLength, 0xFFFE)))});
}

} // namespace

void ClassifyInit() {
    InterlockedExchange64(&gFortiStamp, 0);
}

void CountPacketBytes(ULONG flowHash, ULONG bytes, LONG tc, ULONG send, LONG aperture,
                      LONG device) {
    (void)aperture;
    SharedAccess shared;
    if (!shared)
        return;
    const LONG slot = Slot(tc);
    if (slot > 2053)
        return;
    if (UCHAR* r4 = shared.r4(); r4 && flowHash < cfe::kFlowStatsCount)
        Add64(r4 + static_cast<size_t>(flowHash) * cfe::kFlowStatsSize, send ? 20 : 12, bytes);
    Add64(shared.r1() + cfe::kR1AppStats + cfe::kAppStatsSize * slot, send ? 8 : 0, bytes);
    AddDevice(device, send ? &DeviceCounters::sent : &DeviceCounters::received, bytes);
}

void CountAppBytes(LONG appSlot, ULONG bytes, ULONG flowHash, LONG tc, LONG aperture, LONG device) {
    if (appSlot < 0 || appSlot > 2053)
        return CountPacketBytes(flowHash, bytes, tc, 1, aperture, device);
    SharedAccess shared;
    if (!shared)
        return;
    Add64(shared.r1() + cfe::kR1AppStats + cfe::kAppStatsSize * appSlot, 8, bytes);
    if (UCHAR* r4 = shared.r4(); r4 && flowHash < cfe::kFlowStatsCount)
        Add64(r4 + static_cast<size_t>(flowHash) * cfe::kFlowStatsSize, 20, bytes);
    AddDevice(device, &DeviceCounters::sent, bytes);
}

void CountUndeliveredBytes(ULONG flowHash, ULONG bytes, LONG tc, ULONG send, LONG aperture,
                           LONG device) {
    const LONG slot = Slot(tc);
    if (slot > 2053)
        return;
    {
        SharedAccess shared;
        if (shared) {
            if (UCHAR* r4 = shared.r4();
                r4 && flowHash != 0xFFFFFFFF && flowHash < cfe::kFlowStatsCount)
                Add64(r4 + static_cast<size_t>(flowHash) * cfe::kFlowStatsSize, send ? 36 : 28,
                      bytes);
            Add64(shared.r1() + cfe::kR1AppStats + cfe::kAppStatsSize * slot, send ? 24 : 16,
                  bytes);
        }
    }
    AddDevice(device,
              send ? &DeviceCounters::sentUndelivered : &DeviceCounters::receivedUndelivered,
              bytes);
    ApertureCountClassBytes(aperture, slot, send, bytes);
}

void InlineSendComplete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN) {
    auto* p = static_cast<CfePacket*>(context);
    if (!p) {
        FwpsFreeCloneNetBufferList0(nbl, 0);
        return;
    }
    const NTSTATUS status = nbl->Status;
    FreePacketClone(p);
    if (ReadAcquire(&BwcState) == 1) {
        if (!NT_SUCCESS(status))
            CountUndeliveredBytes(p->flowHash, p->packetLength, p->trafficClass, 1,
                                  p->apertureIndex, p->deviceId);
        else
            CountAppBytes(p->appSlot, p->packetLength, p->flowHash, p->trafficClass,
                          p->apertureIndex, p->deviceId);
    }
    FreeCfePacket(p);
}

void QueuedSendComplete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN dispatch) {
    InlineSendComplete(context, nbl, dispatch);
}

void QueuedReceiveComplete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN) {
    auto* p = static_cast<CfePacket*>(context);
    const NTSTATUS status = nbl->Status;
    if (!p) {
        FwpsFreeCloneNetBufferList0(nbl, 0);
        return;
    }
    FreePacketClone(p);
    if (ReadAcquire(&BwcState) == 1 && !(p->flags & kPktInjected)) {
        if (!NT_SUCCESS(status))
            CountUndeliveredBytes(p->flowHash, p->packetLength, p->trafficClass, 0,
                                  p->apertureIndex, p->deviceId);
        else
            CountPacketBytes(p->flowHash, p->packetLength, p->trafficClass, 0, p->apertureIndex,
                             p->deviceId);
    }
    FreeCfePacket(p);
}

NTSTATUS InjectTransportSend(CfePacket* p, FWPS_INJECT_COMPLETE0 completion) {
    if (!p)
        return STATUS_INVALID_PARAMETER_1;
    NTSTATUS s = STATUS_INVALID_PARAMETER_2;
    if (p->clone) {
        FWPS_TRANSPORT_SEND_PARAMS1 args{};
        args.remoteAddress = p->remoteAddress;
        args.remoteScopeId = p->remoteScope;
        args.controlData = p->controlData;
        args.controlDataLength = p->controlDataLength;
        s = FwpsInjectTransportSendAsync1(gInjectTransport, nullptr, p->endpointHandle, 0, &args,
                                          p->family, p->compartment, p->clone, completion, p);
        if (NT_SUCCESS(s))
            return s;
    }
    CountUndeliveredBytes(p->flowHash, p->packetLength, p->trafficClass, 1, p->apertureIndex,
                          p->deviceId);
    FreeCfePacket(p);
    return s;
}

void CfeTransportClassifyFn(const FWPS_INCOMING_VALUES0* values,
                            const FWPS_INCOMING_METADATA_VALUES0* meta, void* layerData,
                            const void*, const FWPS_FILTER3* filter, UINT64 flowContext,
                            FWPS_CLASSIFY_OUT0* out) {
    static const char* kFn = "CfeTransportClassifyFn";
    if (!(out->rights & FWPS_RIGHT_ACTION_WRITE))
        return;
    auto* nbl = static_cast<NET_BUFFER_LIST*>(layerData);
    if (!nbl)
        return Permit(filter, out);
    const FWPS_PACKET_INJECTION_STATE inj =
        FwpsQueryPacketInjectionState0(gInjectTransport, nbl, nullptr);
    if (inj == FWPS_PACKET_INJECTED_BY_SELF || inj == FWPS_PACKET_INJECTED_BY_OTHER) {
        EtwWriteNotify(
            "Injected by Other",
            {FAStr("Injected by ", inj == FWPS_PACKET_INJECTED_BY_SELF ? " Self" : " Other"),
             FAStr("at Filtering", " Layer4"),
             FNum(EtwField::U64, "NBL", reinterpret_cast<ULONG_PTR>(nbl))});
        return Permit(filter, out);
    }
    if (!GetSharedMemory() || !ReadAcquire(&DriverActive) || !flowContext ||
        !ValueHash(flowContext))
        return Permit(filter, out);
    USHORT family;
    ULONG direction;
    LayerToFamily(values->layerId, &family, &direction);
    FlowTuple tuple;
    if (!NT_SUCCESS(ParseFlowValues(values, meta, &tuple))) {
        CfeTraceMessage(0, "\n<<<<<<<<<<<<< %s:  Invalid 5 Tuple, exit  >>>>>>>>>>>>>\n",
                        "trans_SanityCheck");
        return Permit(filter, out);
    }
    if (!AnyApertureAttached()) {
        CfeTraceMessage(
            0, "\n<<<<<<<<<<<<< %s:   Now have 0 devices attached  Prior_cnt=%d  >>>>>>>>>>>>>\n",
            kFn, 0);
        return Permit(filter, out);
    }
    const LONG switches = ReadAcquire(&DirectionSwitches);
    if (direction == 0 && tuple.responderPort == 53) {
        // A DNS query passes; its id is noted so that only its answer is parsed later.
        CfeFlowContext* dns;
        {
            InStackLock lock(&FlowTableLock);
            dns = FlowTableLookup(flowContext, ValueSequence(flowContext),
                                  static_cast<ULONG>(ValueHash(flowContext)));
        }
        if (dns && dns->isDns && nbl->FirstNetBuffer)
            NoteDnsQuery(dns, nbl->FirstNetBuffer, tuple.transportHeaderSize);
        return Permit(filter, out);
    }
    if (direction == 1 ? !(switches & 2) : !(switches & 1))
        return Permit(filter, out);
    CfeFlowContext* flow;
    {
        InStackLock lock(&FlowTableLock);
        flow = FlowTableLookup(flowContext, ValueSequence(flowContext),
                               static_cast<ULONG>(ValueHash(flowContext)));
    }
    if (!flow) {
        CfeTraceMessage(0, "%s:  No Flow Data found for FlowHash=%d LayerId=%d Seed=0x%x", kFn,
                        static_cast<int>(ValueHash(flowContext)), values->layerId,
                        ValueSequence(flowContext));
        return Permit(filter, out);
    }
    const ULONG agent = ReadAgentFlags();
    if ((agent & 0x4000) || ReadAcquire(&FortinetFlowCount) > 0) {
        const LONG64 now = static_cast<LONG64>(KeQueryInterruptTime() / 10000);
        LONG64 stamp = ReadNoFence64(&gFortiStamp);
        if (!stamp) {
            InterlockedExchange64(&gFortiStamp, now);
            stamp = now;
        }
        CfeTraceMessage(
            0, "  Active Fortinet connection, FortiTime Stamp=%llu CurtTime=%llu ExpiredTime=%llu",
            stamp, now, now - stamp);
        if (static_cast<ULONG64>(now - stamp) < gFortiTimeout)
            return Permit(filter, out);
    } else if (ReadNoFence64(&gFortiStamp)) {
        InterlockedExchange64(&gFortiStamp, 0);
    }
    if (flow->trackOnly) {
        CfeTraceMessage(0, "%s: Flow is tagged as Track only, Don't Process it.", kFn);
        return Permit(filter, out);
    }
    if (flow->isTunnel) {
        CfeTraceMessage(0, "%s: Flow is a Tunnel PID=%llu, Don't touch it's flows", kFn,
                        flow->processId);
        return Permit(filter, out);
    }
    bool firstOfDirection = false;
    {
        InStackLock lock(&FlowTableLock);
        if (flow->firstSeen[direction] == 0) {
            flow->firstSeen[direction] = flowContext;
            InterlockedIncrement(&flow->useCount);
            firstOfDirection = true;
        }
    }
    SHORT processClass = 2048;
    LONG processChoice = -5;
    UCHAR processDevice = 255;
    if (CountProcessFlow(flow, firstOfDirection, &processClass, &processChoice, &processDevice))
        flow->trafficClass = processClass;
    if (!BwcIsRunning()) {
        CfeTraceMessage(0, "%s:  BWC has Invalid State!  BwcState=0x%x flowHash=0x%x", kFn,
                        ReadAcquire(&BwcState), flow->flowHash);
        const USHORT rp = flow->responderPort;
        if (rp == 80 || rp == 443 || rp == 8080 || rp == 8443) {
            bool refusedEarly = false;
            if (CfePacket* early =
                    BuildCfePacket(values, meta, nbl, flow, direction, &refusedEarly)) {
                ParseHostNameFromPacket(flow, early, nbl);
                FreeCfePacket(early);
            }
        }
        return Permit(filter, out);
    }
    if (direction == 1 &&
        FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_ALE_CLASSIFY_REQUIRED))
        return Permit(filter, out);
    if (direction == 1) {
        // IPsec-protected, not in tunnel mode: left to the stack.
        FWPS_PACKET_LIST_INFORMATION0 info{};
        if (NT_SUCCESS(FwpsGetPacketListSecurityInformation0(nbl, 0xFFFFFFFD, &info)) &&
            (info.securityFlags & 4) && !(info.securityFlags & 0x20))
            return Permit(filter, out);
    }
    bool forceInline = false;
    if (flow->isLocalLan && gBypassLocalLAN == 1) {
        if (flow->redirectMode || flow->isDns ||
            (direction == 1 && flow->protocol == 6 && flow->processOverride))
            forceInline = true;
        else
            return Permit(filter, out);
    }
    bool refused = false;
    CfePacket* p = BuildCfePacket(values, meta, nbl, flow, direction, &refused);
    if (!p)
        return Permit(filter, out);
    if (flow->exemptFlow) {
        CfeTraceMessage(0, " Flow is for speedtest/exemptDSCP, reset DSCP to 0, direction=%d!",
                        direction);
        p->dscp = 0;
    }
    p->isLocalLan = static_cast<UCHAR>(flow->isLocalLan);
    const USHORT remotePort = direction == 0 ? tuple.responderPort : tuple.responderPort;
    bool ackOnly = false;
    if (direction == 1 && p->remotePort == 53) {
        if (nbl->FirstNetBuffer && !nbl->FirstNetBuffer->Next)
            ParseDnsAnswer(flow, nbl->FirstNetBuffer);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    if (flow->protocol == 17) {
        if (flow->redirectMode && direction == 0) {
            bool gone = false;
            const NTSTATUS rs = RerouteUdpPacket(p, flow, &gone);
            EtwWriteNotify("UDP MRat Change",
                           {FNum(EtwField::U64, "PID", flow->processId),
                            FNum(EtwField::I8, "From", flow->deviceId),
                            FNum(EtwField::I8, "To", flow->redirectDeviceId),
                            FAStr("Was", NT_SUCCESS(rs) ? "Successful" : "Unsuccessful")});
            if (NT_SUCCESS(rs)) {
                CfeTraceMessage(0, "  UDP Reroute Send Success, drop original NBL");
                return BlockAbsorbVerdict(out);
            }
            if (gone)
                return Permit(filter, out);
            FreePacketClone(p);
            p->redirected = 0;
            forceInline = true;
        }
        // Best-path datagrams that arrive on a device other than the one chosen are dropped.
        if (direction == 1 && processChoice == -3 && processDevice <= 15 &&
            processDevice != p->deviceId) {
            FreeCfePacket(p);
            return BlockAbsorbVerdict(out);
        }
        if (flow->responderPort == 443)
            ParseHostNameFromPacket(flow, p, nbl);
    } else if (flow->protocol == 6) {
        // The application now wants another device: reset the connection so that it
        // connects again there.
        if (flow->redirectMode && direction == 0 && CheckPacketRedirect(p, flow, nullptr)) {
            const NTSTATUS rs = SendTcpReset(p, flow);
            EtwWriteNotify("TCP MRat Change",
                           {FNum(EtwField::U64, "PID", flow->processId),
                            FNum(EtwField::I8, "RST Sent", 1),
                            FAStr("Was", NT_SUCCESS(rs) ? "Successful" : "Unsuccessful")});
            FreeCfePacket(p);
            return BlockAbsorbVerdict(out);
        }
        ULONG payload = 0;
        const ULONG code = ClassifyTcpSegment(p, &payload);
        if (code & 1) {
            FreeCfePacket(p);
            return Permit(filter, out);
        }
        if ((code & 2) && ReadAcquire(&EnableDscp))
            ackOnly = forceInline = true;
        if (!p->redirected) {
            if (flow->responderPort == 80 || flow->responderPort == 443 ||
                flow->responderPort == 8080)
                ParseHostNameFromPacket(flow, p, nbl);
            else if (flow->responderPort == 5060)
                ParseWebSocketOrigin(flow, p, nbl);
            if (ReadAcquire(&MediaHostFlowCount) && ReadAcquire(&flow->hostNameFlags) == 0 &&
                direction == 0 && InterlockedIncrement(&flow->hostNameProbeCount) < 6 &&
                payload > 60)
                DetectMediaHost(flow, p, nbl);
        }
    }
    (void)remotePort;
    LONG device = flow->deviceId <= 15 ? flow->deviceId : -1;
    if (device < 0) {
        if (flow->redirectMode && flow->redirectDeviceId <= 15) {
            device = flow->redirectDeviceId;
        } else if (flow->family == AF_INET) {
            ULONG a;
            memcpy(&a, flow->localAddress.address, 4);
            UCHAR f = 2;
            device = LookupDeviceByIpv4(a, &f, nullptr, nullptr);
            if (device >= 0 && (f & 0x10))
                device = -1;
            if (device < 0)
                CfeTraceMessage(0, "%s:  IpV4 Flow associated with an Invalid Device! checkPID",
                                kFn);
        } else {
            UCHAR f = 2;
            device = FindDeviceByIpv6(flow->localAddress.address, &f, nullptr);
            if (device < 0)
                CfeTraceMessage(0, "%s:  IpV6 PID %llu device Reference is to an Invalid Device!",
                                kFn, flow->processId);
        }
        if (device < 0) {
            FreeCfePacket(p);
            return Permit(filter, out);
        }
        flow->deviceId = static_cast<UCHAR>(device);
    }
    p->deviceId = static_cast<UCHAR>(device);
    const UCHAR aperture = GetDeviceAperture(device, nullptr, nullptr);
    if (aperture > 15) {
        CfeTraceMessage(0, "\n%s: <<<<<ERROR>>>>> No Aperture Found for deviceId=%d\n", kFn,
                        device);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    if (!IsApertureShaping(aperture, direction)) {
        CfeTraceMessage(0,
                        "\n%s: <<<<<ERROR>>>>> %s ApertureID %d has invalid State for deviceId=%d "
                        "Forward Packet\n",
                        kFn, direction ? " Inbound" : "Outbound", aperture, device);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    p->apertureIndex = aperture;
    p->shaperLength = p->packetLength > 0xFC00 ? 0xFC00 : p->packetLength;
    UCHAR cls = 0, sendPct, receivePct;
    bool classChanged;
    LONG slot = GetTrafficClass(flow, flow->flowHash, aperture, direction, &cls, &sendPct,
                                &receivePct, &classChanged);
    if (slot == 2048 && flow->trafficClass != 2048 && flow->trafficClass != -1)
        slot = flow->trafficClass;
    p->trafficClass = static_cast<SHORT>(slot);
    p->priority = cls;
    if (!GetSharedMemory()) {
        CfeTraceMessage(0, "\n%s:   Shared Memroy went NULL, can't continue\n", kFn);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    p->appSlot = slot <= 2053 ? slot : -1;
    p->object = AttachFlowObject(flow, direction, aperture, slot, &p->controller);
    if (!forceInline && p->priority < 6 && gBypassBwc[p->priority])
        forceInline = true;
    // DSCP
    bool paloAlto = (agent & 0x20000) && (agent & 0x2000);
    UCHAR dscp = 0;
    if (paloAlto) {
        CfeTraceMessage(0, "  Connected PaloAlto VPN Exclusion type is Active Virt=0x%x, don't tag",
                        agent);
        forceInline = true;
    } else if (direction == 1 || p->isLocalLan) {
        CfeTraceMessage(
            0, "%s:  Packet NBL=0x%p is Ingress or LocalLAN %d so Don't bother setting DSCP bits",
            kFn, nbl, p->isLocalLan);
    } else {
        UCHAR candidate =
            __atomic_load_n(&gDscp[p->priority < 6 ? p->priority : 0], __ATOMIC_RELAXED);
        const LONG qos = ReadAcquire(&flow->qosState);
        if ((qos & 2) || (agent & 0x1000)) {
            CfeTraceMessage(0, "%s: QOS=0x%08x is disabled for this Flow SrcPort=%d Pid=%llu", kFn,
                            qos, p->localPort, flow->processId);
            candidate = 0;
        }
        if (flow->exemptFlow) {
            candidate = 0;
            if (!flow->redirectMode)
                forceInline = true;
        }
        if (slot == 2048)
            candidate = 0;
        dscp = (slot != 2048 && ReadAcquire(&EnableDscp)) ? candidate : 0;
        const USHORT rport = p->remotePort;
        if (rport == 80 || rport == 443 || rport == 5938 || rport == 8080) {
            CfeTraceMessage(
                0,
                "%s:WEB Desination Port %d disable DSCP for WEB/Teamviewer traffic DscpBits= 0x%x ",
                kFn, rport, dscp);
            dscp = 0;
            if (rport == 8080 || rport == 5938)
                flow->exemptFlow = 1;
        }
    }
    p->dscp = dscp;
    // Large sends on Wi-Fi to web ports go out as the stack built them.
    if (gWifiLSO && direction == 0 && (p->flags & kPktLso)) {
        ULONG word28 = 0;
        GetDeviceAperture(device, nullptr, &word28);
        const USHORT rport = p->remotePort;
        if (word28 == 12 && (rport == 80 || rport == 443 || rport == 8443)) {
            EtwWriteTrace("LSO is Enabled",
                          {FNum(EtwField::U32, "PID", static_cast<ULONG>(flow->processId)),
                           FNum(EtwField::U32, "NumNbls", p->nblCount),
                           FNum(EtwField::U32, "NumNetBufs", p->nbCount),
                           FNum(EtwField::U32, "Total Packetlen", p->packetLength)});
            CountAppBytes(p->appSlot, p->packetLength, p->flowHash, p->trafficClass, aperture,
                          device);
            FreeCfePacket(p);
            return Permit(filter, out);
        }
    }
    if (!forceInline) {
        const ULONG r = direction == 0 ? ShapeOutboundPacket(p, false) : ShapeInboundPacket(p);
        if (r == 0)
            return BlockAbsorbVerdict(out);
        FreeCfePacket(p);
        if (r == 1)
            return Permit(filter, out);
        return BlockAbsorbVerdict(out);
    }
    CfeTraceMessage(0,
                    "%s:  NoBWC || forceInlie Process priority %d Packet=0x%p Protocol=%d TCID=%d "
                    "BwcPriority=%d Redir=%d",
                    kFn, p->priority, p, p->protocol, slot, p->priority, flow->redirectMode);
    if (direction == 1) {
        CountPacketBytes(p->flowHash, p->packetLength, p->trafficClass, 0, aperture, device);
        PacketForwardedEvent(flow, direction, agent, p->localPort);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    const bool genOn =
        !(agent & 0x1000) && !(flow->exemptFlow && !flow->redirectMode && !(p->flags & kPktLso));
    bool inject = false;
    if (genOn && dscp && !paloAlto) {
        inject = true;
    } else if (flow->redirectMode || ackOnly) {
        inject = flow->redirectMode != 0;
    } else if (gHookLayer3 == 1 && !paloAlto) {
        const LONG qos = ReadAcquire(&flow->qosState);
        inject = !(qos & 0x10000000) || dscp;
    }
    if (!inject) {
        CountAppBytes(p->appSlot, p->packetLength, p->flowHash, p->trafficClass, aperture, device);
        PacketForwardedEvent(flow, direction, agent, p->localPort);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    p->flags |= kPktInjected;
    NTSTATUS s = ClonePacket(p);
    if (s == STATUS_NDIS_INVALID_PACKET) {
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    if (!NT_SUCCESS(s)) {
        CountUndeliveredBytes(p->flowHash, p->packetLength, p->trafficClass, 1, aperture, device);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    s = InjectTransportSend(p, InlineSendComplete);
    if (NT_SUCCESS(s))
        return BlockAbsorbVerdict(out);
    return Permit(filter, out);
}
