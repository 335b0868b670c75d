// The remote index download: when an index task may start, the GET of the
// disk's index in full or since a version, the handling of each status with
// its retries, the body fed through gzip into the index parser while the
// deadline moves with the bytes, and the application of a complete index.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/sync/sync_side.h"
#include "core/http/stream_request.h"
#include "core/linux/progress_filter.h"

#include <boost/iostreams/device/null.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <chrono>

namespace velbox::core::detail {

namespace {

// "Index GET for version V<what>", or "Index GET<what>" without a version.
std::string index_line(const std::string& version, const std::string& what) {
    return version.empty() ? "Index GET" + what : "Index GET for version " + version + what;
}

std::string first_header(const http::header_map& headers, const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// "Item-Count" as a decimal integer with an optional sign, taken as the
// parser's unsigned count; missing, or not a number, it is 0.
std::uint64_t item_count(const http::header_map& headers) {
    const std::string text = first_header(headers, "Item-Count");
    const char* first = text.data();
    const char* const last = first + text.size();
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '-' || *first == '+'))
        ++first;
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(first, last, count);
    if (first == last || ec != std::errc() || end != last)
        return 0;
    return negative ? 0 - count : count;
}

// The body's progress reaches the task's deadline this often at most.
const boost::posix_time::time_duration index_progress_interval =
    boost::posix_time::microseconds(300000);

} // namespace

// The exchange of one index request: the stream, the response head and the
// chain that the body runs through as it arrives (gzip inflation when the
// reply is compressed, then the index parser), so that no more than one
// record of it is ever held.
struct sync_side::index_exchange {
    std::shared_ptr<stream_request> stream;
    http::header_map headers;
    std::unique_ptr<boost::iostreams::filtering_ostream> body;
    std::optional<trinity_remote_sink> sink;
    std::string url;
    // The last remote check asked for when this request went out.
    std::uint64_t check = 0;
};

// What is left of a received index while it is applied. The events are
// applied first; the first index then grants the listed bit to every item,
// one subtree of the root at a time. Between slices the core reads as if
// the index had not arrived yet: it counts as ready only once the whole of
// it is in, as when it was applied in one pass.
struct sync_side::index_apply {
    std::string key, version, new_version;
    std::shared_ptr<trinity_remote_events> events;
    std::uint64_t check = 0;
    bool applied = false;
    bool first = false;
    std::optional<trinity::tree_walk> walk;
};

void sync_side::start_index_task(const std::string& key, const std::string& version,
                                 bool incremental) {
    auto t = find_task(key);
    if (!t)
        return;
    if (t->attempts() == 0) {
        const duration wait = index_request_wait(incremental);
        if (!wait.is_special() && wait > duration(0, 0, 0)) {
            log_ << "Index request delayed for " << duration_text(wait) << std::endl;
            retry_task_after(key, wait, false, 3);
            return;
        }
    }
    if (queue_until_network(key))
        return;
    const std::string running = find_index_task();
    if (!running.empty() && running != key) {
        add_dependency(key, running);
        return;
    }
    const std::string url = remote_root() + "?index&v=1";
    auto request = make_request(url);
    if (!request) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    auto x = std::make_shared<index_exchange>();
    x->stream = std::make_shared<stream_request>(pool_.get_io_service(), request);
    x->url = url;
    index_request(key, incremental ? index_version_to_request(version) : std::string(), x);
}

void sync_side::index_request(const std::string& key, const std::string& version,
                              const std::shared_ptr<index_exchange>& x) {
    http::header_map headers;
    add_request_headers(headers, false, x->url);
    headers.emplace("Accept-Encoding", "gzip");
    if (!version.empty())
        headers.emplace("If-Match", version);
    log_ << index_line(version, "") << std::endl;
    (version.empty() ? last_full_index_request_ : last_incremental_index_request_) = task_now();
    x->check = remote_checks_asked_;
    auto weak = weak_self_as<sync_side>();
    x->stream->async_request(
        "GET", x->url, headers,
        strand_.wrap([weak, key, version, x](const boost::system::error_code& ec) {
            if (auto core = weak.lock())
                core->on_index_request_sent(ec, key, version, x);
        }),
        connection(), tls_setup());
    auto stream = x->stream;
    start_task_with_timeout(
        key, [stream] { stream->close(); }, boost::posix_time::seconds(1800));
}

