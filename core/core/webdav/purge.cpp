// The trash purge and the remote delete: one request at a time outside the
// task engine, each started and stopped by callers that block outside the
// core mutex until the request is about to go (or has ended).
#include "core/core/base/core_paths.h"
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/webdav_side.h"
#include "core/util/url_encoding.h"

#include <boost/iostreams/device/null.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

// Runs one trash POST or disk DELETE at a time and reports its end as an event. The blocking entry
// points take the mutex, hand the work to the strand and sleep on a waiter until the request is
// about to be sent. A purge_step then carries the stream, timer, headers and backoff from one
// handler to the next, and a 5xx reply sends it round again after a wait. A non-null purge_done_
// means that a purge is active, current_purge_ points weakly at its stream, and purge_waiting_
// holds the step between two attempts. Each ending clears these, then runs purge_done_, which may
// start the next purge.
constexpr long purge_attempt_limit_s = 60;
constexpr long first_backoff_s = 5;
constexpr long last_backoff_s = 60;

// A flag its setter raises once; the blocked caller waits for it inside a
// blocking scope so that the pool may grow meanwhile.
struct purge_waiter {
    std::mutex mutex;
    std::condition_variable raised;
    // Keeps the signal, so a notify() that comes before wait() is not lost: the wait then returns
    // at once.
    bool set = false;
    void notify() {
        std::lock_guard lock(mutex);
        set = true;
        raised.notify_all();
    }
    void wait() {
        util::blocking_scope scope;
        std::unique_lock lock(mutex);
        raised.wait(lock, [this] { return set; });
    }
};

const char* label(int kind) {
    return kind == purge_trash_clean ? "trash POST" : "disk DELETE";
}
// Events run in threes: 0 to 2 for the trash, 3 to 5 for the disk, each as failed, refused, done.
int failed_event(int kind) {
    return kind == purge_trash_clean ? 0 : 3;
}

} // namespace

int webdav_side::purge_trash(purge_callback callback, const std::optional<std::string>& url) {
    return blocking_purge_start(purge_trash_clean, std::move(callback), url);
}

int webdav_side::purge_disk(purge_callback callback, const std::optional<std::string>& url) {
    return blocking_purge_start(purge_disk_delete, std::move(callback), url);
}

// The returned 0 says only that the request is on its way; the outcome comes through the callback.
// Call it without mutex_ held and not from the strand, because the posted handler needs both
// before it can wake the caller.
int webdav_side::blocking_purge_start(int kind, purge_callback callback,
                                      const std::optional<std::string>& url) {
    auto waiter = std::make_shared<purge_waiter>();
    {
        // The lock ends with this block, before the wait below; held any longer, it would shut out
        // the handler that raises the flag.
        boost::mutex::scoped_lock lock(mutex_);
        purge_parameters params{kind, std::string()};
        if (url)
            params.url = *url;
        else if (kind == purge_trash_clean)
            params.url = join_paths(disk_url(), "trash/?clean");
        else
            params.url = remote_path(util::path(), false);
        auto self = self_as<webdav_side>();
        strand_.post([self, params, callback, waiter] {
            boost::mutex::scoped_lock inner(self->mutex_);
            self->cancel_purge_then([self, params, callback, waiter] {
                self->begin_purge(params, callback, [waiter] { waiter->notify(); });
            });
        });
    }
    waiter->wait();
    return 0;
}

// With no purge active the flag is raised inside cancel_purge_then and the wait returns at once;
// otherwise it lasts until the active purge has run its purge_done_.
void webdav_side::stop_purge_requests() {
    auto waiter = std::make_shared<purge_waiter>();
    {
        boost::mutex::scoped_lock lock(mutex_);
        cancel_purge_then([waiter] { waiter->notify(); });
    }
    waiter->wait();
}

