// What the driver does before shaping, host names, redirection and the filtering
// thread take part: packets pass untouched and the peer's shaping requests are refused.
#include "flowcallout/driver.h"

volatile LONG SpeedTestFlowCount = 0, MediaHostFlowCount = 0;
const char kSpeedTestHostName[18] = {'s', 'p', 'e', 'e', 'd', 't', 'e', 's', 't', '.', 'e', 'x', 'e', 'm', 'p', 't', '.', 'x'};
volatile LONG FilteringState = 1;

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
void ParseHostNameFromPacket(CfeFlowContext*, CfePacket*, NET_BUFFER_LIST*) {}
void ParseWebSocketOrigin(CfeFlowContext*, CfePacket*, NET_BUFFER_LIST*) {}
void DetectMediaHost(CfeFlowContext*, CfePacket*, NET_BUFFER_LIST*) {}
void ParseDnsAnswer(CfeFlowContext*, NET_BUFFER*) {}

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
