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
        {FWStr("Direction", direction ? u" Inbound" : u"Outbound"),
         FNum(EtwField::HEX32, "Virtual Flag", agent), FNum(EtwField::U16, "LocalPort", localPort),
         FWStrN("ProcName", flow->processPath,
                static_cast<uint16_t>(std::min<ULONG>(flow->processPathLength, 0xFFFE)))});
}

// The classified packet's verdict from what the shaper did with its record: queued
// (absorbed), not shaped (permitted) or dropped (absorbed).
void ShapeVerdict(ULONG result, CfePacket* p, const FWPS_FILTER3* filter, FWPS_CLASSIFY_OUT0* out) {
    if (result == 0)
        return BlockAbsorbVerdict(out);
    FreeCfePacket(p);
    if (result == 1)
        return Permit(filter, out);
    BlockAbsorbVerdict(out);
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
    if (inj != FWPS_PACKET_NOT_INJECTED) {
        EtwWriteNotify(
            "Injected by Other",
            {FAStr("Injected by ", inj == FWPS_PACKET_INJECTED_BY_SELF    ? " Self"
                                   : inj == FWPS_PACKET_INJECTED_BY_OTHER ? " Other"
                                                                          : " Prior Self"),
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
        EtwWriteNotify(
            "TrackProcessOnly",
            {FWStrN("Name", flow->processPath,
                    static_cast<uint16_t>(std::min<ULONG>(flow->processPathLength, 0xFFFE))),
             FNum(EtwField::U16, "LocalPort", tuple.initiatorPort),
             FNum(EtwField::HEX64, "PID", flow->processId)});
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
        const ULONG code = ClassifyTcpSegment(p, flow, &payload);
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
    // Device of the packet.
    LONG device = flow->deviceId <= 15 ? flow->deviceId : -1;
    if (device < 0) {
        if (flow->redirectMode) {
            const LONG d = flow->redirectDeviceId != 255 ? flow->redirectDeviceId : processChoice;
            device = d >= 0 && d <= 15 ? d : -1;
        } else {
            UCHAR f = 2;
            if (flow->family == AF_INET) {
                ULONG a;
                memcpy(&a, flow->localAddress.address, 4);
                device = LookupDeviceByIpv4(a, &f, nullptr, nullptr);
            } else {
                device = FindDeviceByIpv6(flow->localAddress.address, &f, nullptr);
            }
            if (device >= 0 && (f & 0x10)) {
                FreeCfePacket(p);
                return Permit(filter, out);
            }
            if (device < 0) {
                if (flow->family == AF_INET)
                    CfeTraceMessage(0, "%s:  IpV4 Flow associated with an Invalid Device! checkPID",
                                    kFn);
                // The device the application's connections of this protocol last used.
                const LONG saved = processDevice <= 15 ? processDevice : -1;
                const bool unsupported = saved >= 0 && (GetDeviceFlags(saved, nullptr) & 0x10);
                device = unsupported ? -1 : saved;
                if (device < 0 && flow->family != AF_INET) {
                    if (unsupported)
                        CfeTraceMessage(0, "%s:  AF_INET6 DeviceID = %d is Unsupported", kFn,
                                        saved);
                    else
                        CfeTraceMessage(
                            0, "%s:  IpV6 PID %llu device Reference is to an Invalid Device!", kFn,
                            flow->processId);
                }
            }
        }
        if (device < 0) {
            FreeCfePacket(p);
            return Permit(filter, out);
        }
        flow->deviceId = static_cast<UCHAR>(device);
    }
    p->deviceId = static_cast<UCHAR>(device);
    // Local-LAN packets are never shaped: the outbound ones that must go inline leave at
    // once, the inbound ones pass.
    if (p->isLocalLan && gBypassLocalLAN == 1)
        return ShapeVerdict(direction == 0 ? ShapeOutboundPacket(p, true) : ShapeInboundPacket(p),
                            p, filter, out);
    UCHAR aperture = GetDeviceAperture(device, nullptr, nullptr);
    if (aperture > 15) {
        CfeTraceMessage(0, "\n%s: <<<<<ERROR>>>>> No Aperture Found for deviceId=%d\n", kFn,
                        device);
        // The packet's own local address names the device that serves it now.
        UCHAR f = 2;
        LONG derived;
        if (p->family == AF_INET) {
            const ULONG a = (ULONG(p->localAddress[0]) << 24) | (ULONG(p->localAddress[1]) << 16) |
                            (ULONG(p->localAddress[2]) << 8) | p->localAddress[3];
            derived = LookupDeviceByIpv4(a, &f, nullptr, nullptr);
        } else {
            derived = FindDeviceByIpv6(p->localAddress, &f, nullptr);
        }
        if (derived < 0 || derived > 15 || (f & 0x10)) {
            CfeTraceMessage(0,
                            "\n%s: <<<<<ERROR>>>>> DeviceId=%d Status=0x%x is Invalid derived from "
                            "Packet IP Forward Packet\n",
                            kFn, derived, f);
            FreeCfePacket(p);
            return Permit(filter, out);
        }
        device = derived;
        flow->deviceId = static_cast<UCHAR>(device);
        p->deviceId = static_cast<UCHAR>(device);
        aperture = GetDeviceAperture(device, nullptr, nullptr);
        if (aperture > 15) {
            CfeTraceMessage(0,
                            "\n%s: <<<<<ERROR>>>>> 2nd Attempt to get Aperture Failed for "
                            "deviceId=%d Drop Packet\n",
                            kFn, device);
            FreeCfePacket(p);
            return Permit(filter, out);
        }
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
    // Why the packet goes inline: the local-LAN rule, a pure acknowledgement or a failed
    // reroute (all set above), or the shaper bypass of its priority.
    const bool skipBit = p->priority < 6 && gBypassBwc[p->priority];
    if (skipBit)
        forceInline = true;
    // DSCP. Whether the record asks for its IP header to be generated (the packet's build
    // asks it for receives only).
    const bool forceIpGen = (p->flags & kPktRegenIp) != 0;
    const bool paloAlto = (agent & 0x20000) && (agent & 0x2000);
    const LONG enableDscp = ReadAcquire(&EnableDscp);
    const char* protoWord = flow->protocol == 6 ? "TCP" : "UDP";
    UCHAR dscp = 0;
    if (paloAlto) {
        CfeTraceMessage(0, "  Connected PaloAlto VPN Exclusion type is Active Virt=0x%x, don't tag",
                        agent);
        forceInline = true;
    } else {
        if (direction == 1 || p->isLocalLan) {
            CfeTraceMessage(
                0,
                "%s:  Packet NBL=0x%p is Ingress or LocalLAN %d so Don't bother setting DSCP bits",
                kFn, nbl, p->isLocalLan);
        } else {
            UCHAR candidate =
                __atomic_load_n(&gDscp[p->priority < 6 ? p->priority : 0], __ATOMIC_RELAXED);
            const LONG qos = ReadAcquire(&flow->qosState);
            if ((qos & 2) || (agent & 0x1000)) {
                CfeTraceMessage(0, "%s: QOS=0x%08x is disabled for this Flow SrcPort=%d Pid=%llu",
                                kFn, qos, p->localPort, flow->processId);
                candidate = 0;
            } else if (qos & 1) {
                CfeTraceMessage(0,
                                "%s:  QOS DSCP is enabled for this Flow QOS=0x%08x Pid=%llu "
                                "SrcPort=%d isVirt=0x%x",
                                kFn, qos, flow->processId, p->localPort, agent);
            }
            CfeTraceMessage(0,
                            "  %s Packet Priority=%d TcID=%d DscpBits=0x%02x forceInline=%d "
                            "skipBit=%d is_exemptDscp=%d",
                            protoWord, p->priority, slot, candidate, forceInline, skipBit,
                            flow->exemptFlow);
            if (flow->exemptFlow) {
                CfeTraceMessage(0,
                                "  Exempt Flow, Disable DSCP Bits=0x%x forceInline=%d "
                                "Redirected=%d NoRedir=%d & noBwc!",
                                candidate, forceInline, flow->redirectMode, !flow->redirectMode);
                candidate = 0;
                if (!flow->redirectMode)
                    forceInline = true;
            }
            if (slot == 2048) {
                CfeTraceMessage(0, "  NON-Classified TCID disable Tagging DSCP Bits=0x%x!",
                                candidate);
                candidate = 0;
            }
            if (forceIpGen) {
                if (enableDscp == 1)
                    dscp = candidate;
                CfeTraceMessage(0,
                                "%s:  Global Force IP header generation is set gEnableDscp=%lu "
                                "DSCP=%d Priority=%d tc_id=%d",
                                kFn, enableDscp, dscp, p->priority, slot);
            } else if (slot != 2048 && enableDscp) {
                dscp = candidate;
                CfeTraceMessage(
                    0, "  !forceIpGen DSCP EnableDscp %lu Setting 0x%x for priority %d TC_Id=%d",
                    enableDscp, dscp, p->priority, slot);
            } else {
                CfeTraceMessage(0,
                                "  TC_ID %d is Non-Classified or DSCP is disabled Globally, "
                                "Don't set DSCP 0x%x for priority %d TC_Id=%d",
                                slot, candidate, p->priority, slot);
            }
        }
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
    if (!paloAlto && direction == 0) {
        // Large sends on Wi-Fi to web ports go out as the stack built them.
        if (gWifiLSO && (p->flags & kPktLso)) {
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
        if ((slot == 2048 && !forceIpGen) || !enableDscp) {
            CfeTraceMessage(0,
                            "  Outbound TID=%d or g_EnabledDscp=%lu or ForceIpGen=%d Packet, "
                            "Don't set DSCP bits 0x%x",
                            slot, enableDscp, forceIpGen, p->dscp);
            p->dscp = dscp = 0;
        }
    }
    if (!forceInline)
        return ShapeVerdict(direction == 0 ? ShapeOutboundPacket(p, false) : ShapeInboundPacket(p),
                            p, filter, out);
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
    // Outbound: the driver generates the IP header of what it injects, unless a VPN
    // excludes the flow or an exempt flow goes out as it came.
    bool genOn = true;
    if (agent & 0x1000) {
        CfeTraceMessage(0, "  Connected VPN Exclusion type is Active Virt=0x%x", agent);
        genOn = false;
    }
    if (flow->exemptFlow && !flow->redirectMode && !(p->flags & kPktLso))
        genOn = false;
    bool inject = false;
    if (genOn && dscp && !paloAlto) {
        inject = true;
    } else {
        const LONG qos = ReadAcquire(&flow->qosState);
        CfeTraceMessage(0,
                        "  DSCP Packet mangle is disabled lu_forceIpGen=%lu g_forceIpGen=%lu "
                        "dscpBits=0x%02x QOS_State=0x%08x AckOnly=%d",
                        genOn, forceIpGen, dscp, qos, ackOnly);
        if (flow->redirectMode) {
            CfeTraceMessage(0,
                            "  Flow Is Redirected=%d || ACKOnly=%d Must Do Inline Outbound "
                            "Injection, SrcPort=%d AckOnly=%d TC_ID=%d FastProcess=%d",
                            flow->redirectMode, ackOnly, p->localPort, ackOnly, slot, forceInline);
            inject = true;
        } else if (gHookLayer3 == 1) {
            if (!(qos & 0x10000000)) {
                CfeTraceMessage(0,
                                "  QOS is not Verified(0x%x Num_fil=%d): Inline Inject srcPort=%d "
                                "TC_ID=%d Priority=%d",
                                qos, ReadAcquire(&flow->qosFilterCount), p->localPort, slot,
                                p->priority);
                inject = true;
            } else {
                CfeTraceMessage(0,
                                "  QOS is Verified(0x%x Num_fil=%d): 2 Process Pkt srcPort=%d "
                                "TC_ID=%d Priority=%d DSCP=0x%x isRedir=%d",
                                qos, ReadAcquire(&flow->qosFilterCount), p->localPort, slot,
                                p->priority, dscp, flow->redirectMode);
                if (dscp) {
                    CfeTraceMessage(0,
                                    "  QOS is Verified and DSCP/IsRedir Pkt Inline Inject "
                                    "srcPort=%d TC_ID=%d Priority=%d DSCP=0x%x isRedir=%d",
                                    p->localPort, slot, p->priority, dscp, flow->redirectMode);
                    inject = true;
                }
            }
        }
    }
    if (!inject) {
        CountAppBytes(p->appSlot, p->packetLength, p->flowHash, p->trafficClass, aperture, device);
        PacketForwardedEvent(flow, direction, agent, p->localPort);
        FreeCfePacket(p);
        return Permit(filter, out);
    }
    CfeTraceMessage(0, " Non-BWC %s Packet to be inline injected direction %s dscp=0x%x", protoWord,
                    "Outbound", dscp);
    p->flags |= kPktInjected;
    CfeTraceMessage(0, "%s: Do Inline Injection of Priority packet DSCP = 0x%x", kFn, dscp);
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
