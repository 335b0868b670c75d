/*
 * Runs HTTP requests asynchronously on a thread pool and answers each through a posted handler.
 * One request_context carries a request through send_request, on_request_sent, on_body_written and
 * on_response, then read_body or follow_redirect, which starts the cycle again with a new request
 * and the same context. The client's recursive mutex guards the shared state, and a strand orders
 * the stream callbacks. Pending stream callbacks own the context while the registry holds weak
 * references, so stop() can cancel what runs and wait for contexts and connections to go. Small
 * Boost.Iostreams sources, filters and sinks carry the bodies.
 */
#include "core/http/http_client.h"

#include "core/http/stream_request.h"
#include "core/linux/file_sink.h"
#include "core/linux/file_source.h"
#include "core/linux/progress_filter.h"
#include "core/util/thread_pool.h"
#include "core/util/url_encoding.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service_strand.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/read.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <list>
#include <locale>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core::detail {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
namespace bio = boost::iostreams;
using boost::system::error_code;
using http::header_map;

// ---------------------------------------------------------------- values

boost::shared_ptr<generic_request_info> make_generic_request_info(const std::string& method,
                                                                  const std::string& url,
                                                                  const header_map& headers,
                                                                  const std::string& body) {
    return boost::make_shared<generic_request_info>(method, url, headers, body);
}

// Takes the request by non-const reference because the first call stores the split parts in it.
// Later calls find base filled and only join the parts again, so a change to source_url after that
// has no effect.
std::string make_request_url(generic_request_info& r) {
    // A ready url wins over the parts. follow_redirect sets it, so a redirect target goes out as
    // resolved, without a round of decoding and encoding.
    if (!r.url.empty())
        return r.url;
    if (r.base.empty()) {
        // Split first, then decode each part, so that an escaped "?" or "#"
        // stays part of the path or value it belongs to.
        util::uri u(r.source_url);
        r.base = u.scheme_authority();
        r.path = u.path.empty() ? "/" : util::url_decode(u.path);
        r.query.clear();
        for (auto& [name, value] : util::parse_query(u)) {
            // Stays empty for a key that came without a value, which keeps that case apart from a
            // key with an empty value.
            std::optional<std::string> v;
            if (value)
                v = util::url_decode(*value);
            r.query.emplace(name, v);
        }
    }
    return util::url_with_query(r.base, r.path, r.query);
}

// Gives the number and the message, as in "13, Permission denied". The number follows the global
// locale here, whereas status_text is pinned to the classic one.
std::string error_code_text(const error_code& ec) {
    std::ostringstream s;
    s.imbue(std::locale());
    s << ec.value() << ", " << ec.message();
    return s.str();
}

std::streamsize string_source::read(char* s, std::streamsize n) {
    // Boost.Iostreams reads -1 as the end of the data, so an empty body ends at the first read. A
    // request for zero bytes is not an end and gets 0.
    if (position_ >= bytes_.size())
        return n == 0 ? 0 : -1;
    const std::size_t m =
        std::min<std::size_t>(static_cast<std::size_t>(n), bytes_.size() - position_);
    std::memcpy(s, bytes_.data() + position_, m);
    position_ += m;
    return static_cast<std::streamsize>(m);
}

namespace {
[[noreturn]] void throw_over_limit() {
    throw boost::system::system_error(http::system_code(errc::message_size),
                                      "body larger than the limit for memory");
}
} // namespace

// Refuses a write that would pass the limit as a whole; nothing of it is appended. The flag then
// stays set, so a later, smaller write can't slip in behind the gap.
std::streamsize string_sink::write(const char* s, std::streamsize n) {
    const auto m = static_cast<std::uint64_t>(n);
    // Testing m > limit_ first keeps limit_ - m from wrapping below zero, and the subtraction
    // avoids a sum that could overflow. With a limit of 10 and 8 bytes held, 2 more fit (8 > 8 is
    // false) and 3 more fail (8 > 7).
    if (*overflowed_ || m > limit_ || target_->size() > limit_ - m) {
        *overflowed_ = true;
        throw_over_limit();
    }
    target_->append(s, static_cast<std::size_t>(n));
    return n;
}

// Reports the overflow a second time, because a stream may have swallowed the exception from
// write. on_body_read closes the chain and picks the error up there.
void string_sink::close() {
    if (*overflowed_)
        throw_over_limit();
}

// Decides the race between cancel and time_out: the first caller gets true and the action, and
// fixes timed_out_ for good. A time_out after a cancel therefore doesn't turn the result into a
// timeout.
bool request_canceller::take(bool timed_out, boost::function<void()>& action) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (cancelled_)
        return false;
    cancelled_ = true;
    timed_out_ = timed_out;
    action.swap(action_);
    return true;
}

void request_canceller::cancel() {
    boost::function<void()> action;
    // The action runs after take has released the mutex, so it may call back into the canceller,
    // also from another thread, without blocking on it.
    if (take(false, action) && action)
        action();
}

void request_canceller::time_out() {
    boost::function<void()> action;
    if (take(true, action) && action)
        action();
}

bool request_canceller::is_cancelled() const {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    return cancelled_;
}

bool request_canceller::is_timed_out() const {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    return timed_out_;
}

