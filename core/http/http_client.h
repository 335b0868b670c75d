// The core's free-form HTTP client: request and response descriptions, the
// request handle, and the client interface with its configuration.
#pragma once

#include "core/http/http_connection.h"
#include "core/http/http_message.h"
#include "core/http/http_request.h"
#include "core/util/uri.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <ios>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velbox::util {
class thread_pool;
}

namespace velbox::core::detail {

class progress_filter;

struct generic_request_info {
    generic_request_info() = default;
    generic_request_info(std::string m, std::string source, http::header_map h, std::string b,
                         boost::shared_ptr<progress_filter> p = {})
        : method(std::move(m)), source_url(std::move(source)), headers(std::move(h)),
          body(std::move(b)), progress(std::move(p)) {}

    std::string url;
    std::string method;
    std::string base;
    std::string path;
    util::query_parameters query;
    std::string source_url;
    http::header_map headers;
    std::string body;
    std::string log_tag;
    boost::shared_ptr<progress_filter> progress;
};

struct generic_response_info {
    std::int64_t status = 0;
    http::header_map headers;
    std::string body;
};

boost::shared_ptr<generic_request_info> make_generic_request_info(const std::string& method,
                                                                  const std::string& url,
                                                                  const http::header_map& headers,
                                                                  const std::string& body);

// The request URL: `url` unchanged when set; else base, the encoded path and
// the query. A `source_url` is split first and then decoded per component.
std::string make_request_url(generic_request_info& request);

// "value, message" of an error code.
std::string error_code_text(const boost::system::error_code& ec);

class string_source {
public:
    using char_type = char;
    using category = boost::iostreams::source_tag;
    explicit string_source(const std::string& s) : bytes_(s.begin(), s.end()) {}
    std::streamsize read(char* s, std::streamsize n);

private:
    std::vector<char> bytes_;
    std::size_t position_ = 0;
};

// Collects a body in memory, up to a limit: a write past it appends nothing
// and throws boost::system::system_error (message_size), and so does the
// close after it, since a stream may swallow the write's exception.
class string_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};
    explicit string_sink(boost::shared_ptr<std::string> target,
                         std::uint64_t limit = ~std::uint64_t(0))
        : target_(std::move(target)), limit_(limit), overflowed_(std::make_shared<bool>(false)) {}
    std::streamsize write(const char* s, std::streamsize n);
    void close();

private:
    boost::shared_ptr<std::string> target_;
    std::uint64_t limit_;
    std::shared_ptr<bool> overflowed_; // shared by the copies a chain makes
};

class null_sink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;
    std::streamsize write(const char*, std::streamsize n) { return n; }
};

class request_canceller {
public:
    void cancel();
    bool is_cancelled() const;
    bool is_timed_out() const;
    // Installs the action; runs it at once when the request is already cancelled.
    void set_action(boost::function<void()> action);
    // The time-out's cancel: sets both flags.
    void time_out();

private:
    friend class http_client_impl_access;
    bool take(bool timed_out, boost::function<void()>& action);

    boost::function<void()> action_;
    bool cancelled_ = false;
    bool timed_out_ = false;
    mutable boost::recursive_mutex mutex_;
};

boost::shared_ptr<request_canceller> make_request_canceller();

struct generic_request_params {
    bool read_body = true;
    std::string destination_path;
    std::uint32_t redirects_left = 0;
    std::uint32_t drop_authorization = 1;
    std::uint64_t timeout_ms = 0;
    std::string upload_path;
    std::uint64_t upload_offset = 0;
};

using request_handler_function = boost::function<void(const boost::system::error_code&,
                                                      boost::shared_ptr<generic_response_info>)>;

class http_client {
public:
    virtual ~http_client() = default;
    virtual void set_proxy(const std::string& kind, const std::string& host, std::uint16_t port,
                           const std::string* user, const std::string* password) = 0;
    virtual void set_log_stream(std::ostream* stream) = 0;
    virtual void set_unauthorized_handler(const boost::function<void()>& handler) = 0;
    virtual void set_user_agent(const std::string& agent) = 0;
    virtual boost::shared_ptr<request_canceller>
    request(boost::shared_ptr<generic_request_info> info, const generic_request_params& params,
            request_handler_function handler) = 0;
    virtual void stop() = 0;
    virtual std::string status_text(std::int64_t status) const = 0;
    // The most bytes of a body kept in memory (after gzip decoding); a longer
    // body fails its request with message_size. Bodies that go to a
    // destination file are not limited.
    virtual void set_body_limit(std::uint64_t bytes) = 0;
};

constexpr std::uint64_t default_body_limit = 64 * 1024 * 1024;

// The UTC clock that the rule on repeated 401 replies reads, for every client
// of the process. An empty function restores the system clock; tests use it to
// step over the rule's minutes without waiting for them.
using utc_clock_function = boost::function<boost::posix_time::ptime()>;
void set_unauthorized_clock(utc_clock_function clock);

boost::shared_ptr<http_client> make_http_client_impl(util::thread_pool& pool,
                                                     http::tls_setup_function tls_setup);

} // namespace velbox::core::detail
