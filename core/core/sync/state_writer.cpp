// The index state writer: when the state file is written, whether a write
// appends an incremental frame or replaces the file with a full image
// through a temporary file and one rename, how a frame's bytes are made by
// the writer from the change set taken out of the index, and how a large
// image is built off the strand while the index is update-locked.
#include "core/core/digest/digest_services.h"
#include "core/core/sync/sync_side.h"
#include "core/util/thread_pool.h"

#include <sys/stat.h>

#include <cstdio>

namespace velbox::core::detail {

namespace {

// The writer's stream keeps the end of a frame in its buffer until it is
// flushed: the next append takes its offset from the file's size, and a
// flush that failed must not pass for a written frame.
boost::system::error_code settle_frame(const std::weak_ptr<file_writer>& weak_writer,
                                       const std::string& file, std::uint64_t end) {
    auto writer = weak_writer.lock();
    if (!writer)
        return {}; // dropped: the completion reports the cancel
    writer->flush();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return boost::system::error_code(errno, boost::system::system_category());
    if (static_cast<std::uint64_t>(st.st_size) < end)
        return boost::system::errc::make_error_code(boost::system::errc::io_error);
    return {};
}

constexpr std::uint64_t in_memory_limit = 1000;
constexpr std::uint64_t bytes_per_item = 500;

} // namespace

std::string sync_side::state_file_name(int format) {
    return local_path(util::path(format == 1 ? ".sync/~state2" : ".sync/~state")).string();
}

bool sync_side::state_write_pending() {
    return state_timer_ != nullptr || full_write_due_;
}

void sync_side::when_unlocked(std::function<void()> f) {
    if (trinity_.update_locked())
        unlock_waiters_.push_back(std::move(f));
    else
        f();
}

void sync_side::write_state(bool now) {
    if (!now) {
        if (trinity_.is_incremental_allowed() && trinity_.is_changed() && !state_timer_) {
            auto self = self_as<sync_side>();
            auto handle = std::make_shared<std::weak_ptr<void>>();
            state_timer_ = call_after(boost::posix_time::seconds(15), [self, handle] {
                boost::mutex::scoped_lock lock(self->mutex_);
                self->on_state_timer(handle->lock());
            });
            *handle = state_timer_;
        }
        return;
    }
    if (!trinity_.is_incremental_allowed())
        return;
    if (full_state_writer_ || incremental_state_writer_) {
        state_write_requested_ = true;
        state_timer_.reset();
        return;
    }
    const bool large = trinity_.item_index().size() > in_memory_limit;
    bool appended = false;
    // A large image waits while sync work runs; the changes meanwhile go on
    // as frames, or a kill before the work ends would lose all of them.
    const bool full_waits = large && sync_task_started_;
    if ((!full_write_due_ || full_waits) && !trinity_.full_image_needed())
        appended = write_state_incremental(large);
    if (!appended) {
        if (!large) {
            auto source = std::make_shared<trinity_source>(trinity_, trinity_.version);
            full_state_writer_ = util::make_pool_io_object<tmp_writer, 1>(
                pool_, state_file_name(1), local_path(util::path(".sync")).string(), 16384);
            start_full_write(source, trinity_.version);
            full_write_due_ = false;
        } else {
            if (sync_task_started_) {
                // Locking the index now would hold up the running sync work.
                full_write_due_ = true;
                return;
            }
            log_ << "STATE lock" << std::endl;
            trinity_.lock_updates();
            full_state_writer_ = util::make_pool_io_object<tmp_writer, 1>(
                pool_, state_file_name(1), local_path(util::path(".sync")).string(), 16384);
            auto weak = weak_self_as<sync_side>();
            const std::string version = trinity_.version;
            pool_.get_io_service().post([weak, version] {
                if (auto core = weak.lock())
                    core->build_state_image(version);
            });
        }
    }
    trinity_.take_changed();
    state_write_requested_ = false;
    begin_async("write-state");
    state_timer_.reset();
}

void sync_side::on_state_timer(const std::shared_ptr<void>& handle) {
    // Only the timer still armed writes; a dropped one was superseded.
    if (handle && handle == state_timer_)
        write_state(true);
}

bool sync_side::write_state_incremental(bool large) {
    // The change set is taken out whole; the frame's bytes are made from it
    // by the writer on a pool thread, so that neither they nor their check
    // sum are made while the core mutex is held.
    std::shared_ptr<incremental_frame> source = trinity_.take_incremental_frame();
    if (!source)
        return false;
    // Freeing a large change set is left to a pool thread as well.
    const auto dropped = [&] {
        pool_.get_io_service().post([source = std::move(source)] {});
        return false;
    };
    struct stat st {};
    if (::stat(state_file_name(1).c_str(), &st) != 0) {
        // The frame's changes are only safe in the full image written instead.
        trinity_.incremental_write_failed();
        return dropped();
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t frame = source->size();
    if (size + frame > bytes_per_item * trinity_.item_index().size()) {
        if (!(sync_task_started_ && large)) {
            trinity_.incremental_write_failed();
            return dropped();
        }
        full_write_due_ = true;
    }
    const std::string file = state_file_name(1);
    auto writer = util::make_pool_io_object<file_writer, 1>(pool_, file, 16384);
    incremental_state_writer_ = writer;
    std::weak_ptr<file_writer> weak_writer = writer;
    auto weak = weak_self_as<sync_side>();
    const std::string version = trinity_.version;
    writer->async_write(
        *source, size,
        strand_.wrap([weak, source, version, weak_writer, file,
                      end = size + frame](const boost::system::error_code& ec, std::uint64_t) {
            if (auto core = weak.lock())
                core->on_state_appended(ec ? ec : settle_frame(weak_writer, file, end), version,
                                        weak_writer);
        }));
    return true;
}

void sync_side::start_full_write(const std::shared_ptr<trinity_source>& source,
                                 const std::string& version) {
    std::weak_ptr<tmp_writer> weak_writer = full_state_writer_;
    auto weak = weak_self_as<sync_side>();
    full_state_writer_->async_write(
        *source, tmp_writer::everything, 0,
        strand_.wrap([weak, source, version, weak_writer](const boost::system::error_code& ec,
                                                          std::uint64_t) {
            if (auto core = weak.lock())
                core->on_state_written(ec, source, version, weak_writer);
        }));
}

void sync_side::build_state_image(const std::string& version) {
    // The index is update-locked: nothing mutates it while it is read here.
    auto source = std::make_shared<trinity_source>(trinity_, version);
    auto weak = weak_self_as<sync_side>();
    strand_.post([weak, source, version] {
        if (auto core = weak.lock())
            core->on_state_image_ready(source, version);
    });
}

void sync_side::on_state_image_ready(const std::shared_ptr<trinity_source>& source,
                                     const std::string& version) {
    boost::mutex::scoped_lock lock(mutex_);
    if (full_state_writer_)
        start_full_write(source, version);
    log_ << "STATE unlock" << std::endl;
    full_write_due_ = false;
    if (!trinity_.unlock_updates())
        return;
    if (leave_run_state(1))
        return;
    // Index work queued meanwhile runs in the order it came.
    while (!unlock_waiters_.empty()) {
        auto f = std::move(unlock_waiters_.front());
        unlock_waiters_.pop_front();
        if (f)
            f();
    }
    post_schedule();
}

void sync_side::on_state_written(const boost::system::error_code& ec,
                                 const std::shared_ptr<trinity_source>& source,
                                 const std::string& version,
                                 const std::weak_ptr<tmp_writer>& weak_writer) {
    boost::mutex::scoped_lock lock(mutex_);
    auto writer = weak_writer.lock();
    if (writer && source && !ec) {
        // Every byte is in the temporary file: one rename replaces "~state2".
        auto weak = weak_self_as<sync_side>();
        writer->async_commit(
            strand_.wrap([weak, version, weak_writer](const boost::system::error_code& e) {
                if (auto core = weak.lock())
                    core->on_state_written(e, nullptr, version, weak_writer);
            }));
        return;
    }
    end_async("write-state");
    if (!writer || writer != full_state_writer_) {
        log_ << "STATE write cancelled" << std::endl;
        return;
    }
    full_state_writer_.reset();
    if (ec) {
        log_ << "STATE write" << error_suffix(ec) << std::endl;
        write_state(state_write_requested_);
        note_state_write_error(ec);
        return;
    }
    trinity_.full_image_built();
    log_ << "STATE version " << version << " written" << std::endl;
    note_state_written();
    if (state_write_requested_)
        write_state(true);
    std::remove(local_path(util::path(".sync/~index")).string().c_str());
    std::remove(local_path(util::path(".sync/~image")).string().c_str());
}

void sync_side::on_state_appended(const boost::system::error_code& ec, const std::string& version,
                                  const std::weak_ptr<file_writer>& weak_writer) {
    boost::mutex::scoped_lock lock(mutex_);
    end_async("write-state");
    auto writer = weak_writer.lock();
    if (!writer || writer != incremental_state_writer_) {
        // The frame may not have reached the file: only a full image is safe.
        trinity_.incremental_write_failed();
        log_ << "STATE incremental write cancelled" << std::endl;
        return;
    }
    incremental_state_writer_.reset();
    if (ec) {
        trinity_.incremental_write_failed();
        log_ << "STATE write" << error_suffix(ec) << std::endl;
        write_state(state_write_requested_);
        note_state_write_error(ec);
        return;
    }
    log_ << "STATE version " << version << " written incrementally" << std::endl;
    note_state_written();
    if (state_write_requested_ || full_write_due_)
        write_state(true);
}

namespace {

const util::path state_error_path(".sync/~state2");

} // namespace

void sync_side::show_state_write_error() {
    pending_error_code_ = state_write_error_;
    pending_error_path_ = state_error_path;
}

void sync_side::note_state_write_error(const boost::system::error_code& ec) {
    // A full disk is the disk-low error; anything else keeps the file from
    // being written as an access error would.
    state_write_error_ = is_disk_full_error(ec) ? 7 : 3;
    show_state_write_error();
    // An idle core is no longer in step; one already in error shows this
    // error and re-checks it. A busy one shows it when its work ends.
    if (status_ == 1 || status_ == 5)
        refresh_state(false);
    if (status_ == 5)
        arm_error_recheck_timer();
}

void sync_side::note_state_written() {
    if (state_write_error_ == 0)
        return;
    state_write_error_ = 0;
    if (pending_error_path_ == state_error_path) {
        pending_error_code_ = 0;
        pending_error_path_ = util::path();
    }
    if (status_ == 5)
        refresh_state(false);
}

void sync_side::recompute_item_errors() {
    local_side::recompute_item_errors();
    if (state_write_error_ != 0)
        show_state_write_error();
}

void sync_side::recheck_local_errors() {
    local_side::recheck_local_errors();
    if (state_write_error_ == 0)
        return;
    show_state_write_error();
    write_state(true);
}

void sync_side::reset_state_writer() {
    trinity_.clear();
    state_write_requested_ = false;
    if (state_write_error_ != 0 && pending_error_path_ == state_error_path) {
        pending_error_code_ = 0;
        pending_error_path_ = util::path();
    }
    state_write_error_ = 0;
    sync_task_started_ = false;
    full_write_due_ = false;
    state_timer_.reset();
    last_full_index_request_ = ptime(boost::posix_time::neg_infin);
    last_incremental_index_request_ = ptime(boost::posix_time::neg_infin);
    known_index_version_.clear();
    // Dropped uncalled: the index they were meant for is gone.
    unlock_waiters_.clear();
    // An apply parked there is gone with them; the edits it held back go on.
    end_index_apply();
}

} // namespace velbox::core::detail
