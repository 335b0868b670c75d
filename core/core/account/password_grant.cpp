// The OAuth token by password grant: the login, the password and the OAuth
// client's identity posted as a form to the OAuth server's "token"
// endpoint, in the authorisation slot. The server answers with a token, a
// captcha to solve first, or an error; each outcome reaches the caller as
// one event. Neither the form nor any secret in it is ever logged.
#include "core/core/account/account_side.h"

#include "core/core/base/core_paths.h"
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/util/json_depth.h"
#include "core/util/uri.h"

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

// A token or captcha reply is a small JSON object.
constexpr std::uint64_t token_body_limit = 64 * 1024;

bool is_https(const std::string& url) {
    return util::uri(url).scheme == "https";
}

} // namespace

int auth_failure_type(const error_code& ec) {
    return is_tls_error(ec) ? 0 : 3;
}

account_side::oauth_client_settings account_side::oauth_client() {
    boost::mutex::scoped_lock lock(mutex_);
    return {settings_.oauth_origin, client_id_, client_secret_};
}

std::string account_side::make_token_form(const auth_parameters& params,
                                          const std::string& device_id,
                                          const std::string& device_name) {
    // Every value is escaped, so that no value can add a field of its own.
    std::string form = "grant_type=password";
    form += "&username=" + form_escape(params.username);
    form += "&password=" + form_escape(params.password);
    form += "&client_id=" + form_escape(params.client_id);
    form += "&client_secret=" + form_escape(params.client_secret);
    if (!device_id.empty()) {
        form += "&device_id=" + form_escape(device_id);
        form += "&device_name=" + form_escape(device_name);
        form += "&on_limit=error";
    }
    if (!params.captcha_key.empty()) {
        form += "&x_captcha_key=" + form_escape(params.captcha_key);
        form += "&x_captcha_answer=" + form_escape(params.captcha_answer);
    }
    return form;
}

void account_side::request_password_token(
    auth_callback_ptr callback, const std::optional<std::string>& url, const std::string& username,
    const std::string& password, const std::string& client_id, const std::string& client_secret,
    const std::optional<std::string>& captcha_key, const std::optional<std::string>& captcha_answer,
    bool captcha_as_url) {
    auto call = std::make_shared<posted_call>();
    {
        boost::mutex::scoped_lock lock(mutex_);
        auto params = std::make_shared<auth_parameters>();
        params->url = url_origin(url ? *url : disk_url());
        params->username = username;
        params->password = password;
        params->client_id = client_id;
        params->client_secret = client_secret;
        params->captcha_key = captcha_key.value_or(std::string());
        params->captcha_answer = captcha_answer.value_or(std::string());
        params->captcha_as_url = captcha_as_url;
        auto self = self_as<account_side>();
        pool_.get_io_service().post([self, params, callback, call] {
            self->queue_token_request(params, callback, [call] { call->signal(1); });
        });
    }
    call->wait();
}

void account_side::queue_token_request(const auth_parameters_ptr& params,
                                       const auth_callback_ptr& callback,
                                       const signal_action& signal) {
    boost::mutex::scoped_lock lock(mutex_);
    // The first connection failure of this request finds a test due.
    internet_test_last_ = boost::posix_time::ptime();
    // The action runs from the core itself, under its mutex.
    run_after_auth_request(std::make_shared<std::function<void()>>(
        [this, params, callback, signal] { start_token_request(params, callback, signal); }));
}

void account_side::start_token_request(const auth_parameters_ptr& params,
                                       const auth_callback_ptr& callback,
                                       const signal_action& signal) {
    if (auth_end_notification_) {
        run_after_auth_request(std::make_shared<std::function<void()>>(
            [this, params, callback, signal] { start_token_request(params, callback, signal); }));
        return;
    }
    auto request = claim_auth_slot(params->url);
    signal();
    // The password goes nowhere but over TLS.
    if (!is_https(params->url)) {
        log_ << "Auth POST refused: the OAuth server's origin is not https" << std::endl;
        fail_auth_request(error_code(), params, callback, request, 3, true);
        return;
    }
    send_token_post(params, callback, request, true);
}

void account_side::set_device_identity(const std::string& device_id,
                                       const std::string& device_name) {
    boost::mutex::scoped_lock lock(mutex_);
    device_id_ = device_id;
    device_name_ = device_name;
}

