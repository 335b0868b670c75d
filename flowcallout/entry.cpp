// Driver entry, the registry parameters with their defaults and clamps, and unload.
#include "flowcallout/driver.h"

volatile LONG DriverActive = 0;
volatile LONG DriverRunFlag = 0;
ULONG DriverVersion = 0;
volatile LONG FlowSequence = 0;
UCHAR SelectionSeed = 0;

ULONG gBypassLocalLAN = 1, gEnableDPC = 0, gDpcLoopCnt = 10000, gRxThreshold = 1000000;
ULONG gTxThreshold = 500000, gRxBatchLimit = 10, gRxDpcTimeout = 1, gHookLayer3 = 1;
ULONG gEnableTcpStats = 0, gRegisterWfpFirst = 0, gWifiLSO = 0, gEtwNotifyEvents = 65;
ULONG gEtwTraceEnable = 64, gMaxFlowEntries = 1048576;
ULONG64 gFortiTimeout = 300000;
UCHAR gBypassBwc[6] = {1, 0, 0, 0, 0, 0};
volatile LONG EnableDscp = 1;
volatile LONG DirectionSwitches = 3;
UCHAR gDscp[6] = {46, 46, 38, 0, 8, 8};
UCHAR gUserPriority[6] = {6, 5, 4, 0, 1, 2};
static UCHAR gRegistryDscp[6] = {46, 46, 38, 0, 8, 8}; // what the registry gave at start

HANDLE gInjectTransport = nullptr, gInjectL2 = nullptr, gInjectStream = nullptr;
PNDIS_GENERIC_OBJECT gNdisObject = nullptr;
WDFDRIVER gDriver = nullptr;
WDFDEVICE gDevice = nullptr;
PDEVICE_OBJECT gWdmDevice = nullptr;
KSPIN_LOCK HostNameLock, DeviceCounterLock, SharedMemoryLock;
static KSPIN_LOCK gSpareLock1, gSpareLock2;

namespace {

// The image's globals as a fresh load finds them (a test process loads it many times).
void SetDefaults() {
    InterlockedExchange(&InitStatus, 0);
    InterlockedExchange(&InitAttempts, 0);
    InterlockedExchange(&RingsMapped, 0);
    InterlockedExchange(&BwcState, 0);
    InterlockedExchange64(&DebugMessageMask, static_cast<LONG64>(0xC000000402000003ull));
    memset(gDeviceCounters, 0, sizeof gDeviceCounters);
    InterlockedExchange(&FilteringState, 1);
    InterlockedExchange(&FilteringThreadState, 1);
    InterlockedExchange(&FortinetFlowCount, 0);
    InterlockedExchange(&SpeedTestFlowCount, 0);
    InterlockedExchange(&MediaHostFlowCount, 0);
    InterlockedExchange(&Layer3Active, 0);
    InterlockedExchange(&WfpReady, 0);
    const UCHAR dscp[6] = {46, 46, 38, 0, 8, 8};
    memcpy(gRegistryDscp, dscp, 6);
    gBypassLocalLAN = 1;
    InterlockedExchange(&EnableDscp, 1);
    gEnableDPC = 0;
    gDpcLoopCnt = 10000;
    gRxThreshold = 1000000;
    gTxThreshold = 500000;
    gRxBatchLimit = 10;
    gRxDpcTimeout = 1;
    gFortiTimeout = 300000;
    gHookLayer3 = 1;
    gEnableTcpStats = 0;
    const UCHAR bypass[6] = {1, 0, 0, 0, 0, 0};
    memcpy(gBypassBwc, bypass, 6);
    gRegisterWfpFirst = 0;
    gWifiLSO = 0;
    gEtwNotifyEvents = 65;
    gEtwTraceEnable = 64;
    gMaxFlowEntries = 1048576;
    InterlockedExchange(&DirectionSwitches, 3);
}

bool QueryULong(WDFKEY key, const char16_t* name, ULONG* value) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    return NT_SUCCESS(WdfRegistryQueryULong(key, &n, value));
}

void DestroyInjectionHandles() {
    for (HANDLE* h : {&gInjectTransport, &gInjectL2, &gInjectStream})
        if (*h) {
            FwpsInjectionHandleDestroy0(*h);
            *h = nullptr;
        }
}

} // namespace