// Called with mutex_ held. next runs at once when nothing is active, else after the active purge
// has finished, so the caller must not count on it having run on return.
void webdav_side::cancel_purge_then(std::function<void()> next) {
    if (!purge_done_) {
        next();
        return;
    }
    purge_done_ = [old = std::move(purge_done_), next = std::move(next)] {
        old();
        next();
    };
    // The stream is taken before the reset, as it is still to be closed. With current_purge_
    // empty, the attempt's time limit no longer matches and leaves the stream alone.
    auto request = current_purge_.lock();
    current_purge_.reset();
    if (auto waiting = std::move(purge_waiting_)) {
        // Between two attempts nothing is in flight: the purge ends here.
        waiting->timer.reset();
        end_purge(waiting, failed_event(waiting->params.kind));
        return;
    }
    // Closing does not end the purge here. The handler of the attempt does that when it reaches
    // finish_purge, and next runs there.
    if (request)
        request->close();
}

void webdav_side::begin_purge(const purge_parameters& params, const purge_callback& callback,
                              const std::function<void()>& notify) {
    // Two starts may be chained behind the same old purge: the first has then just begun when the
    // second gets here, so the second cancels it in turn and the later call wins.
    if (purge_done_) {
        auto self = self_as<webdav_side>();
        cancel_purge_then(
            [self, params, callback, notify] { self->begin_purge(params, callback, notify); });
        return;
    }
    // An empty function, but not a null one: it marks the purge as active from here on.
    purge_done_ = [] {};
    auto step = std::make_shared<purge_step>();
    step->params = params;
    step->callback = callback;
    step->stream =
        util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(params.url));
    current_purge_ = step->stream;
    // The caller wakes once the purge is registered, so a stop that follows finds something to
    // cancel.
    notify();
    send_purge_request(step);
}

void webdav_side::send_purge_request(const purge_step_ptr& step) {
    http::header_map headers;
    add_request_headers(headers, false, step->params.url);
    auto self = self_as<webdav_side>();
    std::weak_ptr<stream_request> weak_stream = step->stream;
    step->timer = arm_at(task_now() + seconds(purge_attempt_limit_s), [self, weak_stream] {
        boost::mutex::scoped_lock lock(self->mutex_);
        auto stream = weak_stream.lock();
        // After a retry on a new stream this limit belongs to an old attempt and must not close
        // anything.
        if (stream && self->current_purge_.lock() == stream)
            stream->close();
    });
    step->stream->async_request(
        step->params.kind == purge_trash_clean ? "POST" : "DELETE", step->params.url, headers,
        bound([step](webdav_side& s, const error_code& ec) { s.on_purge_request_sent(ec, step); }),
        connection(), tls_setup());
    log_ << "Purge " << label(step->params.kind) << std::endl;
}

// current_purge_ is cleared only while it still names this step's stream, and before finish_purge,
// since that may start another purge which stores its own stream there.
void webdav_side::end_purge(const purge_step_ptr& step, int event) {
    if (current_purge_.lock() == step->stream)
        current_purge_.reset();
    release_request(step->stream->get_request());
    step->timer.reset();
    finish_purge();
    post_purge_event(step->callback, event);
}

void webdav_side::on_purge_request_sent(const error_code& ec, const purge_step_ptr& step) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        end_purge(step, failed_event(step->params.kind));
        log_ << "Purge " << label(step->params.kind) << " request" << error_suffix(ec) << std::endl;
        return;
    }
    // The step is used again for each attempt, so the headers of the last reply must go first.
    step->headers.clear();
    step->stream->async_read_response(
        &step->headers,
        dispatch_request_handler([step](webdav_side& s, const error_code& e, std::int64_t status) {
            s.on_purge_response(e, status, step);
        }));
}

