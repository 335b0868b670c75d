// The quota and trash-state queries: one of each kind at a time, a newer one
// waiting behind the one in flight, whose connection it closes so that it
// ends early. The queries themselves are the WebDAV PROPFINDs; their reply
// handlers end them here.
#include "core/core/base/core_base.h"

namespace velbox::core::detail {

namespace {

// A step that runs `first`, then `then`: the chain of waiting work grows by
// one pair per waiter, so the waiters run in the order they asked.
std::shared_ptr<core_base::chain_step> chain_pair(std::shared_ptr<core_base::chain_step> first,
                                                  core_base::chain_step then) {
    return std::make_shared<core_base::chain_step>([first, then] {
        if (first && *first)
            (*first)();
        if (then)
            then();
    });
}

void run_step(const std::shared_ptr<core_base::chain_step>& step) {
    if (step && *step)
        (*step)();
}

} // namespace

// A chained step that posts `f` to the core strand for a live core: the
// chain runs under the core mutex, often on the strand itself, where a
// dispatch would run `f` at once and take the mutex again.
template <class F>
core_base::chain_step core_base::on_strand(F f) {
    boost::weak_ptr<core_base> weak = shared_from_this();
    return [weak, f] {
        if (auto core = weak.lock())
            core->strand_.post([core, f] { f(*core); });
    };
}

void core_base::request_quota(chain_step completion) {
    if (!quota_callback_) {
        if (completion)
            completion();
        return;
    }
    quota_callback_ = chain_pair(quota_callback_, std::move(completion));
    if (quota_request_)
        quota_request_->close();
}

void core_base::request_trash_state(chain_step completion) {
    if (!trash_state_callback_) {
        if (completion)
            completion();
        return;
    }
    trash_state_callback_ = chain_pair(trash_state_callback_, std::move(completion));
    auto request = std::exchange(trash_state_request_, std::weak_ptr<stream_request>()).lock();
    if (request)
        request->close();
}

void core_base::query_quota(std::shared_ptr<quota_listener> listener, chain_step completion) {
    boost::mutex::scoped_lock lock(mutex_);
    request_quota(on_strand(
        [listener, completion](core_base& core) { core.start_quota_query(listener, completion); }));
}

void core_base::query_trash_state(std::shared_ptr<trash_state_listener> listener,
                                  chain_step completion) {
    boost::mutex::scoped_lock lock(mutex_);
    request_trash_state(on_strand([listener, completion](core_base& core) {
        core.start_trash_state_query(listener, completion);
    }));
}

void core_base::start_quota_query(const std::shared_ptr<quota_listener>& listener,
                                  const chain_step& completion) {
    boost::mutex::scoped_lock lock(mutex_);
    if (quota_callback_) {
        // Another query got in first: wait behind it.
        request_quota(on_strand([listener, completion](core_base& core) {
            core.start_quota_query(listener, completion);
        }));
        return;
    }
    schedule_quota_poll(0);
    if (quota_request_) {
        quota_callback_ = std::make_shared<chain_step>([] {});
        quota_listener_ = listener;
    } else {
        deliver_quota_events(listener, core_quota_event(0));
    }
    if (completion)
        completion();
}

void core_base::start_trash_state_query(const std::shared_ptr<trash_state_listener>& listener,
                                        const chain_step& completion) {
    boost::mutex::scoped_lock lock(mutex_);
    if (trash_state_callback_) {
        request_trash_state(on_strand([listener, completion](core_base& core) {
            core.start_trash_state_query(listener, completion);
        }));
        return;
    }
    std::shared_ptr<stream_request> forced;
    trash_propfind(forced);
    if (trash_state_request_.lock()) {
        trash_state_callback_ = std::make_shared<chain_step>([] {});
        trash_state_listener_ = listener;
    } else {
        deliver_trash_state_events(listener, core_trash_state_event(0));
    }
    if (completion)
        completion();
}

void core_base::finish_quota_request(int kind) {
    if (kind == 2)
        deliver_quota_events(quota_listener_,
                             core_quota_event(2, quota_figures{quota_[0], quota_[1], quota_[2],
                                                               quota_[3], 0, false}));
    else
        deliver_quota_events(quota_listener_, core_quota_event(kind));
    quota_listener_.reset();
    quota_request_.reset();
    run_step(std::exchange(quota_callback_, nullptr));
}

void core_base::finish_trash_state_request(const std::shared_ptr<stream_request>& request, int kind,
                                           bool cancel) {
    trash_state_request_.reset();
    if (request)
        finish_stream_request(request, cancel);
    if (kind == 2)
        deliver_trash_state_events(trash_state_listener_, core_trash_state_event(2, trash_state_));
    else
        deliver_trash_state_events(trash_state_listener_, core_trash_state_event(kind));
    trash_state_listener_.reset();
    run_step(std::exchange(trash_state_callback_, nullptr));
}

void core_base::deliver_quota_events(const std::shared_ptr<quota_listener>& listener,
                                     const core_quota_event& e) {
    if (listener)
        deliver_events(listener, e);
}

void core_base::deliver_trash_state_events(const std::shared_ptr<trash_state_listener>& listener,
                                           const core_trash_state_event& e) {
    if (listener)
        deliver_events(listener, e);
}

namespace {

// Posts `step` through the strand with the core mutex held, then waits
// for `call` without it.
template <class Post>
void post_and_wait(boost::mutex& mutex, Post post) {
    posted_call call;
    {
        boost::mutex::scoped_lock lock(mutex);
        post(call);
    }
    call.wait();
}

} // namespace

void core_base::query_quota_and_wait(std::shared_ptr<quota_listener> listener) {
    auto self = self_as<core_base>();
    post_and_wait(mutex_, [&](posted_call& call) {
        strand_.post(
            [self, listener, &call] { self->query_quota(listener, [&call] { call.signal(1); }); });
    });
}

void core_base::query_trash_state_and_wait(std::shared_ptr<trash_state_listener> listener) {
    auto self = self_as<core_base>();
    post_and_wait(mutex_, [&](posted_call& call) {
        strand_.post([self, listener, &call] {
            self->query_trash_state(listener, [&call] { call.signal(1); });
        });
    });
}

void core_base::request_quota_sync() {
    post_and_wait(mutex_, [&](posted_call& call) { request_quota([&call] { call.signal(1); }); });
}

void core_base::request_trash_state_sync() {
    post_and_wait(mutex_,
                  [&](posted_call& call) { request_trash_state([&call] { call.signal(1); }); });
}

} // namespace velbox::core::detail
