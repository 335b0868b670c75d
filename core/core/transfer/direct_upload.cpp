// Direct uploads: one given local file sent to a given destination as a job
// of the core whose handler gets a status and a message instead of the sync
// index; the common end of every upload task with such a status; and the
// re-queue of an upload under a numbered name when its job asks for one.
#include "core/core/base/core_texts.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/util/unicode.h"

#include <boost/tuple/tuple.hpp>

namespace velbox::core::detail {

namespace {

// Share tasks are keyed by this tag and the path alone, so all share tasks for one destination get
// the same key whatever content is uploaded.
constexpr std::uint64_t share_tag = tag_of(task_type::share_task);

std::string job_line(const util::path& p, int id) {
    return "PUT direct " + quote_text(p.native()) + " job #" + std::to_string(id);
}

// Yields null for a job of another kind and for an empty pointer, so callers test the result
// instead of asking for the job's type.
direct_upload_job* as_direct(const std::shared_ptr<core_job>& j) {
    return dynamic_cast<direct_upload_job*>(j.get());
}

} // namespace

// The two choices are folded into one flags word that end_upload_task tests when the upload ends.
// With both false the word is 0, and no status is then held back for a numbered name.
direct_upload_job::direct_upload_job(int id, const util::md5& key, run_function function,
                                     direct_upload_handler handler, bool on_conflict, bool always)
    : basic_job(id, key, std::move(function)), handler(std::move(handler)),
      flags((on_conflict ? numbered_on_conflict : 0u) | (always ? numbered_always : 0u)) {}

// The key is taken from the destination only, not from the local file: "/a.txt" gives the MD5 of
// "/a.txt?direct". Two uploads of different files to one destination therefore share a key, which
// is what queue_direct_upload relies on to find the earlier one. The suffix sets it apart from a
// digest of the bare path.
util::md5 direct_upload_job_key(const util::path& destination) {
    return util::compute_md5(destination.native() + "?direct");
}

void invoke_upload_handler(const direct_upload_handler& handler, int status,
                           const std::string& message) {
    // Both the pointer and the function it points to may be empty; a job without a handler simply
    // ends without a call.
    if (handler && *handler)
        (*handler)(status, message);
}

// Takes the handler out of the caller's stack. A posted function does not run inside this call, so
// user code is not entered in the middle of changes to the job tables or while the caller holds
// mutex_.
void transfer_side::post_upload_handler(const direct_upload_handler& handler, int status,
                                        const std::string& message) {
    // Handler, status and message are captured by value: the job that owned the handler may be
    // gone from the registry by the time this runs.
    strand_.post([handler, status, message] { invoke_upload_handler(handler, status, message); });
}

// --- the job ---------------------------------------------------------------------

int transfer_side::queue_direct_upload(direct_upload_handler handler, share_listeners listeners,
                                       const util::path& destination, const std::string& local,
                                       bool numbered_on_conflict, bool numbered_always) {
    // The lock covers the search for an equal job, the new id and the insertion, so two callers
    // with the same destination cannot both find the place free.
    boost::mutex::scoped_lock lock(mutex_);
    const util::md5 key = direct_upload_job_key(destination);
    auto range = jobs_.get<job_by_key>().equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        // Only an unfinished direct job blocks a new one. A finished job still in the registry
        // under the same key is passed over.
        if (as_direct(*it) && (*it)->state() != job_finished) {
            log_ << job_line(destination, (*it)->id()) << " already queued" << std::endl;
            // 0 means that nothing was queued. The handler of the refused call is not invoked, so
            // the caller has to look at the returned id.
            return 0;
        }
    }
    const int id = next_job_id();
    // The job's function holds only a weak pointer: the side owns its jobs, and a strong one
    // stored in them would keep the side alive through its own registry.
    auto weak = weak_self_as<transfer_side>();
    auto j = std::make_shared<direct_upload_job>(
        id, key,
        [weak, handler, listeners, destination, local](int job) {
            if (auto self = weak.lock())
                self->run_direct_upload_job(job, handler, listeners, destination, local);
        },
        handler, numbered_on_conflict, numbered_always);
    log_ << "PUT direct " << quote_text(destination.native()) << " queueing job #" << id
         << std::endl;
    return add_job(std::move(j));
}

