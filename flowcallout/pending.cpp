// What the driver does before shaping, host names, redirection and the filtering
// thread take part: packets pass untouched and the peer's shaping requests are refused.
#include "flowcallout/driver.h"

volatile LONG SpeedTestFlowCount = 0, MediaHostFlowCount = 0;
const char kSpeedTestHostName[18] = {'s', 'p', 'e', 'e', 'd', 't', 'e', 's', 't', '.', 'e', 'x', 'e', 'm', 'p', 't', '.', 'x'};
volatile LONG ShaperRunning = 0;
volatile LONG FilteringState = 1;

void ClassifyInit() {}

void CfeTransportClassifyFn(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*,
                            const void*, const FWPS_FILTER3* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
    if (out->rights & FWPS_RIGHT_ACTION_WRITE)
        PermitVerdict(filter, out);
}
void IpPacketClassifyFn(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const void*,
                        const FWPS_FILTER3* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
    if (out->rights & FWPS_RIGHT_ACTION_WRITE)
        PermitVerdict(filter, out);
}
void IpPacketFlowDeleteFn(UINT16, UINT32, UINT64) {}

void HostNameCacheInit() {}
void HostNameCacheFree() {}
DnsCacheEntry* LookupDnsName(CfeFlowContext*) {
    return nullptr;
}
const char* DnsEntryName(const DnsCacheEntry*, ULONG* length) {
    *length = 0;
    return "";
}
bool IsSpeedTestName(const char*, ULONG) {
    return false;
}
void ReleaseFlowHostNameCounts(CfeFlowContext*) {}

void ResetApertureTable() {
    const UCHAR dscp[6] = {46, 46, 38, 0, 8, 8};
    memcpy(gDscp, dscp, 6);
}
NTSTATUS BwcInitDpcs() {
    return PeerAttached() ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}
void ShaperShutdown() {}
void CancelShaperTimers() {}
void DropAllApertureQueues(bool) {}
NTSTATUS SetApertureMode(ULONG, ULONG, ULONG, ULONG) {
    return STATUS_INVALID_DEVICE_STATE;
}
NTSTATUS SetAppShaping(ULONG, ULONG, ULONG, ULONG, ULONG) {
    return STATUS_INVALID_DEVICE_STATE;
}
NTSTATUS SetClassCeilings(ULONG, ULONG, ULONG, ULONG) {
    return STATUS_INVALID_DEVICE_STATE;
}
void QueryQueueTotals(ULONG* a, ULONG* b, ULONG* c, ULONG* d) {
    *a = *b = *c = *d = 0;
}
void ApertureFlowLeft(CfeFlowContext*, ULONG, PVOID, LONG, LONG) {}
SHORT ProcessTrafficClass(CfeFlowContext*) {
    return 2048;
}

NTSTATUS CfeSetFilteringState(ULONG state, ULONG mode) {
    if (mode & 1)
        InterlockedExchange(&FilteringState, static_cast<LONG>(state));
    return STATUS_SUCCESS;
}
NTSTATUS QueueAnnounceWorkItem() {
    return STATUS_SUCCESS;
}
void ResetDeviceRecords() {}
NTSTATUS RefreshDeviceRecord(ULONG, ULONG) {
    return STATUS_SUCCESS;
}

NTSTATUS CfeAddRedirectCallouts() {
    return STATUS_SUCCESS;
}
NTSTATUS CfeAddRedirectFilters() {
    return STATUS_SUCCESS;
}
NTSTATUS CfeRegisterRedirectCallouts(PDEVICE_OBJECT) {
    return STATUS_SUCCESS;
}
void CfeUnregisterRedirectCallouts() {}
void CfeDeleteRedirectCallouts() {}
void FreeAllRedirectEntries() {}
RedirectEntry* LookupProcessRecord(ULONG, const UCHAR*, ULONG, ULONG) {
    return nullptr;
}
ULONG RedirectEntryHash(const UCHAR* path, ULONG length) {
    UCHAR zeros[8] = {};
    return Crc32(zeros, 8, Crc32(path, length)) & 0x21FFF;
}
bool MultiDeviceRedirectActive() {
    return false;
}
