// Token buckets, bandwidth-controller objects and class controllers.
#include "flowcallout/bwc.h"

#include "flowcallout/driver.h"

namespace {

ULONG64 NowMs() {
    return KeQueryInterruptTime() / 10000;
}

void Derive(BwcBucket* b) {
    const LONG64 per_ms = b->rate / 1000;
    b->burst = 200 * per_ms < 65535 ? 65535 : 200 * per_ms;
    b->refillPerMs = per_ms * b->multiplier;
}

void InitBucket(BwcBucket* b, ULONG rate) {
    KeInitializeSpinLock(&b->lock);
    b->multiplier = 1;
    b->total = 0;
    BwcSetRate(b, rate);
}

bool Tagged(const BwcObject* o) {
    return o && static_cast<ULONG>(ReadAcquire(&o->tag)) == kBwcTag;
}

ULONG ByteLimit(ULONG rate) {
    const ULONG64 limit = 200ull * (rate / 1000);
    return limit < 65535 ? 65535
                         : static_cast<ULONG>(limit > 0xFFFFFFFFull ? 0xFFFFFFFFull : limit);
}

void SetObjectRate(BwcObject* o, ULONG rate) {
    o->rate = rate;
    BwcSetRate(&o->bucket, rate);
    o->rateCopy = rate;
    o->byteLimit = ByteLimit(rate);
}

void RateController(BwcController* c, ULONG rate) {
    const ULONG p = rate < 100 ? 0 : rate / 100;
    BwcSetRate(&c->aggregate, rate);
    for (int k = 0; k < 6; ++k) {
        BwcSetRate(&c->ceiling[k], rate);
        BwcSetRate(&c->guaranteed[k], k == 0 ? rate - 5 * p : p);
    }
    LONG64 sum = 0;
    for (auto& g : c->guaranteed)
        sum += g.refillPerMs;
    InStackLock g(&c->aggregate.lock);
    c->aggregate.refillPerMs = sum;
}

// Takes the head packet of an object whose lock is held.
BwcPacketHeader* PopHead(BwcObject* o) {
    BwcQueueNode* n = o->head;
    if (!n)
        return nullptr;
    o->head = n->next;
    if (!o->head)
        o->tail = nullptr;
    n->next = nullptr;
    auto* p = static_cast<BwcPacketHeader*>(n->packet);
    o->queuedBytes -= p->length;
    InterlockedDecrement(&o->queued);
    return p;
}

BwcListNode* StartOf(BwcClassList& l) {
    return l.cursor && l.cursor->next ? l.cursor->next : l.head;
}

// Takes the object's node out of a class list (fixing head, tail and cursor).
BwcListNode* Detach(BwcController* c, BwcObject* o, LONG cls) {
    BwcClassList& l = c->classes[cls];
    BwcListNode* prev = nullptr;
    for (BwcListNode* n = l.head; n; prev = n, n = n->next) {
        if (n->object != o)
            continue;
        if (prev)
            prev->next = n->next;
        else
            l.head = n->next;
        if (l.tail == n)
            l.tail = prev;
        if (l.cursor == n)
            l.cursor = prev;
        InterlockedDecrement(&l.count);
        return n;
    }
    return nullptr;
}

void Unlist(BwcController* c, BwcObject* o, LONG cls) {
    if (BwcListNode* n = Detach(c, o, cls))
        ExFreePoolWithTag(n, kTagBwc);
}

void List(BwcController* c, BwcListNode* n, LONG cls) {
    BwcClassList& l = c->classes[cls];
    n->next = nullptr;
    if (l.tail)
        l.tail->next = n;
    else
        l.head = n;
    l.tail = n;
    InterlockedIncrement(&l.count);
}

} // namespace

ULONG BwcSetRate(BwcBucket* b, ULONG rate) {
    InStackLock g(&b->lock);
    const ULONG old = b->rate;
    b->rate = rate;
    b->last = NowMs();
    Derive(b);
    b->tokens = b->refillPerMs;
    return old;
}