// Turns the job into tasks. It checks that the job may still run, finds the local file, queues an
// upload or a digest task that leads to one, and then ties the job to the keys of those tasks. The
// job ends here only on the early failures; otherwise end_upload_task does it through the waits
// added at the bottom.
void transfer_side::run_direct_upload_job(int id, const direct_upload_handler& handler,
                                          const share_listeners& listeners,
                                          const util::path& destination, const std::string& local) {
    const std::string line = job_line(destination, id);
    // A job already finished when its function runs was cancelled while it waited. Its handler
    // still has to hear of it, with status 1 and an empty message.
    if (is_job_finished(id)) {
        log_ << line << " cancelled" << std::endl;
        post_upload_handler(handler, 1, std::string());
        finish_job(id);
        return;
    }
    // Taken up again when work starts with the remote index loaded.
    if (!can_work() || !remote_index_ready_) {
        cancel_job(id);
        return;
    }
    util::file_status st;
    util::get_file_status_nothrow(st, util::path(local), true);
    // A status equal to a default one means that nothing could be read at the path. A directory
    // gets the same answer, status 3, because only the content of one file can be sent.
    if (st == util::file_status() || st.kind.is_directory()) {
        log_ << line << " file not found" << std::endl;
        post_upload_handler(handler, 3, std::string());
        report_direct_upload_status(3, destination);
        finish_job(id);
        return;
    }
    const std::string job = std::to_string(id);
    std::shared_ptr<task> t;
    // The bank is asked by file status, so a file whose digest is already known goes straight to
    // an upload task without being read for its hashes first.
    if (const auto hashes = digest_bank_.lookup(st); hashes.is_set()) {
        t = make_direct_upload(destination, local, st, hashes.md5, hashes.sha256, job);
    } else {
        // The digest task makes the upload once the digest is built.
        auto weak = weak_self_as<transfer_side>();
        auto d = std::make_shared<digest_task>(
            [weak, destination](const std::string& k) {
                if (auto self = weak.lock())
                    self->on_digest_file_status(k, destination);
            },
            make_task_key(digest_task::tag, destination.native()), destination, st);
        // The digest task carries the local path and the job id along, because its own path is the
        // destination and says nothing about where the content lies.
        d->direct_path = util::path(local);
        d->direct_upload_job = job;
        d->progress_entry_ = std::make_unique<progress_entry>(queue_progress_, 0, st.size);
        t = d;
    }
    const std::string key = queue_task_for_job(id, t);
    // An empty key means that no task was queued. Nothing would end the job later, so the handler
    // is told and the job finished here, before any wait is added.
    if (key.empty()) {
        post_upload_handler(handler, 1, std::string());
        finish_job(id);
        return;
    }
    if (listeners && !listeners->empty()) {
        // The share is the job's too: the job ends once the share has ended.
        const std::string share = queue_task_for_job(id, make_share_task(destination, listeners));
        // The share is made to depend on the upload or digest task, so it does not start ahead of
        // the content it is for.
        add_dependency(share, key);
        add_job_waiter(id, task_end_waiter(share), share);
    }
    // This wait is what end_upload_task searches by task key to find the job. Without it the
    // handler would not be told how the upload ended.
    add_job_waiter(id, task_end_waiter(key), key);
}

std::shared_ptr<upload_task>
transfer_side::make_direct_upload(const util::path& p, const std::string& source,
                                  const util::file_status& st, const util::md5& md5,
                                  const util::sha256& sha, const std::string& job) {
    // The base is cleared and the source set to the local file, so the upload is not tied to an
    // earlier version of the destination. The hash is part of the task key: the same path with
    // other content gives another key, while equal content gives the same one.
    auto weak = weak_self_as<transfer_side>();
    auto u = std::make_shared<upload_task>(
        [weak, p](const std::string& k) {
            if (auto self = weak.lock())
                self->upload_start(p, k);
        },
        make_task_key(upload_tag, p.native() + "/" + sha.to_base32()), p, st, md5, sha);
    u->source = source;
    u->direct_upload_job = job;
    u->base.clear();
    return u;
}

std::shared_ptr<share_task> transfer_side::make_share_task(const util::path& p,
                                                           const share_listeners& listeners) {
    auto weak = weak_self_as<transfer_side>();
    auto s = std::make_shared<share_task>(
        [weak, p](const std::string& k) {
            if (auto self = weak.lock())
                self->share_task_start(p, k);
        },
        make_task_key(share_tag, p.native()), p);
    // The listeners travel with the task, which lets requeue_upload_numbered hand them to a new
    // share under the numbered name.
    s->callbacks = listeners;
    return s;
}

// --- the end -----------------------------------------------------------------------

void transfer_side::end_direct_upload_job(const std::string& key, const util::path& p, int status,
                                          const std::string& message) {
    end_upload_task(key, p, status, message);
}

