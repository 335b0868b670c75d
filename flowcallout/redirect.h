// An application's redirect entry: its device choice per protocol, and the table of
// entries by process id.
#pragma once

#include "flowcallout/driver.h"

struct RedirectDecision {
    LONG choice; // 0..15 a device, -2 split, -4 none yet, -5 no redirection, -6 restricted
    LONG previous;
    LONG mode; // 1 device, 2 split
    UCHAR decided;
    UCHAR used;
    UCHAR savedDevice; // 255 none
    LONG saved;
};

struct RedirectEntry {
    LIST_ENTRY pendList;
    ULONG pendCount;
    LONG state; // 0 live, 1 being freed, 2 freed
    LONG useCount;
    ULONG pid;
    UCHAR path[256];
    ULONG pathLength;
    ULONG hash;
    RedirectDecision proto[2]; // TCP, UDP
    UCHAR peerFlag, peerDevice;
    SHORT trafficClass;
    const char* reason;
};

constexpr ULONG kRedirectTableSize = 0x22000;
extern RedirectEntry* RedirectTable[kRedirectTableSize];
extern KSPIN_LOCK RedirectLock;
