// Host names of flows: the DNS name cache, the parsers applied to a flow's packets, the
// speed-test and media-host rules, and the host-name messages to the peer.
#include "flowcallout/hostparse.h"
#include "flowcallout/packet.h"

volatile LONG SpeedTestFlowCount = 0, MediaHostFlowCount = 0;
const char kSpeedTestHostName[18] = {'s', 'p', 'e', 'e', 'd', 't', 'e', 's', 't',
                                     '.', 'e', 'x', 'e', 'm', 'p', 't', '.', 'x'};

namespace {

KSPIN_LOCK QuicNameLock;

// Host names the rules refer to by role.
const char kSpeedTestWebHost[] = "www.speedtest.net";
const char kSpeedTestContentHost[] = "speedtest.content-cdn.net";
const char kMediaServiceDomain[] = "plex.tv";
const char kMediaShortDomain[] = "plex.tv"; // 8 bytes with its terminating zero
const char kMediaRelayDomain[] = "plex.direct";
const char kVideoCdnWord[] = "googlevideo";
const char kVideoCdnDomain[] = "googlevideo.com";
const char kVideoSiteWord[] = "youtube";
const char kSearchSiteHost[] = "www.google.com";
// The video CDN's IPv4 blocks (address, prefix length).
const struct {
    ULONG address;
    ULONG bits;
} kVideoCdnBlocks[] = {{0xADC20000, 16}, {0x4A7D0000, 16}, {0xD075E000, 19}, {0xD1558000, 17}};

constexpr ULONG kBuckets = 65536;
constexpr ULONG kPerBucket = 4;
constexpr ULONG kMaxEntries = 16384;
constexpr ULONG kTagBuckets = PoolTag("DNaB");
constexpr ULONG kTagPayload = PoolTag("DBuf");

struct CacheEntry {
    LIST_ENTRY bucketLinks;
    LIST_ENTRY ageLinks;
    ULONG nameLength;
    char name[512];
    ULONG keyHash;
    UCHAR address[16];
    USHORT family;
    USHORT port;
};

struct Bucket {
    LIST_ENTRY head;
    LONG count;
};

Bucket* gBuckets = nullptr;
LIST_ENTRY gAge; // oldest first
ULONG gCount = 0;
CacheEntry gCdnRing[2][20];
volatile LONG gCdnNext[2] = {};
// IPv6 addresses remembered for the CDN guess: 1 from a video-site name, 2 from a
// search-site name (bit 0 and bit 1 of the flag word say which is present).
CacheEntry gRemembered[2];
LONG gRememberedFlags = 0;

bool Contains(const char* s, ULONG n, const char* word) {
    const ULONG w = static_cast<ULONG>(strlen(word));
    for (ULONG i = 0; i + w <= n; ++i)
        if (memcmp(s + i, word, w) == 0)
            return true;
    return false;
}

USHORT KeyHash(USHORT family, const UCHAR* address) {
    UCHAR key[20] = {};
    memcpy(key, &family, 2);
    const ULONG n = family == AF_INET ? 4 : 16;
    memcpy(key + 4, address, n);
    return Crc16Ccitt(key, 4 + n);
}

void Evict(CacheEntry* e, Bucket& b) {
    RemoveEntryList(&e->bucketLinks);
    RemoveEntryList(&e->ageLinks);
    --b.count;
    --gCount;
    ExFreePoolWithTag(e, kTagDnsName);
}

// The payload of the packet's first net buffer: outbound data starts at the transport
// header, inbound at the payload. `owned` is set when a copy had to be made.
bool Payload(CfePacket* p, NET_BUFFER_LIST* nbl, const UCHAR** data, ULONG* size, UCHAR** owned) {
    *owned = nullptr;
    NET_BUFFER* nb = nbl ? nbl->FirstNetBuffer : nullptr;
    if (!nb)
        return false;
    const ULONG skip = p->direction == 0 ? p->transportHeaderSize : 0;
    if (nb->DataLength <= skip)
        return false;
    const ULONG total = nb->DataLength;
    auto* buf = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, total + 20, kTagPayload));
    if (!buf)
        return false;
    auto* got = static_cast<UCHAR*>(NdisGetDataBuffer(nb, total, buf, 1, 0));
    if (!got) {
        ExFreePoolWithTag(buf, kTagPayload);
        return false;
    }
    if (got != buf)
        memcpy(buf, got, total);
    *owned = buf;
    *data = buf + skip;
    *size = total - skip;
    return true;
}

