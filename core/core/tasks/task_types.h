// The task family: a template that gives a task class its type tag, one for
// tasks on a path, and the core's task types with the fields the engine reads.
// The subsystems that own a type fill and read the rest.
#pragma once

#include "core/core/base/core_base.h"
#include "core/core/index/trinity_item.h"
#include "core/util/file_status.h"
#include "core/util/hashes.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velbox::core {
class digest;
} // namespace velbox::core

namespace velbox::core::detail {

using task_base = core_base::task;

template <task_type T>
class basic_task : public task_base {
public:
    static constexpr std::uint64_t tag = tag_of(T);
    basic_task(start_function start, std::string key, std::uint64_t order = 0,
               std::uint64_t urgency = 0)
        : task_base(std::move(start), std::move(key), schedule_key::of(tag, order, urgency)) {}
    std::uint64_t type_tag() const override { return tag; }
};

template <task_type T>
class path_task : public basic_task<T> {
public:
    path_task(typename task_base::start_function start, std::string key, util::path p,
              std::uint64_t order = 0, std::uint64_t urgency = 0)
        : basic_task<T>(std::move(start), std::move(key), order, urgency), path_(std::move(p)) {}
    const util::path* task_path() const override { return &path_; }
    const util::path& path() const { return path_; }

private:
    util::path path_;
};

// A path task with a second path (moves and remote deletes).
template <task_type T>
class two_path_task : public path_task<T> {
public:
    two_path_task(typename task_base::start_function start, std::string key, util::path p,
                  util::path target)
        : path_task<T>(std::move(start), std::move(key), std::move(p)), target_(std::move(target)) {
    }
    const util::path* second_path() const override { return &target_; }
    // Only through the registry's modify, which re-indexes the target view.
    void set_second_path(const util::path& p) override { target_ = p; }

private:
    util::path target_;
};

// Tasks without fields of their own beyond the path.
using resolve_task = path_task<task_type::resolve_task>;
using local_mkdir_task = path_task<task_type::local_mkdir_task>;
using link_update_task = path_task<task_type::link_update_task>;
using mkcol_task = path_task<task_type::mkcol_task>;
using link_propfind_task = path_task<task_type::link_propfind_task>;
using link_proppatch_task = path_task<task_type::link_proppatch_task>;
using fallback_task = basic_task<task_type::fallback_task>;
using operations_listing_task = basic_task<task_type::operations_listing_task>;
using cloud_operation_task = basic_task<task_type::cloud_operation_task>;
using activity_guard_task = basic_task<task_type::activity_guard_task>;

class pending_task : public path_task<task_type::pending_task> {
public:
    pending_task(start_function start, std::string key, util::path p)
        : path_task(std::move(start), std::move(key), std::move(p)) {}
    std::uint32_t probe_stage = 0;
    std::uint8_t holds_dependents = 0;
};

class trinity_reduce_task : public path_task<task_type::trinity_reduce_task> {
public:
    trinity_reduce_task(start_function start, std::string key, util::path p, std::uint32_t mode)
        : path_task(std::move(start), std::move(key), std::move(p)), mode(mode) {}
    std::uint32_t mode;
};

class trinity_listing_task : public path_task<task_type::trinity_listing_task> {
public:
    trinity_listing_task(start_function start, std::string key, util::path p, bool recursive,
                         bool reduce_after_listing)
        : path_task(std::move(start), std::move(key), std::move(p)), recursive(recursive),
          reduce_after_listing(reduce_after_listing) {}
    bool recursive;
    bool reduce_after_listing;
    std::set<util::path, util::path_less> pending_dirs;
};

class digest_task : public path_task<task_type::digest_task> {
public:
    digest_task(start_function start, std::string key, util::path p, const util::file_status& st,
                std::uint64_t urgency = 0)
        : path_task(std::move(start), std::move(key), std::move(p), st.size, urgency), status(st) {}
    util::file_status status;
    std::string name;
    std::uint64_t value = 0;
    // Set by the upload side when the digest serves a direct upload.
    std::string direct_upload_job;
    // --- digest tasks ---
    // The file outside the sync tree whose digest a direct upload needs;
    // empty for a file of the sync tree.
    util::path direct_path;
    // The wait the task was queued with.
    boost::posix_time::time_duration delay{0, 0, 0};
    std::unique_ptr<progress_entry> progress_entry_;
    progress_entry* progress() override { return progress_entry_.get(); }
    // --- end of digest tasks ---
};

// The photo tasks of a photostream job: the job, the photo's entry in its
// source, its name and its size (the order word: small photos first).
template <task_type T>
class photo_task : public basic_task<T> {
public:
    photo_task(typename task_base::start_function start, std::string key, std::uint64_t size,
               std::uint64_t urgency = 0)
        : basic_task<T>(std::move(start), std::move(key), size, urgency), size(size) {}
    std::uint32_t value = 0;
    // The source's entry id and the photo's name.
    std::string first_text, second_text;
    std::uint64_t size;
    std::unique_ptr<progress_entry> progress_entry_;
    progress_entry* progress() override { return progress_entry_.get(); }
    std::string task_name() const override { return second_text; }
    int job_id() const { return static_cast<int>(value); }
};
using photo_index_task = photo_task<task_type::photo_index_task>;

class photo_upload_task : public photo_task<task_type::photo_upload_task> {
public:
    using photo_task::photo_task;
    util::sha256 sha;
    util::md5 md5;
    // When the body's progress last added to the upload speed.
    boost::posix_time::ptime last_sample;
};

class download_task : public path_task<task_type::download_task> {
public:
    download_task(start_function start, std::string key, util::path p, std::uint64_t size,
                  const util::md5& md5, const util::sha256& sha)
        : path_task(std::move(start), std::move(key), std::move(p), size), size(size), md5(md5),
          sha(sha) {}
    std::uint64_t size;
    util::md5 md5;
    util::sha256 sha;
    std::optional<util::sha256> extra;
    // --- downloads ---
    // The digest of the expected content, once known; set_digest also takes
    // its size and hashes as the expected ones.
    std::shared_ptr<velbox::core::digest> digest;
    void set_digest(const std::shared_ptr<velbox::core::digest>& d);
    // An unfinished temporary file is being continued.
    bool continuing = false;
    // The last reported byte position (0 before the first report) and when.
    std::uint64_t recorded_position = 0;
    boost::posix_time::ptime last_report;
    std::unique_ptr<progress_entry> progress_entry_;
    progress_entry* progress() override { return progress_entry_.get(); }
    // --- end of downloads ---
};

// --- uploads ---
// The content an upload replaces on the server; cleared for a new file.
struct upload_hashes {
    util::sha256 sha256;
    util::md5 md5;
    std::uint64_t size = 0;
    bool present = false;
    void clear() { *this = upload_hashes(); }
};
// --- end of uploads ---

class upload_task : public path_task<task_type::upload_task> {
public:
    upload_task(start_function start, std::string key, util::path p, const util::file_status& st,
                const util::md5& md5, const util::sha256& sha, std::uint64_t urgency = 0);
    util::file_status status;
    util::md5 md5;
    util::sha256 sha;
    // Set by the upload side when a direct-upload job waits for the task.
    std::string direct_upload_job;
    // Bit 0x8: the upload has begun sending its body. Bit 0x10: sent, not
    // yet confirmed by the server.
    std::uint32_t flags = 0;
    // --- digest tasks ---
    // The digest a digest task attached; empty until then.
    std::shared_ptr<velbox::core::digest> digest;
    // --- end of digest tasks ---
    // --- uploads ---
    // Flag bits of the MIME type: asked of the owner, known.
    static constexpr std::uint32_t mime_requested = 0x01, mime_known = 0x02;
    // The local file of a direct upload; empty on the sync road.
    std::string source;
    // The version on the server that this upload replaces.
    upload_hashes base;
    std::string mime_type;
    // The PUT's URL and its origin before any redirect, and the redirects
    // followed since the PUT was built.
    std::string put_url, put_origin;
    int redirects = 0;
    // Counts the PUT bodies sent, the replies read and the retries armed,
    // so that a progress report tells whether its exchange still runs.
    std::uint64_t put_exchange = 0;
    std::unique_ptr<progress_entry> progress_entry_;
    progress_entry* progress() override { return progress_entry_.get(); }
    void set_mime_type(const std::string& type) {
        mime_type = type;
        flags |= mime_known;
    }
    // --- end of uploads ---
};

// The requesters of a share, unshare or share query task: each is answered
// once with a list of share events.
class share_task_base_fields {
public:
    using callback = boost::function<void(const std::list<core_share_event>&)>;
    using callback_list = std::list<std::shared_ptr<callback>>;
    std::shared_ptr<callback_list> callbacks = std::make_shared<callback_list>();
};

template <task_type T>
class sharing_task : public path_task<T>, public share_task_base_fields {
public:
    sharing_task(typename task_base::start_function start, std::string key, util::path p)
        : path_task<T>(std::move(start), std::move(key), std::move(p), 0, 1) {}
};
using share_task = sharing_task<task_type::share_task>;
using unshare_task = sharing_task<task_type::unshare_task>;
class share_query_task : public sharing_task<task_type::share_query_task> {
public:
    using sharing_task::sharing_task;
    std::uint32_t value = 0;
};

class propfind_task : public path_task<task_type::propfind_task> {
public:
    using handler = std::function<void()>;
    using path_task::path_task;
    void add_handler(const handler& h) { handlers.push_back(h); }
    // Calls every handler in list order; an empty one throws std::bad_function_call.
    void run_handlers() {
        for (auto& h : handlers)
            h();
    }
    std::list<handler> handlers;
};

class local_move_task : public two_path_task<task_type::local_move_task> {
public:
    // The destination comes before the source.
    local_move_task(start_function start, std::string key, util::path destination,
                    util::path source, std::uint32_t value)
        : two_path_task(std::move(start), std::move(key), std::move(source),
                        std::move(destination)),
          value(value) {}
    std::uint32_t value;
};

class remote_move_task : public two_path_task<task_type::remote_move_task> {
public:
    remote_move_task(start_function start, std::string key, util::path destination,
                     util::path source, std::optional<item_id> id, std::uint32_t value)
        : two_path_task(std::move(start), std::move(key), std::move(source),
                        std::move(destination)),
          id(std::move(id)), value(value) {}
    std::optional<item_id> id;
    std::uint32_t value;
};

class local_delete_task : public path_task<task_type::local_delete_task> {
public:
    local_delete_task(start_function start, std::string key, util::path p, std::uint32_t flags)
        : path_task(std::move(start), std::move(key), std::move(p)), flags(flags) {}
    std::uint32_t flags;
};

class remote_delete_task : public two_path_task<task_type::remote_delete_task> {
public:
    remote_delete_task(start_function start, std::string key, util::path p, bool is_directory,
                       boost::posix_time::ptime created)
        : two_path_task(std::move(start), std::move(key), std::move(p), util::path()),
          is_directory(is_directory), created(created) {}
    std::uint8_t flag = 0;
    bool is_directory;
    boost::posix_time::ptime created;
};

class trinity_index_task : public basic_task<task_type::trinity_index_task> {
public:
    trinity_index_task(start_function start, std::string key, std::uint8_t mode)
        : basic_task(std::move(start), std::move(key)), mode(mode) {}
    std::uint8_t mode;
    std::string text;
};

// The task as its concrete type, or null.
template <class T>
T* task_as(const std::shared_ptr<task_base>& t) {
    return t && t->type_tag() == T::tag ? dynamic_cast<T*>(t.get()) : nullptr;
}

} // namespace velbox::core::detail
