// Photostream jobs: queueing and running a job, listing its photo source on
// the event thread, the index task that hashes each new photo (and copies
// it when the job copies into the photostream folder), the decisions on the
// hashed photo, the photo statuses and the job's completion.
#include "core/core/base/core_paths.h"
#include "core/core/base/core_special.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_services.h"
#include "core/core/facade/core_impl.h"
#include "core/core/facade/photostream.h"
#include "core/core/local/special_folders.h"
#include "core/core/tasks/task_types.h"
#include "core/linux/file_writer.h"
#include "core/linux/stream_copier.h"
#include "core/util/file_status.h"
#include "core/util/thread_pool.h"
#include "core/util/unicode.h"

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/null.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <sstream>

namespace velbox::core::detail {

namespace {

// Goes into the key of each index task. Upload tasks use photo_upload_task::tag instead, which
// tells the keys of the two stages apart.
constexpr std::uint64_t photo_index_tag = tag_of(task_type::photo_index_task);

std::string job_suffix(int id) {
    return " in job #" + std::to_string(id);
}

// Gives the words for the completion line in the log. A number without a name is printed as it is,
// so 9 gives "9".
std::string result_text(int result) {
    switch (result) {
    case 0:
        return "OK";
    case 1:
        return "cancelled";
    case 2:
        return "failure";
    case 3:
        return "conflict";
    case 4:
        return "excluded";
    case 5:
        return "new";
    case 6:
        return "no new";
    default:
        return std::to_string(result);
    }
}

// The next numbered variant of the path's file name, within 255 bytes.
util::path next_numbered(const util::path& p) {
    // Only the last component changes, so the variant stays in the same folder as the original.
    return p.parent_path() / util::next_numbered_file_name(p.filename().native(), true);
}

// Fills st and then compares it with a default status; one that still equals the default counts as
// nothing there. The last component is not followed if it is a link, so a dangling link still
// occupies its name.
bool exists_nofollow(const util::path& p) {
    util::file_status st;
    return (util::get_file_status_nothrow(st, p, false), st != util::file_status());
}

} // namespace

// --- the handler, the key and the status index --------------------------------------

std::shared_ptr<photo_source_thunk> photo_upload_handler::source() const {
    // Returns a copy of the pointer, which keeps the source alive for the caller even if the
    // handler completes meanwhile. It is null once the handler has completed, and
    // list_photo_source tests for that.
    std::lock_guard<std::mutex> l(mutex_);
    return source_;
}

// Moving from a shared_ptr leaves it null. As this happens under the mutex, one caller gets the
// source and later ones get null, even when two completions race.
std::shared_ptr<photo_source_thunk> photo_upload_handler::take_source() {
    std::lock_guard<std::mutex> l(mutex_);
    return std::move(source_);
}

// The mutex is free again when the callback runs, so the callback may call source() without a
// deadlock. The handler's own reference to the source is dropped before the callback starts.
void photo_upload_handler::search_completed(int result) {
    if (!take_source())
        return;
    on_search_(result);
}

void photo_upload_handler::upload_completed(int result, const std::list<std::string>& names,
                                            std::uint64_t count) {
    if (!take_source())
        return;
    on_upload_(result, names, count);
}

// The prefix keeps this key apart from an MD5 of the bare root: for the root "/a" the hashed text
// is "photostream//a".
util::md5 photo_job_key(const std::string& root) {
    return util::compute_md5("photostream/" + root);
}

// Different names can give the same result, as when two names differ just in an invalid byte.
// start_photo_index therefore checks whether the name is taken and moves on to a numbered one.
std::string photo_temp_name(const std::string& name) {
    return util::utf8_sanitize(name, "?");
}

// Creates the entry if needed and keeps the done count of an existing one. With status 6 present,
// setting a total for 5 returns false because the top stays 6; setting one for 7 returns true.
bool photo_status_index::set_total(int job, int status, std::uint64_t total) {
    const bool was_empty = entries_.empty();
    const int before = top();
    entries_[{job, status}].total = total;
    return was_empty || top() != before;
}

// The first call for a job and status creates the entry with total 1 and may change the top. Later
// calls just raise the total to 2, 3 and so on, which cannot change the top, hence false.
bool photo_status_index::add_total(int job, int status) {
    auto it = entries_.find({job, status});
    if (it == entries_.end())
        return set_total(job, status, 1);
    ++it->second.total;
    return false;
}

// A missing entry is left missing: creating one here would bring back a status that has already
// been removed. Counting never changes the top, so the result is false.
bool photo_status_index::add_done(int job, int status) {
    auto it = entries_.find({job, status});
    if (it != entries_.end())
        ++it->second.done;
    return false;
}

// The old top has to be read before the erase. With entries of status 5 and 6, removing the 6
// returns true because the top falls to 5; removing the 5 returns false.
bool photo_status_index::remove(int job, int status) {
    auto it = entries_.find({job, status});
    if (it == entries_.end())
        return false;
    const int before = top();
    entries_.erase(it);
    return entries_.empty() || top() != before;
}

// Removes the job's entries in all statuses. erase returns the following iterator, which keeps the
// loop valid. An index that was already empty returns false, so ending a job without entries posts
// no status.
bool photo_status_index::remove_job(int job) {
    if (entries_.empty())
        return false;
    const int before = top();
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->first.first == job ? entries_.erase(it) : std::next(it);
    return entries_.empty() || top() != before;
}

// The map is ordered by job first, so its last key need not hold the highest status: with {3, 7}
// and {4, 5} the last key has status 5, but the top is 7. That is why all entries are looked at.
int photo_status_index::top() const {
    int best = 0;
    for (const auto& e : entries_)
        best = std::max(best, e.first.second);
    return best;
}

// Jobs in the same status are added together: 2 of 10 in one job and 1 of 5 in another give 3 of
// 15.
std::pair<std::uint64_t, std::uint64_t> photo_status_index::sums(int status) const {
    std::pair<std::uint64_t, std::uint64_t> out{0, 0};
    for (const auto& e : entries_)
        if (e.first.second == status) {
            out.first += e.second.done;
            out.second += e.second.total;
        }
    return out;
}

// photo_status_ is stored before current_status() is asked, and it is stored even when nothing is
// posted. Changes of the counts alone are not posted; photo_progress is where they can be read.
void core_impl::photo_status_changed(bool changed) {
    photo_status_ = photo_statuses_.top();
    if (changed)
        post_status(current_status());
}

// This and the four wrappers after it are the way to change the index: they keep photo_status_ in
// step with it and post the change. A direct call to photo_statuses_ would leave both undone.
void core_impl::set_photo_status(int id, int status, std::uint64_t total) {
    photo_status_changed(photo_statuses_.set_total(id, status, total));
}
void core_impl::add_photo_status_total(int id, int status) {
    photo_status_changed(photo_statuses_.add_total(id, status));
}
void core_impl::add_photo_status_done(int id, int status) {
    photo_status_changed(photo_statuses_.add_done(id, status));
}
void core_impl::remove_photo_status(int id, int status) {
    photo_status_changed(photo_statuses_.remove(id, status));
}
void core_impl::remove_photo_job_status(int id) {
    photo_status_changed(photo_statuses_.remove_job(id));
}

// Takes the non-recursive core mutex itself, so a caller must not hold it. A null pointer skips
// that value. The status is that of the whole core, while the counts belong to the highest photo
// status and are 0 and 0 without entries.
void core_impl::photo_progress(int* status, std::uint64_t* done, std::uint64_t* total) {
    boost::mutex::scoped_lock lock(mutex_);
    const auto sums = photo_statuses_.sums(photo_statuses_.top());
    if (status)
        *status = current_status();
    if (done)
        *done = sums.first;
    if (total)
        *total = sums.second;
}

// --- helpers ---------------------------------------------------------------------

photo_history& core_impl::history() {
    // The cast is not checked at run time: photo_history_ has to be set and has to hold a
    // photo_history_holder. The reference is valid as long as that holder lives.
    return std::static_pointer_cast<photo_history_holder>(photo_history_)->history;
}

// Null both for an unknown id and for a job of another type. The job table owns the object, so use
// the pointer under the core mutex and look it up again after giving up the mutex.
photo_upload_job* core_impl::find_photo_job(int id) {
    auto& by_id = jobs_.get<job_by_id>();
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : dynamic_cast<photo_upload_job*>(it->get());
}

// Only builds the path. start_photo_index creates the folder, and does so just for jobs that copy.
util::path core_impl::photo_temp_folder() {
    return local_path(util::path(sync_meta_dir_name()) / "photostream");
}

// An empty index path means that there is no photostream folder to use. When this is false, an
// upload job sends its photos straight to the server instead of copying them.
bool core_impl::photostream_folder_usable() {
    const util::path p = index_path_of(special_photostream);
    return !p.empty() && !is_excluded(p, true);
}

// --- queueing and running ------------------------------------------------------------

int core_impl::queue_photo_job(const photo_handler_ptr& handler, const std::string& root) {
    boost::mutex::scoped_lock lock(mutex_);
    // The return value 0 means not queued, and the handler's callbacks are not called in that
    // case: the caller has to act on the 0 itself.
    if (!handler || root_.empty() || is_stopping())
        return 0;
    const util::md5 key = photo_job_key(root);
    auto range = jobs_.get<job_by_key>().equal_range(key);
    // Finished jobs with the same key do not count, so a root can be queued again before its old
    // job has left the table. The cast passes over a job of another type that has the same key.
    for (auto it = range.first; it != range.second; ++it) {
        if (dynamic_cast<photo_upload_job*>(it->get()) && (*it)->state() != job_finished) {
            log_ << "PHOTOSTREAM job #" << (*it)->id() << " for " << quote_text(root)
                 << " already queued" << std::endl;
            return 0;
        }
    }
    // Decided once and kept in the job's flags, so the stages of a job agree on it even if the
    // folder's state changes later. A search never copies.
    const bool copy = handler->is_upload() && photostream_folder_usable();
    const int id = next_job_id();
    // The core's job table owns the job and the job owns this function, so a strong pointer to the
    // core would form a cycle that keeps both alive.
    auto weak = weak_self_as<core_impl>();
    auto j = std::make_shared<photo_upload_job>(
        id, key,
        [weak, handler, root](int job) {
            if (auto self = weak.lock())
                self->run_photo_job(job, handler, root);
        },
        handler, root, copy);
    log_ << (handler->is_upload() ? "Queueing PHOTOSTREAM job #"
                                  : "Queueing PHOTOSTREAM search job #")
         << id << " for " << quote_text(root) << std::endl;
    // The total is 0 because the source has not been listed yet. The entry exists before the job
    // is added, so the status already shows while the job waits for its turn.
    set_photo_status(id, 5, 0);
    return add_job(std::move(j));
}

// Can run more than once for a job: where something is not ready it defers the job with
// cancel_job, and the job starts again from the top when it is resumed. It takes no lock itself
// although it works on the job table, so the core mutex has to be held around it.
void core_impl::run_photo_job(int id, const photo_handler_ptr& handler, const std::string& root) {
    if (is_job_finished(id)) {
        // If the job has already left the table, complete_photo_job returns false and the
        // completion is posted through the handler given here, so that the owner still gets result
        // 1.
        if (!complete_photo_job(id, 1))
            post_photo_completion(handler, 1, nullptr, 0);
        end_photo_job(id);
        return;
    }
    // The special folders have to have been loaded for this very root before the photostream
    // folder can be looked up. Until then the job is deferred, not completed.
    const util::path normal(root_.string(), util::path::normalized);
    if (special_state_dir_.empty() || !(special_state_dir_ == normal)) {
        cancel_job(id);
        return;
    }
    photo_upload_job* j = find_photo_job(id);
    if (!j)
        return;
    // The flag records that this job holds the history. A resumed run finds it set and does not
    // lock a second time, which matters because release_photo_history_lock gives back one lock per
    // job.
    if (!(j->flags & photo_upload_job::history_lock_flag)) {
        if (!history().lock()) {
            auto weak = weak_self_as<core_impl>();
            // Opening is asynchronous. The job is deferred below, and on_photo_history_open
            // resumes it with the flag already set.
            history().open(local_path(util::path(sync_meta_dir_name())).native(),
                           strand_.wrap([weak, id](const boost::system::error_code& ec) {
                               if (auto self = weak.lock())
                                   self->on_photo_history_open(ec, id);
                           }));
            cancel_job(id);
            return;
        }
        j->flags |= photo_upload_job::history_lock_flag;
    }
    auto weak = weak_self_as<core_impl>();
    // The photo source is called on the event thread and without the core mutex, so a slow source
    // does not block the core.
    event_io_service_.post([weak, id, handler, root] {
        if (auto self = weak.lock())
            self->list_photo_source(id, handler, root);
    });
    // While the source is being listed there is no task to wait for, so this waiter has an empty
    // key and an action that does nothing.
    add_job_waiter(id, [] {}, std::string());
}

void core_impl::on_photo_history_open(const boost::system::error_code& ec, int id) {
    boost::mutex::scoped_lock lock(mutex_);
    // A failed open leaves the job deferred: it asks again when the deferred
    // jobs are resumed.
    if (ec)
        return;
    photo_upload_job* j = find_photo_job(id);
    // A successful open leaves the history held for this job. If the job is gone or finished,
    // end_photo_job will not find the flag, so the history has to be released here.
    if (!j || is_job_finished(id)) {
        history().release();
        remove_photo_job_status(id);
        return;
    }
    // Has to be set before the jobs are resumed, or the new run would try to lock the history
    // again.
    j->flags |= photo_upload_job::history_lock_flag;
    resume_cancelled_jobs();
}

void core_impl::list_photo_source(int id, const photo_handler_ptr& handler,
                                  const std::string& root) {
    auto list = std::make_shared<std::list<photo_listing_item>>();
    auto source = handler->source();
    // The source is gone once the handler has completed. The completion posted here then writes
    // its log line, but the handler ignores it; what matters is that the job ends.
    if (!source) {
        boost::mutex::scoped_lock lock(mutex_);
        post_photo_completion(handler, 1, nullptr, 0);
        end_photo_job(id);
        return;
    }
    try {
        // An empty entry marks the end, and each step passes the previous entry to get the next
        // one.
        for (std::string entry = source->first(root); !entry.empty();
             entry = source->next(root, entry)) {
            const std::string local = source->local_path(root, entry);
            const std::string name = source->name(root, entry);
            std::uint64_t size = 0;
            // If the source names a local file, the size is read from that file. A missing file or
            // a directory leaves it at 0, and the check below then drops the entry.
            if (!local.empty()) {
                util::file_status st;
                if ((util::get_file_status_nothrow(st, util::path(local), true), st != util::file_status()) && !st.kind.is_directory())
                    size = st.size;
            } else {
                size = source->size(root, entry);
            }
            // Names that could leave the photo folders are not listed.
            if (name.empty() || name == "." || name == ".." ||
                name.find_first_of(std::string("/\0", 2)) != std::string::npos || size == 0)
                continue;
            // The key depends on name and size alone, so two entries that agree in both get the
            // same key. It becomes part of the index task's key.
            list->push_back(photo_listing_item{entry, name, size, history_item_key(name, size)});
        }
    } catch (const std::exception& e) {
        // An exception ends the listing but not the job: if the fourth photo throws, the three
        // before it still go on to be indexed. The mutex is taken just for the log line.
        boost::mutex::scoped_lock lock(mutex_);
        log_ << "PHOTOSTREAM listing failed" << job_suffix(id) << ": " << e.what() << std::endl;
    }
    auto weak = weak_self_as<core_impl>();
    // Leaves the event thread for the strand in the pool, because the next step takes the core
    // mutex and must not make the event thread wait for it.
    pool_.get_io_service().post(strand_.wrap([weak, id, handler, root, list] {
        if (auto self = weak.lock())
            self->on_photo_listing(id, handler, root, list);
    }));
}

// Queues an index task for each photo that the history does not know by name and size, then sets
// the job's status from the number of tasks. With no task to queue it completes the job at once.
void core_impl::on_photo_listing(int id, const photo_handler_ptr& handler, const std::string& root,
                                 const std::shared_ptr<std::list<photo_listing_item>>& list) {
    boost::mutex::scoped_lock lock(mutex_);
    (void)root;
    if (is_job_finished(id)) {
        post_photo_completion(handler, 1, nullptr, 0);
        end_photo_job(id);
        return;
    }
    photo_upload_job* j = find_photo_job(id);
    if (!j)
        return;
    const bool copy = (j->flags & photo_upload_job::copy_flag) != 0;
    std::uint64_t n = 0;
    auto weak = weak_self_as<core_impl>();
    for (const auto& item : *list) {
        // A cheap test that avoids reading the photo. A known photo under a new name passes it and
        // is caught in on_photo_indexed by its SHA-256.
        if (history().contains_name_size(item.name, item.size)) {
            log_ << "PHOTOSTREAM " << quote_text(item.name)
                 << " skipped by history name & size" << job_suffix(id) << std::endl;
            continue;
        }
        auto t = std::make_shared<photo_index_task>(
            [weak](const std::string& k) {
                if (auto self = weak.lock())
                    self->start_photo_index(k);
            },
            make_task_key(photo_index_tag, item.key.to_base32()), item.size);
        // The task carries what start_photo_index needs later: the job's id, the source's entry
        // for reading the photo and the name for the temporary file and the log.
        t->value = static_cast<std::uint32_t>(id);
        t->first_text = item.entry;
        t->second_text = item.name;
        t->progress_entry_ = std::make_unique<progress_entry>(queue_progress_, 0, item.size);
        // An empty key means that no task was queued. Counting it would keep pending_index from
        // reaching 0, and the job's indexing status would stay.
        if (!queue_task_for_job(id, t).empty())
            ++n;
    }
    if (n > 0 && copy) {
        // Status 6 is added before 5 goes, so the job is never without a status in between. With
        // three new photos the total, pending_index and upload_count all start at 3.
        set_photo_status(id, 6, n);
        remove_photo_status(id, 5);
        j->pending_index = n;
        j->upload_count = n;
    } else if (n > 0) {
        // Searches and direct uploads index under status 5. upload_count stays 0 here and grows as
        // queue_photo_upload finds photos to send.
        set_photo_status(id, 5, n);
        j->pending_index = n;
    } else {
        // All photos known gives 6 ("no new") for a search and 0 for an upload; an empty source
        // gives 0 for both. An upload with 12 known photos thus reports result 0, no names and the
        // count 12.
        const int result = !handler->is_upload() && !list->empty() ? 6 : 0;
        post_photo_completion(handler, result, nullptr, list->size());
        end_photo_job(id);
    }
}

// --- the index task ----------------------------------------------------------------

// What one index copy holds until its completion: the photo stream with the
// digest filter, the output (a null sink or the temporary file's writer),
// the copier and the digest.
struct core_impl::photo_index_streams {
    // The completion handler holds this struct, so the streams, the copier or writer and the
    // digest stay alive until the asynchronous copy has ended.
    std::shared_ptr<boost::iostreams::filtering_istream> input;
    std::shared_ptr<boost::iostreams::filtering_ostream> output;
    std::shared_ptr<stream_copier> copier;
    std::shared_ptr<file_writer> writer;
    digest_ptr digest;
    // Kept because numbering may have changed it: the name cannot be derived again from the
    // photo's name when the copy completes.
    std::string temp_name;
};

// Runs with the core mutex held. It starts one asynchronous pass over the photo that hashes it
// and, for a copying job, writes the temporary file as well; on_photo_indexed gets the outcome.
void core_impl::start_photo_index(const std::string& key) {
    auto t = find_photo_task<photo_index_task>(key);
    if (!t)
        return;
    const int id = t->job_id();
    if (is_job_finished(id)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (wait_for_activity_guard(key))
        return;
    photo_upload_job* j = find_photo_job(id);
    if (!j)
        return;
    const bool search = !j->handler->is_upload();
    const bool copy = (j->flags & photo_upload_job::copy_flag) != 0;
    // A search writes no file, but the name is still worked out, since the streams carry it to the
    // completion.
    util::path temp = photo_temp_folder() / photo_temp_name(t->second_text);
    for (;;) {
        util::file_status st;
        boost::system::error_code ec;
        util::get_file_status(st, ec, temp, true);
        // A free name. Any other failure to look (the folder itself cannot be
        // searched) would fail every numbered name alike, without end: the
        // copy is tried and fails with its own error.
        if (ec || search)
            break;
        // Something stands at the name: a copy of exactly this size is the
        // photo's, anything else makes way for the next numbered name.
        if (st.kind.is_regular() && st.size == t->size) {
            log_ << "PHOTOSTREAM " << quote_text(t->second_text) << " skipped by temp. file"
                 << job_suffix(id) << std::endl;
            drop_photo_task(id, key, 0);
            return;
        }
        temp = next_numbered(temp);
    }
    // Just a direct upload is stopped here: a copy stays on the local disk and a search merely
    // hashes. Result 4 is the one logged as "excluded", and it ends the whole job.
    if (!copy && !can_work() && !search) {
        complete_photo_job(id, 4);
        end_photo_job(id);
        return;
    }
    auto s = std::make_shared<photo_index_streams>();
    s->temp_name = temp.filename().native();
    // The digest is laid out for the size known from the listing. on_photo_indexed therefore
    // compares the bytes read with that size before it uses the hashes.
    s->digest = std::make_shared<digest>(digest::block_size_for(t->size), t->size);
    s->input = std::make_shared<boost::iostreams::filtering_istream>();
    // The filter goes in first and the source last, since pushing a device completes the chain.
    // The bytes pass through the digest on their way to the reader, so hashing needs no second
    // read.
    s->input->push(digest_build_filter(s->digest, yield_to_cpu_limiter()), 128);
    s->input->push(make_photo_stream_source(
                       std::make_shared<weak_photo_source>(j->handler->source()), j->root,
                       t->first_text, 0, t->size, event_io_service_),
                   4096);
    auto weak = weak_self_as<core_impl>();
    // Holds the streams strongly and the core weakly: a copy under way keeps its buffers but does
    // not keep the core alive.
    auto done = strand_.wrap([weak, key, s](const boost::system::error_code& ec,
                                            std::uint64_t bytes) {
        if (auto self = weak.lock())
            self->on_photo_indexed(ec, bytes, key, s);
    });
    if (copy) {
        // The error is dropped because a folder that could not be made shows up as the writer's
        // own error, which reaches on_photo_indexed.
        boost::system::error_code ignored;
        boost::filesystem::create_directories(photo_temp_folder().native(), ignored);
        s->writer = util::make_pool_io_object<file_writer, 1>(pool_, temp.native(), 16384,
                                                              space_monitor_);
        s->writer->async_write(*s->input, t->size, 0, done);
        std::weak_ptr<file_writer> w = s->writer;
        boost::asio::io_service* io = &pool_.get_io_service();
        // Closing waits for a write under way, and that write's read of the
        // photo waits for the event thread, which may itself wait for the
        // core mutex held here: the writer is closed off the lock.
        start_task(key, [w, io] {
            io->post([w] {
                if (auto x = w.lock())
                    x->close();
            });
        });
    } else {
        // Without a copy the bytes go to a null sink. Pulling them through the input is what feeds
        // the digest.
        s->output = std::make_shared<boost::iostreams::filtering_ostream>();
        s->output->push(boost::iostreams::null_sink(), 4096);
        s->copier = std::make_shared<stream_copier>(pool_.get_io_service());
        s->copier->async_copy(*s->output, *s->input, done);
        std::weak_ptr<stream_copier> c = s->copier;
        // The weak pointer makes a cancel that comes after the copy has ended do nothing.
        start_task(key, [c] {
            if (auto x = c.lock())
                x->cancel();
        });
    }
    // Ties the job to this task. photo_task_done releases the wait by the same key, and the job
    // completes when its last wait is gone.
    add_job_waiter(id, task_end_waiter(key), key);
}

// The streams are closed first, without the core mutex. Under the mutex the photo is then judged,
// passed on to its move or upload if it is new, and at last its index task is ended. The order of
// these steps matters at several points below.
void core_impl::on_photo_indexed(boost::system::error_code ec, std::uint64_t bytes,
                                 const std::string& key,
                                 const std::shared_ptr<photo_index_streams>& s) {
    bool stream_error = false;
    try {
        // Closes the chain, which can throw. An error found here replaces the one passed in, and
        // an exception of another type is kept as stream_error because it has no code.
        s->input->reset();
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (...) {
        stream_error = true;
    }
    if (s->writer) {
        // Closing can wait for a write whose read needs the event thread, so it comes before the
        // mutex is taken. An earlier error is kept, as it is nearer to the cause.
        const boost::system::error_code closed = s->writer->close();
        if (!ec)
            ec = closed;
    }
    boost::mutex::scoped_lock lock(mutex_);
    const util::path temp = photo_temp_folder() / s->temp_name;
    // Empty unless this task wrote a file, so that the clean-up paths below delete nothing for a
    // search or a direct upload.
    const util::path written = s->writer ? temp : util::path();
    auto t = find_photo_task<photo_index_task>(key);
    // The task was ended while the copy ran. Its job has been dealt with elsewhere, so just the
    // temporary file is left to remove.
    if (dequeue_task(key) == 0 || !t) {
        if (!written.empty())
            remove_photo_temp_file(written);
        return;
    }
    const int id = t->job_id();
    const std::string name = t->second_text;
    const std::string line = "PHOTOSTREAM " + quote_text(name);
    photo_upload_job* j = find_photo_job(id);
    if (is_job_finished(id) || !j) {
        if (!written.empty())
            remove_photo_temp_file(written);
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    const bool copy = (j->flags & photo_upload_job::copy_flag) != 0;
    const bool search = !j->handler->is_upload();
    bool skip = true;
    // The order of the tests matters: the digest means something only when the photo was read
    // without error and in full, so the history is asked last.
    if (ec) {
        log_ << line << " index" << error_suffix(ec) << job_suffix(id) << std::endl;
    } else if (stream_error) {
        log_ << line << " index stream error \a" << job_suffix(id) << std::endl;
    } else if (bytes != t->size) {
        // The photo's length has changed since the listing, so a digest built for the old size
        // cannot be used.
        log_ << line << " size mismatch" << job_suffix(id) << std::endl;
    } else if (history().contains_sha256(s->digest->sha256)) {
        log_ << line << " skipped by history" << job_suffix(id) << std::endl;
    } else if (trinity_.known_sha256_set_contains(s->digest->sha256)) {
        log_ << line << " skipped by hardlink" << job_suffix(id) << std::endl;
        // Recorded so that the next job skips this photo by name and size without reading it.
        history().add(name, bytes, s->digest->sha256);
    } else if (search) {
        // The first new photo answers a search, so the job ends here with result 5 ("new"). Index
        // tasks still waiting find the job finished when they start.
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        complete_photo_job(id, 5);
        end_photo_job(id);
        return;
    } else {
        skip = false;
    }
    // The hashing is over, so a cancel that arrives from here on has nothing to stop.
    replace_cancel_handler(key, task_noop_handler);
    // The photo's move or upload counts before its stage's entry may go, so
    // that the job's status passes from one stage to the next directly.
    if (!skip) {
        // The folder is looked for only in a copying job. If it cannot be had, the photo is
        // uploaded directly instead of being lost to this job.
        if (copy && ensure_photostream_folder())
            move_photo_copy(id, key, name, s->temp_name, temp, bytes, s->digest);
        else
            queue_photo_upload(id, key, s->temp_name, temp, s->digest);
    }
    // The first test keeps the unsigned counter from wrapping below 0. Starting at 3 it goes to 2,
    // 1 and 0, and at 0 the entry of the indexing stage is removed.
    if (j->pending_index == 0 || --j->pending_index == 0)
        remove_photo_status(id, copy ? 6 : 5);
    if (!skip) {
        // The empty path means that no file is deleted: a moved copy has left its place, and a
        // copy whose upload was queued has had its digest given to the bank. A queued upload was
        // added above, before this call releases the index task's wait.
        finish_photo_task_and_clean(id, key, util::path(), 0);
        return;
    }
    // This one error ends the whole job with result 2, while other failures skip a single photo.
    // If this was the last task, finish_photo_task has already completed the job, and the handler
    // ignores a second completion.
    if (ec == make_error_code(core_event::error_type(7))) {
        finish_photo_task_and_clean(id, key, written, 2);
        complete_photo_job(id, 2);
        end_photo_job(id);
        return;
    }
    // The result counts only if this was the job's last wait: a search that gets here has found
    // nothing new.
    finish_photo_task_and_clean(id, key, written, search ? 6 : 0);
}

// Returns true when the folder is there, creating it if needed. On false, on_photo_indexed falls
// back to a direct upload.
bool core_impl::ensure_photostream_folder() {
    const util::path p = index_path_of(special_photostream);
    // Asked again although the job was set up for copying: the folder may have been excluded since
    // then.
    if (p.empty() || is_excluded(p, true))
        return false;
    const util::path e = local_path(p);
    util::file_status st;
    boost::system::error_code ec;
    util::get_file_status(st, ec, e, true);
    // Following the name failed although something stands there, such as a dangling link. It is
    // left alone.
    if (ec && exists_nofollow(e))
        return false;
    if (ec || !st.kind.is_directory()) {
        if (exists_nofollow(e)) {
            util::path d = e;
            // Takes the first numbered name that is free, so that moving the obstacle aside
            // overwrites nothing.
            while (exists_nofollow(d))
                d = next_numbered(d);
            if (!rename_or_copy(e, d, ec))
                return false;
            // The file now stands under its new name, beside the folder:
            // the tree hash names entries by their path from the root. A
            // FIFO or device has no entry there.
            if (st.kind.is_regular()) {
                tree_hash_remove_item(p, st);
                tree_hash_add_item(p.parent_path() / d.filename(), st);
            }
        }
        // The levels that are missing, from the top, so that each one
        // created enters the tree hash.
        std::vector<util::path> missing;
        // Has to run before the folders are created, when the gaps can still be seen. For "a/b/c"
        // with just "a" present it meets "a/b/c", then "a/b", and stops at "a"; inserting at the
        // front gives "a/b", "a/b/c".
        for (util::path q = p; !q.empty() && !exists_nofollow(local_path(q)); q = q.parent_path())
            missing.insert(missing.begin(), q);
        boost::filesystem::create_directories(e.native(), ec);
        if (ec)
            return false;
        const util::file_status dir(true);
        for (const util::path& q : missing)
            tree_hash_add_item(q, dir);
    }
    // Read again because st may still describe the failed look-up or the file that was in the way.
    // A failure here skips the check but does not change the result.
    util::get_file_status(st, ec, e, true);
    if (!ec)
        check_special_folder(p, st);
    return true;
}

void core_impl::move_photo_copy(int id, const std::string& key, const std::string& name,
                                const std::string& temp, const util::path& local,
                                std::uint64_t bytes, const digest_ptr& d) {
    (void)key;
    // The target starts from the temporary name, not the photo's own name, and is numbered until
    // it is free, so existing files in the folder are kept.
    util::path t = index_path_of(special_photostream) / temp;
    while (exists_nofollow(local_path(t)))
        t = next_numbered(t);
    boost::system::error_code ec;
    const std::string line = "PHOTOSTREAM " + quote_text(name);
    if (!rename_or_copy(local, local_path(t), ec)) {
        // A photo that could not be moved is not added to the history, so a later job can try it
        // again. It is not counted as done and not reported by name either.
        log_ << line << " move to " << quote_text(t.native()) << job_suffix(id)
             << error_suffix(ec) << std::endl;
        return;
    }
    log_ << line << " moved to " << quote_text(t.native()) << job_suffix(id) << std::endl;
    history().add(name, bytes, d->sha256);
    util::file_status st;
    util::get_file_status(st, ec, local_path(t), true);
    // The hashes come from the copy itself, so they are recorded with the new file's status
    // without reading the file again.
    if (!ec && !st.kind.is_directory()) {
        add_digest_to_bank(d, st);
        tree_hash_add_item(t, st);
        // When the core cannot work, the file is still in the digest bank and the tree hash, but
        // trinity_ is not told of it here.
        if (can_work()) {
            trinity_.set_local(t, local_item_from_status(st, d->md5, d->sha256),
                               trinity_handler_);
            write_state(false);
        }
    }
    // Counted once the move has succeeded, even if the status look-up after it failed. The owner
    // gets the final name, which may be a numbered one.
    add_photo_status_done(id, 6);
    if (photo_upload_job* j = find_photo_job(id))
        j->names->push_back(t.filename().native());
}

void core_impl::queue_photo_upload(int id, const std::string& key, const std::string& temp,
                                   const util::path& local, const digest_ptr& d) {
    // Size and entry are taken from the index task, so this has to run before that task is ended.
    auto index = find_photo_task<photo_index_task>(key);
    photo_upload_job* j = find_photo_job(id);
    if (!index || !j)
        return;
    util::file_status st;
    // A direct upload has written no file at this path, so nothing is added. After a fallback from
    // copying, the temporary copy is there and its digest goes into the bank.
    if ((util::get_file_status_nothrow(st, local, true), st != util::file_status()) &&
        !st.kind.is_directory())
        add_digest_to_bank(d, st);
    auto weak = weak_self_as<core_impl>();
    // The key is built from the SHA-256, where the index task's key was built from name and size:
    // photos with equal content get the same upload key.
    auto u = std::make_shared<photo_upload_task>(
        [weak](const std::string& k) {
            if (auto self = weak.lock())
                self->start_photo_upload(k);
        },
        make_task_key(photo_upload_task::tag, d->sha256.to_base32()), index->size);
    u->value = static_cast<std::uint32_t>(id);
    u->first_text = index->first_text;
    u->second_text = util::utf8_or_empty(temp);
    u->sha = d->sha256;
    u->md5 = d->md5;
    u->progress_entry_ = std::make_unique<progress_entry>(upload_progress_, 0, index->size);
    queue_task_for_job(id, u);
    // The first upload creates status 7 with total 1. As 7 is above 5 and 6, it becomes the top
    // status even while other photos of the job are still being indexed.
    add_photo_status_total(id, 7);
    ++j->upload_count;
}

// --- ending tasks and jobs -------------------------------------------------------------

void core_impl::photo_task_done(int id, const std::string& key, int result) {
    photo_put_chains_.erase(key);
    // The task's own wait goes first, then the job is tested for others. The last task to end
    // gives the job its result: after two photos with 0, a last one with 6 completes it with 6.
    release_job_waits(key);
    if (!has_job_waits(id)) {
        complete_photo_job(id, result);
        end_photo_job(id);
    }
}

// For a task that ends before its copy has started: it is removed without counting as finished,
// which is the difference from finish_photo_task.
void core_impl::drop_photo_task(int id, const std::string& key, int result) {
    photo_task_done(id, key, result);
    end_task(key, task_end_type::removed, std::nullopt);
}

void core_impl::finish_photo_task(int id, const std::string& key, int result) {
    photo_task_done(id, key, result);
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
}

void core_impl::finish_photo_task_and_clean(int id, const std::string& key, const util::path& p,
                                            int result) {
    // The task and perhaps the job end first; the file is deleted afterwards, and an empty path
    // means that there is none to delete.
    finish_photo_task(id, key, result);
    if (!p.empty())
        remove_photo_temp_file(p);
}

void core_impl::remove_photo_temp_file(const util::path& p) {
    boost::system::error_code ec;
    // A file that is already gone is no error for remove. A real failure is just logged, and the
    // name then stays taken for start_photo_index.
    boost::filesystem::remove(p.native(), ec);
    if (ec)
        log_ << "PHOTOSTREAM temporary file " << quote_text(p.filename().native()) << " remove"
             << error_suffix(ec) << std::endl;
}

// Reports to the owner but does not end the job. Call it before end_photo_job, since it needs the
// job's handler and names; false means that the job has already left the table.
bool core_impl::complete_photo_job(int id, int result) {
    photo_upload_job* j = find_photo_job(id);
    if (!j)
        return false;
    post_photo_completion(j->handler, result, j->names, j->upload_count);
    return true;
}

void core_impl::post_photo_completion(const photo_handler_ptr& handler, int result,
                                      const std::shared_ptr<std::list<std::string>>& names,
                                      std::uint64_t count) {
    // The posted function owns the handler, so the owner is told even if the job or the core is
    // gone by then.
    auto weak = weak_self_as<core_impl>();
    event_io_service_.post([weak, handler, result, names, count] {
        // Without the core mutex: a holder of it may be waiting for this
        // thread. The line goes to the log in one write, which the log's
        // buffer takes from any thread.
        std::ostringstream line;
        if (handler->is_upload()) {
            line << "PHOTOSTREAM job completed / " << result_text(result);
            // An upload with three photos reported and a count of 3 logs "PHOTOSTREAM job
            // completed / OK / 3 / 3". Without a names list the two numbers are left out.
            if (names)
                line << " / " << names->size() << " / " << count;
        } else {
            line << "PHOTOSTREAM search job completed / " << result_text(result);
        }
        line << '\n';
        if (auto self = weak.lock()) {
            const std::string text = line.str();
            self->log_.write(text.data(), static_cast<std::streamsize>(text.size()));
            self->log_.flush();
        }
        // Outside the test for the core: just the log line depends on the core being alive.
        if (handler->is_upload())
            handler->upload_completed(result, names ? *names : std::list<std::string>(), count);
        else
            handler->search_completed(result);
    });
}

void core_impl::release_photo_history_lock(int id) {
    photo_upload_job* j = find_photo_job(id);
    if (j && (j->flags & photo_upload_job::history_lock_flag)) {
        // Clearing the flag together with the release makes a second call do nothing, so the
        // history is given back once for each lock.
        j->flags &= static_cast<std::uint8_t>(~photo_upload_job::history_lock_flag);
        history().release();
    }
}

void core_impl::end_photo_job(int id) {
    photo_upload_job* j = find_photo_job(id);
    if (!j)
        log_ << "Ending dequeued PHOTOSTREAM job #" << id << std::endl;
    else if (j->handler->is_upload())
        log_ << "Ending PHOTOSTREAM job #" << id << std::endl;
    else
        log_ << "Ending PHOTOSTREAM search job #" << id << std::endl;
    // The flag lives in the job, so the history has to be released before finish_job. The statuses
    // are removed even when the job is no longer in the table.
    release_photo_history_lock(id);
    remove_photo_job_status(id);
    finish_job(id);
}

} // namespace velbox::core::detail