void sync_side::on_index_request_sent(const boost::system::error_code& ec, const std::string& key,
                                      const std::string& version,
                                      const std::shared_ptr<index_exchange>& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << index_line(version, " request cancelled") << std::endl;
        release_request(x->stream->get_request());
        return;
    }
    if (ec) {
        log_ << index_line(version, " request") << error_suffix(ec) << std::endl;
        release_request(x->stream->get_request());
        retry_task(key, boost::posix_time::seconds(5), true, 3);
        return;
    }
    auto weak = weak_self_as<sync_side>();
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers,
        strand_.wrap([weak, key, version, x](const boost::system::error_code& e, std::int64_t s) {
            if (auto core = weak.lock())
                core->on_index_response(e, s, key, version, x);
        }));
}

void sync_side::on_index_response(const boost::system::error_code& ec, std::int64_t status,
                                  const std::string& key, const std::string& version,
                                  const std::shared_ptr<index_exchange>& x) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    if (dequeue_task(key) == 0) {
        log_ << index_line(version, " response cancelled") << std::endl;
        release_request(x->stream->get_request());
        return;
    }
    if (ec || status == 0) {
        log_ << index_line(version, " response") << error_suffix(ec) << std::endl;
        release_request(x->stream->get_request());
        retry_task(key, boost::posix_time::seconds(5), true, 3);
        return;
    }
    const bool close = is_connection_close(x->headers);
    std::string new_version;
    std::shared_ptr<trinity_remote_events> events;
    bool read_body = false;
    if (status == 200) {
        new_version = first_header(x->headers, "ETag");
        if (new_version.empty()) {
            log_ << index_line(version, " response with invalid headers") << std::endl;
        } else {
            events = std::make_shared<trinity_remote_events>();
            x->sink.emplace(events, new_version, version.empty(), item_count(x->headers));
            x->body = std::make_unique<boost::iostreams::filtering_ostream>();
            auto weak = weak_self_as<sync_side>();
            x->body->push(progress_filter(strand_.wrap([weak, key](std::uint64_t) {
                                              if (auto core = weak.lock())
                                                  core->extend_index_deadline(key);
                                          }),
                                          index_progress_interval, pool_.get_io_service()),
                          4096);
            if (has_gzip_content_encoding(x->headers))
                x->body->push(boost::iostreams::gzip_decompressor(), 4096);
            x->body->push(*x->sink, 4096);
            read_body = true;
        }
    } else if (status == 404 && !version.empty()) {
        log_ << "Index version " << version << " not found" << std::endl;
        x->sink.reset();
        x->body = std::make_unique<boost::iostreams::filtering_ostream>();
        x->body->push(boost::iostreams::null_sink(), 4096);
        read_body = true;
    } else {
        log_ << index_line(version, " " + std::to_string(status)) << std::endl;
        if (status == 429 || (status >= 500 && status <= 509)) {
            finish_stream_request(x->stream, close);
            if (!version.empty()) {
                if (!retry_task(key, boost::posix_time::microseconds(random_between(15000000, 20000000)), true,
                                100)) {
                    duration none(0, 0, 0);
                    const std::string full = queue_index_request(std::string(), false, none);
                    transfer_dependents(key, full, 0);
                    end_task(key, task_end_type::removed, std::nullopt);
                }
            } else {
                retry_task(key, boost::posix_time::microseconds(random_between(600000000, 900000000)), false, 3);
            }
            return;
        }
    }
    if (!read_body) {
        finish_stream_request(x->stream, close);
        if (!queue_until_network(key))
            retry_task(key, boost::posix_time::seconds(5), true, 3);
        return;
    }
    auto weak = weak_self_as<sync_side>();
    // A refusal of the parser reaches the read as its error.
    x->body->exceptions(std::ios::badbit);
    x->stream->async_read(
        *x->body, strand_.wrap([weak, key, version, new_version, x,
                                events](const boost::system::error_code& e) {
            if (auto core = weak.lock())
                core->on_index_received(e, key, version, new_version, x, events);
        }));
}

