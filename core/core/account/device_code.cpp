// The core's side of a device-code login: the core builds the device-code
// client with its OAuth settings, sends the client's requests with its own
// connection and TLS set-up (pins included), runs its timers on the pool and
// turns its results into authorisation events for the caller's callback.
// Neither a form body nor a token is ever logged here.
#include "core/core/account/account_side.h"

#include "core/core/base/core_requests.h"
#include "core/util/uri.h"

#include <boost/make_shared.hpp>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

// A device-code or token reply is a small JSON object.
constexpr std::uint64_t user_code_body_limit = 64 * 1024;

const std::vector<std::string> device_auth_scopes = {
    "velbox:all", "cloud_api.data:app_data", "cloud_api.data:user_data"};

} // namespace

void account_side::request_token(auth_callback_ptr callback, const std::string& /* app_id */,
                                 const std::string& /* app_secret */) {
    auto self = self_as<account_side>();
    strand_.post([self, callback] { self->start_device_auth(callback); });
}

account_side::device_oauth_parameters_type
account_side::make_device_oauth_parameters(const auth_callback_ptr& callback) {
    device_oauth_parameters_type p;
    p.client_id = client_id_;
    p.client_secret = client_secret_;
    p.device_name = device_name_;
    p.scopes = device_auth_scopes;
    p.oauth_host = util::uri(settings_.oauth_origin).host_port();
    boost::weak_ptr<account_side> weak = self_as<account_side>();
    p.set_timer_handler = [weak](int seconds, std::function<void()> callback) {
        if (auto self = weak.lock())
            self->set_device_auth_timer(seconds, std::move(callback));
    };
    p.http_request_handler = [weak](const std::string& method, const std::string& url,
                                    const util::device_oauth::headers& headers,
                                    const std::string& body,
                                    util::device_oauth::response_handler handler) {
        auto self = weak.lock();
        if (!self)
            return;
        auto params = std::make_shared<user_code_request_params>();
        params->method = method;
        params->url = url;
        params->headers = headers;
        params->body = body;
        params->handler = std::move(handler);
        self->send_user_code_request(params);
    };
    // Each login reports to the callback it was started for, also when it
    // ends after a newer login took its place: a callback stored in place of
    // the older one would hand the older login's cancel to the newer caller,
    // and the older caller would never hear its login end.
    p.error_handler = [weak, callback](util::device_oauth::error_code code,
                                       const std::string& text) {
        if (auto self = weak.lock())
            self->on_device_auth_error(callback, code, text);
    };
    p.user_code_and_url_handler = [weak, callback](const std::string& code,
                                                   const std::string& url, int expires_in) {
        if (auto self = weak.lock())
            self->on_device_auth_user_code(callback, code, url, expires_in);
    };
    p.token_handler = [weak, callback](const std::string& token, const std::string& expires_in) {
        if (auto self = weak.lock())
            self->on_device_auth_token(callback, token, expires_in);
    };
    p.log_handler = [weak](util::device_oauth::log_severity severity, const std::string& text) {
        if (auto self = weak.lock())
            self->on_device_auth_log(severity, text);
    };
    return p;
}

void account_side::start_device_auth(const auth_callback_ptr& callback) {
    device_oauth_parameters_type parameters;
    {
        boost::mutex::scoped_lock lock(mutex_);
        // The first failure of this login finds an internet test due.
        internet_test_last_ = boost::posix_time::ptime();
        // The settings the parameters are read from are the core mutex's.
        parameters = make_device_oauth_parameters(callback);
    }
    std::shared_ptr<util::device_oauth> client;
    std::shared_ptr<void> previous;
    {
        boost::mutex::scoped_lock lock(device_code_mutex_);
        client = util::make_device_oauth(parameters);
        previous = std::move(device_code_login_);
        device_code_login_ = client;
    }
    // Its cancel report goes to its own caller, outside the mutex.
    previous.reset();
    if (client)
        client->start();
}

void account_side::set_device_auth_timer(int seconds, std::function<void()> callback) {
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    {
        boost::mutex::scoped_lock lock(device_code_mutex_);
        device_auth_timers_.insert(timer);
    }
    timer->expires_from_now(boost::posix_time::microseconds(std::int64_t(seconds) * 1000000));
    boost::weak_ptr<account_side> weak = self_as<account_side>();
    const std::weak_ptr<boost::asio::deadline_timer> weak_timer = timer;
    timer->async_wait([weak, weak_timer, callback](const error_code& ec) {
        if (auto self = weak.lock())
            self->on_device_auth_timer(ec, weak_timer, callback);
    });
}

void account_side::on_device_auth_timer(const error_code& ec,
                                        const std::weak_ptr<boost::asio::deadline_timer>& timer,
                                        const std::function<void()>& callback) {
    std::shared_ptr<boost::asio::deadline_timer> done;
    {
        boost::mutex::scoped_lock lock(device_code_mutex_);
        if (auto live = timer.lock()) {
            device_auth_timers_.erase(live);
            done = std::move(live);
        }
    }
    // The timer goes outside the mutex.
    done.reset();
    if (ec)
        on_device_auth_log(util::device_oauth::log_severity::error, "timer error: " + ec.message());
    try {
        callback();
    } catch (const std::exception& e) {
        on_device_auth_log(util::device_oauth::log_severity::error,
                           std::string("timer handler exception: ") + e.what());
    } catch (...) {
        on_device_auth_log(util::device_oauth::log_severity::error,
                           "unknown timer handler exception");
    }
}