void Release(UCHAR* owned) {
    if (owned)
        ExFreePoolWithTag(owned, kTagPayload);
}

// Stores the name of a flow (its last 512 bytes) and announces it.
void Announce(CfeFlowContext* flow, const char* name, ULONG length, bool cache) {
    char copy[512];
    ULONG n = length;
    const char* src = name;
    if (IsSpeedTestName(name, length)) {
        // Counted once per flow: its end lowers the count once. A flow the port rule made
        // exempt earlier is not counted yet.
        flow->exemptFlow = 1;
        if (!(flow->hostNameCounted & 2)) {
            flow->hostNameCounted |= 2;
            InterlockedIncrement(&SpeedTestFlowCount);
        }
        src = kSpeedTestHostName;
        n = sizeof kSpeedTestHostName;
    }
    const ULONG keep = n > 512 ? 512 : n;
    memcpy(copy, src + (n - keep), keep);
    memcpy(flow->hostName, copy, keep);
    flow->hostNameLength = keep;
    if (cache)
        StoreDnsName(flow->remoteAddress.family, flow->remoteAddress.address, copy, keep);
    InterlockedExchange(&flow->hostNameFlags, 1);
    if (NT_SUCCESS(PostHostNameMessage(flow, src, n)))
        InterlockedOr(&flow->hostNameFlags, 16);
}

// The packet's TCP sequence and acknowledgement numbers; inbound data starts behind the
// TCP header, so it is reached by retreating over it.
bool TcpNumbers(CfePacket* p, NET_BUFFER_LIST* nbl, ULONG* seq, ULONG* ack) {
    NET_BUFFER* nb = nbl ? nbl->FirstNetBuffer : nullptr;
    if (!nb || p->transportHeaderSize < 20)
        return false;
    const ULONG back = p->direction == 0 ? 0 : p->transportHeaderSize;
    if (back && !NT_SUCCESS(NdisRetreatNetBufferDataStart(nb, back, 0, nullptr)))
        return false;
    UCHAR storage[20];
    auto* t = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 20, storage, 1, 0));
    if (t) {
        *seq = (ULONG(t[4]) << 24) | (ULONG(t[5]) << 16) | (ULONG(t[6]) << 8) | t[7];
        *ack = (ULONG(t[8]) << 24) | (ULONG(t[9]) << 16) | (ULONG(t[10]) << 8) | t[11];
    }
    if (back)
        NdisAdvanceNetBufferDataStart(nb, back, FALSE, nullptr);
    return t != nullptr;
}

// Names of redirected QUIC flows, by their 4-tuple: the answers come back to the
// redirected address, where the DNS cache knows nothing of them.
constexpr ULONG kTagQuicName = PoolTag("QRer");
struct QuicNameSlot {
    ULONG nameLength;
    char name[512];
};
QuicNameSlot** gQuicSlots = nullptr;

USHORT QuicSlotIndex(const CfeFlowContext* flow, const CfePacket* p) {
    UCHAR key[37] = {};
    memcpy(key, flow->redirectAddress.address, 16);
    memcpy(key + 16, flow->remoteAddress.address, 16);
    memcpy(key + 32, &p->localPort, 2);
    memcpy(key + 34, &p->remotePort, 2);
    key[36] = 17;
    return Crc16Ccitt(key, sizeof key);
}

void StoreRedirectedQuicName(CfeFlowContext* flow, CfePacket* p, const char* name, ULONG length) {
    if (!gQuicSlots)
        return;
    const ULONG keep = length > 512 ? 512 : length;
    const USHORT i = QuicSlotIndex(flow, p);
    InStackLock lock(&QuicNameLock);
    QuicNameSlot*& slot = gQuicSlots[i];
    if (!slot)
        slot = static_cast<QuicNameSlot*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(QuicNameSlot), kTagQuicName));
    if (!slot)
        return;
    memcpy(slot->name, name + (length - keep), keep);
    slot->nameLength = keep;
}