void sync_side::extend_index_deadline(const std::string& key) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = find_task(key);
    if (!t || t->type_tag() != tag_of(task_type::trinity_index_task) || !t->running() || !t->has_timer())
        return;
    const ptime ahead = task_now() + boost::posix_time::seconds(300);
    const auto [deadline, set] = t->deadline();
    if (set && deadline < ahead)
        reset_task_timeout(key, boost::posix_time::seconds(300));
}

void sync_side::on_index_received(const boost::system::error_code& ec, const std::string& key,
                                  const std::string& version, const std::string& new_version,
                                  const std::shared_ptr<index_exchange>& x,
                                  const std::shared_ptr<trinity_remote_events>& events) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << index_line(version, " receive cancelled") << std::endl;
        release_request(x->stream->get_request());
        return;
    }
    // The body's end: what the chain still holds goes through, and a gzip
    // stream must have ended where the body did.
    bool clean = !ec;
    if (!ec && x->body) {
        try {
            x->body->reset();
        } catch (const std::exception&) {
            clean = false;
        }
    }
    // A body past what the index can hold fails the read with the parser's
    // error: nothing of it is applied.
    const boost::system::error_code failed =
        x->sink && !x->sink->refused().empty()
            ? boost::system::error_code(EMSGSIZE, boost::system::system_category())
            : ec;
    if (failed) {
        log_ << index_line(version, " receive") << error_suffix(failed) << std::endl;
        release_request(x->stream->get_request());
        retry_task(key, boost::posix_time::seconds(5), true, 3);
        return;
    }
    if (new_version.empty()) {
        // The server no longer knows the version: the full index, at once,
        // on the same connection.
        if (!queue_until_network(key)) {
            x->body.reset();
            index_request(key, std::string(), x);
        }
        return;
    }
    x->sink->close(clean);
    if (!events->complete) {
        log_ << "Index GET incomplete version " << new_version << " received" << std::endl;
        release_request(x->stream->get_request());
        retry_task(key, boost::posix_time::seconds(5), true, 3);
        return;
    }
    finish_stream_request(x->stream, false);
    if (version.empty() && events->empty())
        events->ensure_listing(std::string(), new_version);
    known_index_version_ = new_version;
    auto a = std::make_shared<index_apply>();
    a->key = key;
    a->version = version;
    a->new_version = new_version;
    a->events = events;
    a->check = x->check;
    remote_index_applying_ = true;
    apply_index_slice(a);
}

void sync_side::post_index_slice(const std::shared_ptr<index_apply>& a) {
    auto weak = weak_self_as<sync_side>();
    // A short timer, not a post: a posted slice would take the mutex again
    // at once on the same thread, before a thread woken to wait for it
    // (a caller of the core's interface) gets to run.
    auto gap = std::make_shared<boost::asio::steady_timer>(strand_.context(),
                                                           std::chrono::microseconds(100));
    gap->async_wait(strand_.wrap([weak, a, gap](const boost::system::error_code&) {
        if (auto core = weak.lock()) {
            boost::mutex::scoped_lock lock(core->mutex_);
            core->apply_index_slice(a);
        }
    }));
}

bool sync_side::wait_for_index_unlock(const std::shared_ptr<index_apply>& a) {
    if (!trinity_.update_locked())
        return false;
    // Goes on once the full state write lets go of the index.
    auto weak = weak_self_as<sync_side>();
    unlock_waiters_.push_back([weak, a] {
        if (auto core = weak.lock())
            core->apply_index_slice(a);
    });
    return true;
}

