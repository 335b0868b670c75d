// Net buffer lists of the stand-in: pools, lists and buffers over MDL chains, data-start
// moves with back-fill space, contiguous access and clones that share their parent's
// data.
#include "internal.h"
#include "ndis_internal.h"
#include "winkplat_test.h"

#include "winplat_handle.h"

#include <atomic>
#include <vector>

using namespace winkplat::detail;

namespace {

// Counts lists between new_nbl and destroy_nbl. It is atomic because neither of them takes a lock.
std::atomic<long> g_live_nbls{0};
constexpr ULONG kPoolTagNbl = PoolTag("NblS");

struct pool_rec {
    ULONG tag;
    bool lists;
};

// Turns DataOffset into the MDL that holds that byte and the offset inside it. With MDLs of 14 and
// 100 bytes, DataOffset 20 gives the second MDL at offset 6. An offset at or past the end of the
// chain leaves CurrentMdl null. Whatever changes DataOffset or MdlChain must call this again, or
// the cached position goes stale.
void locate(PNET_BUFFER nb) {
    ULONG off = nb->DataOffset;
    PMDL m = nb->MdlChain;
    while (m && off >= m->ByteCount) {
        off -= m->ByteCount;
        m = m->Next;
    }
    nb->CurrentMdl = m;
    nb->CurrentMdlOffset = off;
}

} // namespace

namespace winkplat::detail {

nbl_rec* rec_of(const NET_BUFFER_LIST* nbl) {
    return static_cast<nbl_rec*>(nbl->Private);
}

// Only the data block goes into owned; the returned MDL itself is left for the caller to keep
// track of. A size of 0 still gets a one-byte block, while ByteCount stays 0.
PMDL make_kernel_mdl(size_t size, std::vector<void*>* owned) {
    void* data = pool_alloc(size ? size : 1, kPoolTagNbl, true);
    owned->push_back(data);
    auto* m = new MDL{};
    m->StartVa = data;
    m->ByteCount = static_cast<ULONG>(size);
    m->MappedSystemVa = data;
    m->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    return m;
}

PNET_BUFFER_LIST new_nbl(ULONG tag) {
    auto* nbl = new NET_BUFFER_LIST{};
    auto* r = new nbl_rec;
    r->tag = tag;
    nbl->Private = r;
    ++g_live_nbls;
    return nbl;
}

PNET_BUFFER new_nb(PMDL chain, ULONG offset, ULONG length) {
    auto* nb = new NET_BUFFER{};
    nb->MdlChain = chain;
    nb->DataOffset = offset;
    nb->DataLength = length;
    nb->Private = new nb_rec;
    locate(nb);
    return nb;
}

// Leaves the caller's own MDLs alone. Retreats put each new MDL at the head, so the first
// backfill.size() entries of the chain are exactly the ones to delete here.
void free_nb(PNET_BUFFER nb) {
    auto* r = static_cast<nb_rec*>(nb->Private);
    if (r) {
        // Back-fill MDLs this layer put in front of the caller's chain.
        PMDL m = nb->MdlChain;
        for (size_t i = 0; i < r->backfill.size() && m; ++i) {
            PMDL next = m->Next;
            delete m;
            m = next;
        }
        for (void* p : r->backfill)
            pool_free(p, kPoolTagNbl);
        delete r;
    }
    delete nb;
}

// Frees every net buffer still linked to the list along with the list's own MDLs and data, so a
// linked buffer must not also go through NdisFreeNetBuffer.
void destroy_nbl(PNET_BUFFER_LIST nbl) {
    for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb;) {
        PNET_BUFFER next = nb->Next;
        free_nb(nb);
        nb = next;
    }
    nbl_rec* r = rec_of(nbl);
    if (r) {
        for (PMDL m : r->owned_mdls)
            delete m;
        for (void* p : r->owned_data)
            pool_free(p, kPoolTagNbl);
        delete r;
    }
    delete nbl;
    --g_live_nbls;
}

void release_nbl(PNET_BUFFER_LIST nbl) {
    nbl_rec* r = rec_of(nbl);
    if (--r->refs > 0)
        return;
    // Read before destroy_nbl, which deletes the list. A clone uses its parent's data and holds
    // one reference on it, so the parent is released only after the clone is gone, and this can
    // run on up the chain of parents.
    PNET_BUFFER_LIST parent = nbl->ParentNetBufferList;
    destroy_nbl(nbl);
    if (parent)
        release_nbl(parent);
}

} // namespace winkplat::detail

PNDIS_GENERIC_OBJECT NdisAllocateGenericObject(PDRIVER_OBJECT driver, ULONG tag, USHORT size) {
    DWORD e;
    if (winplat::take_injected_failure("NdisAllocateGenericObject", &e))
        return nullptr;
    // The caller's size bytes follow the header in the same block.
    auto* o = static_cast<PNDIS_GENERIC_OBJECT>(
        pool_alloc(sizeof(NDIS_GENERIC_OBJECT) + size, tag, true));
    if (o)
        o->DriverObject = driver;
    return o;
}

