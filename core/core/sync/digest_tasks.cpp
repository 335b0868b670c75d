// Digest tasks: queueing one task per changed file state, which replaces the
// older tasks of the path and removes the work the new digest makes
// pointless.
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_diff.h"
#include "core/core/digest/digest_services.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/sync/sync_side.h"
#include "core/linux/file_reader.h"
#include "core/linux/file_system.h"
#include "core/linux/progress_filter.h"

#include <algorithm>

namespace velbox::core::detail {

namespace {
constexpr std::uint64_t share_tag = tag_of(task_type::share_task);
// An upload that was sent but is not yet confirmed by the server.
constexpr std::uint32_t upload_unconfirmed = 0x10;

// Files that keep changing are hashed later and later: 1 s after the latest
// wait, at most 5 s.
boost::posix_time::time_duration replacing_delay(boost::posix_time::time_duration largest) {
    const boost::posix_time::time_duration cap = boost::posix_time::seconds(5);
    if (largest.is_pos_infinity())
        return cap;
    if (largest.is_special())
        return largest;
    return std::min(largest + boost::posix_time::seconds(1), cap);
}
} // namespace

bool sync_side::same_file_state(const util::file_status& a, const util::file_status& b) {
    return a.kind.kind() == b.kind.kind() && a.id == b.id && a.mtime == b.mtime && a.size == b.size;
}

bool sync_side::task_digest_source(const task_ptr& t, std::uint64_t& size) {
    if (auto* d = task_as<digest_task>(t)) {
        size = d->status.size;
        return true;
    }
    if (auto* p = task_as<photo_index_task>(t)) {
        size = p->size;
        return true;
    }
    return false;
}

task_ptr sync_side::find_share_task(const util::path& p) {
    const std::string& key = find_task_key_on_path(p, share_tag);
    return key.empty() ? nullptr : find_task(key);
}

const std::string& sync_side::queue_digest_task(const util::path& p, const util::file_status& s,
                                                duration& delay) {
    std::vector<std::string> replaced;
    duration largest(0, 0, 0);
    auto& by_key = tasks_.get<task_index::by_key>();
    // Each queued file costs a few hashed or logarithmic look-ups: the path's
    // own tasks are walked in place, and nothing is copied for a path that
    // holds no other task.
    // A walk queues its files in path order: a path after the last one
    // registered holds no task, which one comparison tells instead of a
    // descent through the path index.
    const auto& by_path = tasks_.get<task_index::by_path>();
    const bool after_all =
        by_path.empty() ||
        by_path.key_comp()(by_path.key_extractor()(*std::prev(by_path.end())), p);
    const auto on_path =
        after_all ? std::make_pair(by_path.end(), by_path.end()) : by_path.equal_range(p);
    const bool path_was_free = on_path.first == on_path.second;
    for (auto it = on_path.first; it != on_path.second; ++it) {
        const task_ptr& t = *it;
        auto* d = task_as<digest_task>(t);
        if (!d)
            continue;
        if (!same_file_state(d->status, s) || t->interrupted()) {
            replaced.push_back(t->key());
            if (!d->delay.is_not_a_date_time() && d->delay > largest)
                largest = d->delay;
            continue;
        }
        // This task will give the digest wanted; a waiting one may come forward.
        const task_ptr serving = t;
        const auto deadline = serving->deadline();
        if (!serving->running() && deadline.second && !delay.is_not_a_date_time() &&
            task_now() + delay <= deadline.first) {
            if (delay > duration(0, 0, 0))
                retry_task_after(serving->key(), delay, false, 3);
            else
                wake_task(serving->key());
        }
        return find_task(serving->key())->key();
    }

    std::string key = make_task_key(digest_task::tag, p.native());
    while (by_key.find(key) != by_key.end())
        key = make_task_key(digest_task::tag, p.string() + "/" + key);
    if (!replaced.empty()) {
        log_ << "DIGEST " << quote_text(p.string()) << " rescheduling" << std::endl;
        delay = replacing_delay(largest);
    }

    boost::weak_ptr<sync_side> weak = self_as<sync_side>();
    auto t = std::make_shared<digest_task>(
        [weak, path = p](const std::string& k) {
            if (auto self = weak.lock())
                self->on_digest_file_status(k, path);
        },
        key, p, s);
    t->delay = delay;
    t->progress_entry_ = std::make_unique<progress_entry>(queue_progress_, 0, s.size);
    const bool waits =
        !delay.is_not_a_date_time() && !delay.is_neg_infinity() && delay > duration(0, 0, 0);
    const std::string& queued = queue_task(t);
    if (waits) {
        start_timer_after(key, delay);
        schedule_key_assign(key, schedule_key_waiting);
    }
    // A path that held no task (the usual case of a first listing) holds
    // only the new one: nothing is replaced or made pointless, and no share
    // task waits for it.
    if (path_was_free)
        return queued;
    for (const auto& r : replaced) {
        transfer_dependents(r, key, 0);
        end_task(r, task_end_type::removed, std::nullopt);
    }
    for (const auto& c : pointless_tasks(p, s, key))
        end_task(c, task_end_type::removed, std::nullopt);
    if (auto share = find_share_task(p))
        boost_digest_task_priority(p, share->key());
    return find_task(key)->key();
}

// The tasks of the path whose work the new digest overtakes; none when an
// unconfirmed upload makes the digest wait for it.
std::vector<std::string> sync_side::pointless_tasks(const util::path& p, const util::file_status& s,
                                                    const std::string& key) {
    std::vector<std::string> out;
    for (const auto& t : tasks_on_path(tasks_, p)) {
        if (t->key() == key)
            continue;
        const bool idle = !t->running() && !t->interrupted();
        switch (static_cast<task_type>(t->type_tag())) {
        case task_type::remote_delete_task: {
            if (!idle) {
                out.push_back(t->key());
                break;
            }
            trinity::node* n = trinity_.find(p);
            if (n == trinity_.end())
                break;
            const trinity_item& item = n->value;
            const bool drop =
                item.has_aliases() ? item_id_side_flag(item.record.get()) : item.remote_kind() == 1;
            if (drop) {
                out.push_back(t->key());
                trinity_.merge_state_flags(p, 0x2);
            }
            break;
        }
        case task_type::remote_move_task:
            break;
        case task_type::upload_task: {
            auto* u = task_as<upload_task>(t);
            if (idle && !u->digest && same_file_state(u->status, s))
                break; // it takes the new digest
            if (u->flags & upload_unconfirmed) {
                log_ << "DIGEST " << quote_text(p.string())
                     << " delaying digest due to uploaded but not yet confirmed file" << std::endl;
                add_dependency(key, t->key());
                const std::string probe = queue_noop_propfind(p);
                add_dependency(probe, t->key());
                add_dependency(key, probe);
                return {};
            }
            out.push_back(t->key());
            break;
        }
        default:
            if (is_remote_change_task(t->type_tag()))
                out.push_back(t->key());
        }
    }
    return out;
}

// --- the digest task run ---------------------------------------------------------

namespace {
const boost::posix_time::time_duration retry_wait = boost::posix_time::seconds(5);
const boost::posix_time::time_duration progress_interval = boost::posix_time::milliseconds(300);
constexpr std::size_t chain_buffer = 4096;
constexpr std::size_t read_buffer = 16384;

std::string hex8(const util::sha256& s) {
    return s.empty() ? std::string("0") : s.to_hex().substr(0, 8);
}

// Closes the chain, which completes the digest and the diff; a failure to
// close is the result instead.
void close_chain(const std::shared_ptr<boost::iostreams::filtering_ostream>& chain,
                 boost::system::error_code& ec, bool& stream_error) {
    if (!chain)
        return;
    try {
        chain->flush();
        const bool bad = chain->bad();
        chain->reset();
        stream_error = bad && !ec;
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (...) {
        stream_error = true;
    }
}

} // namespace

bool sync_side::is_permission_denied(const boost::system::error_code& ec) {
    return ec.value() == EACCES;
}

std::string sync_side::digest_file(const digest_task& t) {
    return t.direct_path.empty() ? local_path(t.path()).string() : t.direct_path.string();
}

std::string sync_side::digest_pair(const digest_task& t) {
    return quote_path_pair(t.path().string(), t.direct_path.string());
}

bool sync_side::index_holds_state(const util::path& p, const util::file_status& s) {
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end() || !n->value.local.record())
        return false;
    return same_file_state(n->value.local_status_view().to_status(), s);
}

void sync_side::on_digest_file_status(const std::string& key, const util::path& p) {
    auto t = std::dynamic_pointer_cast<digest_task>(find_task(key));
    if (!t)
        return;
    const bool direct = !t->direct_path.empty();
    const std::string file = digest_file(*t);
    util::file_status now;
    boost::system::error_code ec;
    util::get_file_status(now, ec, util::path(file), true);
    if (ec) {
        log_ << "DIGEST " << digest_pair(*t) << " status" << error_suffix(ec) << std::endl;
        if (lin::file_exists(file) && retry_task_after(key, retry_wait, true, 3))
            return;
        const bool exists = lin::file_exists(file);
        if (direct) {
            end_direct_upload_job(key, p, 3, std::string());
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            if (exists)
                report_item_error(p);
        }
        return;
    }
    if (!same_file_state(now, t->status)) {
        trinity_.set_local(p, local_item_from_status_unhashed(now), trinity_handler_);
        // A new file id (a file saved by renaming over it) makes the index
        // drop this task and ask for the new state, under the same key once
        // this one is free: that successor is not this task's to end.
        if (const task_ptr holder = find_task(key); !holder || holder == t)
            end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (wait_for_activity_guard(key))
        return;
    if (!quota_known_) {
        if (!quota_unreadable_) {
            retry_task_after(key, retry_wait, false, 3);
            return;
        }
        // The server's answers give no figures to wait for: a server
        // failure of the file, tried again with the other failed items.
        if (direct) {
            end_direct_upload_job(key, p, 12, std::string());
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_status(p, 6, false);
        }
        return;
    }
    if (now.size > quota_[2]) {
        log_ << "DIGEST " << digest_pair(*t) << " file size exceeds the limit" << std::endl;
        if (direct) {
            end_direct_upload_job(key, p, 9, std::string());
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_status(p, 2, false);
        }
        return;
    }
    // The plain build, unless the server holds a version whose digest the
    // bank may have: then the new digest comes with a delta against it.
    bool plain = direct;
    if (!plain) {
        const std::string& up = find_task_key_on_path(p, upload_task::tag);
        if (!up.empty()) {
            auto* u = task_as<upload_task>(find_task(up));
            auto ut = find_task(up);
            plain = !ut->running() && !ut->interrupted() && !u->digest &&
                    same_file_state(u->status, t->status);
        }
    }
    trinity::node* n = plain ? nullptr : trinity_.find(p);
    const content_hashes* remote = nullptr;
    if (!plain && n != trinity_.end())
        remote = n->value.remote_hashes();
    if (plain || n == trinity_.end() || !remote) {
        build_digest(t, t->status);
        return;
    }
    auto weak = weak_self_as<sync_side>();
    digest_bank_.async_read(
        remote->sha256_,
        strand_.wrap([weak, p, key, now](const boost::system::error_code& e, digest_ptr base) {
            if (auto self = weak.lock())
                self->on_digest_file_read(e, base, p, key, now);
        }));
    start_task(key, task_noop_handler);
}

std::shared_ptr<sync_side::digest_chain>
sync_side::progress_chain(const util::path& p, const std::string& key, std::uint64_t total) {
    auto weak = weak_self_as<sync_side>();
    auto chain = std::make_shared<digest_chain>();
    chain->push(progress_filter(strand_.wrap([weak, total, p, key](std::uint64_t done) {
        if (auto self = weak.lock())
            self->on_digest_progress(done, total, p, key);
    }),
                                progress_interval, pool_.get_io_service()));
    return chain;
}

chunk_callback sync_side::yield_to_cpu_limiter() {
    std::weak_ptr<util::cpu_load_limiter> weak = cpu_limiter_;
    return std::make_shared<std::function<void()>>([weak] {
        if (auto l = weak.lock())
            l->yield();
    });
}

void sync_side::read_into_chain(const std::string& key, const std::string& file,
                                const util::file_status& s,
                                const std::shared_ptr<digest_chain>& chain,
                                std::function<void(const boost::system::error_code&)> on_done) {
    auto reader = util::make_pool_io_object<file_reader, 1>(pool_, file, read_buffer);
    reader->async_read(
        *chain, s.size, 0,
        [reader, chain, on_done](const boost::system::error_code& ec, std::uint64_t) {
            reader->close();
            // What the chain's buffers still hold (all of a file of up to
            // one buffer) passes through to the sink here, on the reading
            // thread like the bytes before it, rather than when the strand
            // closes the chain.
            if (!ec)
                chain->flush();
            on_done(ec);
        });
    std::weak_ptr<file_reader> weak_reader = reader;
    start_task(key, [weak_reader] {
        if (auto r = weak_reader.lock())
            r->close();
    });
}

void sync_side::build_digest(const std::shared_ptr<digest_task>& t, const util::file_status& s) {
    auto d = std::make_shared<digest>(digest::block_size_for(s.size), s.size);
    const util::path p = t->path();
    const std::string key = t->key();
    auto chain = progress_chain(p, key, s.size);
    chain->push(digest_build_sink(d, yield_to_cpu_limiter()), chain_buffer);
    auto weak = weak_self_as<sync_side>();
    read_into_chain(key, digest_file(*t), s, chain,
                    strand_.wrap([weak, d, p, key, s, chain](const boost::system::error_code& ec) {
                        if (auto self = weak.lock())
                            self->on_digest_built(ec, d, p, key, s, chain);
                    }));
    log_ << "DIGEST " << digest_pair(*t) << std::endl;
}

void sync_side::on_digest_progress(std::uint64_t done, std::uint64_t total, const util::path&,
                                   const std::string& key) {
    boost::mutex::scoped_lock lock(mutex_);
    report_digest_progress(done, total, key);
}

void sync_side::report_digest_progress(std::uint64_t done, std::uint64_t total,
                                       const std::string& key) {
    auto t = find_task(key);
    if (!t)
        return;
    const std::uint64_t remaining = done < total ? total - done : 0;
    if (auto* d = task_as<digest_task>(t)) {
        if (d->progress())
            d->progress()->assign(key, done, remaining);
        // One insertion for the line: each costs a look-up of the thread's
        // pending log line.
        write_log_line(&log_, "DIGEST " + digest_pair(*d) + " " + std::to_string(done) + " / " +
                                  std::to_string(total));
    } else if (task_as<photo_index_task>(t) && t->progress()) {
        t->progress()->assign(key, done, remaining);
    }
}

void sync_side::on_digest_built(const boost::system::error_code& error, const digest_ptr& d,
                                const util::path& p, const std::string& key,
                                const util::file_status& s,
                                const std::shared_ptr<digest_chain>& chain) {
    boost::system::error_code ec = error;
    bool stream_error = false;
    close_chain(chain, ec, stream_error);
    boost::mutex::scoped_lock lock(mutex_);
    finish_digest_build(ec, stream_error, d, p, key, s);
}

void sync_side::finish_digest_build(boost::system::error_code ec, bool stream_error,
                                    const digest_ptr& d, const util::path& p,
                                    const std::string& key, const util::file_status& s) {
    auto t = std::dynamic_pointer_cast<digest_task>(find_task(key));
    if (dequeue_task(key) == 0 || !t) {
        log_ << "DIGEST " << quote_text(p.string()) << " cancelled" << std::endl;
        return;
    }
    const bool direct = !t->direct_path.empty();
    const std::string file = digest_file(*t);
    const std::string pair = digest_pair(*t);
    if (ec || stream_error) {
        if (stream_error && !ec)
            log_ << "DIGEST " << pair << " stream error \a" << std::endl;
        else
            log_ << "DIGEST " << pair << error_suffix(ec) << std::endl;
        const std::uint64_t limit = is_permission_denied(ec) ? 1 : 12;
        if (lin::file_exists(file)) {
            if (retry_task(key, retry_wait, true, limit)) {
                reset_task_progress(key);
            } else if (direct) {
                end_direct_upload_job(key, p, 3, std::string());
            } else {
                report_item_error(p);
                end_task(key, task_end_type::removed, std::nullopt);
            }
        } else if (direct) {
            end_direct_upload_job(key, p, 3, std::string());
        } else {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        }
        return;
    }
    if (!direct && !index_holds_state(p, s)) {
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    util::file_status now;
    util::get_file_status(now, ec, util::path(file), true);
    if (ec || !same_file_state(now, s)) {
        if (ec)
            log_ << "DIGEST " << pair << " status" << error_suffix(ec) << std::endl;
        else
            log_ << "DIGEST " << pair << " status changed" << std::endl;
        if (retry_task(key, retry_wait, true, 12)) {
            reset_task_progress(key);
        } else if (direct) {
            end_direct_upload_job(key, p, 2, std::string());
        } else {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    write_log_line(&log_, "DIGEST " + pair + " OK");
    if (t->progress())
        t->progress()->release();
    add_digest_to_bank(d, s);
    if (direct) {
        const std::string upload_key =
            make_task_key(upload_task::tag, p.string() + "/" + d->sha256.to_base32());
        auto weak = weak_self_as<sync_side>();
        auto u = std::make_shared<upload_task>(
            [weak, p](const std::string& k) {
                if (auto self = weak.lock())
                    self->upload_start(p, k);
            },
            upload_key, p, s, d->md5, d->sha256);
        u->digest = d;
        // The upload reads the job's file and belongs to its job.
        u->source = t->direct_path.string();
        u->direct_upload_job = t->direct_upload_job;
        queue_task(u);
        move_job_waits(key, upload_key);
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    tree_hash_remove_item(p, s);
    tree_hash_add_item(p, now);
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
    trinity_.set_local(p, local_item_from_status(now, d->md5, d->sha256), trinity_handler_);
    write_state(false);
    attach_digest(p, s, d, false);
}

// Gives the digest to the first upload of the path queued for this state:
// one without a digest yet, or with `exact` any whose status is equal.
void sync_side::attach_digest(const util::path& p, const util::file_status& s, const digest_ptr& d,
                              bool exact) {
    for (const auto& t : tasks_on_path(tasks_, p)) {
        auto* u = task_as<upload_task>(t);
        if (!u)
            continue;
        if (exact ? u->status == s : (!u->digest && same_file_state(u->status, s))) {
            u->digest = d;
            return;
        }
    }
}

void sync_side::on_digest_file_read(const boost::system::error_code& ec, const digest_ptr& base,
                                    const util::path& p, const std::string& key,
                                    const util::file_status& s) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = std::dynamic_pointer_cast<digest_task>(find_task(key));
    if (dequeue_task(key) == 0 || !t) {
        log_ << "DIGEST " << quote_text(p.string()) << " read cancelled" << std::endl;
        return;
    }
    const std::string pair = digest_pair(*t);
    if (ec || !base) {
        log_ << "DIGEST " << pair << " read" << error_suffix(ec) << std::endl;
        build_digest(t, s);
        return;
    }
    if (!index_holds_state(p, s)) {
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    const std::string file = digest_file(*t);
    util::file_status now;
    boost::system::error_code sec;
    util::get_file_status(now, sec, util::path(file), true);
    if (sec) {
        log_ << "DIGEST " << pair << " read status" << error_suffix(sec) << std::endl;
        if (!lin::file_exists(file)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        } else if (!retry_task(key, retry_wait, true, 12)) {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    if (!same_file_state(now, s)) {
        log_ << "DIGEST " << pair << " read status changed" << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    auto diff = std::make_shared<digest_diff>();
    auto fresh = std::make_shared<digest>(digest::block_size_for(s.size), s.size);
    auto chain = progress_chain(p, key, s.size);
    chain->push(digest_diff_sink(diff, fresh, base, yield_to_cpu_limiter()), chain_buffer);
    auto weak = weak_self_as<sync_side>();
    read_into_chain(key, file, s, chain,
                    strand_.wrap([weak, diff, fresh, base, p, key, s,
                                  chain](const boost::system::error_code& e) {
                        if (auto self = weak.lock())
                            self->on_delta_built(e, diff, fresh, base, p, key, s, chain);
                    }));
    log_ << "DIGEST " << pair << " delta" << std::endl;
}

void sync_side::on_delta_built(const boost::system::error_code& error,
                               const std::shared_ptr<digest_diff>& diff, const digest_ptr& fresh,
                               const digest_ptr& base, const util::path& p, const std::string& key,
                               const util::file_status& s,
                               const std::shared_ptr<digest_chain>& chain) {
    boost::system::error_code ec = error;
    bool stream_error = false;
    close_chain(chain, ec, stream_error);
    boost::mutex::scoped_lock lock(mutex_);
    auto t = std::dynamic_pointer_cast<digest_task>(find_task(key));
    if (dequeue_task(key) == 0 || !t) {
        log_ << "DIGEST " << quote_text(p.string()) << " delta cancelled" << std::endl;
        return;
    }
    const std::string pair = digest_pair(*t);
    const std::string file = digest_file(*t);
    if (ec || stream_error) {
        if (stream_error && !ec)
            log_ << "DIGEST " << pair << " delta stream error \a" << std::endl;
        else
            log_ << "DIGEST " << pair << " delta" << error_suffix(ec) << std::endl;
        if (!lin::file_exists(file)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        } else if (retry_task(key, retry_wait, true, 12)) {
            reset_task_progress(key);
        } else {
            report_item_error(p);
            end_task(key, task_end_type::removed, std::nullopt);
        }
        return;
    }
    if (!index_holds_state(p, s)) {
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    util::file_status now;
    util::get_file_status(now, ec, util::path(file), true);
    if (ec || !same_file_state(now, s)) {
        if (ec)
            log_ << "DIGEST " << pair << " delta status" << error_suffix(ec) << std::endl;
        else
            log_ << "DIGEST " << pair << " delta status changed" << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        report_item_error(p);
        return;
    }
    log_ << "DIGEST " << pair << " delta OK" << std::endl;
    if (t->progress())
        t->progress()->release();
    add_digest_to_bank(fresh, now);
    tree_hash_remove_item(p, s);
    tree_hash_add_item(p, now);
    if (digest_diff::is_delta(*diff, s.size)) {
        add_delta(diff, base->sha256, fresh->sha256);
        log_ << "DIGEST " << pair << " delta from " << hex8(base->sha256) << " to "
             << hex8(fresh->sha256) << std::endl;
    }
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
    trinity_.set_local(p, local_item_from_status(now, fresh->md5, fresh->sha256), trinity_handler_);
    write_state(false);
    attach_digest(p, now, fresh, true);
}

// --- storing in the bank ---------------------------------------------------------

void sync_side::on_digest_written(const digest_ptr& d) {
    boost::mutex::scoped_lock lock(mutex_);
    end_async("write-digest-" + hex8(d->sha256));
}

void sync_side::add_digest_to_bank(const digest_ptr& d) {
    auto weak = weak_self_as<sync_side>();
    digest_bank_.async_add(d, strand_.wrap([weak, d](const boost::system::error_code&) {
        if (auto self = weak.lock())
            self->on_digest_written(d);
    }));
    begin_async("write-digest-" + hex8(d->sha256));
}

void sync_side::add_digest_to_bank(const digest_ptr& d, const util::file_status& s) {
    auto weak = weak_self_as<sync_side>();
    digest_bank::handler done = strand_.wrap([weak, d](const boost::system::error_code&) {
        if (auto self = weak.lock())
            self->on_digest_written(d);
    });
    digest_bank_.async_add(s, d, std::move(done));
    begin_async("write-digest-" + hex8(d->sha256));
}

void sync_side::add_digest_to_bank(const util::sha256& sha, const util::file_status& s) {
    auto d = std::make_shared<digest>(sha, s.size);
    auto weak = weak_self_as<sync_side>();
    digest_bank_.async_add_known(s, sha, strand_.wrap([weak, d](const boost::system::error_code&) {
        if (auto self = weak.lock())
            self->on_digest_written(d);
    }));
    begin_async("write-digest-" + hex8(d->sha256));
}

} // namespace velbox::core::detail