// Stores what a later cancel should run, replacing the action before it. An empty function clears
// it, which finish uses to let go of the stream.
void request_canceller::set_action(boost::function<void()> action) {
    {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (!cancelled_) {
            action_ = std::move(action);
            return;
        }
    }
    // Cancelled before the request got this far: end what it started.
    if (action)
        action();
}

boost::shared_ptr<request_canceller> make_request_canceller() {
    return boost::make_shared<request_canceller>();
}

// ---------------------------------------------------------------- client

namespace {

boost::mutex unauthorized_clock_mutex;
utc_clock_function unauthorized_clock;

boost::posix_time::ptime unauthorized_now() {
    {
        boost::mutex::scoped_lock lock(unauthorized_clock_mutex);
        // The clock runs while the mutex is held, and that mutex is not recursive, so a clock
        // function must not call set_unauthorized_clock.
        if (unauthorized_clock)
            return unauthorized_clock();
    }
    return boost::posix_time::microsec_clock::universal_time();
}

} // namespace

void set_unauthorized_clock(utc_clock_function clock) {
    boost::mutex::scoped_lock lock(unauthorized_clock_mutex);
    unauthorized_clock = std::move(clock);
}

namespace {

struct request_context_array;

// The state of one request across all its redirect hops. The stream callbacks hold the shared
// pointers that keep it alive; when the last one goes, the destructor takes it out of the
// registry.
struct request_context : boost::enable_shared_from_this<request_context> {
    ~request_context();

    boost::shared_ptr<generic_request_info> request;
    generic_request_params params;
    request_handler_function handler;
    // A copy of the headers after send_request added its own, from which follow_redirect builds
    // the next hop.
    boost::shared_ptr<header_map> headers_as_sent;
    // Made with the context and returned to the caller, who may keep it longer than the request
    // lives.
    boost::shared_ptr<request_canceller> canceller = make_request_canceller();
    boost::shared_ptr<generic_response_info> response;
    // Also tells which timer counts: arm_inactivity ignores a callback whose timer is no longer
    // this one, so a reset or a replacement retires the old wait.
    boost::shared_ptr<asio::deadline_timer> timeout_timer;
    boost::shared_ptr<request_context_array> owner;
    // A weak reference to the context itself, kept because the destructor can no longer obtain one
    // but still needs a key for the registry.
    boost::weak_ptr<request_context> registration;
    // Read and set under the client's mutex in finish, so that competing endings give one answer.
    bool finished = false;
    // Set once a redirect made the request a GET: later hops send no body.
    bool no_body = false;
    // Time of the last moved byte on the steady clock, in milliseconds. It is atomic because the
    // stream's activity handler stores to it without taking the client's mutex.
    std::shared_ptr<std::atomic<std::int64_t>> last_activity;
};

// Registry of running requests and live connections. stop() may return only when contexts is empty
// and streams is zero, so each place that lowers one of them checks both before it signals.
struct request_context_array {
    boost::recursive_mutex mutex;
    boost::condition_variable_any emptied;
    // Ordered by owner rather than by address: an expired weak pointer still compares equal to its
    // entry, and the destructor relies on that to erase it.
    std::set<boost::weak_ptr<request_context>, boost::owner_less<boost::weak_ptr<request_context>>>
        contexts;
    // Live connection tokens (see hold_connection).
    std::size_t streams = 0;

