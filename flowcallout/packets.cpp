// Packet helpers: the CRCs, the flow-table hash, the 5-tuple table that maps IP-layer
// packets to connections, and the NDIS pools.
#include "flowcallout/driver.h"

namespace {

ULONG gCrcTable[256];
bool gCrcReady = false;

void BuildCrcTable() {
    for (ULONG i = 0; i < 256; ++i) {
        ULONG c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        gCrcTable[i] = c;
    }
    gCrcReady = true;
}

struct FiveTupleEntry {
    LIST_ENTRY links;
    ULONG64 value;
    FiveTupleKey key;
    UCHAR pad[80 - sizeof(LIST_ENTRY) - 8 - sizeof(FiveTupleKey)];
};
static_assert(sizeof(FiveTupleEntry) == 80);

struct Bucket {
    LIST_ENTRY head;
    LONG count;
};

constexpr ULONG kBuckets = 65536;
Bucket* gTables[4] = {};
KSPIN_LOCK gTupleLock;
NDIS_HANDLE gNblPool = nullptr, gNbPool = nullptr;

// CRC-16 over the 16-bit protocol, both ports and both addresses (IPv4: two zero bytes
// before the 4-byte addresses, 16 bytes in all; IPv6: 38 bytes).
USHORT FiveTupleHash(const FiveTupleKey* k) {
    UCHAR bytes[38] = {};
    memcpy(bytes, &k->protocol, 2);
    memcpy(bytes + 2, &k->port1, 2);
    memcpy(bytes + 4, &k->port2, 2);
    if (k->family == AF_INET) {
        memcpy(bytes + 8, k->address1, 4);
        memcpy(bytes + 12, k->address2, 4);
        return Crc16Ccitt(bytes, 16);
    }
    memcpy(bytes + 6, k->address1, 16);
    memcpy(bytes + 22, k->address2, 16);
    return Crc16Ccitt(bytes, 38);
}

Bucket* TableFor(const FiveTupleKey* k) {
    const int index = (k->family == AF_INET ? 0 : 2) + (k->protocol == 17 ? 0 : 1);
    return gTables[index];
}

} // namespace

ULONG Crc32(const void* data, size_t length, ULONG crc) {
    if (!gCrcReady)
        BuildCrcTable();
    const auto* p = static_cast<const UCHAR*>(data);
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = gCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

USHORT Crc16Ccitt(const void* data, size_t length) {
    const auto* p = static_cast<const UCHAR*>(data);
    USHORT crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<USHORT>(p[i]) << 8;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<USHORT>((crc << 1) ^ 0x1021)
                                 : static_cast<USHORT>(crc << 1);
    }
    return crc;
}

ULONG FlowKeyHash(ULONG64 value, const AddressRecord* first, const AddressRecord* second,
                  ULONG word) {
    UCHAR key[56] = {};
    memcpy(key, first, 20);
    memcpy(key + 20, second, 20);
    memcpy(key + 40, &value, 8);
    memcpy(key + 48, &word, 4);
    return Crc32(key, sizeof key) & 0xFFFFF;
}

void FiveTupleInit() {
    KeInitializeSpinLock(&gTupleLock);
    for (auto& t : gTables) {
        t = static_cast<Bucket*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Bucket) * kBuckets, kTagFiveTuple));
        if (!t)
            continue;
        for (ULONG i = 0; i < kBuckets; ++i) {
            InitializeListHead(&t[i].head);
            t[i].count = 0;
        }
    }
}

void FiveTupleFree() {
    for (auto& t : gTables) {
        if (!t)
            continue;
        for (ULONG i = 0; i < kBuckets; ++i)
            while (!IsListEmpty(&t[i].head))
                ExFreePoolWithTag(
                    CONTAINING_RECORD(RemoveHeadList(&t[i].head), FiveTupleEntry, links),
                    kTagFiveTuple);
        ExFreePoolWithTag(t, kTagFiveTuple);
        t = nullptr;
    }
}

PVOID FiveTupleInsert(const FiveTupleKey* key, PLONG bucket, ULONG64 value) {
    Bucket* table = TableFor(key);
    if (!table)
        return nullptr;
    auto* e = static_cast<FiveTupleEntry*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FiveTupleEntry), kTagFiveTuple));
    if (!e)
        return nullptr;
    e->key = *key;
    e->value = value;
    const USHORT h = FiveTupleHash(key);
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&gTupleLock, &lh);
    InsertTailList(&table[h].head, &e->links);
    ++table[h].count;
    KeReleaseInStackQueuedSpinLock(&lh);
    *bucket = h;
    return e;
}

void FiveTupleRemove(PVOID entry, LONG bucket) {
    auto* e = static_cast<FiveTupleEntry*>(entry);
    Bucket* table = TableFor(&e->key);
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&gTupleLock, &lh);
    RemoveEntryList(&e->links);
    if (table && bucket >= 0 && bucket < static_cast<LONG>(kBuckets) && table[bucket].count > 0)
        --table[bucket].count;
    KeReleaseInStackQueuedSpinLock(&lh);
    ExFreePoolWithTag(e, kTagFiveTuple);
}

ULONG64 FiveTupleLookup(const FiveTupleKey* key) {
    Bucket* table = TableFor(key);
    if (!table)
        return 0;
    const USHORT h = FiveTupleHash(key);
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&gTupleLock, &lh);
    ULONG64 v = 0;
    for (PLIST_ENTRY p = table[h].head.Flink; p != &table[h].head; p = p->Flink) {
        auto* e = CONTAINING_RECORD(p, FiveTupleEntry, links);
        if (!memcmp(&e->key, key, sizeof *key)) {
            v = e->value;
            break;
        }
    }
    KeReleaseInStackQueuedSpinLock(&lh);
    return v;
}

NTSTATUS AllocatePacketPools() {
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    lp.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.fAllocateNetBuffer = TRUE;
    lp.PoolTag = PoolTag("NblP");
    gNblPool = NdisAllocateNetBufferListPool(gNdisObject, &lp);
    NET_BUFFER_POOL_PARAMETERS bp{};
    bp.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    bp.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bp.Header.Size = NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bp.PoolTag = PoolTag("NblP");
    gNbPool = NdisAllocateNetBufferPool(gNdisObject, &bp);
    if (!gNblPool || !gNbPool) {
        FreePacketPools();
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

void FreePacketPools() {
    if (gNbPool)
        NdisFreeNetBufferPool(gNbPool);
    if (gNblPool)
        NdisFreeNetBufferListPool(gNblPool);
    gNbPool = gNblPool = nullptr;
    if (gNdisObject) {
        NdisFreeGenericObject(gNdisObject);
        gNdisObject = nullptr;
    }
}
