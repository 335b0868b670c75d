// A small Wi-Fi vendor pipe-client library for the tests: it fills the function table
// that wlanbridge relies on, answers from its configuration, records what it saw, and
// calls wlanbridge's callbacks from a thread of its own.
#include "ihv_stub.h"

#include <cstdlib>
#include <cstring>

namespace ihv_stub {
namespace {

// Plays the vendor side for wlanbridge: IhvExpInitHandlers copies the client's callbacks,
// remembers its function table and fills in the entries that the configuration grants. The stub
// functions then answer from cfg and record calls in seen, under one state lock. Work given to
// post() runs in order on a single detached thread, and flush() waits until the queue is empty and
// nothing is running. reset() flushes first, then frees leftover replies and starts with a new
// configuration and record.
struct worker {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool busy = false;
    std::thread thread;

    worker() {
        thread = std::thread([this] { run(); });
        thread.detach();
    }
    void run() {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            cv.wait(l, [this] { return !work.empty(); });
            auto f = std::move(work.front());
            work.pop_front();
            // Set before the lock is released: the queue may already be empty, and this flag is
            // then the one sign for flush() that work is still running.
            busy = true;
            l.unlock();
            // Runs without the lock, so f may call post(). It must not call flush(), which would
            // wait for f itself to end.
            f();
            l.lock();
            busy = false;
            cv.notify_all();
        }
    }
};

worker& the_worker() {
    // Never deleted, because the detached thread uses it until the process ends.
    static worker* w = new worker;
    return *w;
}

DWORD stub_connect(DWORD* rpc, DWORD* agent) {
    auto& s = get();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.seen.connect_calls;
    *rpc = 0;
    *agent = 0;
    return s.cfg.connect_result;
}

DWORD stub_close(DWORD* rpc) {
    auto& s = get();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.seen.close_calls;
    *rpc = 0;
    return 0;
}

// The member pointer selects which counter goes up. Both directions share the value, size and app
// fields, so these show the latest call of either kind.
DWORD record_registration(int observed::*calls, ULONGLONG value, DWORD size, DWORD app, DWORD* o1,
                          DWORD* o2) {
    auto& s = get();
    std::lock_guard<std::mutex> g(s.lock);
    ++(s.seen.*calls);
    s.seen.register_value = value;
    s.seen.register_size = size;
    s.seen.register_app_id = app;
    *o1 = *o2 = 0;
    return s.cfg.register_result;
}

DWORD stub_register(ULONGLONG value, DWORD, DWORD size, DWORD app, DWORD* o1, DWORD* o2) {
    return record_registration(&observed::register_calls, value, size, app, o1, o2);
}

DWORD stub_unregister(ULONGLONG value, DWORD, DWORD size, DWORD app, DWORD* o1, DWORD* o2) {
    return record_registration(&observed::unregister_calls, value, size, app, o1, o2);
}

DWORD stub_agent_connect(DWORD, DWORD* o1, DWORD* o2) {
    auto& s = get();
    std::lock_guard<std::mutex> g(s.lock);
    // Time points instead of a plain count let the spacing of the calls be checked as well.
    s.seen.agent_calls.push_back(std::chrono::steady_clock::now());
    *o1 = s.cfg.agent_not_reachable;
    *o2 = 0;
    // client_table points at the table the client passed in, so the entry disappears under the
    // client while it is in use.
    if (s.cfg.drop_connect_on_agent && s.client_table)
        s.client_table->connect = nullptr;
    return 0;
}

void record_request(state& s, HANDLE h, DWORD length, BYTE* request) {
    s.seen.last_handle = h;
    s.seen.last_length = length;
    // The bytes are copied, so the record does not depend on the caller's buffer after the call.
    s.seen.last_request.assign(request, request + length);
}

DWORD stub_send_to_driver(HANDLE h, DWORD length, BYTE* request, DWORD* out, BYTE* reply) {
    auto& s = get();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.seen.send_to_driver_calls;
    record_request(s, h, length, request);
    *out = 0;
    if (s.cfg.send_to_driver_result != 0)
        return s.cfg.send_to_driver_result;
    // The reply record is as large as the request record; write only inside it.
    std::memcpy(reply + 4, &s.cfg.older_reply_length, 4);
    // The first 8 bytes are the record's header. With a length of 24 there is room for 16 bytes,
    // so 20 configured bytes are cut to 16, while the length written at offset 4 stays as
    // configured.
    size_t n = std::min<size_t>(s.cfg.older_reply_data.size(), length - 8);
    if (n)
        std::memcpy(reply + 8, s.cfg.older_reply_data.data(), n);
    return 0;
}

DWORD stub_send_app_locked(HANDLE h, DWORD length, BYTE* request, DWORD* reply_length, BYTE** reply,
                           DWORD* rpc);

DWORD stub_send_app(HANDLE h, DWORD length, BYTE* request, DWORD* reply_length, BYTE** reply,
                    DWORD* rpc) {
    auto& s = get();
    std::vector<uint8_t> event;
    IHV_ON_APP_EVENT cb;
    DWORD r;
    {
        std::lock_guard<std::mutex> g(s.lock);
        r = stub_send_app_locked(h, length, request, reply_length, reply, rpc);
        event = s.cfg.app_event_during_send;
        cb = s.callbacks.onAppEvent;
    }
    // The event arrives on the caller's thread, before the send returns. The lock is already
    // released, since a callback that calls back into the stub would otherwise block on it
    // forever.
    if (!event.empty() && cb)
        cb(nullptr, event.data());
    return r;
}

// The caller must hold s.lock; this function reads and changes the shared state without locking.
DWORD stub_send_app_locked(HANDLE h, DWORD length, BYTE* request, DWORD* reply_length, BYTE** reply,
                           DWORD* rpc) {
    auto& s = get();
    ++s.seen.send_app_calls;
    record_request(s, h, length, request);
    *rpc = 0;
    if (s.cfg.send_app_result != 0)
        return s.cfg.send_app_result;
    *reply_length = static_cast<DWORD>(s.cfg.app_reply.size());
    // Reports success and a length, but hands out no buffer.
    if (s.cfg.app_reply_null) {
        *reply = nullptr;
        return 0;
    }
    // The extra byte keeps the request above zero, where malloc may return null, so an empty reply
    // still gets a real pointer to give back.
    BYTE* p = static_cast<BYTE*>(std::malloc(s.cfg.app_reply.size() + 1));
    if (!s.cfg.app_reply.empty())
        std::memcpy(p, s.cfg.app_reply.data(), s.cfg.app_reply.size());
    ++s.seen.outstanding_replies;
    s.seen.replies.push_back(p);
    *reply = p;
    return 0;
}

DWORD stub_free_app(BYTE* reply) {
    auto& s = get();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.seen.free_calls;
    --s.seen.outstanding_replies;
    // Taken off the list so that reset() does not free it a second time.
    std::erase(s.seen.replies, reply);
    std::free(reply);
    return 0;
}

} // namespace