bool RedirectedQuicName(CfeFlowContext* flow, CfePacket* p, char* name, ULONG* length) {
    if (!gQuicSlots)
        return false;
    const USHORT i = QuicSlotIndex(flow, p);
    InStackLock lock(&QuicNameLock);
    const QuicNameSlot* slot = gQuicSlots[i];
    if (!slot || !slot->nameLength)
        return false;
    memcpy(name, slot->name, slot->nameLength);
    *length = slot->nameLength;
    return true;
}

// QUIC answers and hellos without a name: the DNS cache, else the redirected flow's slot.
void QuicAnswerName(CfeFlowContext* flow, CfePacket* p) {
    char name[512];
    ULONG len = 0;
    if (LookupDnsName(flow, name, &len) ||
        (MultiDeviceRedirectActive() && RedirectedQuicName(flow, p, name, &len)))
        Announce(flow, name, len, false);
}

} // namespace

void ParseHttpHost(CfeFlowContext* flow, CfePacket* p, NET_BUFFER_LIST* nbl) {
    if (p->direction != 0)
        return;
    const UCHAR* data;
    ULONG size;
    UCHAR* owned;
    hostparse::Span name;
    bool found = false;
    if (Payload(p, nbl, &data, &size, &owned)) {
        found = hostparse::HttpHostName(data, size, flow->family == AF_INET6, &name);
        if (found)
            Announce(flow, reinterpret_cast<const char*>(name.data), static_cast<ULONG>(name.size),
                     false);
        Release(owned);
    }
    if (!found && flow->responderPort == 8080 && ReadAcquire(&SpeedTestFlowCount)) {
        memcpy(flow->hostName, kSpeedTestHostName, sizeof kSpeedTestHostName);
        flow->hostNameLength = sizeof kSpeedTestHostName;
        InterlockedExchange(&flow->hostNameFlags, 1);
        PostHostNameMessage(flow, kSpeedTestHostName, sizeof kSpeedTestHostName);
    }
}

void ParseTlsName(CfeFlowContext* flow, CfePacket* p, NET_BUFFER_LIST* nbl) {
    const UCHAR* data;
    ULONG size;
    UCHAR* owned;
    if (!Payload(p, nbl, &data, &size, &owned))
        return;
    if (size <= 46) {
        Release(owned);
        return;
    }
    ULONG seq = 0, ack = 0;
    const bool numbers = TcpNumbers(p, nbl, &seq, &ack);
    hostparse::Span name;
    bool found = false;
    if (flow->hostNameLength == 0) {
        if (p->direction == 0)
            found = hostparse::TlsClientHelloName(data, size, &name);
        else if (p->direction == 1)
            found = hostparse::TlsCertificateName(data, size, &name);
    } else if (p->direction == 1 && numbers) {
        const LONG flags = ReadAcquire(&flow->hostNameFlags);
        if (flags & 2) {
            if ((flags & 7) != 7) {
                // The server hello seen again: the handshake went wrong, leave the flow unmarked.
                if (ack == flow->tcpSequence[0] && seq == flow->tcpSequence[1]) {
                    InterlockedExchange(&flow->qosState, 2);
                    EtwWriteNotify("HPPTs HandShake Error",
                                   {FAStr("Msg Type", " Disable DSCP on Flow")});
                } else {
                    InterlockedExchange(&flow->hostNameFlags, 4);
                }
            }
        } else {
            const int kind = hostparse::TlsRecordKind(data, size);
            if (kind == 1) {
                flow->tcpSequence[0] = ack;
                flow->tcpSequence[1] = seq;
                InterlockedOr(&flow->hostNameFlags, 2);
            } else if (kind == 2) {
                InterlockedOr(&flow->hostNameFlags, 4);
            }
        }
    }
    if (found) {
        const char* n = reinterpret_cast<const char*>(name.data);
        ULONG len = static_cast<ULONG>(name.size);
        if (Contains(n, len, kMediaServiceDomain) || Contains(n, len, kMediaShortDomain)) {
            if (!(flow->hostNameCounted & 1)) {
                flow->hostNameCounted |= 1;
                InterlockedIncrement(&MediaHostFlowCount);
            }
            if (len > 50) {
                n = kMediaShortDomain;
                len = sizeof kMediaShortDomain - 1;
            }
        }
        // Where the server's answer to this hello must start.
        flow->tcpSequence[0] = seq + size;
        flow->tcpSequence[1] = ack;
        Announce(flow, n, len, true);
    }
    Release(owned);
}