// The refill is a 64-bit product clamped to the burst: after a long idle time a 32-bit
// product wraps and could leave the bucket nearly empty.
LONG64 BwcRefill(BwcBucket* b) {
    const ULONG64 now = NowMs();
    const ULONG64 elapsed = now > b->last ? now - b->last : 0;
    if (b->refillPerMs > 0) {
        const LONG64 room = b->burst - b->tokens; // tokens may be negative after a forced charge
        if (room <= 0 || elapsed > static_cast<ULONG64>(room / b->refillPerMs) + 1)
            b->tokens = b->burst > b->tokens ? b->burst : b->tokens;
        else
            b->tokens += static_cast<LONG64>(elapsed) * b->refillPerMs;
    }
    if (b->tokens > b->burst)
        b->tokens = b->burst;
    b->last = now;
    return b->tokens;
}

LONG64 BwcConsume(BwcBucket* b, LONG64 amount, bool force) {
    InStackLock g(&b->lock);
    BwcRefill(b);
    if (b->tokens > amount || force) {
        b->total += amount;
        b->tokens -= amount;
        return amount;
    }
    if (b->tokens > 0) {
        const LONG64 granted = b->tokens;
        b->total += granted;
        b->tokens = 0;
        return granted;
    }
    return 0;
}

LONG64 BwcChargeHierarchy(BwcController* c, BwcObject* o, LONG64 amount) {
    const LONG k = o->classIndex < 0 || o->classIndex > 5 ? 0 : o->classIndex;
    BwcConsume(&c->aggregate, amount, true);
    BwcConsume(&c->ceiling[k], amount, true);
    LONG64 granted = BwcConsume(&c->guaranteed[k], amount, false);
    for (LONG j = k - 1; granted < amount && j >= 0; --j)
        granted += BwcConsume(&c->guaranteed[j], amount - granted, false);
    if (granted < amount)
        BwcConsume(&c->guaranteed[k], amount - granted, true);
    return granted;
}

BwcObject* BwcAllocate(BwcController* c, LONG cls, ULONG rate) {
    auto* o =
        static_cast<BwcObject*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BwcObject), kTagBwc));
    if (!o)
        return nullptr;
    KeInitializeSpinLock(&o->lock);
    o->bucket.multiplier = 1;
    KeInitializeSpinLock(&o->bucket.lock);
    o->classIndex = cls < 0 || cls > 5 ? 0 : cls;
    o->queued = 0;
    SetObjectRate(o, rate);
    o->head = o->tail = nullptr;
    o->queuedBytes = 0;
    o->refs = 1;
    InterlockedExchange(&o->tag, static_cast<LONG>(kBwcTag));
    auto* n = static_cast<BwcListNode*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BwcListNode), kTagBwc));
    if (n) {
        n->object = o;
        InStackLock g(&c->lock);
        List(c, n, o->classIndex);
    }
    return o;
}

void BwcReference(BwcObject* o) {
    InterlockedIncrement(&o->refs);
}

void BwcRelease(BwcObject* o) {
    if (InterlockedDecrement(&o->refs) == 0)
        ExFreePoolWithTag(o, kTagBwc);
}

void BwcFree(BwcController* c, BwcObject* o) {
    {
        InStackLock g(&c->lock);
        Unlist(c, o, o->classIndex);
    }
    InterlockedExchange(&o->tag, 0);
    BwcRelease(o);
}

ULONG BwcChangeClass(BwcController* c, BwcObject* o, LONG cls, ULONG rate) {
    if (!Tagged(o))
        return 3;
    if (cls < 0 || cls > 5)
        cls = 0;
    LONG old;
    {
        InStackLock g(&o->lock);
        if (!Tagged(o))
            return 3;
        old = o->classIndex;
        o->classIndex = cls;
        SetObjectRate(o, rate);
    }
    if (old != cls) {
        InStackLock g(&c->lock);
        if (BwcListNode* n = Detach(c, o, old))
            List(c, n, cls);
    }
    return 0;
}

bool BwcEnqueue(BwcController* c, BwcObject* o, BwcPacketHeader* p, ULONG length, PLONG count,
                bool charge) {
    if (!Tagged(o) || o->rate == 0)
        return false;
    InStackLock g(&o->lock);
    p->self = p;
    p->length = length > 65535 ? 65535 : length;
    if (static_cast<ULONG64>(o->queuedBytes) + p->length > o->byteLimit) {
        g.release();
        if (charge)
            BwcChargeHierarchy(c, o, p->length);
        if (count)
            *count = ReadAcquire(&o->queued);
        return false;
    }
    p->node.packet = p;
    p->node.next = nullptr;
    if (o->tail)
        o->tail->next = &p->node;
    else
        o->head = &p->node;
    o->tail = &p->node;
    o->queuedBytes += p->length;
    LONG n = InterlockedIncrement(&o->queued);
    BwcReference(o);
    if (count)
        *count = n;
    return true;
}