void account_side::send_user_code_request(const user_code_params_ptr& params) {
    // The cookies, the User-Agent and the connection settings read here are
    // written under the core mutex by other threads.
    boost::mutex::scoped_lock lock(mutex_);
    // A connection of its own: never taken from the pool nor given back.
    auto fresh = boost::make_shared<http::http_request>(pool_.get_io_service());
    if (!request_tls_context_)
        request_tls_context_ = http::make_tls_context();
    fresh->set_tls_context(request_tls_context_);
    params->request = util::make_pool_io_object<stream_request, 1>(pool_, fresh);
    http::header_map headers;
    add_request_headers(headers, true, params->url);
    for (const auto& [name, value] : params->headers)
        headers.emplace(name, value);
    const std::vector<char> bytes = make_request_body(params->body, headers);
    params->body_stream = std::make_shared<boost::iostreams::filtering_istream>();
    params->body_stream->push(string_source(std::string(bytes.begin(), bytes.end())), 4096);
    params->request->async_request(
        params->method, params->url, headers,
        strand_bound([params](account_side& s, const error_code& ec) {
            s.on_user_code_request_sent(ec, params);
        }),
        connection(), tls_setup());
}

void account_side::on_user_code_request_sent(const error_code& ec,
                                             const user_code_params_ptr& params) {
    if (ec) {
        bool again = false;
        {
            boost::mutex::scoped_lock lock(mutex_);
            release_request(params->request->get_request());
            // A refusal of the TLS layer (the pins among others) is sent
            // again after each refresh of the pins, for as long as the core
            // lives: a shut-down core has ended its life.
            if (is_tls_error(ec) && !shut_down_) {
                again = true;
                boost::weak_ptr<account_side> weak = self_as<account_side>();
                // Runs with the core mutex and the pin lock held: it only posts.
                wait_for_pins([weak, params] {
                    if (auto self = weak.lock())
                        self->strand_.post([weak, params] {
                            auto core = weak.lock();
                            if (!core)
                                return;
                            auto resend = std::make_shared<user_code_request_params>();
                            resend->method = params->method;
                            resend->url = params->url;
                            resend->headers = params->headers;
                            resend->body = params->body;
                            resend->handler = params->handler;
                            core->send_user_code_request(resend);
                        });
                });
            }
        }
        if (!again)
            answer_user_code_request(params, ec, 0, std::string());
        return;
    }
    params->request->async_write(*params->body_stream,
                                 strand_bound([params](account_side& s, const error_code& e) {
                                     s.on_user_code_request_written(e, params);
                                 }));
}

void account_side::on_user_code_request_written(const error_code& ec,
                                                const user_code_params_ptr& params) {
    if (ec) {
        {
            boost::mutex::scoped_lock lock(mutex_);
            release_request(params->request->get_request());
        }
        answer_user_code_request(params, ec, 0, std::string());
        return;
    }
    auto headers = std::make_shared<http::header_map>();
    params->request->async_read_response(
        headers.get(),
        strand_bound([headers, params](account_side& s, const error_code& e, std::int64_t status) {
            s.on_user_code_response_head(e, status, headers, params);
        }));
}

void account_side::on_user_code_response_head(const error_code& ec, std::int64_t status,
                                              const header_ptr& /* kept until read */,
                                              const user_code_params_ptr& params) {
    if (!ec && (status == 200 || status == 400 || status == 403)) {
        auto text = boost::make_shared<std::string>();
        auto out = std::make_shared<boost::iostreams::filtering_ostream>();
        out->push(string_sink(text, user_code_body_limit), 4096);
        params->request->async_read(
            *out, strand_bound([status, text, out, params](account_side& s, const error_code& e) {
                s.on_user_code_response_body(e, status, text, out, params);
            }));
        return;
    }
    {
        boost::mutex::scoped_lock lock(mutex_);
        release_request(params->request->get_request());
    }
    answer_user_code_request(params, ec, int(status), std::string());
}

void account_side::on_user_code_response_body(error_code ec, std::int64_t status,
                                              const body_text& text, const out_stream& out,
                                              const user_code_params_ptr& params) {
    // A body over the limit fails the read rather than being cut short.
    const bool stream_failure = !close_body_stream(*out, ec);
    if (stream_failure && !ec)
        ec = boost::asio::error::message_size;
    {
        boost::mutex::scoped_lock lock(mutex_);
        release_request(params->request->get_request());
    }
    answer_user_code_request(params, ec, int(status), *text);
}

void account_side::answer_user_code_request(const user_code_params_ptr& params,
                                            const error_code& ec, int status,
                                            const std::string& body) {
    auto handler = std::move(params->handler);
    params->handler = nullptr;
    if (handler)
        handler(ec, status, body);
}

void account_side::on_device_auth_log(util::device_oauth::log_severity severity,
                                      const std::string& text) {
    using S = util::device_oauth::log_severity;
    if (severity == S::info)
        return;
    log_ << "OAUTH USER CODE " << (severity == S::error ? "error" : "warning") << ": " << text
         << std::endl;
}

void account_side::on_device_auth_user_code(const auth_callback_ptr& callback,
                                            const std::string& user_code, const std::string& url,
                                            int expires_in) {
    if (callback)
        deliver_auth_event(callback, core_auth_event::core_auth_event_with_user_code(
                                         5, user_code, url, expires_in));
}

void account_side::on_device_auth_token(const auth_callback_ptr& callback,
                                        const std::string& token, const std::string& expires_in) {
    if (callback)
        deliver_auth_event(callback,
                           core_auth_event::core_auth_event_with_texts(2, token, expires_in));
}

void account_side::on_device_auth_error(const auth_callback_ptr& callback,
                                        util::device_oauth::error_code code,
                                        const std::string& /* logged by the client */) {
    using C = util::device_oauth::error_code;
    const int value = code == C::request ? 1 : code == C::timeout ? 2 : 3;
    if (callback)
        deliver_auth_event(callback, core_auth_event::core_auth_event_with_error(0, value));
}

} // namespace velbox::core::detail
