// The download task: the start decisions, other downloads of the same path,
// the copy of identical local content, the temporary and verified files, and
// the placement of a checked file at the local path.
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/local/special_folders.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/transfer/download_files.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/linux/file_copier.h"
#include "core/linux/file_system.h"
#include "core/linux/posix_file.h"
#include "core/util/core_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velbox::core::detail {

namespace {

// True means the status was read and the path is a regular file. A false result also covers a
// failed read, so st is worth using only after true.
bool stat_regular(const std::string& path, util::file_status& st) {
    boost::system::error_code ec;
    util::get_file_status(st, ec, util::path(path), true);
    return !ec && st.kind.is_regular();
}

} // namespace

// A null digest clears the stored one but leaves size, md5 and sha as they were, so the task still
// knows which content it wants. With a digest, all three are taken from it and stay in step with
// it.
void download_task::set_digest(const digest_ptr& d) {
    digest = d;
    if (!d)
        return;
    size = d->size;
    md5 = d->md5;
    sha = d->sha256;
}

// Gives null both for an unknown key and for a task of another kind, because the dynamic cast
// fails on those.
std::shared_ptr<download_task> transfer_side::find_download(const std::string& key) {
    return std::dynamic_pointer_cast<download_task>(find_task(key));
}

std::string transfer_side::download_temp_folder() {
    return local_path(util::path(".sync/tmp")).string();
}

// The name joins a hash of the path with the content hash. The same path and content lead to the
// same name on each attempt, which is how download_start finds an unfinished file again, while new
// content for the path gets another name. Hashing the path also keeps its slashes out of the file
// name.
std::string transfer_side::download_temp_path(const download_task& t) {
    return download_temp_folder() + "/~" + util::compute_md5(t.path().string() + "/?").to_base32() +
           t.sha.to_base32();
}

// Built from the content hash alone, so two paths waiting for the same content share one verified
// file, whichever of them produced it.
std::string transfer_side::verified_download_path(const util::sha256& sha) {
    return download_temp_folder() + "/~" +
           util::compute_md5(sha.to_base32() + "/verified").to_base32();
}

// Climbs from start towards the sync root until it meets a directory, removing what blocks the way
// and collecting the missing names in rest, then creates them in one call. With /r as the root and
// nothing below it, /r/.sync/tmp is missing, then /r/.sync, so rest grows to ".sync/tmp" and is
// created under /r. If /r itself is not a directory, the result is false.
bool transfer_side::ensure_directory(const std::string& start) {
    const util::path root(normalized_root(), util::path::normalized);
    std::string at = start;
    std::string rest;
    while (!at.empty() && at != "/") {
        struct stat st {};
        // stat follows links, so a link to a directory counts as a directory here and is left
        // alone.
        if (::stat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (rest.empty())
                    return true;
                boost::system::error_code ec;
                boost::filesystem::create_directories(at + "/" + rest, ec);
                return !ec;
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            // Only a missing name or a non-directory among the parents lets the climb go on. After
            // any other error, such as denied access, it is unknown what is there, so nothing is
            // removed.
            return false;
        }
        // The sync root itself is never removed or replaced.
        if (util::path(at, util::path::normalized) == root)
            return false;
        // A file or a dangling link in the way.
        ::unlink(at.c_str());
        // The result of unlink is not looked at, since the name may simply not have existed. What
        // counts is that nothing is left at it, and lstat also notices a surviving dangling link,
        // which stat would report as missing.
        struct stat left {};
        if (::lstat(at.c_str(), &left) == 0)
            return false;
        const auto slash = at.rfind('/');
        if (slash == std::string::npos)
            return false;
        const std::string name = at.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        at = at.substr(0, slash);
    }
    return false;
}