ULONG ParseQuicName(CfeFlowContext* flow, CfePacket* p, NET_BUFFER_LIST* nbl) {
    int r = 1;
    if (p->direction == 0) {
        const UCHAR* data;
        ULONG size;
        UCHAR* owned;
        if (Payload(p, nbl, &data, &size, &owned)) {
            hostparse::Span name;
            r = hostparse::QuicHelloName(data, size, &name);
            if (name.size) {
                const char* n = reinterpret_cast<const char*>(name.data);
                const ULONG len = static_cast<ULONG>(name.size);
                Announce(flow, n, len, true);
                InterlockedExchange(&flow->hostNameFlags, 1); // the next packet posts it once more
                if (flow->redirectMode)
                    StoreRedirectedQuicName(flow, p, n, len);
                Release(owned);
                return 0;
            }
            Release(owned);
            if (r == 0)
                return 0;
        }
    }
    QuicAnswerName(flow, p);
    return static_cast<ULONG>(r);
}

void HostNameCacheInit() {
    gBuckets = static_cast<Bucket*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Bucket) * kBuckets, kTagBuckets));
    if (gBuckets)
        for (ULONG i = 0; i < kBuckets; ++i) {
            InitializeListHead(&gBuckets[i].head);
            gBuckets[i].count = 0;
        }
    InitializeListHead(&gAge);
    gCount = 0;
    memset(gCdnRing, 0, sizeof gCdnRing);
    memset(gRemembered, 0, sizeof gRemembered);
    InterlockedExchange(&gRememberedFlags, 0);
    KeInitializeSpinLock(&QuicNameLock);
    gQuicSlots = static_cast<QuicNameSlot**>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(QuicNameSlot*) * 65536, kTagQuicName));
}

void HostNameCacheFree() {
    if (gQuicSlots) {
        for (ULONG i = 0; i < 65536; ++i)
            if (gQuicSlots[i])
                ExFreePoolWithTag(gQuicSlots[i], kTagQuicName);
        ExFreePoolWithTag(gQuicSlots, kTagQuicName);
        gQuicSlots = nullptr;
    }
    if (!gBuckets)
        return;
    {
        InStackLock lock(&HostNameLock);
        while (!IsListEmpty(&gAge)) {
            auto* e = CONTAINING_RECORD(RemoveHeadList(&gAge), CacheEntry, ageLinks);
            RemoveEntryList(&e->bucketLinks);
            ExFreePoolWithTag(e, kTagDnsName);
        }
        gCount = 0;
    }
    ExFreePoolWithTag(gBuckets, kTagBuckets);
    gBuckets = nullptr;
}

ULONG DnsCacheCount() {
    InStackLock lock(&HostNameLock);
    return gCount;
}

bool IsSpeedTestName(const char* name, ULONG length) {
    const ULONG w = sizeof kSpeedTestWebHost - 1;
    if (length >= w && memcmp(name, kSpeedTestWebHost, w) == 0)
        return true;
    return Contains(name, length, "speedtest") || Contains(name, length, "speeds.") ||
           Contains(name, length, "speed.") || Contains(name, length, ":8080") ||
           Contains(name, length, kSpeedTestContentHost);
}