void CfeReadRegistryParameters(WDFDRIVER driver) {
    WDFKEY key = nullptr;
    if (!NT_SUCCESS(
            WdfDriverOpenParametersRegistryKey(driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        gRegisterWfpFirst = 1; // every built-in default stays
        return;
    }
    ULONG v;
    if (QueryULong(key, u"BypassLocalLAN", &v))
        gBypassLocalLAN = v >= 2 ? 1 : v;
    if (QueryULong(key, u"EnableDscp", &v) && v <= 1)
        InterlockedExchange(&EnableDscp, static_cast<LONG>(v));
    if (QueryULong(key, u"EnableDPC", &v))
        gEnableDPC = (v >= 1 && v <= 3) ? v : 0;
    static const char16_t* const kDscpNames[6] = {u"DSCP_P1", u"DSCP_P2", u"DSCP_P3",
                                                  u"DSCP_P4", u"DSCP_P5", u"DSCP_P6"};
    for (int i = 0; i < 6; ++i)
        if (QueryULong(key, kDscpNames[i], &v))
            gDscp[i] = static_cast<UCHAR>(v & 0xFF);
    gDpcLoopCnt = gEnableDPC ? 1000 : 10000;
    if (QueryULong(key, u"DpcLoopCnt", &v))
        gDpcLoopCnt = v;
    if (QueryULong(key, u"RxThreshold", &v))
        gRxThreshold = v < 50000 ? 50000 : v;
    if (QueryULong(key, u"TxThreshold", &v))
        gTxThreshold = v;
    if (QueryULong(key, u"RxBatchLimit", &v))
        gRxBatchLimit = v > 100 ? 100 : v;
    if (QueryULong(key, u"RxDpcTimeout", &v))
        gRxDpcTimeout = v;
    if (QueryULong(key, u"FortiTimeout", &v))
        gFortiTimeout = v;
    if (QueryULong(key, u"HookLayer3", &v))
        gHookLayer3 = v >= 2 ? 1 : v;
    if (QueryULong(key, u"EnableTcpStats", &v))
        gEnableTcpStats = v == 1 ? 1 : 0;
    EtwStateEvent("<<< TCP Analytics >>>", gEnableTcpStats ? " Enabled" : " Disabled");
    UCHAR bypass[8] = {};
    ULONG got = 0, type = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"BypassBwc");
    if (NT_SUCCESS(WdfRegistryQueryValue(key, &name, sizeof bypass, bypass, &got, &type)) &&
        type == REG_BINARY)
        memcpy(gBypassBwc, bypass, 6);
    if (QueryULong(key, u"RegisterWfpFirst", &v))
        gRegisterWfpFirst = v;
    if (QueryULong(key, u"WifiLSO", &v))
        gWifiLSO = v;
    if (QueryULong(key, u"EtwNotifyEvents", &v))
        gEtwNotifyEvents = v;
    gEtwNotifyEvents |= 1;
    if (QueryULong(key, u"EtwTraceEnable", &v))
        gEtwTraceEnable = v;
    if (QueryULong(key, u"MaxFlowEntries", &v))
        gMaxFlowEntries = v < 1024 ? 1024 : v & ~1023u;
    if (QueryULong(key, u"NoBWC", &v) && v <= 3)
        InterlockedExchange(&DirectionSwitches, static_cast<LONG>(v));
    WdfRegistryClose(key);
    memcpy(gRegistryDscp, gDscp, 6);
}

void ResetDscpFromRegistry() {
    for (int i = 0; i < 6; ++i)
        __atomic_store_n(&gDscp[i], gRegistryDscp[i], __ATOMIC_RELAXED);
}

NTSTATUS CreateControlDevice(WDFDRIVER driver, PWDFDEVICE_INIT init) {
    ResetApertureTable();
    FlowTableInit();
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_NETWORK);
    WdfDeviceInitSetCharacteristics(init, FILE_DEVICE_SECURE_OPEN, FALSE);
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, cfe::kDeviceName);
    RtlInitUnicodeString(&link, cfe::kLinkName);
    NTSTATUS status = WdfDeviceInitAssignName(init, &name);
    if (NT_SUCCESS(status))
        status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &gDevice);
    if (NT_SUCCESS(status))
        status = WdfDeviceCreateSymbolicLink(gDevice, &link);
    if (NT_SUCCESS(status))
        status = CreateDefaultQueue(gDevice);
    if (NT_SUCCESS(status)) {
        gWdmDevice = WdfDeviceWdmGetDeviceObject(gDevice);
        CfeReadRegistryParameters(driver);
        status = CfeSetupWfp(gWdmDevice);
    }
    if (NT_SUCCESS(status)) {
        KeInitializeSpinLock(&gSpareLock1);
        KeInitializeSpinLock(&gSpareLock2);
        WdfControlFinishInitializing(gDevice);
        const ULONGLONG t = KeQueryInterruptTime();
        InterlockedExchange(&FlowSequence, static_cast<LONG>(t & 0xFFFFFFFF));
        SelectionSeed = static_cast<UCHAR>(static_cast<ULONG>(t & 0xFFFFFFFF) % 101);
    }
    if (init)
        WdfDeviceInitFree(init);
    return status;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    DriverVersion = cfe::kDriverVersion;
    SetDefaults();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags = WdfDriverInitNonPnpDriver;
    config.EvtDriverUnload = CfeCoEvtDriverUnload;
    NTSTATUS status =
        WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, &gDriver);
    if (!NT_SUCCESS(status))
        goto failed;
    {
        static DECLARE_CONST_UNICODE_STRING(sddl, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
        PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(gDriver, &sddl);
        if (!init) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto failed;
        }
        KeInitializeSpinLock(&HostNameLock);
        KeInitializeSpinLock(&DeviceCounterLock);
        KeInitializeSpinLock(&SharedMemoryLock);
        status = CreateControlDevice(gDriver, init);
        if (!NT_SUCCESS(status))
            goto failed;
    }
    if (!NT_SUCCESS(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT,
                                               &gInjectTransport)))
        gInjectTransport = nullptr;
    if (!NT_SUCCESS(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &gInjectL2)))
        gInjectL2 = nullptr;
    if (!NT_SUCCESS(
            FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_STREAM, &gInjectStream)))
        gInjectStream = nullptr;
    gNdisObject = NdisAllocateGenericObject(driver_object, kTagNdis, 0);
    if (!gNdisObject) {
        status = STATUS_NO_MEMORY;
        goto failed;
    }
    status = AllocatePacketPools();
    if (!NT_SUCCESS(status))
        goto failed;
    status = StartMessageThread();
    if (!NT_SUCCESS(status))
        goto failed;
    if (status != STATUS_SUCCESS) {
        InterlockedExchange(&DriverActive, 1);
        return status;
    }
    CfeRegisterTracing(driver_object, registry_path);
    if (gEtwTraceEnable & 8) {
        EtwWriteTrace("Inbound Threshold", {FNum(EtwField::U32, "Threshold Value", gRxThreshold)});
        EtwWriteTrace("Outbound Threshold", {FNum(EtwField::U32, "Threshold Value", gTxThreshold)});
    }
    if (gHookLayer3 == 1) {
        EtwStateEvent("Layer3 processing", " Enabled");
        FiveTupleInit();
    } else {
        EtwStateEvent("Layer3 processing", " Disabled");
    }
    EtwStateEvent("Layer2 Ethernet MAC", " Disabled");
    InterlockedExchange(&DriverActive, 1);
    InterlockedExchange(&DriverRunFlag, 1);
    return STATUS_SUCCESS;