VOID NdisFreeGenericObject(PNDIS_GENERIC_OBJECT object) {
    pool_free(object, 0);
}

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE, PNET_BUFFER_LIST_POOL_PARAMETERS params) {
    DWORD e;
    if (winplat::take_injected_failure("NdisAllocateNetBufferListPool", &e))
        return nullptr;
    return new pool_rec{params->PoolTag, true};
}
VOID NdisFreeNetBufferListPool(NDIS_HANDLE pool) {
    delete static_cast<pool_rec*>(pool);
}
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE, PNET_BUFFER_POOL_PARAMETERS params) {
    DWORD e;
    if (winplat::take_injected_failure("NdisAllocateNetBufferPool", &e))
        return nullptr;
    return new pool_rec{params->PoolTag, false};
}
VOID NdisFreeNetBufferPool(NDIS_HANDLE pool) {
    delete static_cast<pool_rec*>(pool);
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT, USHORT, PMDL chain,
                                                       ULONG offset, SIZE_T length) {
    DWORD e;
    if (winplat::take_injected_failure("NdisAllocateNetBufferAndNetBufferList", &e))
        return nullptr;
    // A null pool is accepted and gives the list tag 0. The MDL chain is borrowed: freeing the
    // list does not free it.
    PNET_BUFFER_LIST nbl = new_nbl(pool ? static_cast<pool_rec*>(pool)->tag : 0);
    nbl->FirstNetBuffer = new_nb(chain, offset, static_cast<ULONG>(length));
    return nbl;
}

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT, USHORT) {
    return new_nbl(pool ? static_cast<pool_rec*>(pool)->tag : 0);
}

// The buffer belongs to no list yet. It ends with NdisFreeNetBuffer, or with its list once the
// caller has linked it into one.
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE, PMDL chain, ULONG offset, SIZE_T length) {
    return new_nb(chain, offset, static_cast<ULONG>(length));
}

VOID NdisFreeNetBuffer(PNET_BUFFER nb) {
    free_nb(nb);
}

// Drops one reference only; the list lives on while others remain.
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST nbl) {
    if (nbl->ChildRefCount)
        bugcheck("free of a net buffer list that still has clones", 0x7C);
    release_nbl(nbl);
}

PVOID NdisGetDataBuffer(PNET_BUFFER nb, ULONG bytes, PVOID storage, UINT, UINT) {
    if (bytes == 0 || bytes > nb->DataLength)
        return nullptr;
    // The chain may have been changed directly by the caller, so the position is worked out again
    // rather than taken from the cached fields.
    locate(nb);
    PMDL m = nb->CurrentMdl;
    ULONG off = nb->CurrentMdlOffset;
    if (!m)
        return nullptr;
    // The bytes lie in one MDL, so the result points into the packet itself and writes through it
    // change the packet. In the copied case below, writes reach only storage, which must have room
    // for the requested bytes.
    if (m->ByteCount - off >= bytes)
        return static_cast<PUCHAR>(m->MappedSystemVa) + off;
    if (!storage)
        return nullptr;
    auto* out = static_cast<PUCHAR>(storage);
    ULONG copied = 0;
    // Gathers the bytes piece by piece. With 4 bytes left in the first MDL and 10 wanted, it
    // copies 4, then 6 from the start of the next one. A chain that ends early gives null even
    // though storage was partly written.
    while (m && copied < bytes) {
        ULONG n = std::min<ULONG>(m->ByteCount - off, bytes - copied);
        memcpy(out + copied, static_cast<PUCHAR>(m->MappedSystemVa) + off, n);
        copied += n;
        off = 0;
        m = m->Next;
    }
    return copied == bytes ? storage : nullptr;
}

// Frees no MDL: the skipped bytes, back-fill included, stay in front as unused space that a later
// retreat can take back without allocating.
VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG offset, BOOLEAN, PVOID) {
    if (offset > nb->DataLength)
        bugcheck("advance past the end of a net buffer", 0x7C);
    nb->DataOffset += offset;
    nb->DataLength -= offset;
    locate(nb);
}

NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG offset, ULONG, PVOID) {
    if (nb->DataOffset >= offset) {
        nb->DataOffset -= offset;
        nb->DataLength += offset;
        locate(nb);
        return NDIS_STATUS_SUCCESS;
    }
    // Not enough unused space in front: put a back-fill MDL before the chain.
    const ULONG need = offset - nb->DataOffset;
    // The unused bytes in front count towards the retreat, so only the rest is allocated. With
    // DataOffset 4 and a retreat of 20, the new MDL has 16 bytes, the 4 old ones follow it, and
    // the data starts at offset 0 with DataLength 20 larger.
    auto* r = static_cast<nb_rec*>(nb->Private);
    void* data = pool_alloc(need, kPoolTagNbl, true);
    auto* m = new MDL{};
    m->StartVa = data;
    m->ByteCount = need;
    m->MappedSystemVa = data;
    m->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    m->Next = nb->MdlChain;
    nb->MdlChain = m;
    // Needs one entry for each MDL put in front, since free_nb takes the number of MDLs to delete
    // from this vector's size.
    r->backfill.insert(r->backfill.begin(), data);
    nb->DataLength += offset;
    nb->DataOffset = 0;
    locate(nb);
    return NDIS_STATUS_SUCCESS;
}

namespace winkplat::test {
size_t live_net_buffer_lists() {
    return static_cast<size_t>(g_live_nbls.load());
}
} // namespace winkplat::test