namespace {

bool SameBody(const CacheEntry& a, const CacheEntry& b) {
    return a.nameLength == b.nameLength && memcmp(a.name, b.name, a.nameLength) == 0 &&
           a.keyHash == b.keyHash && memcmp(a.address, b.address, 16) == 0 &&
           a.family == b.family && a.port == b.port;
}

// A known CDN server of the entry's family: the whole body equal, or for an entry without
// a name three of address, port, family and key hash.
bool KnownCdnServer(const CacheEntry& e) {
    for (const auto& s : gCdnRing[e.family == AF_INET ? 0 : 1]) {
        if (SameBody(s, e))
            return true;
        if (e.nameLength == 0 &&
            (int(memcmp(s.address, e.address, 16) == 0) + int(s.port == e.port) +
             int(s.family == e.family) + int(s.keyHash == e.keyHash)) >= 3)
            return true;
    }
    return false;
}

// The CDN guess for an IPv6 address beside a remembered one.
bool MatchesRememberedPrefix(const UCHAR* a, const UCHAR* r) {
    auto word = [](const UCHAR* x, int i) { return USHORT((x[2 * i] << 8) | x[2 * i + 1]); };
    for (int i = 4; i <= 6; ++i)
        if (word(a, i) != word(r, i))
            return false;
    if (word(a, 3) > 80 || word(a, 7) > 12)
        return false;
    if (word(a, 0) == word(r, 0))
        return word(a, 1) == word(r, 1) && word(a, 2) == word(r, 2);
    return true;
}

bool InVideoCdnBlock(ULONG v) {
    for (const auto& b : kVideoCdnBlocks)
        if ((v >> (32 - b.bits)) == (b.address >> (32 - b.bits)))
            return true;
    return false;
}

} // namespace

// An entry is an address with a name of one length: a second name of the same length for
// the address finds that entry and leaves its name. A bucket keeps at most four entries
// and the cache 16384 (the oldest leave first), so that answers cannot fill the pool.
bool StoreDnsName(USHORT family, const UCHAR* address, const char* name, ULONG length) {
    if (length > 512 || !gBuckets || (family != AF_INET && family != AF_INET6))
        return false;
    const USHORT h = KeyHash(family, address);
    const ULONG alen = family == AF_INET ? 4 : 16;
    InStackLock lock(&HostNameLock);
    Bucket& b = gBuckets[h];
    CacheEntry* e = nullptr;
    for (PLIST_ENTRY l = b.head.Flink; l != &b.head; l = l->Flink) {
        auto* c = CONTAINING_RECORD(l, CacheEntry, bucketLinks);
        if (c->family == family && c->nameLength == length &&
            memcmp(c->address, address, alen) == 0) {
            e = c;
            break;
        }
    }
    if (e) {
        RemoveEntryList(&e->ageLinks);
        InsertTailList(&gAge, &e->ageLinks);
    } else {
        if (static_cast<ULONG>(b.count) >= kPerBucket)
            Evict(CONTAINING_RECORD(b.head.Flink, CacheEntry, bucketLinks), b);
        if (gCount >= kMaxEntries) {
            auto* oldest = CONTAINING_RECORD(gAge.Flink, CacheEntry, ageLinks);
            Evict(oldest, gBuckets[oldest->keyHash]);
        }
        e = static_cast<CacheEntry*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CacheEntry), kTagDnsName));
        if (!e)
            return false;
        e->family = family;
        memcpy(e->address, address, alen);
        e->keyHash = h;
        memcpy(e->name, name, length);
        e->nameLength = length;
        InsertTailList(&b.head, &e->bucketLinks);
        InsertTailList(&gAge, &e->ageLinks);
        ++b.count;
        ++gCount;
    }
    if (Contains(name, length, kVideoCdnWord)) {
        if (!KnownCdnServer(*e)) {
            const int f = family == AF_INET ? 0 : 1;
            const LONG slot = (InterlockedIncrement(&gCdnNext[f]) - 1) % 20;
            gCdnRing[f][slot] = *e;
        }
    } else if (family == AF_INET6) {
        if (Contains(name, length, kVideoSiteWord)) {
            gRemembered[0] = *e;
            gRemembered[0].nameLength = sizeof kVideoCdnDomain - 1;
            memcpy(gRemembered[0].name, kVideoCdnDomain, sizeof kVideoCdnDomain - 1);
            InterlockedOr(&gRememberedFlags, 1);
        } else if (Contains(name, length, kSearchSiteHost)) {
            gRemembered[1] = *e;
            InterlockedOr(&gRememberedFlags, 2);
        }
    }
    return true;
}