state& get() {
    static state* s = new state;
    return *s;
}

void reset() {
    // Comes before taking s.lock: queued work that enters the stub needs that lock and could not
    // finish while it is held here.
    flush();
    auto& s = get();
    std::lock_guard<std::mutex> g(s.lock);
    // Replies a client never gave back (it had no free function) go now.
    for (BYTE* p : s.seen.replies)
        std::free(p);
    // callbacks and client_table are not touched and stay as the last successful init left them.
    s.cfg = config{};
    s.seen = observed{};
}

void post(std::function<void()> f) {
    auto& w = the_worker();
    std::lock_guard<std::mutex> g(w.lock);
    w.work.push_back(std::move(f));
    w.cv.notify_all();
}

void flush() {
    auto& w = the_worker();
    std::unique_lock<std::mutex> l(w.lock);
    w.cv.wait(l, [&] { return w.work.empty() && !w.busy; });
}

} // namespace ihv_stub

extern "C" IHV_STUB_API BOOL IhvExpInitHandlers(DWORD version, DWORD* pipe_version, BYTE app_id,
                                                IHV_CALLBACKS* callbacks, IHV_PIPE_APIS* apis) {
    using namespace ihv_stub;
    auto& s = get();
    std::unique_lock<std::mutex> g(s.lock);
    ++s.seen.init_calls;
    s.seen.init_version = version;
    s.seen.init_app_id = app_id;
    // A refused init is still counted, but leaves the caller's table and version alone and keeps
    // the callbacks of an earlier init.
    if (!s.cfg.init_result)
        return FALSE;
    s.callbacks = *callbacks;
    s.client_table = apis;
    *pipe_version = s.cfg.pipe_version;
    // Cleared first, so an entry that the configuration withholds is null for the client.
    std::memset(apis, 0, sizeof *apis);
    if (s.cfg.give_connect)
        apis->connect = stub_connect;
    if (s.cfg.give_close)
        apis->close = stub_close;
    if (s.cfg.give_register) {
        apis->drvRegIndication = stub_register;
        apis->drvUnregIndication = stub_unregister;
    }
    if (s.cfg.give_agent_connect)
        apis->agentConnect = stub_agent_connect;
    if (s.cfg.give_send_to_driver)
        apis->sendMsgToDrv = stub_send_to_driver;
    if (s.cfg.give_send_app)
        apis->sendAppMsg = stub_send_app;
    if (s.cfg.give_free_app)
        apis->freeAppMsg = stub_free_app;
    // Both settings are read while the lock is held, as they are needed after it is released. The
    // callback runs unlocked, and the client receives it before init has returned.
    const bool enum_complete = s.cfg.enum_complete_during_init;
    const BOOL result = s.cfg.init_result;
    g.unlock();
    if (enum_complete)
        callbacks->onEnumComplete();
    return result;
}