void account_side::deliver_auth_event(const auth_callback_ptr& callback, const core_auth_event& e) {
    deliver_events(callback, e);
}

void account_side::send_token_post(const auth_parameters_ptr& params,
                                   const auth_callback_ptr& callback, const stream_ptr& request,
                                   bool retry) {
    http::header_map headers;
    add_request_headers(headers, true, params->url);
    const std::vector<char> bytes =
        make_request_body(make_token_form(*params, device_id_, device_name_), headers);
    auto body = std::make_shared<boost::iostreams::filtering_istream>();
    body->push(string_source(std::string(bytes.begin(), bytes.end())), 4096);
    params->via_fallback_route = on_fallback_proxy();
    request->async_request(
        "POST", join_paths(params->url, "token"), headers,
        strand_bound([params, callback, body, request, retry](account_side& s, const error_code& ec) {
            s.on_token_request_sent(ec, params, callback, body, request, retry);
        }),
        connection(), tls_setup());
    log_ << "Auth POST";
    if (!params->captcha_key.empty())
        log_ << ", captcha_key=" << params->captcha_key;
    log_ << std::endl;
}

void account_side::on_token_request_sent(const error_code& ec, const auth_parameters_ptr& params,
                                         const auth_callback_ptr& callback, const in_stream& body,
                                         const stream_ptr& request, bool retry) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec && is_tls_error(ec) && retry) {
        log_ << "Auth POST trying to request more fingerprints and retry failed request"
             << std::endl;
        // What waits behind this exchange still waits for its end.
        if (!auth_end_notification_)
            auth_end_notification_ = std::make_shared<std::function<void()>>([] {});
        release_request(request->get_request());
        auto fresh =
            util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(params->url));
        current_auth_request_ = fresh;
        boost::weak_ptr<account_side> weak = self_as<account_side>();
        // Runs with the core mutex and the pin lock held: it only posts.
        wait_for_pins([weak, params, callback, fresh] {
            auto self = weak.lock();
            if (!self)
                return;
            self->strand_.post([self, params, callback, fresh] {
                boost::mutex::scoped_lock inner(self->mutex_);
                if (self->current_auth_request_.lock() != fresh) {
                    // Cut short while the pins were asked for.
                    self->fail_auth_request(boost::asio::error::operation_aborted, params,
                                            callback, fresh, 3, true);
                    return;
                }
                self->send_token_post(params, callback, fresh, false);
            });
        });
        return;
    }
    if (ec) {
        fail_auth_request(ec, params, callback, request, auth_failure_type(ec), true);
        log_ << "Auth POST request" << error_suffix(ec) << std::endl;
        return;
    }
    request->async_write(*body, strand_bound([params, callback, body, request](account_side& s,
                                                                              const error_code& e) {
        s.on_token_body_written(e, params, callback, request);
    }));
}

void account_side::on_token_body_written(const error_code& ec, const auth_parameters_ptr& params,
                                         const auth_callback_ptr& callback,
                                         const stream_ptr& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        fail_auth_request(ec, params, callback, request, auth_failure_type(ec), true);
        log_ << "Auth POST write" << error_suffix(ec) << std::endl;
        return;
    }
    auto headers = std::make_shared<http::header_map>();
    request->async_read_response(
        headers.get(), strand_bound([headers, params, callback, request](
                                        account_side& s, const error_code& e, std::int64_t status) {
            s.on_token_response(e, status, headers, params, callback, request);
        }));
}

void account_side::on_token_response(const error_code& ec, std::int64_t status,
                                     const header_ptr& /* the head, kept until read */,
                                     const auth_parameters_ptr& params,
                                     const auth_callback_ptr& callback,
                                     const stream_ptr& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec || status == 0) {
        fail_auth_request(ec, params, callback, request, auth_failure_type(ec), true);
        log_ << "Auth POST response" << error_suffix(ec) << std::endl;
        return;
    }
    if (status == 200 || status == 400 || status == 403) {
        auto text = boost::make_shared<std::string>();
        auto out = std::make_shared<boost::iostreams::filtering_ostream>();
        out->push(string_sink(text, token_body_limit), 4096);
        request->async_read(*out, strand_bound([params, callback, text, out, request,
                                                status](account_side& s, const error_code& e) {
            s.on_token_body(e, params, callback, text, out, request, status);
        }));
        return;
    }
    fail_auth_request(error_code(), params, callback, request, status == 503 ? 1 : 3, true);
    log_ << "Auth POST " << http_status_text(int(status)) << std::endl;
}

