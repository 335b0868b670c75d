// TCP round-trip analytics, kept while "EnableTcpStats" is on: each data segment queues
// the acknowledgement it waits for, the acknowledgement from the other side completes it,
// and the samples feed a per-connection average and the application's entry in region 1.
#include "flowcallout/packet.h"

namespace {

constexpr ULONG kTagAckRecord = PoolTag("ACKt");
constexpr ULONG kTagConnState = PoolTag("TcpS");
constexpr ULONG kConnStateCount = 1u << 20; // the flow-table index space
// Segments whose acknowledgement is outstanding, per direction: retransmissions and a peer
// that never acknowledges must not grow the list without end.
constexpr ULONG kMaxPendingAcks = 1024;

struct AckRecord { // 32 bytes
    LIST_ENTRY links;
    ULONG timeMs;
    ULONG expectedAck;
    ULONG sequence;
    ULONG unused;
};
static_assert(sizeof(AckRecord) == 32);

// Direction d is the direction of the data segments (0 send, 1 receive); their
// acknowledgements travel the other way.
struct ConnState {
    const CfeFlowContext* owner; // flows sharing a flow-table index keep no statistics
    LIST_ENTRY pending[2];
    ULONG pendingCount[2];
    ULONG samples[2];
    ULONG64 sum[2];
    ULONG average[2];
    UCHAR windowScale[2]; // from the SYN of each direction
    USHORT mss[2];
    ULONG receiveRate; // the window the remote end advertises, scaled, per millisecond of RTT
};

ConnState* ConnStateTable[kConnStateCount];
KSPIN_LOCK ConnStateLock;
bool gConnStateReady = false;

ULONG NowMs() {
    return static_cast<ULONG>(KeQueryInterruptTime() / 10000);
}

ULONG Be32(const UCHAR* p) {
    return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3];
}

void FreeConnState(ConnState* c) {
    for (auto& list : c->pending)
        while (!IsListEmpty(&list))
            ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&list), AckRecord, links),
                              kTagAckRecord);
    ExFreePoolWithTag(c, kTagConnState);
}

// The connection's record, made on its first segment; null for a flow whose index another
// flow holds, or when there is no memory.
ConnState* StateOf(const CfeFlowContext* flow) {
    ConnState*& slot = ConnStateTable[flow->flowHash];
    if (!slot) {
        auto* c = static_cast<ConnState*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ConnState), kTagConnState));
        if (!c)
            return nullptr;
        c->owner = flow;
        InitializeListHead(&c->pending[0]);
        InitializeListHead(&c->pending[1]);
        slot = c;
    }
    return slot->owner == flow ? slot : nullptr;
}

// Window scale and MSS from the options of a SYN.
void ReadSynOptions(ConnState* c, ULONG d, const UCHAR* t, ULONG hlen) {
    for (ULONG i = 20; i < hlen;) {
        const UCHAR kind = t[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= hlen || t[i + 1] < 2 || i + t[i + 1] > hlen)
            break;
        if (kind == 2 && t[i + 1] == 4)
            c->mss[d] = static_cast<USHORT>((t[i + 2] << 8) | t[i + 3]);
        else if (kind == 3 && t[i + 1] == 3)
            c->windowScale[d] = t[i + 2] > 14 ? 14 : t[i + 2];
        i += t[i + 1];
    }
}

// The application's round-trip columns for direction d, after one completed sample.
void AddAppSample(LONG appSlot, ULONG d, ULONG connAverage) {
    if (appSlot < 0 || appSlot >= static_cast<LONG>(cfe::kAppSlotCount))
        return;
    SharedAccess shared;
    if (!shared)
        return;
    UCHAR* e = shared.r1() + cfe::kR1AppStats + cfe::kAppStatsSize * appSlot + 48 + 24 * d;
    ULONG64 sum, count;
    ULONG average;
    memcpy(&sum, e, 8);
    memcpy(&count, e + 8, 8);
    memcpy(&average, e + 16, 4);
    sum += (ULONG64(average ? average : 1) * 4 + connAverage) * 2 / 10;
    average = static_cast<ULONG>(sum / (count > 1 ? count : 1));
    memcpy(e, &sum, 8);
    memcpy(e + 16, &average, 4);
}