void BwcRefreshAll(BwcController* c) {
    BwcRefill(&c->aggregate);
    for (int k = 0; k < 6; ++k) {
        {
            InStackLock g(&c->guaranteed[k].lock);
            BwcRefill(&c->guaranteed[k]);
        }
        InStackLock g(&c->ceiling[k].lock);
        BwcRefill(&c->ceiling[k]);
    }
}

ULONG BwcDequeueOne(BwcController* c, BwcPacketHeader** packet, PULONG length, PLONG64 aggregate,
                    PLONG64 object) {
    *packet = nullptr;
    InStackLock cl(&c->lock);
    {
        InStackLock al(&c->aggregate.lock);
        *aggregate = c->aggregate.tokens;
        if (c->aggregate.tokens < kBwcAdmit) {
            BwcRefreshAll(c);
            *aggregate = c->aggregate.tokens;
            return kBwcAggregateLow;
        }
    }
    ULONG result = kBwcEmpty;
    for (int k = 0; k < 6; ++k) {
        BwcClassList& l = c->classes[k];
        const LONG visits = ReadAcquire(&l.count);
        BwcListNode* n = StartOf(l);
        for (LONG i = 0; i < visits && n; ++i, n = n->next ? n->next : l.head) {
            BwcObject* o = n->object;
            if (!Tagged(o)) {
                result = kBwcNoTag;
                continue;
            }
            BwcPacketHeader* p = nullptr;
            {
                InStackLock og(&o->lock);
                LONG64 tokens;
                {
                    InStackLock bg(&o->bucket.lock);
                    tokens = BwcRefill(&o->bucket);
                }
                if (tokens > kBwcAdmit && o->head) {
                    p = PopHead(o);
                    BwcConsume(&o->bucket, p->length, true);
                } else if (tokens <= kBwcAdmit) {
                    result = kBwcObjectLow;
                    *object = tokens;
                }
                if (p) {
                    InStackLock bg(&o->bucket.lock);
                    *object = o->bucket.tokens;
                }
            }
            if (p) {
                l.cursor = n;
                BwcChargeHierarchy(c, o, p->length);
                BwcRelease(o); // the packet no longer holds it; the slot still does
                *packet = p;
                *length = p->length;
                return kBwcFound;
            }
        }
    }
    return result;
}

ULONG BwcDequeueBatch(BwcController* c, PLIST_ENTRY list, PULONG count, PLONG64 aggregate,
                      PLONG64 object, ULONG max) {
    *count = 0;
    {
        InStackLock al(&c->aggregate.lock);
        *aggregate = c->aggregate.tokens;
        if (c->aggregate.tokens < kBwcAdmit) {
            al.release();
            InStackLock cl(&c->lock);
            InStackLock al2(&c->aggregate.lock);
            BwcRefreshAll(c);
            *aggregate = c->aggregate.tokens;
            return kBwcAggregateLow;
        }
    }
    bool short_of_tokens = false;
    for (int k = 0; k < 6 && *count < max; ++k) {
        BwcClassList& l = c->classes[k];
        const LONG visits = ReadAcquire(&l.count);
        for (LONG i = 0; i < visits && *count < max; ++i) {
            BwcListNode* n;
            BwcObject* o;
            {
                // The controller lock is held only around each cursor step.
                InStackLock cl(&c->lock);
                n = StartOf(l);
                if (!n)
                    break;
                l.cursor = n;
                o = n->object;
                if (!Tagged(o)) {
                    short_of_tokens = true;
                    continue;
                }
                BwcReference(o);
            }
            for (;;) {
                BwcPacketHeader* p = nullptr;
                {
                    InStackLock og(&o->lock);
                    LONG64 tokens;
                    {
                        InStackLock bg(&o->bucket.lock);
                        tokens = BwcRefill(&o->bucket);
                    }
                    if (tokens <= kBwcAdmit) {
                        short_of_tokens = true;
                        *object = tokens;
                        break;
                    }
                    if (!o->head)
                        break;
                    p = PopHead(o);
                    BwcConsume(&o->bucket, p->length, true);
                }
                BwcChargeHierarchy(c, o, p->length);
                BwcRelease(o);
                InsertTailList(list, &p->listEntry);
                if (++*count >= max)
                    break;
            }
            BwcRelease(o);
        }
    }
    if (short_of_tokens)
        return kBwcObjectLow;
    return *count ? kBwcFound : kBwcEmpty;
}

