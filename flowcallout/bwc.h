// Bandwidth-controller objects and token buckets: per device and direction one
// controller with six priority classes, and per application an object with its own
// bucket and a FIFO of queued packets.
#pragma once

#include <ntddk.h>

struct BwcBucket {
    ULONG rate; // bytes per second
    LONG64 tokens;
    ULONG64 last; // milliseconds of interrupt time
    LONG64 burst;
    LONG64 refillPerMs;
    ULONG multiplier;
    LONG64 total;
    KSPIN_LOCK lock;
};

struct BwcQueueNode {
    PVOID packet;
    BwcQueueNode* next;
};

// What every queued packet record begins with.
struct BwcPacketHeader {
    PVOID self;
    ULONG length;
    LIST_ENTRY listEntry;
    ULONG key1, key2; // the connection's flow-table index and second word
    BwcQueueNode node;
    bool chargeIfRefused;
};

constexpr ULONG kBwcTag = 0xFEEDC1A2;

struct BwcObject {
    volatile LONG tag;
    volatile LONG queued;
    LONG classIndex;
    ULONG rate;
    BwcQueueNode* head;
    BwcQueueNode* tail;
    ULONG queuedBytes;
    ULONG byteLimit;
    ULONG rateCopy;
    BwcBucket bucket;
    KSPIN_LOCK lock;
    // References besides the owning slot's: flows that hold the object and queued
    // packets. The memory goes only when the last one is dropped.
    volatile LONG refs;
};

struct BwcListNode {
    BwcObject* object;
    BwcListNode* next;
};

struct BwcClassList {
    BwcListNode* head;
    BwcListNode* tail;
    BwcListNode* cursor;
    volatile LONG count;
    LONG spare;
};

struct BwcController {
    BwcClassList classes[6];
    BwcBucket aggregate;
    BwcBucket guaranteed[6];
    BwcBucket ceiling[6];
    KSPIN_LOCK lock;
};

enum : ULONG {
    kBwcFound = 0,
    kBwcAggregateLow = 1,
    kBwcNoTag = 3,
    kBwcObjectLow = 3,
    kBwcEmpty = 4
};
constexpr LONG64 kBwcAdmit = 1514;

ULONG BwcSetRate(BwcBucket* b, ULONG rate);
LONG64 BwcRefill(BwcBucket* b); // lock held
LONG64 BwcConsume(BwcBucket* b, LONG64 amount, bool force);
BwcObject* BwcAllocate(BwcController* c, LONG cls, ULONG rate);
void BwcFree(BwcController* c, BwcObject* o);
void BwcReference(BwcObject* o);
void BwcRelease(BwcObject* o);
ULONG BwcChangeClass(BwcController* c, BwcObject* o, LONG cls, ULONG rate);
bool BwcEnqueue(BwcController* c, BwcObject* o, BwcPacketHeader* packet, ULONG length, PLONG count,
                bool charge);
ULONG BwcDequeueOne(BwcController* c, BwcPacketHeader** packet, PULONG length, PLONG64 aggregate,
                    PLONG64 object);
ULONG BwcDequeueBatch(BwcController* c, PLIST_ENTRY list, PULONG count, PLONG64 aggregate,
                      PLONG64 object, ULONG max);
ULONG BwcFlushObject(BwcController* c, BwcObject* o, PLIST_ENTRY list);
ULONG BwcRemoveFlowPackets(BwcController* c, BwcObject* o, PLIST_ENTRY list, ULONG key1,
                           ULONG key2);
ULONG BwcQueueTotals(BwcController* c, PULONG bytes);
BwcController* BwcControllerCreate(ULONG rate);
void BwcControllerFree(BwcController* c);
void BwcControllerSetRate(BwcController* c, ULONG rate);
void BwcSetClassCeiling(BwcController* c, LONG cls, ULONG rate);
void BwcRefreshAll(BwcController* c);
LONG64 BwcChargeHierarchy(BwcController* c, BwcObject* o, LONG64 amount);
// percentage x rate / 100 without overflow.
inline ULONG BwcPercentOf(ULONG rate, ULONG percent) {
    return static_cast<ULONG>(static_cast<ULONG64>(rate) * percent / 100);
}
