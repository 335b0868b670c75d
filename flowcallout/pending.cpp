// What the driver does before shaping, host names, redirection and the filtering
// thread take part: packets pass untouched and the peer's shaping requests are refused.
#include "flowcallout/driver.h"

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
volatile LONG AppliedRedirectCommands = 0;
NTSTATUS ApplyRedirectCommand(ULONG, LONG, LONG) {
    // Redirection is not built: a command answers no pended request and is only counted.
    InterlockedIncrement(&AppliedRedirectCommands);
    return STATUS_SUCCESS;
}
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
