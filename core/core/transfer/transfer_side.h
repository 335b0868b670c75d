// The transfer layer of the core: uploads and downloads, each a path task of
// the task engine whose handlers run on the core strand under the core mutex.
#pragma once

#include "core/core/sync/sync_side.h"

// --- uploads (includes) ---
// --- downloads (includes) ---

namespace velbox::core::detail {

// --- uploads (free helpers) ---
// --- downloads (free helpers) ---

class transfer_side : public sync_side {
    friend struct core_test_access;

protected:
    transfer_side();
    ~transfer_side() override;

    // --- uploads ---
    // --- end of uploads ---

    // --- downloads ---
    // --- end of downloads ---
};

} // namespace velbox::core::detail