// Ends an upload together with the direct jobs waiting on it. It works in two passes: the first
// collects the jobs and may still refuse, the second informs and detaches them. False means that a
// job wants a numbered name; at that point no job, wait or task has been changed, so the upload
// can be queued again.
bool transfer_side::end_upload_task(const std::string& key, const util::path& p, int status,
                                    const std::string& message) {
    // Collected first because the second pass erases entries from the very index range walked
    // here. The shared pointers also keep each job alive while it is out of the registry.
    std::vector<std::shared_ptr<core_job>> direct;
    auto& by_id = jobs_.get<job_by_id>();
    auto range = job_waits_.get<wait_by_task>().equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        auto found = by_id.find(it->job);
        if (found == by_id.end())
            continue;
        direct_upload_job* j = as_direct(*found);
        if (!j)
            continue;
        // With status 6 either flag is enough to ask for a numbered name, while status 13 below
        // needs numbered_always.
        if (status == 6 && (j->flags & (direct_upload_job::numbered_on_conflict |
                                        direct_upload_job::numbered_always)))
            return false;
        if (status == 13) {
            if (j->flags & direct_upload_job::numbered_always)
                return false;
            // For a job that did not ask for a numbered name every time, 13 counts as success. The
            // rewritten 0 is also what the handlers, the test for dependents and the final report
            // then see.
            status = 0;
        }
        direct.push_back(*found);
    }
    for (const auto& j : direct) {
        log_ << "PUT direct " << quote_text(util::utf8_or_empty(p.native())) << " ending job #"
             << j->id() << " with status " << status << std::endl;
        // The handler is read from the job and posted before the job is detached, so the status
        // goes out even when this was its last wait.
        post_upload_handler(as_direct(j)->handler, status, message);
        // The job's state is indexed: it leaves the registry while it changes,
        // and stays out once no waiter is left.
        by_id.erase(j->id());
        j->remove_waiter(key);
        if (j->state() != job_without_waiters)
            jobs_.push_back(j);
        auto& by_pair = job_waits_.get<wait_by_pair>();
        // The job's waiter list and job_waits_ record the same relation twice, so both must lose
        // this key. The pair of task key and job id singles out one entry and leaves the job's
        // other waits, such as the one on a share, in place.
        if (auto w = by_pair.find(boost::make_tuple(key, j->id())); w != by_pair.end())
            by_pair.erase(w);
        // With its last wait gone the job no longer holds anything up, so the queue is looked at
        // again.
        if (!has_job_waits(j->id()))
            schedule_jobs();
    }
    // After a failure the tasks depending on this upload have nothing to wait for, such as a share
    // of a file that did not arrive. After success they are left alone so that they can run.
    if (!direct.empty() && status != 0)
        for (const auto& d : find_dependents(key))
            end_task(d, task_end_type::finished_and_removed, std::nullopt);
    // The task may already be gone. One that was neither running nor interrupted is just removed;
    // otherwise it ends as finished and removed.
    if (auto t = find_task(key))
        end_task(key,
                 !t->running() && !t->interrupted() ? task_end_type::removed
                                                    : task_end_type::finished_and_removed,
                 std::nullopt);
    report_direct_upload_status(status, p);
    return true;
}

// --- the numbered name ---------------------------------------------------------------

void transfer_side::requeue_upload_numbered(upload_task& t) {
    // Path and key are copied before anything is queued, since both are needed again after the
    // task tables have changed.
    const util::path old_path = t.path();
    const std::string old_key = t.key();
    const util::path p = free_numbered_name(trinity_, old_path, false);
    // Without a free name nothing has been touched yet, and the old task, its share and the job's
    // waits stay as they were.
    if (p.empty())
        return;
    // The replacement is queued before the waits move, so the jobs go from one existing task to
    // another and are not left without one in between. The old upload itself is not ended here.
    const std::string key =
        queue_task(make_direct_upload(p, t.source, t.status, t.md5, t.sha, t.direct_upload_job));
    move_job_waits(old_key, key);
    if (auto old_share = find_share_task(old_path)) {
        const auto* s = task_as<share_task>(old_share);
        // The share's key is built from the path, so a share for the old name cannot serve the new
        // one. A second task is made with the same listeners and takes over the dependency and the
        // waits; only then is the old one ended.
        const std::string share =
            queue_task(make_share_task(p, s ? s->callbacks : share_listeners()));
        add_dependency(share, key);
        move_job_waits(old_share->key(), share);
        end_task(old_share->key(), task_end_type::removed, std::nullopt);
    }
}

} // namespace velbox::core::detail