failed:
    if (gEngine)
        CfeUnregisterCallouts();
    HostNameCacheFree();
    DestroyInjectionHandles();
    if (gNdisObject) {
        FreePacketPools();
    }
    StopMessageThread();
    return status;
}

VOID CfeCoEvtDriverUnload(WDFDRIVER) {
    InterlockedExchange(&DriverActive, 0);
    InterlockedExchange(&DriverRunFlag, 0);
    InterlockedExchange(&BwcState, 0);
    LockPeerTransitions();      // a cancelled peer's teardown finishes first
    CfeSetFilteringState(1, 1); // the filtering thread uses the peer's command event
    CancelShaperTimers();
    ShaperShutdown();
    StopMessageThread();
    // Withdraw the peer's regions: nothing reads them from here on.
    CfeUnmapCommRings();
    ReleaseCommRegions();
    WDFREQUEST pended = static_cast<WDFREQUEST>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PendedWaitRequest), nullptr));
    if (pended && NT_SUCCESS(WdfRequestUnmarkCancelable(pended)))
        WdfRequestComplete(pended, STATUS_SUCCESS);
    CfeSetFilteringState(1, 1);
    UnlockPeerTransitions();
    RemoveAllFlowContexts();
    HostNameCacheFree();
    FiveTupleFree();
    ClearFlowStateTable();
    CfeUnregisterCallouts();
    CfeDeleteWfpObjects();
    DestroyInjectionHandles();
    FreePacketPools();
    EtwWriteNotify("QuillonCoDriver Service Stopping",
                   {FNum(EtwField::HEX64, "WDFDRIVER", reinterpret_cast<ULONG_PTR>(gDriver))});
    EtwWriteTrace("QuillonCoDriver TraceEvents Stopping",
                  {FNum(EtwField::HEX64, "WDFDRIVER", reinterpret_cast<ULONG_PTR>(gDriver))});
    CfeUnregisterTracing();
    gDevice = nullptr;
    gWdmDevice = nullptr;
}
