// The core's store of block digests: which file version has which content,
// and the digests themselves in bucket files of the ".sync" folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "core/core/digest/digest.h"
#include "core/core/digest/digest_bucket.h"

namespace velbox::core {

// Time as the bank sees it: the clock that dates its entries' probes and its
// release checks, and the one-shot waits of those checks. The default is the
// system clock with timers of the bank's own service; tests pass one they step.
class digest_bank_clock {
public:
    virtual ~digest_bank_clock() = default;
    virtual boost::posix_time::ptime now() = 0;
    // Runs `h` on `io` once `after` has passed; dropping the returned handle
    // before then cancels the call.
    virtual std::shared_ptr<void> call_after(boost::asio::io_service& io,
                                             boost::posix_time::time_duration after,
                                             std::function<void()> h) = 0;
};

class digest_bank {
public:
    using hash_pair = digest_bucket::hash_pair;
    using handler = std::function<void(const boost::system::error_code&)>;
    using read_handler = std::function<void(const boost::system::error_code&, digest_ptr)>;
    using keep_filter = std::function<bool(const util::sha256&)>;

    class implementation;

    // Handlers are posted to `completion`; the bank's file work runs on a
    // thread of its own, started by async_initialize.
    digest_bank(boost::asio::io_service& completion, std::ostream* log,
                std::shared_ptr<digest_bank_clock> clock = nullptr);
    ~digest_bank();
    digest_bank(const digest_bank&) = delete;
    digest_bank& operator=(const digest_bank&) = delete;

    // Opens the bank on a directory and every bucket file in it. EINVAL when
    // the path is not a directory.
    void async_initialize(const std::string& directory, handler h);

    // The hashes of a file version the bank knows; all zero otherwise.
    hash_pair lookup(const util::file_status& status) const;
    bool contains(const util::sha256& key) const;
    // The stored or pending digest of a content; asio's not_found when none.
    void async_read(const util::sha256& key, read_handler h);
    void async_add(const digest_ptr& d, handler h);
    void async_add(const util::file_status& status, const digest_ptr& d, handler h);
    // Several digests with their file states: as async_add for each, in this
    // order, under one hold of the bank's lock.
    struct add_entry {
        util::file_status status;
        digest_ptr digest;
        handler done;
    };
    void async_add(std::vector<add_entry> entries);
    // Another file version of content the bank holds or is about to hold.
    void async_add_known(const util::file_status& status, const util::sha256& key, handler h);

    void cancel_current();
    void rebuild(keep_filter filter);
    void release(const util::sha256& key);
    void forget_digest(const util::sha256& key);
    void file_gone(const util::file_status& status);
    bool is_rebuilding() const;
    bool is_open() const;
    // Forgets everything in memory and joins the bank's thread; queued adds
    // are answered with ECANCELED.
    void stop();

private:
    std::shared_ptr<implementation> impl_;
};

} // namespace velbox::core
