// What the driver does before shaping, host names, redirection and the filtering
// thread take part: packets pass untouched and the peer's shaping requests are refused.
#include "flowcallout/driver.h"

volatile LONG FilteringState = 1;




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