bool LookupDnsName(CfeFlowContext* flow, char* name, ULONG* length) {
    const USHORT family = flow->remoteAddress.family;
    const UCHAR* address = flow->remoteAddress.address;
    if (!gBuckets || (family != AF_INET && family != AF_INET6))
        return false;
    const ULONG alen = family == AF_INET ? 4 : 16;
    const USHORT h = KeyHash(family, address);
    bool cdn = false;
    {
        InStackLock lock(&HostNameLock);
        Bucket& b = gBuckets[h];
        for (PLIST_ENTRY l = b.head.Flink; l != &b.head; l = l->Flink) {
            auto* c = CONTAINING_RECORD(l, CacheEntry, bucketLinks);
            if (c->family == family && memcmp(c->address, address, alen) == 0) {
                memcpy(name, c->name, c->nameLength);
                *length = c->nameLength;
                return true;
            }
        }
        for (auto& s : gCdnRing[family == AF_INET ? 0 : 1])
            if (s.family == family && s.nameLength && s.port == 0 && s.keyHash == h &&
                memcmp(s.address, address, alen) == 0) {
                memcpy(name, s.name, s.nameLength);
                *length = s.nameLength;
                return true;
            }
        // Addresses the CDN serves from: beside a remembered IPv6 address, or in its IPv4
        // blocks.
        if (family == AF_INET6) {
            const LONG present = ReadAcquire(&gRememberedFlags);
            const CacheEntry* r = (present & 1)   ? &gRemembered[0]
                                  : (present & 2) ? &gRemembered[1]
                                                  : nullptr;
            cdn = r && MatchesRememberedPrefix(address, r->address);
        } else {
            ULONG v;
            memcpy(&v, address, 4);
            cdn = InVideoCdnBlock(v);
        }
    }
    if (!cdn)
        return false;
    *length = sizeof kVideoCdnDomain - 1;
    memcpy(name, kVideoCdnDomain, *length);
    InterlockedExchange(&flow->hostNameProbeCount, 1);
    StoreDnsName(family, address, name, *length);
    return true;
}

void ReleaseFlowHostNameCounts(CfeFlowContext* flow) {
    if (flow->hostNameCounted & 2)
        InterlockedDecrement(&SpeedTestFlowCount);
    if (flow->hostNameCounted & 1)
        InterlockedDecrement(&MediaHostFlowCount);
    flow->hostNameCounted = 0;
}

void NoteDnsQuery(CfeFlowContext* flow, NET_BUFFER* nb, ULONG transportHeaderSize) {
    UCHAR storage[64];
    if (!nb || nb->DataLength < transportHeaderSize + 2)
        return;
    auto* d = static_cast<UCHAR*>(NdisGetDataBuffer(nb, transportHeaderSize + 2, storage, 1, 0));
    if (!d)
        return;
    const USHORT id =
        static_cast<USHORT>((d[transportHeaderSize] << 8) | d[transportHeaderSize + 1]);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
    flow->dnsQueryIds[flow->dnsQueryCount % 8] = id; // at most eight outstanding
    ++flow->dnsQueryCount;
    KeReleaseInStackQueuedSpinLock(&h);
}

void ParseDnsAnswer(CfeFlowContext* flow, NET_BUFFER* nb) {
    if (!nb || nb->DataLength == 0 || nb->DataLength > 512)
        return;
    UCHAR buf[512 + 20];
    auto* data = static_cast<UCHAR*>(NdisGetDataBuffer(nb, nb->DataLength, buf, 1, 0));
    if (!data)
        return;
    if (data != buf)
        memcpy(buf, data, nb->DataLength);
    const ULONG n = nb->DataLength;
    // Only an answer to a query this flow sent is read.
    if (n < 2)
        return;
    const USHORT id = static_cast<USHORT>((buf[0] << 8) | buf[1]);
    bool expected = false;
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        const ULONG known = flow->dnsQueryCount < 8 ? flow->dnsQueryCount : 8;
        for (ULONG i = 0; i < known && !expected; ++i)
            if (flow->dnsQueryIds[i] == id) {
                expected = true;
                flow->dnsQueryIds[i] = static_cast<USHORT>(~id); // answered once
            }
        KeReleaseInStackQueuedSpinLock(&h);
    }
    if (!expected)
        return;
    hostparse::DnsAnswer answer;
    const hostparse::DnsResult r = hostparse::ParseDns(buf, n, &answer);
    if (r == hostparse::DnsResult::kFailure) {
        EtwWriteNotify("DNS Parsing Failure", {});
        return;
    }
    if (r != hostparse::DnsResult::kParsed)
        return;
    // Each address is cached under the question's name straight from the answer: the DNS
    // flow's own context keeps its remote address and name, which its later packets (the
    // local-LAN, device and redirection checks) still read.
    for (size_t i = 0; i < answer.addressCount; ++i) {
        const hostparse::DnsAddress& a = answer.addresses[i];
        UCHAR record[16] = {};
        if (a.family == AF_INET) {
            const ULONG v = (ULONG(a.bytes[0]) << 24) | (ULONG(a.bytes[1]) << 16) |
                            (ULONG(a.bytes[2]) << 8) | a.bytes[3];
            memcpy(record, &v, 4); // host order, as in the flow's address records
        } else {
            memcpy(record, a.bytes, 16);
        }
        StoreDnsName(a.family, record, answer.name, static_cast<ULONG>(answer.nameLength));
    }
}

