// Packet helpers: the CRCs, the flow-table hash, the 5-tuple table that maps IP-layer
// packets to connections, and the NDIS pools.
#include "flowcallout/driver.h"
#include "flowcallout/packet.h"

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

struct TupleBucket {
    LIST_ENTRY head;
    LONG count;
};

constexpr ULONG kTupleBuckets = 65536;
TupleBucket* gTables[4] = {};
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

TupleBucket* TableFor(const FiveTupleKey* k) {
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
        t = static_cast<TupleBucket*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TupleBucket) * kTupleBuckets, kTagFiveTuple));
        if (!t)
            continue;
        for (ULONG i = 0; i < kTupleBuckets; ++i) {
            InitializeListHead(&t[i].head);
            t[i].count = 0;
        }
    }
}

void FiveTupleFree() {
    for (auto& t : gTables) {
        if (!t)
            continue;
        for (ULONG i = 0; i < kTupleBuckets; ++i)
            while (!IsListEmpty(&t[i].head))
                ExFreePoolWithTag(
                    CONTAINING_RECORD(RemoveHeadList(&t[i].head), FiveTupleEntry, links),
                    kTagFiveTuple);
        ExFreePoolWithTag(t, kTagFiveTuple);
        t = nullptr;
    }
}

PVOID FiveTupleInsert(const FiveTupleKey* key, PLONG bucket, ULONG64 value) {
    TupleBucket* table = TableFor(key);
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
    TupleBucket* table = TableFor(&e->key);
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&gTupleLock, &lh);
    RemoveEntryList(&e->links);
    if (table && bucket >= 0 && bucket < static_cast<LONG>(kTupleBuckets) && table[bucket].count > 0)
        --table[bucket].count;
    KeReleaseInStackQueuedSpinLock(&lh);
    ExFreePoolWithTag(e, kTagFiveTuple);
}

ULONG64 FiveTupleLookup(const FiveTupleKey* key) {
    TupleBucket* table = TableFor(key);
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

namespace {

struct ResetBuffer {
    PMDL mdl;
    UCHAR bytes[60];
};

USHORT FoldSum(ULONG sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<USHORT>(~sum);
}

ULONG AddWords(const UCHAR* p, ULONG n, ULONG sum) {
    for (ULONG i = 0; i + 1 < n; i += 2)
        sum += (ULONG(p[i]) << 8) | p[i + 1];
    if (n & 1)
        sum += ULONG(p[n - 1]) << 8;
    return sum;
}

void ResetComplete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN) {
    auto* b = static_cast<ResetBuffer*>(context);
    NdisFreeNetBufferList(nbl);
    IoFreeMdl(b->mdl);
    ExFreePoolWithTag(b, kTagCopyBuffer);
}

} // namespace

// The reset goes to the local stack, as if the remote end had sent it: the application's
// socket closes and its next connect is redirected to the device now chosen.
NTSTATUS SendTcpReset(CfePacket* p, CfeFlowContext* flow) {
    if (p->protocol != 6)
        return static_cast<NTSTATUS>(0xC0290051);
    if (!p->transportHeaderSize || !p->stackNbl || !p->stackNbl->FirstNetBuffer)
        return static_cast<NTSTATUS>(0xC0290052);
    if (p->direction != 0)
        return STATUS_NO_MEMORY;
    (void)flow;
    NET_BUFFER* nb = p->stackNbl->FirstNetBuffer;
    UCHAR storage[20];
    auto* t = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 20, storage, 1, 0));
    if (!t)
        return static_cast<NTSTATUS>(0xC0290052);
    const ULONG hlen = (t[12] >> 4) * 4;
    const ULONG payload = nb->DataLength > hlen ? nb->DataLength - hlen : 0;
    const ULONG seq = (ULONG(t[4]) << 24) | (ULONG(t[5]) << 16) | (ULONG(t[6]) << 8) | t[7];
    const ULONG ack = (ULONG(t[8]) << 24) | (ULONG(t[9]) << 16) | (ULONG(t[10]) << 8) | t[11];
    auto* b = static_cast<ResetBuffer*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ResetBuffer), kTagCopyBuffer));
    if (!b)
        return STATUS_NO_MEMORY;
    const bool v4 = p->family == AF_INET;
    const ULONG ipLen = v4 ? 20 : 40, total = ipLen + 20;
    UCHAR* ip = b->bytes;
    UCHAR* tcp = b->bytes + ipLen;
    // From the remote end to us: addresses and ports swapped, the numbers it would answer.
    const UCHAR* src = p->remoteAddress;
    const UCHAR* dst = p->localAddress;
    if (v4) {
        ip[0] = 0x45;
        ip[3] = static_cast<UCHAR>(total);
        ip[8] = 64;
        ip[9] = 6;
        memcpy(ip + 12, src, 4);
        memcpy(ip + 16, dst, 4);
        const USHORT c = FoldSum(AddWords(ip, 20, 0));
        ip[10] = static_cast<UCHAR>(c >> 8);
        ip[11] = static_cast<UCHAR>(c);
    } else {
        ip[0] = 0x60;
        ip[5] = 20;
        ip[6] = 6;
        ip[7] = 64;
        memcpy(ip + 8, src, 16);
        memcpy(ip + 24, dst, 16);
    }
    tcp[0] = static_cast<UCHAR>(p->remotePort >> 8);
    tcp[1] = static_cast<UCHAR>(p->remotePort);
    tcp[2] = static_cast<UCHAR>(p->localPort >> 8);
    tcp[3] = static_cast<UCHAR>(p->localPort);
    const ULONG rseq = ack, rack = seq + payload;
    for (int i = 0; i < 4; ++i) {
        tcp[4 + i] = static_cast<UCHAR>(rseq >> (24 - 8 * i));
        tcp[8 + i] = static_cast<UCHAR>(rack >> (24 - 8 * i));
    }
    tcp[12] = 0x50;
    tcp[13] = 20; // RST and ACK
    const ULONG alen = v4 ? 4 : 16;
    ULONG sum = AddWords(src, alen, 0);
    sum = AddWords(dst, alen, sum);
    sum += 6 + 20;
    const USHORT tc = FoldSum(AddWords(tcp, 20, sum));
    tcp[16] = static_cast<UCHAR>(tc >> 8);
    tcp[17] = static_cast<UCHAR>(tc);
    b->mdl = IoAllocateMdl(b->bytes, total, FALSE, FALSE, nullptr);
    if (!b->mdl) {
        ExFreePoolWithTag(b, kTagCopyBuffer);
        return STATUS_NO_MEMORY;
    }
    MmBuildMdlForNonPagedPool(b->mdl);
    NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(gNblPool, 0, 0, b->mdl, 0, total);
    if (!nbl) {
        IoFreeMdl(b->mdl);
        ExFreePoolWithTag(b, kTagCopyBuffer);
        return STATUS_NO_MEMORY;
    }
    const NTSTATUS s = FwpsInjectTransportReceiveAsync0(
        gInjectTransport, nullptr, nullptr, 0, p->family, p->compartment, p->interfaceIndex,
        p->subInterfaceIndex, nbl, ResetComplete, b);
    if (!NT_SUCCESS(s)) {
        NdisFreeNetBufferList(nbl);
        IoFreeMdl(b->mdl);
        ExFreePoolWithTag(b, kTagCopyBuffer);
    }
    return s;
}

NDIS_HANDLE PacketListPool() {
    return gNblPool;
}