ULONG BwcFlushObject(BwcController* c, BwcObject* o, PLIST_ENTRY list) {
    return BwcRemoveFlowPackets(c, o, list, ~0u, ~0u);
}

ULONG BwcRemoveFlowPackets(BwcController* c, BwcObject* o, PLIST_ENTRY list, ULONG key1,
                           ULONG key2) {
    if (!o)
        return 0;
    const bool all = key1 == ~0u && key2 == ~0u;
    KLOCK_QUEUE_HANDLE ch{};
    const bool locked = c != nullptr;
    if (locked)
        KeAcquireInStackQueuedSpinLock(&c->lock, &ch);
    ULONG moved = 0;
    {
        InStackLock og(&o->lock);
        BwcQueueNode** link = &o->head;
        BwcQueueNode* last = nullptr;
        while (*link) {
            BwcQueueNode* n = *link;
            auto* p = static_cast<BwcPacketHeader*>(n->packet);
            if (all || (p->key1 == key1 && p->key2 == key2)) {
                *link = n->next;
                n->next = nullptr;
                o->queuedBytes -= p->length;
                InterlockedDecrement(&o->queued);
                InsertTailList(list, &p->listEntry);
                ++moved;
            } else {
                last = n;
                link = &n->next;
            }
        }
        o->tail = last;
    }
    if (locked)
        KeReleaseInStackQueuedSpinLock(&ch);
    for (ULONG i = 0; i < moved; ++i)
        BwcRelease(o);
    return moved;
}

ULONG BwcQueueTotals(BwcController* c, PULONG bytes) {
    ULONG packets = 0, total = 0;
    InStackLock cl(&c->lock);
    for (auto& l : c->classes)
        for (BwcListNode* n = l.head; n; n = n->next) {
            BwcObject* o = n->object;
            if (!Tagged(o) || !ReadAcquire(&o->queued))
                continue;
            InStackLock og(&o->lock);
            packets += static_cast<ULONG>(o->queued);
            total += o->queuedBytes;
        }
    *bytes = total;
    return packets;
}

BwcController* BwcControllerCreate(ULONG rate) {
    auto* c = static_cast<BwcController*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(BwcController), kTagBwc));
    if (!c)
        return nullptr;
    KeInitializeSpinLock(&c->lock);
    InitBucket(&c->aggregate, rate);
    for (int k = 0; k < 6; ++k) {
        InitBucket(&c->guaranteed[k], 0);
        InitBucket(&c->ceiling[k], 0);
    }
    RateController(c, rate);
    return c;
}

void BwcControllerFree(BwcController* c) {
    for (auto& l : c->classes)
        while (l.head) {
            BwcListNode* n = l.head;
            l.head = n->next;
            ExFreePoolWithTag(n, kTagBwc);
        }
    ExFreePoolWithTag(c, kTagBwc);
}

void BwcControllerSetRate(BwcController* c, ULONG rate) {
    InStackLock cl(&c->lock);
    ULONG previous;
    {
        InStackLock al(&c->aggregate.lock);
        previous = c->aggregate.rate;
    }
    RateController(c, rate);
    for (int k = 0; k < 6; ++k)
        for (BwcListNode* n = c->classes[k].head; n; n = n->next) {
            BwcObject* o = n->object;
            if (!Tagged(o))
                continue;
            InStackLock og(&o->lock);
            if (o->rate == 0 && previous != 0)
                continue; // an object switched off stays off
            o->classIndex = k;
            SetObjectRate(o, rate);
        }
}

void BwcSetClassCeiling(BwcController* c, LONG cls, ULONG rate) {
    if (cls >= 0 && cls <= 5)
        BwcSetRate(&c->ceiling[cls], rate);
}
