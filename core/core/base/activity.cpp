/*
 * Records activity for the logger and keeps a hash of the synchronised file tree, stored in a tag
 * file. With a root set, a report first reads the stored tag if that has not been done, then
 * hashes the tree, compares the result with the earlier hash, sends the report and writes the tag
 * if it differs. Later changes to single items are folded into the hash and written after a delay.
 * Completions run on strand_ and take mutex_ themselves, so the methods that start this work
 * expect their caller to hold it. Where both locks are needed, mutex_ comes before
 * activity_mutex_.
 */
#include "core/core/base/core_base.h"
#include "core/core/base/core_paths.h"

#include "core/linux/file_reader.h"
#include "core/util/hashes.h"

#include <cstring>

namespace velbox::core::detail {

namespace {

const char tree_tag_name[] = "~tree-tag";

} // namespace

// --- the activity logger -----------------------------------------------------------

activity_connection_settings core_base::activity_connection() const {
    return {proxy_kind_, proxy_host_, proxy_port_, proxy_user_, proxy_password_};
}

// A logger that already uses this storage file is kept and only gets the new identity; another
// file gets a new logger, and the factory may give none.
void core_base::start_activity_logger(const util::path& storage, const std::string& uid,
                                      const std::string& version,
                                      const std::string& installation_id) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::recursive_mutex::scoped_lock activity(activity_mutex_);
    if (activity_logger_ && activity_logger_->is_storage_file(storage)) {
        activity_logger_->set_identity(uid, version, installation_id, activity_connection());
        return;
    }
    activity_logger_ =
        make_activity_logger(pool_.get_io_service(), storage, uid, version, installation_id,
                             activity_connection(), ssl_context_setup_);
    if (!activity_logger_)
        return;
    activity_logger_->load_stored();
    if (test_mode_)
        activity_logger_->add_activity("test_mode", true);
}

void core_base::report_activity_settings() {
    boost::mutex::scoped_lock lock(mutex_);
    if (restore_uploader_) {
        const std::vector<int> codes = restore_uploader_->take_activity_codes();
        boost::recursive_mutex::scoped_lock activity(activity_mutex_);
        if (activity_logger_)
            for (int code : codes)
                activity_logger_->add_activity(std::to_string(code), false);
    }
    // With a root, the report is not sent here: on_tree_hash_created sends it after the walk, so
    // that a changed tree goes into the same report. mutex_ stays held for the call.
    if (!root_.empty()) {
        update_activity_tree_hash(true);
        return;
    }
    lock.unlock();
    boost::recursive_mutex::scoped_lock activity(activity_mutex_);
    if (activity_logger_) {
        report_proxy_activity();
        activity_logger_->send_if_running();
    }
}

// --- the file-tree tag -------------------------------------------------------------

util::path core_base::tree_tag_path() {
    return local_path(sync_meta_dir_name()) / tree_tag_name;
}

// The stored tag is read before the first hash is made, or there would be nothing to compare it
// with. create travels through the read's handler, so that on_tree_tag_read can carry on from
// here.
void core_base::update_activity_tree_hash(bool create) {
    if (!tree_tag_read_) {
        auto read = std::make_shared<file_tree_hash>();
        auto reader = util::make_pool_io_object<file_reader, 1>(pool_, tree_tag_path().native(),
                                                                std::uint64_t(16384));
        auto sink = std::make_shared<file_tree_hash::sink>(read.get());
        boost::weak_ptr<core_base> weak = shared_from_this();
        // The handler holds the reader and the sink until the read has ended.
        reader->async_read(*sink, file_reader::everything, 0,
                           strand_.wrap([weak, reader, sink, read,
                                         create](const boost::system::error_code&, std::uint64_t) {
                               if (auto core = weak.lock())
                                   core->on_tree_tag_read(*read, create);
                           }));
        // The handler needs mutex_, which the caller still holds, so this entry is made before
        // end_async looks for it even if the read ends at once.
        begin_async("activity-read-tree-hash");
        queue_activity_guard();
        return;
    }
    if (create)
        create_tree_hash();
}

// A tag that could not be read reads as zeros, which is no digest.
void core_base::on_tree_tag_read(const file_tree_hash& read, bool create) {
    boost::mutex::scoped_lock lock(mutex_);
    end_async("activity-read-tree-hash");
    tree_tag_read_ = true;
    if (!root_.empty() && !read.empty())
        tree_hash_ = std::make_unique<file_tree_hash>(read);
    // When a hash is to follow, the guard stays up until that work ends it; otherwise it ends
    // here.
    if (!root_.empty() && create)
        create_tree_hash();
    else
        end_activity_guard();
}

void core_base::create_tree_hash() {
    std::shared_ptr<file_tree_hasher> hasher = make_file_tree_hasher(pool_.get_io_service());
    if (!hasher) {
        end_activity_guard();
        return;
    }
    boost::weak_ptr<core_base> weak = shared_from_this();
    // The completion holds the hasher, so that the walk runs to its end.
    auto done = strand_.wrap(
        [weak, hasher](const boost::system::error_code&, const file_tree_hash& result) {
            if (auto core = weak.lock())
                core->on_tree_hash_created(result);
        });
    begin_async("activity-create-tree-hash");
    queue_activity_guard();
    if (ignore_regex_)
        hasher->hash_tree_filtered(root_, *ignore_regex_, done);
    else
        hasher->hash_tree(root_, done);
}