bool transfer_side::ensure_download_folder() {
    const std::string dir = download_temp_folder();
    // Files are written into this folder: only a directory of our own, never
    // one a link points at.
    struct stat st {};
    // lstat looks at the link itself. The check has to come before ensure_directory, whose stat
    // would follow the link and accept a directory elsewhere.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        log_ << "GET temporary folder " << quote_text(dir) << " is a link, removed" << std::endl;
        ::unlink(dir.c_str());
    }
    return ensure_directory(dir);
}

// Compares the file on disk with the state the index holds for it. A path without a local entry
// and a file whose status cannot be read both count as changed, so false means the indexed hashes
// may still be relied on for this file.
bool transfer_side::local_file_changed(const util::path& p) {
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end() || !n->value.local.present())
        return true;
    util::file_status now;
    boost::system::error_code ec;
    util::get_file_status(now, ec, local_path(p), true);
    if (ec)
        return true;
    // For a redundant local entry the recorded state is the stable one, and record() is not
    // dereferenced.
    const auto& recorded =
        n->value.local.redundant() ? n->value.stable_status() : n->value.local.record()->status;
    return !same_file_state(recorded.to_status(), now);
}

// Picks the cheapest way to obtain the content, in this order: create an empty file, copy an
// identical local file, apply an already verified file, fetch differences, fetch the whole file.
// Each route returns as soon as it has been set going, and the checks before them can end or
// postpone the task. Moving a route changes which one wins when several are possible.
void transfer_side::download_start(const util::path& p, const std::string& key) {
    auto t = find_download(key);
    if (!t)
        return;
    if (resolve_task_conflicts(key))
        return;
    if (queue_until_network(key))
        return;
    if (trinity_.confirm(p, trinity_handler_)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (queue_local_delete(p, key, true))
        return;
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end() || !n->value.remote.record())
        return;
    // The task was made for one particular content. If the remote entry now carries another hash,
    // nothing is started for the old one.
    const content_hashes* remote = n->value.remote_hashes();
    if (!remote || remote->sha256_ != t->sha)
        return;

    // Other downloads of the path: idle ones give way, a running one of this
    // content makes this one pointless, one of another content stops.
    std::vector<std::string> idle;
    for (const auto& o : tasks_on_path(tasks_, p)) {
        if (o->type_tag() != download_tag || o->key() == key)
            continue;
        if (!o->running()) {
            // Keys are gathered and ended after the loop. If a running download of the same
            // content turns up, this task ends itself and the idle ones are left as they are.
            idle.push_back(o->key());
        } else if (task_as<download_task>(o)->sha == t->sha) {
            end_task(key, task_end_type::removed, std::nullopt);
            return;
        } else {
            interrupt_task(o->key());
        }
    }
    for (const auto& k : idle)
        end_task(k, task_end_type::removed, std::nullopt);

    // A local file changed since the last synchronisation, or not indexed
    // yet, is not overwritten.
    if (const local_item* l = n->value.local.record()) {
        // When extra is set, it is the hash the indexed local file must still have. If extra is A
        // and the index now says B, the task ends and the file stays. Without extra, any indexed
        // file that has hashes passes, but a directory or an entry without hashes does not.
        if (l->status.kind_value() == util::file_kind_directory || !l->hashes ||
            (t->extra && l->hashes->sha256_ != *t->extra)) {
            end_task(key, task_end_type::removed, std::nullopt);
            return;
        }
    }
    if (!t->progress_entry_)
        t->progress_entry_ = std::make_unique<progress_entry>(download_progress_, 0, t->size);

    const std::string temp = download_temp_path(*t);
    // Size and hash must both be those of empty content. The file is then created locally and no
    // request is made.
    if (t->size == 0 && t->sha == util::compute_sha256(std::string())) {
        ensure_download_folder();
        // Created anew, exclusively: nothing planted at the name is written through.
        remove_download_file(temp);
        auto file = std::make_shared<pos::posix_file>(pool_.get_io_service());
        auto weak = weak_self_as<transfer_side>();
        file->async_create_exclusive(
            temp, strand_.wrap([weak, file, key, p](const boost::system::error_code& ec) {
                // Closing comes before the weak pointer is locked, so the descriptor is released
                // even when the transfer side no longer exists. Capturing file keeps the object
                // alive until this handler has run.
                file->close();
                if (auto self = weak.lock())
                    self->on_empty_download_created(ec, key, p);
            }));
        start_task(key, task_noop_handler);
        log_ << get_line(p) << " empty file" << std::endl;
        return;
    }

    // Looks for the wanted content among indexed local files. An entry's hash describes the file
    // as it was when indexed, so a candidate must still be a regular file in its recorded state.
    // Unsuitable ones are skipped, and if none is left the other routes are tried.
    for (trinity::node* other : trinity_.items_by_sha256(t->sha)) {
        const util::path source(trinity::full_path(other));
        util::file_status st;
        if (!stat_regular(local_path(source).string(), st) || local_file_changed(source))
            continue;
        ensure_download_folder();
        auto weak = weak_self_as<transfer_side>();
        // The shortage is delivered through the strand to the same handler as a copy result, not
        // by a direct call, as that handler locks mutex_ itself. start_task has not been called on
        // this route, which is why the handler deals with this code before it calls dequeue_task.
        if (space_monitor_ && !space_monitor_->has_space(st.size)) {
            strand_.post([weak, key, p, source] {
                if (auto self = weak.lock())
                    self->on_download_copy(make_error_code(core_event::error_type(7)), key, p,
                                           source);
            });
            return;
        }
        // The copy goes to the verified name, not to the local path. The user's file stays
        // untouched until on_download_copy has checked the source again and calls
        // replace_local_file.
        auto copier = util::make_pool_io_object<file_copier, 2>(pool_);
        copier->async_copy(verified_download_path(t->sha), local_path(source).string(),
                           download_temp_folder(),
                           strand_.wrap([weak, key, p, source](const boost::system::error_code& ec,
                                                               std::uint64_t, std::uint64_t) {
                               if (auto self = weak.lock())
                                   self->on_download_copy(ec, key, p, source);
                           }));
        // The task receives the copier's cancel as its handler, and the captured pointer keeps the
        // copier alive for as long as that handler is held.
        start_task(key, [copier] { copier->cancel(); });
        log_ << get_line(p) << " copying from " << quote_text(source.string()) << std::endl;
        return;
    }

    const std::string verified = verified_download_path(t->sha);
    // The content is already on disk and the digest is known, so nothing is fetched. sha and temp
    // are captured by value and do not depend on the task still being there when the posted call
    // runs.
    if (is_download_file(verified) && t->digest) {
        auto weak = weak_self_as<transfer_side>();
        const util::sha256 sha = t->sha;
        strand_.post([weak, key, p, sha, temp] {
            if (auto self = weak.lock())
                self->apply_verified_download(key, p, sha, temp);
        });
        start_task(key, task_noop_handler);
        return;
    }
    // The verified file is preferred to the unfinished one. An empty string means that neither
    // exists.
    const std::string candidate =
        is_download_file(verified) ? verified : (is_download_file(temp) ? temp : std::string());
    util::file_status local;
    const bool local_regular = stat_regular(local_path(p).string(), local);
    // With nothing on disk to build from, the file is fetched whole.
    if (t->digest && (local_regular || !candidate.empty())) {
        download_delta(key, p, t->digest);
        return;
    }
    // The task has no digest at this point, as with one it would have taken the delta route above.
    // A digest held in the bank is read from there, and send_digest_get is used only when the bank
    // lacks it.
    if (local_regular) {
        // An older copy or an unfinished attempt is on disk: only what
        // differs from the new content's digest is fetched.
        if (digest_bank_.contains(t->sha)) {
            auto weak = weak_self_as<transfer_side>();
            digest_bank_.async_read(t->sha,
                                    strand_.wrap([weak, key, p](const boost::system::error_code& ec,
                                                                const digest_ptr& d) {
                                        if (auto self = weak.lock())
                                            self->on_digest_read(ec, d, key, p);
                                    }));
            start_task(key, task_noop_handler);
            return;
        }
        send_digest_get(key, p);
        return;
    }
    // Neither a local file nor a digest is available here, but part of an earlier attempt may be.
    // The flag is set before download_get is called with this task's key.
    if (!candidate.empty()) {
        t->continuing = true;
        log_ << get_line(p) << " continuing unfinished download " << quote_text(candidate)
             << std::endl;
    }
    // Without a request there is nothing to start, so the task is put off instead of being ended.
    auto request = make_request(disk_url());
    if (!request) {
        retry_task_after(key, transfer_retry_wait, false, 3);
        return;
    }
    auto x = std::make_shared<download_exchange>();
    x->stream = std::make_shared<stream_request>(pool_.get_io_service(), request);
    start_task(key, task_noop_handler);
    download_get(key, p, x);
}

