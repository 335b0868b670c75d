// The stand-in's records behind net buffer lists and net buffers.
#pragma once

#include "ndis.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace winkplat::detail {

struct nbl_rec {
    ULONG tag = 0;
    std::atomic<long> refs{1}; // the owner's reference, plus FwpsReference calls, plus clones
    HANDLE injected_by = nullptr;
    bool previously_injected = false;
    uint64_t flow_id = 0;
    bool outbound = true;
    bool ip_header_built = false;
    UINT32 security_flags = 0;
    std::vector<PMDL> owned_mdls;
    std::vector<void*> owned_data;
};

struct nb_rec {
    std::vector<void*> backfill;
};

nbl_rec* rec_of(const NET_BUFFER_LIST* nbl);
PMDL make_kernel_mdl(size_t size, std::vector<void*>* owned);
PNET_BUFFER_LIST new_nbl(ULONG tag);
PNET_BUFFER new_nb(PMDL chain, ULONG offset, ULONG length);
void release_nbl(PNET_BUFFER_LIST nbl);

} // namespace winkplat::detail