void AddAppSegment(LONG appSlot, ULONG d) {
    if (appSlot < 0 || appSlot >= static_cast<LONG>(cfe::kAppSlotCount))
        return;
    SharedAccess shared;
    if (shared)
        __atomic_fetch_add(reinterpret_cast<ULONG64*>(shared.r1() + cfe::kR1AppStats +
                                                      cfe::kAppStatsSize * appSlot + 56 + 24 * d),
                           1, __ATOMIC_RELAXED);
}

} // namespace

void ClearFlowStateTable() {
    if (!gConnStateReady) {
        KeInitializeSpinLock(&ConnStateLock);
        gConnStateReady = true;
    }
    InStackLock lock(&ConnStateLock);
    for (auto& slot : ConnStateTable)
        if (slot) {
            FreeConnState(slot);
            slot = nullptr;
        }
}

void TcpStatsFlowGone(const CfeFlowContext* flow) {
    if (!gConnStateReady || flow->protocol != 6 || flow->flowHash >= kConnStateCount)
        return;
    ConnState* gone = nullptr;
    {
        InStackLock lock(&ConnStateLock);
        ConnState*& slot = ConnStateTable[flow->flowHash];
        if (slot && slot->owner == flow) {
            gone = slot;
            slot = nullptr;
        }
    }
    if (gone)
        FreeConnState(gone);
}

void TcpSegmentStats(const CfePacket* p, const CfeFlowContext* flow, const UCHAR* t, ULONG hlen,
                     ULONG payload) {
    if (gEnableTcpStats != 1 || !gConnStateReady || flow->flowHash == 0 ||
        flow->flowHash >= kConnStateCount || p->direction > 1)
        return;
    const ULONG d = p->direction;
    const UCHAR flags = t[13];
    const ULONG seq = Be32(t + 4), ack = Be32(t + 8);
    const ULONG window = (ULONG(t[14]) << 8) | t[15];
    const ULONG now = NowMs();
    // The application's entry is updated under the shared-memory lock, taken inside this
    // one (never the other way round).
    {
        InStackLock lock(&ConnStateLock);
        ConnState* c = StateOf(flow);
        if (!c)
            return;
        if (flags & 0x02) {
            if (hlen >= 24)
                ReadSynOptions(c, d, t, hlen);
        } else if (payload && c->pendingCount[d] < kMaxPendingAcks) {
            auto* r = static_cast<AckRecord*>(
                ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(AckRecord), kTagAckRecord));
            if (r) {
                r->timeMs = now;
                r->expectedAck = seq + payload;
                r->sequence = seq;
                InsertTailList(&c->pending[d], &r->links);
                ++c->pendingCount[d];
                AddAppSegment(flow->trafficClass, d);
            }
        }
        if (flags & 0x10) {
            const ULONG e = 1 - d; // the data this segment acknowledges
            for (PLIST_ENTRY l = c->pending[e].Flink; l != &c->pending[e];) {
                auto* r = CONTAINING_RECORD(l, AckRecord, links);
                l = l->Flink;
                if (static_cast<LONG>(ack - r->expectedAck) < 0)
                    continue;
                ULONG sample = now - r->timeMs;
                if (!sample)
                    sample = 1;
                ++c->samples[e];
                if (!c->average[e]) {
                    c->sum[e] = sample;
                } else {
                    const ULONG64 step = (ULONG64(c->average[e]) * 4 + sample) * 2 / 10;
                    c->sum[e] += step ? step : 1;
                }
                c->average[e] = static_cast<ULONG>(c->sum[e] / c->samples[e]);
                AddAppSample(flow->trafficClass, e, c->average[e]);
                RemoveEntryList(&r->links);
                --c->pendingCount[e];
                ExFreePoolWithTag(r, kTagAckRecord);
            }
            // The remote end's window over the round trip of what we send.
            if (d == 1 && c->average[0])
                c->receiveRate = (window << c->windowScale[1]) / c->average[0];
        }
    }
}