// Finishes the route that copies an identical local file. The order matters: shortage of space,
// cancellation, a changed source, a copy error, and only then the replacement of the local file
// and the index update.
void transfer_side::on_download_copy(const boost::system::error_code& ec, const std::string& key,
                                     const util::path& p, const util::path& source) {
    // This code reports a copy still under way, not its end, so the handler leaves before taking
    // the lock or touching the task.
    if (ec == boost::system::error_code(EINPROGRESS, boost::system::system_category()))
        return;
    boost::mutex::scoped_lock lock(mutex_);
    const std::string from = " copy from " + quote_text(source.string());
    if (ec == make_error_code(core_event::error_type(7))) {
        end_task(key, task_end_type::finished_with_error, std::nullopt);
        report_item_status(p, 7, false);
        return;
    }
    // Zero means the task is no longer there to be completed, for instance after a cancellation.
    // The test precedes every later use of the task.
    if (dequeue_task(key) == 0) {
        log_ << get_line(p) << from << " cancelled" << std::endl;
        return;
    }
    // The second check of the source, after the one in download_start. If it was modified while
    // being copied, the copied bytes may not match the wanted hash, so they are not put in place.
    // This is decided before ec is looked at, so a changed source is not handled as a copy error.
    if (local_file_changed(source)) {
        log_ << get_line(p) << from << " modified" << std::endl;
        end_task(key, task_end_type::finished_and_kept, std::nullopt);
        return;
    }
    if (ec) {
        log_ << get_line(p) << from << error_suffix(ec) << std::endl;
        // When no further retry is granted, the task is removed and the error is reported for the
        // item.
        if (!retry_task(key, transfer_retry_wait, true, 3)) {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    if (wait_for_activity_guard(key))
        return;
    auto t = find_download(key);
    std::string resolved;
    util::file_status st;
    // On false, replace_local_file has already ended the task or scheduled a retry, so no further
    // task handling belongs here.
    if (!replace_local_file(resolved, st, key, p, t->sha)) {
        log_ << get_line(p) << from << " overwrite error \a" << std::endl;
        return;
    }
    // The index takes st, the status read after the file was put in place. Recording an earlier
    // status would make the next local_file_changed call see a difference.
    trinity_.set_local_flagged(p, local_item_from_status(st, t->md5, t->sha), 16, trinity_handler_);
    write_state(false);
    add_digest_to_bank(t->sha, st);
    log_ << get_line(p) << " copied from " << quote_text(source.string()) << std::endl;
    // Progress is completed while the task still exists under its key, so ending the task comes
    // last.
    finish_task_progress(key);
    tree_hash_remove_subtree(p);
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
}

// Puts content held under the verified name at the local path, after checking that it is still the
// content the remote entry asks for. It locks mutex_ itself, which is why download_start posts it
// instead of calling it directly.
void transfer_side::apply_verified_download(const std::string& key, const util::path& p,
                                            const util::sha256& sha, const std::string& temp) {
    boost::mutex::scoped_lock lock(mutex_);
    const std::string verified = verified_download_path(sha);
    if (is_download_file(temp)) {
        remove_download_file(verified);
        boost::system::error_code ec;
        if (!rename_or_copy(util::path(temp), util::path(verified), ec)) {
            log_ << get_line(p) << " checked file rename" << error_suffix(ec) << std::endl;
            if (!retry_task(key, transfer_retry_wait, true, 3)) {
                end_task(key, task_end_type::removed, std::nullopt);
                report_item_error(p);
            }
            return;
        }
    } else if (!is_download_file(verified)) {
        log_ << get_line(p) << " checked file does not exist" << std::endl;
        end_task(key, task_end_type::finished_and_kept, std::nullopt);
        return;
    }
    trinity::node* n = trinity_.find(p);
    const content_hashes* remote =
        n == trinity_.end() || !n->value.remote.present() ? nullptr : n->value.remote_hashes();
    // The remote entry may have changed since the task was started. If A was downloaded and the
    // entry now says B or is gone, the task ends and the local file is not touched.
    if (!remote || remote->sha256_ != sha) {
        log_ << get_line(p) << " download overwrite cancelled or remote is missing" << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    if (dequeue_task(key) == 0) {
        log_ << get_line(p) << " download overwrite cancelled" << std::endl;
        return;
    }
    if (wait_for_activity_guard(key))
        return;
    auto t = find_download(key);
    std::string resolved;
    util::file_status st;
    if (!replace_local_file(resolved, st, key, p, sha))
        return;
    // The node is looked up again instead of reusing the pointer from before the replacement. If
    // the path has left the index, no local entry is written for it.
    n = trinity_.find(p);
    if (n != trinity_.end())
        trinity_.set_local_at(n, local_item_from_status(st, t->md5, t->sha), 16, trinity_handler_);
    write_state(false);
    // A task that fetched the whole file may carry no digest, and then nothing is added to the
    // bank here.
    if (t->digest)
        add_digest_to_bank(t->digest, st);
    log_ << get_line(p) << " OK" << std::endl;
    finish_task_progress(key);
    tree_hash_remove_subtree(p);
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
}

// Moves the verified file to the local path, setting the present file aside first so that it can
// be put back. On true, st is the status of the file now in place. On false, the task has already
// been ended or given a retry, and callers just return. resolved is filled only when the local
// path is an accepted link.
bool transfer_side::replace_local_file(std::string& resolved, util::file_status& st,
                                       const std::string& key, const util::path& p,
                                       const util::sha256& sha) {
    auto t = find_download(key);
    std::string local = local_path(p).string();
    // The old content is set aside under the task's own temporary name, so that name must no
    // longer hold anything needed when the swap begins.
    const std::string old_copy = download_temp_path(*t);
    const std::string verified = verified_download_path(sha);
    trinity::node* n = trinity_.find(p);
    const bool known = n != trinity_.end() && n->value.local.present();
    struct stat lst {};
    if (::lstat(local.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // Written through only to a target outside the sync folder whose
        // status is the one the index recorded.
        util::file_status within;
        boost::system::error_code ec;
        util::get_file_status_within(within, ec, util::path(local), util::path(normalized_root()));
        lin::resolved_path target;
        bool usable = !ec && within.kind.is_regular() && target.assign(local) &&
                      util::is_outside_directory(normalized_root(), target.resolved);
        // The recorded state can be compared only for an indexed path. A link the index does not
        // know gets past this point, but the check of known below stops it once its target's
        // status has been read.
        if (usable && known) {
            const auto& recorded = n->value.local.redundant() ? n->value.stable_status()
                                                              : n->value.local.record()->status;
            usable = same_file_state(recorded.to_status(), within);
        }
        if (!usable) {
            log_ << get_line(p) << " link target refused" << std::endl;
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            return false;
        }
        // From here on the renames work on the target, so the link itself stays and the new
        // content appears behind it.
        resolved = target.resolved;
        local = resolved;
    }
    boost::system::error_code ec;
    util::get_file_status(st, ec, util::path(local), true);
    bool failed = false;
    if (!ec) {
        // There is a file on disk that the index has not recorded. It may hold content nobody has
        // seen yet, so the download gives way to it.
        if (!known) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            return false;
        }
        const auto& recorded =
            n->value.local.redundant() ? n->value.stable_status() : n->value.local.record()->status;
        // The file was modified after it was indexed. Overwriting would lose that change, so the
        // task ends and the local item is updated instead.
        if (!same_file_state(recorded.to_status(), st)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            update_local_item(p, 1, 0, 1);
            return false;
        }
        remove_download_file(old_copy);
        // The old content is moved, not deleted, and is removed only after the new file has taken
        // its place. If this first step fails, the verified file is not moved at all.
        if (!rename_or_copy(util::path(local), util::path(old_copy), ec)) {
            log_ << get_line(p) << " rename to " << file_name(old_copy) << error_suffix(ec)
                 << std::endl;
            failed = true;
        } else {
            log_ << get_line(p) << " renamed to " << file_name(old_copy) << std::endl;
            if (!rename_or_copy(util::path(verified), util::path(local), ec)) {
                log_ << "GET " << file_name(verified) << " rename to " << quote_text(p.string())
                     << error_suffix(ec) << std::endl;
                failed = true;
                // The old content goes back to its place rather than stay
                // hidden under the temporary name.
                boost::system::error_code back;
                rename_or_copy(util::path(old_copy), util::path(local), back);
            } else {
                log_ << "GET " << file_name(verified) << " renamed to " << quote_text(p.string())
                     << std::endl;
                if (::unlink(old_copy.c_str()) == 0) {
                    log_ << "GET " << file_name(old_copy) << " removed" << std::endl;
                } else {
                    ec.assign(errno, boost::system::system_category());
                    log_ << "GET " << file_name(old_copy) << " remove" << error_suffix(ec)
                         << std::endl;
                    failed = true;
                }
            }
        }
    } else if (!rename_or_copy(util::path(verified), util::path(local), ec)) {
        log_ << "GET " << file_name(verified) << " rename to " << quote_text(p.string())
             << error_suffix(ec) << std::endl;
        failed = true;
    } else {
        log_ << "GET " << file_name(verified) << " renamed to " << quote_text(p.string())
             << std::endl;
    }
    // ec is reused for this read, so failed carries the outcome of the steps above. Success needs
    // both: no failed step and a readable status of the final file.
    util::get_file_status(st, ec, util::path(local), true);
    if (!failed && !ec)
        return true;
    if (!retry_task(key, transfer_retry_wait, true, 3)) {
        end_task(key, task_end_type::removed, std::nullopt);
        report_item_error(p);
    }
    return false;
}

// Completes the empty-file route. The error code of the creation is not used. Whether the file
// exists is learned from reading its size, and a failed read leads to a retry or to the end of the
// task.
void transfer_side::on_empty_download_created(const boost::system::error_code&,
                                              const std::string& key, const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << get_line(p) << " download cancelled" << std::endl;
        return;
    }
    auto t = find_download(key);
    const std::string temp = download_temp_path(*t);
    std::uint64_t size = 0;
    boost::system::error_code ec;
    if (!download_file_size(temp, size, ec)) {
        log_ << get_line(p) << " -> " << quote_text(temp) << " empty file size read"
             << error_suffix(ec) << std::endl;
        if (retry_task(key, transfer_retry_wait, true, 3)) {
            // Progress is reset only when a retry was granted. Otherwise the task is removed and
            // there is nothing left to count.
            reset_task_progress(key);
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    // From here the empty file is passed on with its path and size, and index_download takes over
    // the task.
    index_download(key, p, temp, size);
}

} // namespace velbox::core::detail