void account_side::on_token_body(error_code ec, const auth_parameters_ptr& params,
                                 const auth_callback_ptr& callback, const body_text& text,
                                 const out_stream& out, const stream_ptr& request,
                                 std::int64_t status) {
    const bool stream_failure = !close_body_stream(*out, ec);
    boost::mutex::scoped_lock lock(mutex_);
    if (current_auth_request_.lock() == request)
        current_auth_request_.reset();
    finish_stream_request(request, ec || stream_failure);
    if (ec || stream_failure) {
        fail_auth_request(ec, params, callback, request, ec ? auth_failure_type(ec) : 3, true);
        if (ec)
            log_ << "Auth POST receive" << error_suffix(ec) << std::endl;
        else
            log_ << "Auth POST stream error \a" << std::endl;
        return;
    }
    boost::property_tree::ptree tree;
    try {
        util::read_json_bounded(*text, tree);
    } catch (const std::exception&) {
        tree.clear();
        log_ << "Auth POST invalid response" << std::endl;
    }
    if (status == 200 || status == 403) {
        const std::string token = tree.get<std::string>("access_token", "");
        if (!token.empty()) {
            write_activity(device_id_.empty() ? "5049" : "5050", false);
            const std::string expires_in = tree.get<std::string>("expires_in", "");
            notify_auth_request_end();
            deliver_auth_event(callback, core_auth_event::core_auth_event_with_texts(2, token,
                                                                                     expires_in));
            log_ << "Auth POST token OK" << std::endl;
            return;
        }
        const std::string url = tree.get<std::string>("x_captcha_url", "");
        const std::string key = tree.get<std::string>("x_captcha_key", "");
        if (url.empty() || key.empty()) {
            notify_auth_request_end();
            deliver_auth_event(callback, core_auth_event::core_auth_event_with_error(0, 3));
            log_ << "Auth POST invalid response body" << std::endl;
            return;
        }
        if (params->captcha_as_url) {
            notify_auth_request_end();
            deliver_auth_event(callback, core_auth_event::core_auth_event_with_texts(4, key, url));
            log_ << "Auth POST captcha URL " << quote_text(url) << std::endl;
            return;
        }
        log_ << "Auth POST request captcha" << std::endl;
        auto captcha =
            util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(url));
        current_auth_request_ = captcha;
        request_captcha_image(url, key, callback, captcha);
        return;
    }
    // 400: the server refused the grant.
    const auto description = tree.get_optional<std::string>("error_description");
    const auto error = tree.get_optional<std::string>("error");
    if (description && error) {
        if (*error == "invalid_request" && *description == "tokens limit exceeded")
            write_activity("5051", false);
        log_ << "Auth POST error: " << *error << ", error_description: " << *description
             << std::endl;
    }
    notify_auth_request_end();
    deliver_auth_event(callback, core_auth_event(1));
    log_ << "Auth POST " << http_status_text(400) << std::endl;
}

void account_side::fail_auth_request(const error_code& ec, const auth_parameters_ptr& params,
                                     const auth_callback_ptr& callback, const stream_ptr& request,
                                     int type, bool cancel) {
    if (ec && params && !params->via_fallback_route && internet_test_due()) {
        // The exchange keeps the slot until the test has decided.
        auto self = self_as<account_side>();
        add_internet_test_waiter(
            strand_.wrap([self, params, callback, request] {
                boost::mutex::scoped_lock lock(self->mutex_);
                self->send_token_post(params, callback, request, true);
            }),
            strand_.wrap([self, ec, params, callback, request, type, cancel] {
                self->give_up_auth_request(ec, params, callback, request, type, cancel);
            }));
        return;
    }
    if (ec && params)
        restart_internet_test();
    if (current_auth_request_.lock() == request)
        current_auth_request_.reset();
    finish_stream_request(request, cancel);
    notify_auth_request_end();
    deliver_auth_event(callback, core_auth_event::core_auth_event_with_error(0, type));
}

void account_side::give_up_auth_request(const error_code& ec, const auth_parameters_ptr& params,
                                        const auth_callback_ptr& callback,
                                        const stream_ptr& request, int type, bool cancel) {
    boost::mutex::scoped_lock lock(mutex_);
    fail_auth_request(ec, params, callback, request, type, cancel);
}

} // namespace velbox::core::detail