void ParseHostNameFromPacket(CfeFlowContext* flow, CfePacket* p, NET_BUFFER_LIST* nbl) {
    if (flow->protocol != 6 && flow->protocol != 17)
        return;
    const LONG flags = ReadAcquire(&flow->hostNameFlags);
    if (!(flags & 16)) {
        if (flags & (1 | 8)) {
            if (NT_SUCCESS(PostHostNameMessage(flow, flow->hostName, flow->hostNameLength)))
                InterlockedOr(&flow->hostNameFlags, 16);
            return;
        }
        const USHORT rport = flow->responderPort;
        const bool tls = flow->protocol == 6 && (rport == 443 || rport == 8443);
        if (tls ? (flags & 7) : (flags & 1))
            return;
        // Only packets with payload are inspected (and counted).
        const NET_BUFFER* nb = nbl ? nbl->FirstNetBuffer : nullptr;
        if (!nb || nb->DataLength <= (p->direction == 0 ? p->transportHeaderSize : 0))
            return;
        if (flow->protocol == 17 && rport == 443) {
            InterlockedIncrement(&flow->hostNameProbeCount);
            ParseQuicName(flow, p, nbl);
        } else if (flow->protocol == 6 && InterlockedIncrement(&flow->hostNameProbeCount) <= 19) {
            if (rport == 80 || rport == 8080)
                ParseHttpHost(flow, p, nbl);
            else if (tls)
                ParseTlsName(flow, p, nbl);
        }
        return;
    }
    if (p->remotePort == 8080 && !flow->exemptFlow &&
        IsSpeedTestName(flow->hostName, flow->hostNameLength)) {
        flow->exemptFlow = 1;
        flow->hostNameCounted |= 2;
        InterlockedIncrement(&SpeedTestFlowCount);
    }
}

void ParseWebSocketOrigin(CfeFlowContext* flow, CfePacket* p, NET_BUFFER_LIST* nbl) {
    if (ReadAcquire(&flow->hostNameFlags) & 1)
        return;
    const UCHAR* data;
    ULONG size;
    UCHAR* owned;
    if (!Payload(p, nbl, &data, &size, &owned))
        return;
    hostparse::Span name;
    if (hostparse::WebSocketOrigin(data, size, &name))
        Announce(flow, reinterpret_cast<const char*>(name.data), static_cast<ULONG>(name.size),
                 false);
    Release(owned);
}

void DetectMediaHost(CfeFlowContext* flow, CfePacket* p, NET_BUFFER_LIST* nbl) {
    const UCHAR* data;
    ULONG size;
    UCHAR* owned;
    if (!Payload(p, nbl, &data, &size, &owned))
        return;
    if (Contains(reinterpret_cast<const char*>(data), size, kMediaRelayDomain)) {
        if (!(flow->hostNameCounted & 1)) {
            flow->hostNameCounted |= 1;
            InterlockedIncrement(&MediaHostFlowCount);
        }
        Announce(flow, kMediaShortDomain, sizeof kMediaShortDomain, false);
    }
    Release(owned);
}
