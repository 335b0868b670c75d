// Kernel devices seen from user mode: CreateFileW on "\\.\<link>" opens a device that a
// driver of the kernel-mode stand-in created (in this or another process), and
// DeviceIoControl sends it a device-control request. Memory from VirtualAlloc is shared
// pages, so a driver can lock and map a buffer of this process.
#pragma once

#ifndef WINPLAT_API
#include <windows.h>
#endif

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04

WINPLAT_BEGIN_C
WINPLAT_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                        DWORD nInBufferSize, LPVOID lpOutBuffer,
                                        DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                        LPOVERLAPPED lpOverlapped);
WINPLAT_API LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                                       DWORD flProtect);
WINPLAT_API BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
WINPLAT_END_C

#ifdef __cplusplus
namespace winplat::ext_test {
// The NTSTATUS with which the calling thread's last DeviceIoControl completed.
WINPLAT_API LONG last_device_status();
} // namespace winplat::ext_test
#endif
