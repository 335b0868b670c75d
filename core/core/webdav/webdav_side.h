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

    // --- owner-quota waits ---
public:
    // Re-evaluates the smallest upload waiting for the shared folder owner's
    // space and arms the retry timer for the next; false when the list ran
    // empty without one.
    bool retry_next_owner_quota_upload();
    // Cancels the retry timer and the path it waited on, then retries the
    // next owner-quota upload; whether an upload was re-evaluated.
    bool cancel_special_requests() override;
    static void on_special_request_timer(const boost::system::error_code& ec,
                                         const boost::weak_ptr<webdav_side>& core);
    const util::path& special_request_path() const { return special_request_path_; }
    bool special_request_timer_armed() const { return static_cast<bool>(special_request_timer_); }

protected:
    void wait_for_owner_quota(const util::path& p, std::uint64_t size) override;
    bool is_special_request_path(const util::path& p) override;

private:
    // Re-evaluates the path through the index; false when it has no real
    // local file any more.
    bool reevaluate_waiting_upload(const util::path& p);
    void arm_special_request_timer();

    std::shared_ptr<void> special_request_timer_;
    util::path special_request_path_;
    // --- end of owner-quota waits ---
};

} // namespace velbox::core::detail