void webdav_side::on_purge_response(const error_code& ec, std::int64_t status,
                                    const purge_step_ptr& step) {
    boost::mutex::scoped_lock lock(mutex_);
    const int kind = step->params.kind;
    const bool close = is_connection_close(step->headers);
    if (!ec && status >= 500 && status <= 599) {
        log_ << "Purge " << label(kind) << " " << http_status_text(int(status)) << std::endl;
        // On a connection that stays open the body has to be read off before the next request can
        // use it; it goes to a null sink. On a closing one the step gets a new stream instead.
        if (!close) {
            step->discard = std::make_unique<boost::iostreams::filtering_ostream>();
            step->discard->push(boost::iostreams::null_sink(), 4096);
            step->stream->async_read(*step->discard,
                                     bound([step](webdav_side& s, const error_code& e) {
                                         s.on_purge_body_read(e, step);
                                     }));
            return;
        }
        if (current_purge_.lock() == step->stream)
            current_purge_.reset();
        release_request(step->stream->get_request());
        step->stream = util::make_pool_io_object<stream_request, 1>(
            pool_, acquire_http_request(step->params.url));
        current_purge_ = step->stream;
        repeat_purge_later(step);
        return;
    }
    if (current_purge_.lock() == step->stream)
        current_purge_.reset();
    finish_stream_request(step->stream, ec || status == 0 || close);
    step->timer.reset();
    finish_purge();
    int event = failed_event(kind);
    // A 404 counts as done, since nothing is left to remove. For a disk DELETE, 200 and 404 give
    // 5, 403 gives 4 and a broken reply gives 3.
    if (!ec && (status == 200 || status == 404))
        event = kind == purge_trash_clean ? 2 : 5;
    else if (!ec && (status == 401 || status == 403))
        event = kind == purge_trash_clean ? 1 : 4;
    post_purge_event(step->callback, event);
    log_ << "Purge " << label(kind);
    if (!ec && (status == 200 || status == 404))
        log_ << " OK";
    else if (!ec && status > 0)
        log_ << " " << http_status_text(int(status));
    else
        log_ << " response" << error_suffix(ec);
    log_ << std::endl;
}

void webdav_side::on_purge_body_read(const error_code& ec, const purge_step_ptr& step) {
    step->discard.reset();
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        end_purge(step, failed_event(step->params.kind));
        return;
    }
    repeat_purge_later(step);
}

void webdav_side::repeat_purge_later(const purge_step_ptr& step) {
    // A server in trouble is asked again after 5 s, then 10, 20 ... 60 s,
    // not at once without end.
    const long wait =
        step->backoff_s ? std::min(step->backoff_s * 2, last_backoff_s) : first_backoff_s;
    // Kept in the step, so the next failure doubles it: 40 s would become 80 and is cut to 60.
    step->backoff_s = wait;
    purge_waiting_ = step;
    auto self = self_as<webdav_side>();
    // The step owns this timer, so a strong pointer in its callback would make the two keep each
    // other alive.
    std::weak_ptr<purge_step> weak = step;
    step->timer = arm_at(task_now() + seconds(wait), [self, weak] {
        boost::mutex::scoped_lock lock(self->mutex_);
        auto s = weak.lock();
        // A cancel has emptied purge_waiting_ by now if it came first, and the attempt is dropped.
        if (!s || self->purge_waiting_ != s)
            return;
        self->purge_waiting_.reset();
        self->send_purge_request(s);
    });
}

void webdav_side::finish_purge() {
    // Moved out and nulled before the call, because done may begin a new purge that sets
    // purge_done_; clearing it afterwards would wipe out that purge's mark.
    auto done = std::move(purge_done_);
    purge_done_ = nullptr;
    if (done)
        done();
}

void webdav_side::post_purge_event(const purge_callback& callback, int kind) {
    if (!callback)
        return;
    // Posted, so that the callback does not run inside this call, whose caller holds mutex_. The
    // copy keeps the callback alive until then.
    event_io_service_.post([callback, kind] {
        const std::list<core_purge_event> events{core_purge_event(kind)};
        (*callback)(events);
    });
}

} // namespace velbox::core::detail