    static boost::shared_ptr<request_context>
    make_context(const boost::shared_ptr<request_context_array>& self) {
        if (!self)
            return {};
        auto ctx = boost::make_shared<request_context>();
        // The context shares ownership of the registry, so the registry is still there when the
        // destructor calls remove, even if the client is gone.
        ctx->owner = self;
        ctx->registration = ctx;
        boost::recursive_mutex::scoped_lock lock(self->mutex);
        self->contexts.insert(ctx->registration);
        return ctx;
    }
    void remove(const boost::weak_ptr<request_context>& r) {
        boost::recursive_mutex::scoped_lock lock(mutex);
        contexts.erase(r);
        if (contexts.empty() && streams == 0)
            emptied.notify_all();
    }
    // A token for a request's connection to hold, and every socket it makes:
    // counted until the last copy is gone, since pending socket handlers can
    // outlive the request, so that stop() returns only when no socket is left.
    static std::shared_ptr<void>
    hold_connection(const boost::shared_ptr<request_context_array>& self) {
        {
            boost::recursive_mutex::scoped_lock lock(self->mutex);
            ++self->streams;
        }
        // The pointer value is just a non-null placeholder; the deleter does the work. It captures
        // self, so the registry lives at least as long as any token.
        return std::shared_ptr<void>(self.get(), [self](void*) {
            boost::recursive_mutex::scoped_lock lock(self->mutex);
            if (--self->streams == 0 && self->contexts.empty())
                self->emptied.notify_all();
        });
    }
    // Cancels each request still alive, then blocks until the last context and the last connection
    // token have gone. The wait releases the mutex, which remove and the token deleter need to
    // make progress.
    void stop() {
        boost::recursive_mutex::scoped_lock lock(mutex);
        // Dropping the last reference to a context inside the loop runs its destructor, which
        // erases from contexts on this same thread. Walking a copy keeps the iterator valid, and
        // the recursive mutex lets that nested lock through.
        auto copy = contexts;
        for (auto& w : copy)
            if (auto ctx = w.lock())
                if (auto c = ctx->canceller)
                    c->cancel();
        util::blocking_scope scope;
        while (!contexts.empty() || streams != 0)
            emptied.wait(lock);
    }
};

request_context::~request_context() {
    if (owner)
        owner->remove(registration);
}

// A URL as the log shows it: without the user name and password.
std::string loggable_url(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url;
    const auto start = scheme_end + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

// Uses the steady clock because a change of the system time must not make a transfer look idle or
// active.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A change of scheme alone counts as another origin, so a redirect from http to https on the same
// host also loses the credential headers in follow_redirect.
bool same_origin(const util::uri& a, const util::uri& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Resolves a Location value against the URL it answered; the fragment goes.
std::string resolve_location(const std::string& base, const std::string& location) {
    std::string r;
    auto scheme_end = location.find(':');
    auto first_special = location.find_first_of("/?#");
    util::uri b(base);
    if (scheme_end != std::string::npos && scheme_end > 0 &&
        (first_special == std::string::npos || scheme_end < first_special))
        r = location;
    else if (location.rfind("//", 0) == 0)
        r = b.scheme + ":" + location;
    else if (!location.empty() && location[0] == '/')
        r = b.scheme + "://" + b.authority + location;
    else if (!location.empty() && location[0] == '?')
        r = b.scheme + "://" + b.authority + (b.path.empty() ? "/" : b.path) + location;
    else {
        std::string dir = b.path.empty() ? "/" : b.path.substr(0, b.path.rfind('/') + 1);
        r = b.scheme + "://" + b.authority + dir + location;
    }
    auto hash = r.find('#');
    if (hash != std::string::npos)
        r.erase(hash);
    return r;
}

// Hands on exactly `length` bytes of an upload file, the Content-Length
// that went out with the head: a file that shrank or grew since then fails
// the request, so the body neither ends early nor runs on into what the
// server would read as the next request.
class exact_length_filter {
public:
    using char_type = char;
    using category = bio::multichar_input_filter_tag;
    explicit exact_length_filter(std::uint64_t length) : left_(length) {}

    template <class Source>
    std::streamsize read(Source& src, char* s, std::streamsize n) {
        // All declared bytes are out, so one more byte is tried to find a file that grew. An empty
        // file comes here on its first read. For a length of 10 read in blocks of 4, the reads
        // give 4, 4 and 2, and the next one probes.
        if (left_ == 0) {
            char probe;
            if (bio::read(src, &probe, 1) > 0)
                throw boost::system::system_error(http::system_code(errc::file_too_large),
                                                  "upload file grew");
            return -1;
        }
        const auto want = static_cast<std::streamsize>(
            std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(n)));
        const std::streamsize got = bio::read(src, s, want);
        if (got <= 0)
            throw boost::system::system_error(asio::error::eof, "upload file shrank");
        // Counts what arrived, not what was asked for, since a read may return fewer bytes than
        // wanted.
        left_ -= static_cast<std::uint64_t>(got);
        return got;
    }

private:
    std::uint64_t left_;
};

// The file that receives a 2xx body. It is opened when the first byte
// arrives, so that a reply that fails before its body leaves the file as it
// was (a whole reply truncates it only then), and opened without following a
// symbolic link: a link at the destination is an error, never written
// through. The file sink then writes through the descriptor opened here.
class destination_sink {
public:
    using char_type = char;
    struct category : bio::sink_tag, bio::closable_tag {};

    // The state is shared because Boost.Iostreams copies a sink into its chain, while read_body
    // keeps another copy for complete(). Both must see the same descriptor, error and closed flag.
    destination_sink(std::string path, std::uint64_t offset, asio::io_service& io)
        : state_(std::make_shared<state>(std::move(path), offset, io)) {}

    std::streamsize write(const char* s, std::streamsize n) {
        open();
        return state_->sink->write(s, n);
    }
    // Runs its work once; further calls return at once. The guard closes the descriptor even when
    // closing the file sink throws.
    void close() {
        auto& st = *state_;
        if (st.closed)
            return;
        st.closed = true;
        struct release {
            state& st;
            ~release() { st.release(); }
        } guard{st};
        if (st.sink)
            st.sink->close();
        else if (st.error) // a stream may have swallowed the write's exception
            throw boost::system::system_error(st.error, "destination");
    }
    // The body ended whole: without a byte it still replaces the file.
    void complete() {
        // A sink exists only if a byte was written, so the file has already been opened and
        // handled by the write path.
        if (state_->sink)
            return;
        open();
        // Closing the chain has already set closed, though nothing was open then. Without clearing
        // it, the close() below would return early and leave the newly opened sink unclosed.
        state_->closed = false;
        close();
    }

private:
    // Opens once, on the first write or from complete(). A failure is stored and thrown again on
    // the next call, so a refused destination isn't tried a second time.
    void open() {
        auto& st = *state_;
        if (st.sink)
            return;
        if (st.error)
            throw boost::system::system_error(st.error, "destination");
        // O_NONBLOCK keeps the open from hanging on a pipe without a reader. O_TRUNC is left out
        // on purpose: the file is cut only after it has proved to be a regular file, and only for
        // a write from offset 0.
        st.fd =
            ::open(st.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        struct stat info;
        if (st.fd < 0 || ::fstat(st.fd, &info) != 0)
            st.error.assign(errno, boost::system::system_category());
        else if (!S_ISREG(info.st_mode))
            st.error = http::system_code(errc::invalid_argument);
        else if (st.offset == 0 && ::ftruncate(st.fd, 0) != 0)
            st.error.assign(errno, boost::system::system_category());
        // The error was stored before release(), whose call to close could change errno.
        if (st.error) {
            st.release();
            throw boost::system::system_error(st.error, "destination");
        }
        // Through the descriptor, not the name: what was checked is written.
        st.sink.emplace("/proc/self/fd/" + std::to_string(st.fd), st.offset, st.io);
    }

    struct state {
        state(std::string p, std::uint64_t o, asio::io_service& i)
            : path(std::move(p)), offset(o), io(i) {}
        // Closes the descriptor of a transfer that was dropped without close(), for example after
        // a failed read.
        ~state() { release(); }
        void release() {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        std::string path;
        std::uint64_t offset;
        asio::io_service& io;
        int fd = -1;
        std::optional<file_sink> sink;
        error_code error;
        bool closed = false;
    };
    std::shared_ptr<state> state_;
};

class http_client_impl : public http_client,
                         public boost::enable_shared_from_this<http_client_impl> {
public:
    using context_ptr = boost::shared_ptr<request_context>;
    using stream_ptr = std::shared_ptr<stream_request>;

    http_client_impl(util::thread_pool& pool, http::tls_setup_function tls_setup)
        : pool_(pool), strand_(pool.get_io_service()), tls_setup_(std::move(tls_setup)),
          tls_context_(http::make_tls_context()),
          contexts_(boost::make_shared<request_context_array>()) {}

    void set_proxy(const std::string& kind, const std::string& host, std::uint16_t port,
                   const std::string* user, const std::string* password) override {
        // Built before the lock is taken and assigned afterwards, so if building it throws, the
        // old policy stays. Each hop reads the policy in send_request, so a change reaches later
        // hops of a running redirect chain too.
        auto policy = http::make_proxy_connection(kind, host, port, user, password);
        boost::recursive_mutex::scoped_lock lock(mutex_);
        connection_policy_ = policy;
    }
    // The client borrows the stream, which must stay valid until it is replaced. A null pointer
    // turns logging off.
    void set_log_stream(std::ostream* stream) override {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        log_stream_ = stream;
    }
    void set_unauthorized_handler(const boost::function<void()>& handler) override {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        unauthorized_handler_ = handler;
        // A new handler starts with an empty count; replies seen before it was set don't bring it
        // closer to being called.
        unauthorized_times_.clear();
    }
    void set_user_agent(const std::string& agent) override {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        user_agent_ = agent;
    }
    // Concerns bodies kept in memory; a 2xx body written to a destination file isn't measured
    // against it.
    void set_body_limit(std::uint64_t bytes) override {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        body_limit_ = bytes;
    }

    boost::shared_ptr<request_canceller> request(boost::shared_ptr<generic_request_info> info,
                                                 const generic_request_params& params,
                                                 request_handler_function handler) override {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (stopped_) {
            // A stopped client still answers once, so no caller waits forever.
            if (handler)
                asio::post(pool_.get_io_service(), [handler] {
                    handler(errc::make_error_code(errc::operation_canceled), {});
                });
            return make_request_canceller();
        }
        // The local ctx is the only owner until start_request puts it into a posted callback.
        auto ctx = request_context_array::make_context(contexts_);
        ctx->request = std::move(info);
        ctx->params = params;
        ctx->handler = std::move(handler);
        if (params.timeout_ms != 0)
            ctx->timeout_timer = boost::make_shared<asio::deadline_timer>(pool_.get_io_service());
        start_request(ctx);
        return ctx->canceller;
    }

    void stop() override {
        {
            boost::recursive_mutex::scoped_lock lock(mutex_);
            if (stopped_)
                return;
            stopped_ = true;
            set_unauthorized_handler({});
        }
        // Called without the client's mutex: the cancelled requests need it in their callbacks to
        // finish, and waiting with it held would block them and this call for good. Answers are
        // posted without the context, so a handler may still be queued when this returns.
        contexts_->stop();
    }

    std::string status_text(std::int64_t status) const override {
        static const std::map<std::int64_t, std::string> texts = {
            {201, "Created"},          {202, "Accepted"},  {302, "Found"},
            {303, "See other"},        {403, "Forbidden"}, {404, "Not found"},
            {405, "Not allowed"},      {409, "Conflict"},  {412, "Precondition failed"},
            {413, "Entity too large"}, {423, "Locked"},    {503, "Service temporary unavailable"},
            {507, "Quota exceeded"}};
        std::ostringstream s;
        // The classic locale keeps digit grouping out of the number. 404 gives "404 - Not found",
        // and a status missing from the table, such as 200, gives just "200".
        s.imbue(std::locale::classic());
        s << status;
        auto it = texts.find(status);
        if (it != texts.end())
            s << " - " << it->second;
        return s.str();
    }

private:
    // Binds a callback to the client's strand, so that callbacks passed through here don't run at
    // the same time as each other.
    template <class F>
    auto wrap(F f) {
        return asio::bind_executor(strand_, std::move(f));
    }

    // Posts the caller's handler, once.
    void finish(const context_ptr& ctx, const error_code& ec,
                boost::shared_ptr<generic_response_info> response) {
        if (ctx->finished)
            return;
        ctx->finished = true;
        ctx->timeout_timer.reset();
        // The caller may keep the canceller: it must not keep the connection.
        ctx->canceller->set_action({});
        auto handler = ctx->handler;
        // Posted rather than called, because callers hold the client's mutex and the handler may
        // start another request or block.
        if (handler)
            asio::post(pool_.get_io_service(), [handler, ec, response] { handler(ec, response); });
    }

    error_code cancel_code(const context_ptr& ctx) {
        return errc::make_error_code(ctx->canceller->is_timed_out() ? errc::timed_out
                                                                    : errc::operation_canceled);
    }

    void start_request(const context_ptr& ctx) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (stopped_) {
            finish(ctx, errc::make_error_code(errc::operation_canceled), {});
            return;
        }
        auto self = shared_from_this();
        // send_request starts by taking the mutex held here, so the timer and last_activity below
        // are in place before it looks at them.
        asio::post(pool_.get_io_service(), [self, ctx] { self->send_request(ctx); });
        // Every hop of a redirect chain runs under the caller's limit: the
        // previous hop's timer went with its response head.
        if (ctx->params.timeout_ms != 0 && !ctx->timeout_timer)
            ctx->timeout_timer = boost::make_shared<asio::deadline_timer>(pool_.get_io_service());
        if (ctx->timeout_timer) {
            // The limit counts from the last byte that moved, so a long
            // upload that keeps moving is not cut off.
            ctx->last_activity = std::make_shared<std::atomic<std::int64_t>>(steady_ms());
            arm_inactivity(ctx, ctx->timeout_timer, ctx->params.timeout_ms);
        }
    }

    // Ends a body transfer that moves no byte for the request's time limit.
    void watch_inactivity(const context_ptr& ctx, const stream_ptr& sr) {
        if (ctx->params.timeout_ms == 0)
            return;
        // A fresh counter for the body phase. The activity handler captures the counter and not
        // the context, so the stream doesn't keep the request alive through it.
        auto last = std::make_shared<std::atomic<std::int64_t>>(steady_ms());
        ctx->last_activity = last;
        sr->set_activity_handler([last] { last->store(steady_ms()); });
        auto timer = boost::make_shared<asio::deadline_timer>(pool_.get_io_service());
        ctx->timeout_timer = timer;
        arm_inactivity(ctx, timer, ctx->params.timeout_ms);
    }

    // Waits once and then compares the idle time with the limit, instead of restarting the timer
    // for every byte. With a limit of 30000 ms and the last byte at 12000, the callback at 30000
    // sees 18000 idle and waits 12000 more, to 42000.
    void arm_inactivity(const context_ptr& ctx,
                        const boost::shared_ptr<asio::deadline_timer>& timer,
                        std::uint64_t wait_ms) {
        timer->expires_from_now(boost::posix_time::milliseconds(wait_ms));
        auto self = shared_from_this();
        // Weak references keep a pending wait from prolonging the life of the request or its
        // timer.
        boost::weak_ptr<request_context> wctx = ctx;
        boost::weak_ptr<asio::deadline_timer> wt = timer;
        timer->async_wait([self, wctx, wt](const error_code& ec) {
            boost::recursive_mutex::scoped_lock lock(self->mutex_);
            auto c = wctx.lock();
            auto t = wt.lock();
            // An error means the wait was aborted. The comparison of timers covers a callback that
            // was already queued when its timer was replaced or reset.
            if (ec || !c || !t || c->timeout_timer != t || c->finished)
                return;
            const std::int64_t idle = steady_ms() - c->last_activity->load();
            const auto limit = static_cast<std::int64_t>(c->params.timeout_ms);
            if (idle < limit)
                self->arm_inactivity(c, t, static_cast<std::uint64_t>(limit - idle));
            else
                c->canceller->time_out();
        });
    }

    void send_request(const context_ptr& ctx) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (ctx->canceller->is_cancelled()) {
            finish(ctx, cancel_code(ctx), {});
            return;
        }
        if (stopped_) {
            finish(ctx, errc::make_error_code(errc::operation_canceled), {});
            return;
        }
        auto& io = pool_.get_io_service();
        auto connection = boost::make_shared<http::http_request>(io);
        // Taken before any socket work starts, so stop() counts this connection from the
        // beginning.
        connection->set_lifetime(request_context_array::hold_connection(contexts_));
        connection->set_tls_context(tls_context_);
        stream_ptr sr = util::make_pool_io_object<stream_request, 2>(pool_, connection);
        if (!sr->get_request()) {
            finish(ctx, asio::error::operation_aborted, {});
            return;
        }
        generic_request_info& info = *ctx->request;
        header_map& headers = info.headers;
        // A value set by the caller wins. The headers are changed in the request itself, so they
        // also show in headers_as_sent.
        if (!user_agent_.empty() && headers.find("User-Agent") == headers.end())
            headers.emplace("User-Agent", user_agent_);
        struct stat st;
        // Resumes a partial download: a destination of 100 bytes asks for "bytes=100-". read_body
        // then checks that a 206 reply really starts there. A Range from the caller is left alone.
        if (headers.find("Range") == headers.end() && !ctx->params.destination_path.empty() &&
            ::stat(ctx->params.destination_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            headers.emplace("Range", "bytes=" + std::to_string(st.st_size) + "-");

        auto chain = std::make_shared<bio::filtering_istream>();
        if (!ctx->params.upload_path.empty()) {
            if (::stat(ctx->params.upload_path.c_str(), &st) != 0) {
                finish_on_failure(error_code(errno, boost::system::generic_category()), sr, ctx);
                return;
            }
            // Only a regular file has a length to declare; a pipe or a
            // device would give a body without framing, or never end.
            const auto n = static_cast<std::uint64_t>(st.st_size);
            if (!S_ISREG(st.st_mode) || ctx->params.upload_offset > n) {
                finish_on_failure(http::system_code(errc::invalid_argument), sr, ctx);
                return;
            }
            const std::uint64_t length = n - ctx->params.upload_offset;
            // The measured length replaces one given by the caller, since exact_length_filter
            // enforces exactly this number. For a file of 1000 bytes and an offset of 400 the
            // headers say 600 and "bytes 400-999/1000".
            headers.erase("Content-Length");
            headers.emplace("Content-Length", std::to_string(length));
            if (ctx->params.upload_offset != 0) {
                headers.erase("Content-Range");
                headers.emplace("Content-Range",
                                "bytes " + std::to_string(ctx->params.upload_offset) + "-" +
                                    std::to_string(n - 1) + "/" + std::to_string(n));
            }
            // In an input chain the part pushed first is nearest the reader. Data flows from the
            // file through the length check to the progress filter, which thus sees checked bytes.
            if (info.progress)
                chain->push(*info.progress);
            chain->push(exact_length_filter(length));
            chain->push(file_source(ctx->params.upload_path, ctx->params.upload_offset, io));
        } else {
            if (headers.find("Content-Length") == headers.end() && !ctx->no_body)
                headers.emplace("Content-Length", std::to_string(info.body.size()));
            chain->push(string_source(info.body));
        }
        ctx->headers_as_sent = boost::make_shared<header_map>(headers);
        auto self = shared_from_this();
        // The callback holds self, the stream, the body chain and the context. These references
        // keep the request alive while it waits, because the registry's own are weak; each later
        // step hands them on in the same way.
        sr->async_request(info.method, make_request_url(info), headers,
                          wrap([self, sr, chain, ctx](const error_code& ec) {
                              self->on_request_sent(ec, sr, chain, ctx);
                          }),
                          connection_policy_, tls_setup_);
        if (auto last = ctx->last_activity)
            sr->set_activity_handler([last] { last->store(steady_ms()); });
        // If a cancel came in after the check at the top, set_action runs this at once and closes
        // the stream just started.
        ctx->canceller->set_action([sr] { sr->close(); });
    }

    // Returns true when it has answered the request and the calling step must stop. The cancel
    // check comes first because closing a stream makes its pending operation fail, and the caller
    // should get the cancel or timeout code instead of that error.
    bool finish_on_failure(const error_code& ec, const stream_ptr& sr, const context_ptr& ctx) {
        if (ctx->canceller->is_cancelled()) {
            finish(ctx, cancel_code(ctx), {});
            return true;
        }
        if (!ec)
            return false;
        sr->close();
        finish(ctx, ec, {});
        return true;
    }

    void on_request_sent(const error_code& ec, const stream_ptr& sr,
                         const std::shared_ptr<bio::filtering_istream>& chain,
                         const context_ptr& ctx) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (finish_on_failure(ec, sr, ctx))
            return;
        auto self = shared_from_this();
        sr->async_write(*chain, wrap([self, sr, chain, ctx](const error_code& e) {
            self->on_body_written(e, sr, ctx);
        }));
    }

    void on_body_written(const error_code& ec, const stream_ptr& sr, const context_ptr& ctx) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (finish_on_failure(ec, sr, ctx))
            return;
        auto headers = boost::make_shared<header_map>();
        auto self = shared_from_this();
        // The stream gets a raw pointer to the header map, so the callback holds the shared
        // pointer to keep it valid until the head has been read.
        sr->async_read_response(
            headers.get(), wrap([self, headers, sr, ctx](const error_code& e, std::int64_t status) {
                self->on_response(e, status, headers, sr, ctx);
            }));
    }

    void log_line(const generic_request_info& info, const std::string& text) {
        if (!log_stream_)
            return;
        if (!info.log_tag.empty())
            *log_stream_ << info.log_tag << ' ';
        *log_stream_ << text << '\n';
        log_stream_->flush();
    }

    void log_request(const context_ptr& ctx, std::int64_t status, const error_code& ec) {
        // A 2xx reply without an error leaves no line. Redirects do, before follow_redirect logs
        // the target.
        if (!log_stream_ || (status >= 200 && status <= 299 && !ec))
            return;
        std::string result;
        if (ec)
            result = "failed with error \x07 (\"" + error_code_text(ec) + "\")";
        else if (status != 0)
            result = ctx->canceller->is_cancelled() ? "is cancelled" : std::to_string(status);
        else
            result = "finished with no response";
        log_line(*ctx->request, result + " " + ctx->request->method + " \"" +
                                    loggable_url(make_request_url(*ctx->request)) + "\"");
    }

    void on_response(const error_code& ec, std::int64_t status,
                     const boost::shared_ptr<header_map>& headers, const stream_ptr& sr,
                     const context_ptr& ctx) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        // Ends the wait for the head. Reading a body or sending the next hop sets up a timer of
        // its own.
        ctx->timeout_timer.reset();
        log_request(ctx, status, ec);
        auto response = boost::make_shared<generic_response_info>();
        response->status = status;
        response->headers = *headers;
        ctx->response = response;
        if (ctx->canceller->is_cancelled()) {
            finish(ctx, cancel_code(ctx), {});
            return;
        }
        if (ec || status == 0) {
            sr->close();
            finish(ctx, ec, response);
            return;
        }
        // When no redirects are left, the 3xx reply itself goes to the caller, body included if it
        // was asked for. So do 3xx codes not listed here.
        if ((status == 301 || status == 302 || status == 303 || status == 307) &&
            ctx->params.redirects_left != 0) {
            sr->close();
            follow_redirect(ctx, response);
            return;
        }
        unauthorized_rule(status);
        if (!ctx->params.read_body) {
            sr->close();
            finish(ctx, {}, response);
            return;
        }
        read_body(ctx, sr, response);
    }

    // Calls the handler after three 401 replies at least 180 seconds apart, with nothing in
    // between that clears the first. 401s at 0, 180 and 360 seconds trigger it; a 200 at 200
    // seconds drops the entry from 0, since 200 > 180. Quick repeats within the window add
    // nothing.
    void unauthorized_rule(std::int64_t status) {
        const auto now = unauthorized_now();
        const auto window = boost::posix_time::seconds(180);
        if (status == 401) {
            if (unauthorized_times_.empty() || now >= unauthorized_times_.back() + window) {
                unauthorized_times_.push_back(now);
                while (unauthorized_times_.size() > 3)
                    unauthorized_times_.pop_front();
            }
        } else {
            while (!unauthorized_times_.empty() && now > unauthorized_times_.front() + window)
                unauthorized_times_.pop_front();
        }
        if (unauthorized_times_.size() >= 3 && unauthorized_handler_) {
            if (log_stream_) {
                *log_stream_ << "UNAUTHORIZED error \x07\n";
                log_stream_->flush();
            }
            // Copied before the member is cleared below, which also empties the list. The handler
            // thus runs once and must be set again for another warning.
            auto h = unauthorized_handler_;
            asio::post(pool_.get_io_service(), [h] { h(); });
            set_unauthorized_handler({});
        }
    }

    void read_body(const context_ptr& ctx, const stream_ptr& sr,
                   const boost::shared_ptr<generic_response_info>& response) {
        const std::int64_t status = response->status;
        auto out = std::make_shared<bio::filtering_ostream>();
        // An output chain passes data in the order of the pushes. With the decompressor first,
        // progress, the memory limit and the file all deal with unpacked bytes.
        for (auto [it, end] = response->headers.equal_range("Content-Encoding"); it != end; ++it)
            if (http::header_name_equals(it->second, "gzip")) {
                out->push(bio::gzip_decompressor());
                break;
            }
        if (ctx->request->progress)
            out->push(*ctx->request->progress);
        boost::shared_ptr<std::string> text;
        std::optional<destination_sink> dest_sink;
        const std::string& dest = ctx->params.destination_path;
        // The body of an error reply goes to memory, where the caller can read it, and the
        // destination file stays untouched.
        if (!dest.empty() && status >= 200 && status <= 299) {
            std::uint64_t offset = 0;
            if (status == 206) {
                // The part must start where the file ends, else it would
                // land in the wrong place.
                struct stat st;
                const std::uint64_t have =
                    ::stat(dest.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
                auto cr = response->headers.find("Content-Range");
                std::uint64_t start = ~std::uint64_t(0);
                if (cr != response->headers.end() && cr->second.rfind("bytes ", 0) == 0) {
                    try {
                        start = std::stoull(cr->second.substr(6));
                    } catch (...) {
                    }
                }
                if (start != have) {
                    sr->close();
                    finish(ctx, errc::make_error_code(errc::invalid_argument), response);
                    return;
                }
                offset = have;
            }
            // A whole reply (200 and the like) rewrites the file from its start.
            dest_sink.emplace(dest, offset, pool_.get_io_service());
            out->push(*dest_sink);
        } else {
            text = boost::make_shared<std::string>();
            out->push(string_sink(text, body_limit_));
        }
        // A sink's own error (a refused destination, a body over the limit)
        // reaches the body read as itself, not as a bare stream failure.
        out->exceptions(std::ios::badbit);
        watch_inactivity(ctx, sr);
        auto self = shared_from_this();
        sr->async_read(*out, wrap([self, text, dest_sink, sr, out, ctx](const error_code& ec) {
            self->on_body_read(ec, text, dest_sink, sr, out, ctx);
        }));
    }

    void on_body_read(error_code ec, const boost::shared_ptr<std::string>& text,
                      std::optional<destination_sink> dest_sink, const stream_ptr& sr,
                      const std::shared_ptr<bio::filtering_ostream>& out, const context_ptr& ctx) {
        bool close_failed = false;
        try {
            // Closing the chain flushes the filters and may write to disk, so it happens before
            // the client's mutex is taken. Errors held back by a sink come out here.
            out->reset();
            // Skipped after a failed read, so a transfer that broke off before its first byte
            // leaves the old file in place.
            if (dest_sink && !ec)
                dest_sink->complete();
        } catch (const boost::system::system_error& e) {
            // The read error came first and is kept; an error from closing counts only if the read
            // went well.
            if (!ec)
                ec = e.code();
        } catch (const boost::system::error_code& code) {
            if (!ec)
                ec = code;
        } catch (...) {
            close_failed = true;
        }
        boost::recursive_mutex::scoped_lock lock(mutex_);
        ctx->timeout_timer.reset();
        // Set even when the read failed, so the caller gets the part that arrived along with the
        // error. A cancelled request gets no response at all.
        if (text)
            ctx->response->body = *text;
        if (ctx->canceller->is_cancelled()) {
            finish(ctx, cancel_code(ctx), {});
            return;
        }
        sr->close();
        if (close_failed && !ec)
            ec = errc::make_error_code(errc::io_error);
        finish(ctx, ec, ctx->response);
    }

    void follow_redirect(const context_ptr& ctx,
                         const boost::shared_ptr<generic_response_info>& response) {
        auto loc = response->headers.find("Location");
        if (loc == response->headers.end()) {
            // Without a target there is nothing to follow, so the 3xx reply is delivered as a
            // normal result with a success code.
            finish(ctx, error_code(0, boost::system::system_category()), response);
            return;
        }
        generic_request_info& current = *ctx->request;
        const std::string from_url = make_request_url(current);
        const std::string next_url = resolve_location(from_url, loc->second);
        const util::uri from(from_url), next(next_url);
        if (from.scheme == "https" && next.scheme != "https") {
            // Leaving TLS would expose what the request carries.
            finish(ctx, errc::make_error_code(errc::permission_denied), response);
            return;
        }
        // Only 303 turns the request into a GET without a body. After 301, 302 and 307 the method
        // and body are repeated, including an upload file.
        const bool see_other = response->status == 303;
        const std::string method = see_other ? "GET" : current.method;
        const std::string body = see_other ? std::string() : current.body;
        header_map headers = ctx->headers_as_sent ? *ctx->headers_as_sent : current.headers;
        // Host is rewritten only if the request carried one, as the old name would be wrong for
        // the new target.
        if (headers.erase("Host") > 0)
            headers.emplace("Host", http::host_header(next_url));
        if (ctx->params.drop_authorization == 1)
            headers.erase("Authorization");
        // Credentials meant for one origin must not reach another. This holds whatever
        // drop_authorization says.
        if (!same_origin(from, next)) {
            headers.erase("Authorization");
            headers.erase("Cookie");
            headers.erase("Proxy-Authorization");
        }
        if (see_other) {
            // A GET carries nothing of the request before it: no framing
            // headers and, above all, not the upload file.
            headers.erase("Content-Length");
            headers.erase("Content-Range");
            headers.erase("Transfer-Encoding");
            ctx->params.upload_path.clear();
            ctx->params.upload_offset = 0;
            ctx->no_body = true;
        }
        log_line(current, "redirected to " + method + " \"" + loggable_url(next_url) + "\"");
        auto hop = make_generic_request_info(method, next_url, headers, body);
        hop->url = next_url;
        hop->log_tag = current.log_tag;
        hop->progress = current.progress;
        ctx->request = hop;
        // Bounds the chain: with 2 left, two redirects are followed and a third is returned as the
        // reply. The context stays the same, so the caller's canceller and handler cover the new
        // hop.
        --ctx->params.redirects_left;
        start_request(ctx);
    }

    // Oldest first, at most three entries, each at least 180 seconds after the one before it.
    std::list<boost::posix_time::ptime> unauthorized_times_;
    // Recursive because methods call each other with it held, as request() does with start_request
    // and stop() with set_unauthorized_handler.
    boost::recursive_mutex mutex_;
    util::thread_pool pool_; // a handle of its own: handlers may outlive the caller's
    asio::io_service::strand strand_;
    http::tls_setup_function tls_setup_;
    // One for the client: its trust store is loaded once, not per connection.
    std::shared_ptr<asio::ssl::context> tls_context_;
    boost::function<void()> unauthorized_handler_;
    http::http_connection connection_policy_;
    std::string user_agent_;
    std::uint64_t body_limit_ = default_body_limit;
    bool stopped_ = false;
    boost::shared_ptr<request_context_array> contexts_;
    std::ostream* log_stream_ = nullptr;
};

} // namespace

// The client must be owned by a shared pointer, since its methods call shared_from_this to stay
// alive in their callbacks.
boost::shared_ptr<http_client> make_http_client_impl(util::thread_pool& pool,
                                                     http::tls_setup_function tls_setup) {
    return boost::make_shared<http_client_impl>(pool, std::move(tls_setup));
}

} // namespace velbox::core::detail