void core_base::on_tree_hash_created(const file_tree_hash& result) {
    boost::mutex::scoped_lock lock(mutex_);
    end_async("activity-create-tree-hash");
    // Decided before tree_hash_ is replaced below. With a root but no earlier hash this is true,
    // yet no 2024 is added, as there is no earlier content to differ from.
    const bool write = !root_.empty() && (!tree_hash_ || *tree_hash_ != result);
    {
        boost::recursive_mutex::scoped_lock activity(activity_mutex_);
        if (activity_logger_) {
            if (tree_hash_ && tree_hash_->content != result.content)
                activity_logger_->add_activity("2024", true);
            report_proxy_activity();
            activity_logger_->send_if_running();
        }
    }
    tree_hash_ = std::make_unique<file_tree_hash>(result);
    end_activity_guard();
    if (write)
        arm_tree_hash_writer(true);
}

void core_base::tree_hash_add_item(const util::path& p, const util::file_status& st) {
    if (!tree_hash_)
        return;
    if (st.kind.is_directory())
        file_tree_hasher::xor_name_digest(*tree_hash_, p.string());
    else
        file_tree_hasher::xor_file_digest(*tree_hash_, p.string(), st);
    arm_tree_hash_writer(false);
}

// XOR undoes itself, so taking an item out is the same as putting it in: a ^ b ^ b gives a. This
// works only with the path and status that were added, so a changed file must be removed with its
// old status.
void core_base::tree_hash_remove_item(const util::path& p, const util::file_status& st) {
    tree_hash_add_item(p, st);
}

void core_base::tree_hash_remove_subtree(const util::path& p) {
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end())
        return;
    // The local side's status, or the stable side's where the local side is
    // the same as the stable one.
    trinity::node* stop = trinity_tree::subtree_end(n);
    // The nodes of a subtree stand together in the list, so the walk starts at n itself and stops
    // at the first node outside.
    for (trinity::node* c = n; c != stop; c = c->next)
        if (!c->value.local.null())
            tree_hash_remove_item(util::path(trinity::full_path(c)),
                                  c->value.local_status_view().to_status());
}

// With now false, starts a timer unless one is running, so a burst of changes ends in one write
// and later changes do not prolong the wait. With now true, writes at once, or notes a rewrite if
// a write is under way.
void core_base::arm_tree_hash_writer(bool now) {
    if (!now) {
        if (tree_tag_timer_)
            return;
        auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
        tree_tag_timer_ = timer;
        timer->expires_from_now(timers_.tree_tag_delay);
        boost::weak_ptr<core_base> weak_core = shared_from_this();
        std::weak_ptr<boost::asio::deadline_timer> weak_timer = timer;
        timer->async_wait(strand_.wrap([weak_core, weak_timer](const boost::system::error_code&) {
            auto core = weak_core.lock();
            if (!core)
                return;
            boost::mutex::scoped_lock lock(core->mutex_);
            // A dropped or replaced timer no longer exists: its late wait does nothing.
            if (weak_timer.lock() && !core->root_.empty())
                core->arm_tree_hash_writer(true);
        }));
        return;
    }
    tree_tag_timer_.reset();
    // One write at a time, as they share a target; on_tree_tag_written starts the next with the
    // hash as it is then.
    if (tree_tag_writer_) {
        tree_tag_rewrite_ = true;
        return;
    }
    if (!tree_hash_)
        return;
    auto source = std::make_shared<file_tree_hash::source>(*tree_hash_);
    auto writer = util::make_pool_io_object<tmp_writer, 1>(
        pool_, tree_tag_path().native(), local_path(sync_meta_dir_name()).native(),
        std::uint64_t(16384));
    tree_tag_writer_ = writer;
    boost::weak_ptr<core_base> weak = shared_from_this();
    std::weak_ptr<tmp_writer> weak_writer = writer;
    writer->async_write(*source, tmp_writer::everything, 0,
                        strand_.wrap([weak, weak_writer,
                                      source](const boost::system::error_code& ec, std::uint64_t) {
                            if (auto core = weak.lock())
                                core->on_tree_tag_written(weak_writer.lock(), ec, false);
                        }));
    begin_async("activity-write-tree-hash");
}

// Runs twice for a good write: first with committed false, which starts the commit, then with
// committed true, which finishes. An error at either stage goes straight to the finish. The one
// begin_async covers both stages, so it is ended once.
void core_base::on_tree_tag_written(const std::shared_ptr<tmp_writer>& writer,
                                    const boost::system::error_code& ec, bool committed) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!writer || writer != tree_tag_writer_) {
        // Dropped meanwhile: nothing is committed, but the write has ended.
        end_async("activity-write-tree-hash");
        return;
    }
    if (!committed && !ec) {
        boost::weak_ptr<core_base> weak = shared_from_this();
        std::weak_ptr<tmp_writer> weak_writer = writer;
        writer->async_commit(
            strand_.wrap([weak, weak_writer](const boost::system::error_code& commit_ec) {
                if (auto core = weak.lock())
                    core->on_tree_tag_written(weak_writer.lock(), commit_ec, true);
            }));
        return;
    }
    end_async("activity-write-tree-hash");
    tree_tag_writer_.reset();
    if (tree_tag_rewrite_) {
        // The writer is released and the flag cleared before the call: with the writer still set,
        // the call would only raise the flag again, and a flag left up would cause one more write.
        tree_tag_rewrite_ = false;
        arm_tree_hash_writer(true);
    }
}

} // namespace velbox::core::detail