bool sync_side::apply_remote_events(const std::shared_ptr<index_apply>& a,
                                    std::chrono::steady_clock::time_point until) {
    if (wait_for_index_unlock(a))
        return false;
    // A full index numbered below the version the index holds comes from a
    // server that counts its versions anew (it no longer knew ours): it is
    // the whole disk as it is now, and the stamps of the old count would
    // refuse all of it as stale.
    if (a->version.empty() && a->new_version < trinity_.version) {
        log_ << "Index version " << a->new_version << " below " << trinity_.version
             << ": stamps lowered" << std::endl;
        trinity_.lower_stamps(a->new_version);
    }
    while (!a->events->empty()) {
        a->events->apply_front(trinity_, trinity_handler_);
        if (std::chrono::steady_clock::now() >= until && !a->events->empty()) {
            post_index_slice(a);
            return false;
        }
    }
    if (trinity_.version < a->new_version)
        trinity_.version = a->new_version;
    drop_unmatched_exclude_ids();
    return true;
}

void sync_side::apply_index_slice(const std::shared_ptr<index_apply>& a) {
    if (dequeue_task(a->key) == 0) {
        // Stopped or removed between slices: the rest is dropped.
        log_ << index_line(a->version, " receive cancelled") << std::endl;
        end_index_apply();
        return;
    }
    const auto until = std::chrono::steady_clock::now() + index_slice_time_;
    if (!a->applied) {
        if (!apply_remote_events(a, until))
            return;
        a->applied = true;
        remote_checks_applied_ = std::max(remote_checks_applied_, a->check);
        a->first = !remote_index_ready_;
        if (a->first) {
            remote_index_ready_ = true;
            trinity_.set_listing_state(index_ready_, true);
            remap_exclude_items();
            a->walk = trinity_.begin_tree_state_flags(trinity::remote_listed_bit);
        }
    } else {
        if (wait_for_index_unlock(a))
            return;
        if (a->walk) {
            // Ready again for the walk's own decisions, as it was in one pass.
            remote_index_ready_ = true;
            trinity_.set_listing_state(index_ready_, true);
        }
    }
    if (a->walk) {
        bool done;
        do
            done = trinity_.step_tree_state_flags(*a->walk, trinity_handler_);
        while (!done && std::chrono::steady_clock::now() < until);
        if (!done) {
            remote_index_ready_ = false;
            trinity_.set_listing_state(index_ready_, false);
            post_index_slice(a);
            return;
        }
        a->walk.reset();
        post_pending_pass();
        post_index_event();
    }
    reduce_paths();
    log_ << "Index version " << a->new_version << " received" << std::endl;
    if (trinity_.is_changed() || a->new_version != a->version)
        write_state(false);
    end_task(a->key, task_end_type::finished_and_removed, std::nullopt);
    if (a->first)
        cancel_all_jobs();
    end_index_apply();
}

std::uint64_t sync_side::request_remote_check() {
    boost::mutex::scoped_lock lock(mutex_);
    // Before the first index is in, that index is as new as the question.
    if (!remote_index_ready_)
        return remote_checks_asked_;
    ++remote_checks_asked_;
    duration now = boost::posix_time::seconds(0);
    queue_index_request(std::string(), true, now);
    return remote_checks_asked_;
}

bool sync_side::remote_check_settled(std::uint64_t check) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!remote_index_ready_ || remote_checks_applied_ < check)
        return false;
    // Pending checks count too: an upload is in step once the server's
    // index shows it.
    for (const auto& t : tasks_)
        if (is_sync_task_kind(t->type_tag()) || t->type_tag() == tag_of(task_type::pending_task))
            return false;
    return true;
}

void sync_side::reduce_paths() {
    std::set<util::path, util::path_less> paths;
    auto range = tasks_.get<task_index::by_type>().equal_range(tag_of(task_type::pending_task));
    for (auto it = range.first; it != range.second; ++it)
        paths.insert((*it)->item_path());
    for (const auto& p : paths)
        trinity_.set_state_flags(p, trinity::remote_listed_bit, trinity_handler_);
}

void sync_side::cancel_all_jobs() {
    std::vector<int> ids;
    for (const auto& j : jobs())
        ids.push_back(j->id());
    for (int id : ids)
        cancel_job(id);
}

} // namespace velbox::core::detail
