// The core side of the sync index: index actions turned into tasks, the
// reduce, listing and remote-index queues, the state file's writer and
// reader, the remote index download, the local listing task and the digest
// tasks.
#pragma once

#include "core/core/local/local_side.h"

// --- queues, state and remote index (includes) ---
#include "core/core/index/trinity_listing.h"
#include "core/core/index/trinity_remote_sink.h"
#include "core/core/index/trinity_state.h"
#include "core/linux/file_writer.h"
#include "core/linux/tmp_file.h"
#include "core/util/bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velbox::core::detail {

// --- queues, state and remote index (free helpers) ---
// The lesser of two texts by bytes, an empty one giving way to the other;
// equal texts give b.
std::string min_nonempty_text(const std::string& a, const std::string& b);
// True when a leading sub-path of p is among the subdirectories the
// recursive listing still has to list.
bool listing_covers_path(const trinity_listing_task& t, const util::path& p);
void index_task_merge_version(trinity_index_task& t, const std::string& v);
// The sum with special values: infinities and not-a-date-time pass through.
boost::posix_time::time_duration later_delay(boost::posix_time::time_duration a,
                                             boost::posix_time::time_duration b);

class sync_side : public local_side {
    friend struct core_test_access;

protected:
    sync_side();
    ~sync_side() override;

    // --- queues, state and remote index ---
    friend struct sync_test_access;

public:
    using node = trinity::node;

    // Local path of the state file: "~state2" for format 1, "~state" else.
    std::string state_file_name(int format);

protected:
    // Reduce, listing and index request queueing.
    std::string queue_reduce(const util::path& p, std::uint32_t flags);
    void on_reduce_task_start(const std::string& key, const util::path& p, std::uint32_t flags);
    void queue_listing(const util::path& p, bool recursive, duration delay,
                       bool second_flag) override;
    std::string queue_listing_task(const util::path& p, bool recursive, duration delay,
                                   bool second_flag);
    void queue_listing_locked(const util::path& p, bool recursive);
    void on_event_directory_appeared(node* n);
    std::string queue_index_request(const std::string& version, bool incremental, duration& delay);
    std::string create_index_task(const std::string& version, bool incremental, duration delay,
                                  const std::string& running);
    void bring_index_task_forward(const std::string& key, duration delay);
    duration index_request_wait(bool incremental);
    std::string index_version_to_request(const std::string& version);
    void apply_remote_events(const std::shared_ptr<trinity_remote_events>& events,
                             const std::string& version);
    void schedule_index(bool incremental, duration delay) override;
    std::string find_index_task();
    // A cloud operation task that carries a start delay; its least form
    // finishes when it starts.
    std::string queue_cloud_operation_task(duration delay, int value);

    // The state writer.
    void write_state(bool now) override;
    bool write_state_incremental(bool large);
    bool state_write_pending() override;
    void reset_state_writer() override;
    void on_state_timer(const std::shared_ptr<void>& handle);
    void start_full_write(const std::shared_ptr<trinity_source>& source,
                          const std::string& version);
    void on_state_written(const boost::system::error_code& ec,
                          const std::shared_ptr<trinity_source>& source, const std::string& version,
                          const std::weak_ptr<tmp_writer>& writer);
    void on_state_appended(const boost::system::error_code& ec, const std::string& version,
                           const std::weak_ptr<file_writer>& writer);
    void build_state_image(const std::string& version);
    void on_state_image_ready(const std::shared_ptr<trinity_source>& source,
                              const std::string& version);
    // Index work that must not run while the index is update-locked: runs
    // now, or after the unlock.
    void when_unlocked(std::function<void()> f);

    // The state reader and the installation.
    void read_state(int format) override;
    void on_state_read(const boost::system::error_code& ec, int format,
                       const std::shared_ptr<trinity>& index,
                       const std::shared_ptr<trinity_sink_data>& data);
    void on_state_resized(const std::shared_ptr<trinity>& index, std::uint64_t length);
    void swap_trinity(const std::shared_ptr<trinity>& index, bool write_now);
    void install_trinity(const std::shared_ptr<trinity>& index, bool write_now);

    // The local listing task.
    void run_listing_task(const std::string& key);
    bool start_local_listing(const std::string& key, const util::path& dir);
    void on_local_listing(const boost::system::error_code& ec,
                          const std::shared_ptr<trinity::local_map>& listing,
                          const std::string& key, const util::path& dir);
    void apply_local_listing(const boost::system::error_code& ec,
                             const std::shared_ptr<trinity::local_map>& listing,
                             const std::string& key, const util::path& dir);
    bool local_parent_ready(node* n, std::string* key);

    // The remote index download.
    struct index_exchange;
    void start_index_task(const std::string& key, const std::string& version, bool incremental);
    void index_request(const std::string& key, const std::string& version,
                       const std::shared_ptr<index_exchange>& x);
    void on_index_request_sent(const boost::system::error_code& ec, const std::string& key,
                               const std::string& version,
                               const std::shared_ptr<index_exchange>& x);
    void on_index_response(const boost::system::error_code& ec, std::int64_t status,
                           const std::string& key, const std::string& version,
                           const std::shared_ptr<index_exchange>& x);
    void extend_index_deadline(const std::string& key);
    void on_index_received(const boost::system::error_code& ec, const std::string& key,
                           const std::string& version, const std::string& new_version,
                           const std::shared_ptr<index_exchange>& x,
                           const std::shared_ptr<trinity_remote_events>& events,
                           std::optional<std::uint64_t> expected);
    void reduce_paths();
    void cancel_all_jobs();

    // Neighbours' work these operations ask for; the layers that own it
    // override these (neutral until then).
    virtual void remap_exclude_items() {}
    virtual void drop_unmatched_exclude_ids() {}
    virtual void prune_delta_cache() {}
    virtual void drop_unbound_specials() {}
    // A listed file's size differs from its entry in a table of uploads
    // refused for lack of space; true when the entry shrank. `owner` picks
    // the table of refusals on the owner's side.
    virtual std::optional<bool> update_overquota_size(const util::path&, std::uint64_t, bool) {
        return std::nullopt;
    }
    virtual void retry_uploads_fitting() {}
    virtual void cancel_special_requests() {}

    // Members.
    std::shared_ptr<void> state_timer_;
    std::shared_ptr<tmp_writer> full_state_writer_;
    std::shared_ptr<file_writer> incremental_state_writer_;
    bool state_write_requested_ = false;
    boost::posix_time::ptime last_full_index_request_{boost::posix_time::neg_infin};
    boost::posix_time::ptime last_incremental_index_request_{boost::posix_time::neg_infin};
    std::string known_index_version_;
    // The running listings by task key.
    std::map<std::string, std::shared_ptr<trinity_listing>> listings_;
};

} // namespace velbox::core::detail
