// The WebDAV layer of the core: remote structure operations and the local
// structure tasks that mirror remote changes, each a task of the task engine
// whose handlers run on the core strand under the core mutex.
#pragma once

#include "core/core/transfer/transfer_side.h"

// --- multistatus, bodies, item PROPFIND, listing (includes) ---
// --- remote operations (includes) ---
// --- local structure, probes, connectivity, purge (includes) ---

namespace velbox::core::detail {

// --- multistatus, bodies, item PROPFIND, listing (free helpers) ---
// --- remote operations (free helpers) ---
// --- local structure, probes, connectivity, purge (free helpers) ---

class webdav_side : public transfer_side {
    friend struct core_test_access;

protected:
    webdav_side();
    ~webdav_side() override;

    // --- multistatus, bodies, item PROPFIND, listing ---
    // --- end of multistatus, bodies, item PROPFIND, listing ---

    // --- remote operations ---
    // --- end of remote operations ---

    // --- local structure, probes, connectivity, purge ---
    // --- end of local structure, probes, connectivity, purge ---
};

} // namespace velbox::core::detail
