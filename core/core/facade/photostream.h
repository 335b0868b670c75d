// Photostream jobs: an owner's photo source imported into the photostream,
// either copied into the photostream folder of the sync folder or uploaded
// straight to the server's photostream folder; and the photo statuses that
// the core reports while such jobs run.
#pragma once

#include "core/core/base/core_jobs.h"
#include "core/core/base/core_services.h"
#include "core/photo/photo_history.h"
#include "core/photo/photo_source.h"
#include "core/util/hashes.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velbox::core::detail {

// Made and filled by the core's owner. Mode 0 searches for a photo that is
// not in the photostream yet; any other mode uploads.
class photo_upload_handler {
public:
    using search_callback = std::function<void(int result)>;
    using upload_callback = std::function<void(int result, const std::list<std::string>& names,
                                               std::uint64_t count)>;

    photo_upload_handler(search_callback search, upload_callback upload,
                         std::shared_ptr<photo_source_thunk> source, int mode)
        : on_search_(std::move(search)), on_upload_(std::move(upload)),
          source_(std::move(source)), mode_(mode) {}

    int mode() const { return mode_; }
    bool is_upload() const { return mode_ != 0; }
    std::shared_ptr<photo_source_thunk> source() const;
    // Each takes the source out and then calls its callback; once the
    // source is gone they do nothing, so a handler completes at most once.
    void search_completed(int result);
    void upload_completed(int result, const std::list<std::string>& names, std::uint64_t count);

private:
    std::shared_ptr<photo_source_thunk> take_source();

    search_callback on_search_;
    upload_callback on_upload_;
    mutable std::mutex mutex_;
    std::shared_ptr<photo_source_thunk> source_;
    int mode_;
};

using photo_handler_ptr = std::shared_ptr<photo_upload_handler>;

// The core's photo history: the photostream jobs read and add to it, the
// teardown flushes it.
class photo_history_holder : public photo_history_service {
public:
    photo_history_holder(boost::asio::io_service& io, std::ostream& log) : history(io, log) {}
    void flush() override { history.flush(); }
    photo_history history;
};

class photo_upload_job : public basic_job<photo_upload_job> {
public:
    static constexpr std::uint8_t copy_flag = 1, history_lock_flag = 2;
    photo_upload_job(int id, const util::md5& key, run_function function,
                     photo_handler_ptr handler, std::string root, bool copy)
        : basic_job(id, key, std::move(function)), handler(std::move(handler)),
          root(std::move(root)), flags(copy ? copy_flag : 0),
          names(std::make_shared<std::list<std::string>>()) {}
    photo_handler_ptr handler;
    std::string root;
    std::uint8_t flags;
    std::shared_ptr<std::list<std::string>> names;
    std::uint64_t upload_count = 0;
    std::uint64_t pending_index = 0;
};

// "photostream/" and the root, as MD5: one unfinished job per root.
util::md5 photo_job_key(const std::string& root);

struct photo_listing_item {
    std::string entry, name;
    std::uint64_t size = 0;
    util::md5 key;
};

// The photo status entries of the jobs: 5 search, 6 copy, 7 upload, with
// their done and total counts. Each change says whether the top status (the
// highest present) changed.
class photo_status_index {
public:
    struct entry {
        std::uint64_t done = 0, total = 0;
    };
    bool set_total(int job, int status, std::uint64_t total);
    bool add_total(int job, int status);
    bool add_done(int job, int status);
    bool remove(int job, int status);
    bool remove_job(int job);
    // 0 when empty.
    int top() const;
    bool empty() const { return entries_.empty(); }
    // Sums of done and total over the entries of the status.
    std::pair<std::uint64_t, std::uint64_t> sums(int status) const;

private:
    std::map<std::pair<int, int>, entry> entries_;
};

// The temporary name of a photo: its name with "?" for every byte that is
// not part of valid UTF-8.
std::string photo_temp_name(const std::string& name);

} // namespace velbox::core::detail
