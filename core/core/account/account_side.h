// The account layer of the core: the account's limits and user information,
// the authorisation slot, the OAuth token by password grant with its captcha
// or by device code, token revocation, and the connection test with its
// quota figures.
#pragma once

#include "core/core/share/share_side.h"

#include "core/core/base/form_escape.h"
#include "core/util/device_oauth.h"

#include <boost/asio/deadline_timer.hpp>

// --- user information (includes) ---
#include <boost/function.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
// --- end of user information (includes) ---

namespace velbox::core::detail {

// --- user information (free helpers) ---
// An error of the TLS layer (a handshake, a certificate refused by the pins).
bool is_tls_error(const boost::system::error_code& ec);
// A failed step's status: 2 for a TLS error, else 7.
int userinfo_failure_status(const boost::system::error_code& ec);
// The status of a reply that came but cannot be read (no record in it, a
// broken gzip stream): the server failed, as with a 503; the network is not
// in doubt, as the network failure (7) would have it.
constexpr int unreadable_reply_status = 3;
// Closes a reply body's stream, which flushes it (and checks a gzip
// trailer): an error of a device goes into `ec` when it holds none yet; the
// result is false when the stream failed otherwise.
bool close_body_stream(boost::iostreams::filtering_ostream& out, boost::system::error_code& ec);
// What a user-information reply body says: the record (properties empty)
// and the texts of the three concurrency keys.
struct userinfo_reply {
    core_userinfo_event::userinfo info;
    std::string upload_concurrency, download_concurrency, concurrency;
};
// Lines "key: value" split at LF, one trailing CR cut from each; the first
// line of a key wins and a missing key reads as empty text.
userinfo_reply parse_userinfo_body(const std::string& body);
// --- authorisation (free helpers) ---
// A failed step's error type: 0 for a TLS error, else 3.
int auth_failure_type(const boost::system::error_code& ec);
// --- end of authorisation (free helpers) ---

class account_side : public share_side {
    friend struct core_test_access;
    friend struct account_test_access;

protected:
    account_side();
    ~account_side() override;

    // A handler run on the core strand for the core, which it keeps alive
    // until the handler has run.
    template <class F>
    auto strand_bound(F f) {
        auto self = self_as<account_side>();
        return strand_.wrap([self, f](auto&&... args) { f(*self, args...); });
    }

    // --- user information ---
public:
    using userinfo_callback = boost::function<void(const std::list<core_userinfo_event>&)>;
    // The caller's request, reused by a held-back retry.
    struct userinfo_request_context {
        // Empty: nothing is delivered and nothing is held back.
        std::shared_ptr<userinfo_callback> callback;
        // Given ending in "?userinfo"; the first exchange appends "=all".
        std::string url;
        // Deadline of each exchange; 0 for none.
        std::int64_t timeout_ms = 0;
        // After a good GET, the user-state PROPFIND on the same connection.
        bool follow_up = false;
        // Set at every GET and PROPFIND: the core goes over the fallback proxy.
        bool via_fallback_route = false;
    };
    using userinfo_context_ptr = std::shared_ptr<userinfo_request_context>;
    // One exchange, passed from step to step.
    struct userinfo_request_info {
        userinfo_request_info(userinfo_context_ptr c, std::shared_ptr<void> timer);
        userinfo_context_ptr context;
        // The deadline's timer; it goes with the exchange.
        std::shared_ptr<void> deadline;
        // Set by a good GET that goes on with the PROPFIND.
        std::shared_ptr<core_userinfo_event::userinfo> userinfo;
        // A name already present keeps its first text.
        void add_property(const std::string& name, const std::string& text);
    };
    using userinfo_info_ptr = std::shared_ptr<userinfo_request_info>;

    // Takes the core mutex and starts one exchange.
    void request_userinfo(const userinfo_context_ptr& context);
    // The same with the core mutex held.
    void start_userinfo_get(const userinfo_context_ptr& context);
    // The restart probe of the core: no callback.
    void start_userinfo_get(const std::string& url, int timeout_ms, bool follow_up) override;
    // Closes the exchanges in flight and returns once they have ended; never
    // from a completion of the core.
    void stop_userinfo_and_wait() override;

private:
    using weak_stream = std::weak_ptr<stream_request>;
    using stream_ptr = std::shared_ptr<stream_request>;
    using body_text = boost::shared_ptr<std::string>;
    using out_stream = std::shared_ptr<boost::iostreams::filtering_ostream>;
    using in_stream = std::shared_ptr<boost::iostreams::filtering_istream>;
    using header_ptr = std::shared_ptr<http::header_map>;

    void on_userinfo_get_request(const boost::system::error_code& ec, const weak_stream& weak,
                                 const userinfo_info_ptr& info);
    void on_userinfo_get_response(const boost::system::error_code& ec, std::int64_t status,
                                  const weak_stream& weak, const userinfo_info_ptr& info);
    void on_userinfo_get_receive(boost::system::error_code ec, std::int64_t status,
                                 const body_text& body, const out_stream& out,
                                 const weak_stream& weak, const userinfo_info_ptr& info);
    void on_userinfo_timeout(const weak_stream& weak, const std::weak_ptr<void>& timer);
    // The start of every step: false when the exchange ends here because
    // its stream request is gone or the step failed (then it is logged as
    // `name` with " cancelled" or the error, and ended with `error_status`).
    bool userinfo_step_live(const stream_ptr& stream, const userinfo_info_ptr& info,
                            const boost::system::error_code& ec, const char* name,
                            int error_status);
    // The body of a GET answered 200; true when the PROPFIND goes on.
    bool take_userinfo_body(const stream_ptr& stream, const userinfo_info_ptr& info,
                            const std::string& body);
    void finish_userinfo(const userinfo_context_ptr& context, const core_userinfo_event& e);
    void finish_userinfo_by_status(const userinfo_info_ptr& info, std::int64_t status,
                                   const std::string& body);
    void notify_userinfo_stop_waiter();
    // A step that failed: the connection is closed and the exchange ends
    // with `status` (2 for a TLS error).
    void end_failed_userinfo_step(const stream_ptr& stream, const userinfo_info_ptr& info,
                                  int status);
    // The exchange ends without a failure of its connection.
    void drop_userinfo_request(const stream_ptr& stream);

    std::set<stream_ptr, std::owner_less<stream_ptr>> userinfo_requests_;
    std::shared_ptr<std::function<void()>> userinfo_stop_waiter_;
    // --- end of user information ---

    // --- user-state PROPFIND ---
    void start_userinfo_propfind(const stream_ptr& stream, const userinfo_info_ptr& info);
    void on_userinfo_propfind_request(const boost::system::error_code& ec, const in_stream& body,
                                      const weak_stream& weak, const userinfo_info_ptr& info);
    void on_userinfo_propfind_write(const boost::system::error_code& ec, const weak_stream& weak,
                                    const userinfo_info_ptr& info);
    void on_userinfo_propfind_response(const boost::system::error_code& ec, std::int64_t status,
                                       const header_ptr& headers, const weak_stream& weak,
                                       const userinfo_info_ptr& info);
    void on_userinfo_propfind_body(boost::system::error_code ec, std::int64_t status,
                                   const body_text& text, const out_stream& out,
                                   const weak_stream& weak, const userinfo_info_ptr& info);
    // --- end of user-state PROPFIND ---

    // --- authorisation slot ---
public:
    using action_ptr = std::shared_ptr<std::function<void()>>;
    // Runs the action once no exchange holds the slot (at once when none
    // does), closing the connection of the exchange in flight; drops the
    // pending device-code login. Core mutex held.
    void run_after_auth_request(action_ptr action);
    // The exchange has ended: runs what waits for the slot. Core mutex held.
    void notify_auth_request_end();
    // Returns once no exchange runs; never from the core strand.
    void stop_auth_and_wait() override;

protected:
    // Claims the slot for an exchange on a new request for the URL.
    stream_ptr claim_auth_slot(const std::string& url);

    // Empty: the slot is free; else a do-nothing action or a chain of waiters.
    action_ptr auth_end_notification_;
    // The request the running exchange uses now.
    std::weak_ptr<stream_request> current_auth_request_;
    // The device-code login in progress (a util::device_oauth); guarded by
    // its mutex, taken after the core mutex.
    boost::mutex device_code_mutex_;
    std::shared_ptr<void> device_code_login_;
    // --- end of authorisation slot ---

    // --- password grant and captcha ---
public:
    using auth_callback = boost::function<void(const std::list<core_auth_event>&)>;
    using auth_callback_ptr = std::shared_ptr<auth_callback>;
    struct auth_parameters {
        std::string url; // scheme and authority of the OAuth server
        std::string username;
        std::string password;
        std::string client_id;
        std::string client_secret;
        std::string captcha_key;
        std::string captcha_answer;
        // A captcha comes as its key and URL instead of as an image.
        bool captcha_as_url = false;
        // Set at every POST: the core goes over the fallback proxy.
        bool via_fallback_route = false;
    };
    using auth_parameters_ptr = std::shared_ptr<auth_parameters>;
    // The OAuth settings a caller of request_password_token passes.
    struct oauth_client_settings {
        std::string origin, client_id, client_secret;
    };
    oauth_client_settings oauth_client();

    // Returns once the request has started; not on the core strand, not
    // with the core mutex held. The outcome goes to the callback as one event.
    void request_password_token(auth_callback_ptr callback, const std::optional<std::string>& url,
                                const std::string& username, const std::string& password,
                                const std::string& client_id, const std::string& client_secret,
                                const std::optional<std::string>& captcha_key,
                                const std::optional<std::string>& captcha_answer,
                                bool captcha_as_url);
    void set_device_identity(const std::string& device_id, const std::string& device_name);
    // Posts a one-event list to the callback on the event thread.
    void deliver_auth_event(const auth_callback_ptr& callback, const core_auth_event& e);
    std::string make_token_form(const auth_parameters& params, const std::string& device_id,
                                const std::string& device_name);

protected:
    // Ends the exchange with an error event (kind 0 of `type`), unless a due
    // internet test holds it back first. Core mutex held, on the strand.
    void fail_auth_request(const boost::system::error_code& ec, const auth_parameters_ptr& params,
                           const auth_callback_ptr& callback, const stream_ptr& request, int type,
                           bool cancel);

private:
    using signal_action = std::function<void()>;
    void queue_token_request(const auth_parameters_ptr& params, const auth_callback_ptr& callback,
                             const signal_action& signal);
    void start_token_request(const auth_parameters_ptr& params, const auth_callback_ptr& callback,
                             const signal_action& signal);
    void send_token_post(const auth_parameters_ptr& params, const auth_callback_ptr& callback,
                         const stream_ptr& request, bool retry);
    void give_up_auth_request(const boost::system::error_code& ec,
                              const auth_parameters_ptr& params, const auth_callback_ptr& callback,
                              const stream_ptr& request, int type, bool cancel);
    void on_token_request_sent(const boost::system::error_code& ec,
                               const auth_parameters_ptr& params, const auth_callback_ptr& callback,
                               const in_stream& body, const stream_ptr& request, bool retry);
    void on_token_body_written(const boost::system::error_code& ec,
                               const auth_parameters_ptr& params, const auth_callback_ptr& callback,
                               const stream_ptr& request);
    void on_token_response(const boost::system::error_code& ec, std::int64_t status,
                           const header_ptr& headers, const auth_parameters_ptr& params,
                           const auth_callback_ptr& callback, const stream_ptr& request);
    void on_token_body(boost::system::error_code ec, const auth_parameters_ptr& params,
                       const auth_callback_ptr& callback, const body_text& text,
                       const out_stream& out, const stream_ptr& request, std::int64_t status);

    using image_ptr = std::shared_ptr<std::vector<char>>;
    void request_captcha_image(const std::string& url, const std::string& key,
                               const auth_callback_ptr& callback, const stream_ptr& request);
    void on_captcha_request_sent(const boost::system::error_code& ec, const std::string& key,
                                 const auth_callback_ptr& callback, const stream_ptr& request);
    void on_captcha_response(const boost::system::error_code& ec, std::int64_t status,
                             const header_ptr& headers, const std::string& key,
                             const auth_callback_ptr& callback, const stream_ptr& request);
    void on_captcha_body(boost::system::error_code ec, const std::string& content_type,
                         const std::string& key, const auth_callback_ptr& callback,
                         const image_ptr& image, const out_stream& out, const stream_ptr& request);

    std::string device_id_, device_name_;
    // --- end of password grant and captcha ---

    // --- token revocation ---
public:
    using revoke_completion =
        std::function<void(const boost::system::error_code&,
                           const std::shared_ptr<generic_response_info>&, bool revoked)>;
    // Asks the OAuth server to revoke the token; returns at once. The
    // completion runs once on a pool thread, outside the core mutex.
    void revoke_token(const std::string& token, revoke_completion completion);

private:
    void on_token_revoked(const boost::system::error_code& ec,
                          const std::shared_ptr<generic_response_info>& response,
                          const revoke_completion& completion);
    // --- end of token revocation ---

    // --- device-code login ---
public:
    using device_oauth_parameters_type = util::device_oauth::parameters;
    // Starts a device-code login for the callback on the core strand and
    // returns at once. The two texts are the caller's application id and
    // secret; the login takes both from the core's own settings.
    void request_token(auth_callback_ptr callback, const std::string& app_id,
                       const std::string& app_secret);
    // The client's settings and handlers for a login reporting to `callback`.
    device_oauth_parameters_type make_device_oauth_parameters(const auth_callback_ptr& callback);

private:
    struct user_code_request_params {
        std::string method, url;
        util::device_oauth::headers headers;
        std::string body;
        in_stream body_stream;
        stream_ptr request;
        util::device_oauth::response_handler handler;
    };
    using user_code_params_ptr = std::shared_ptr<user_code_request_params>;

    void start_device_auth(const auth_callback_ptr& callback);
    void set_device_auth_timer(int seconds, std::function<void()> callback);
    void on_device_auth_timer(const boost::system::error_code& ec,
                              const std::weak_ptr<boost::asio::deadline_timer>& timer,
                              const std::function<void()>& callback);
    void send_user_code_request(const user_code_params_ptr& params);
    void on_user_code_request_sent(const boost::system::error_code& ec,
                                   const user_code_params_ptr& params);
    void on_user_code_request_written(const boost::system::error_code& ec,
                                      const user_code_params_ptr& params);
    void on_user_code_response_head(const boost::system::error_code& ec, std::int64_t status,
                                    const header_ptr& headers, const user_code_params_ptr& params);
    void on_user_code_response_body(boost::system::error_code ec, std::int64_t status,
                                    const body_text& text, const out_stream& out,
                                    const user_code_params_ptr& params);
    // Calls the client's handler once, outside every lock of the core.
    static void answer_user_code_request(const user_code_params_ptr& params,
                                         const boost::system::error_code& ec, int status,
                                         const std::string& body);
    void on_device_auth_log(util::device_oauth::log_severity severity, const std::string& text);
    void on_device_auth_user_code(const auth_callback_ptr& callback, const std::string& user_code,
                                  const std::string& url, int expires_in);
    void on_device_auth_token(const auth_callback_ptr& callback, const std::string& token,
                              const std::string& expires_in);
    void on_device_auth_error(const auth_callback_ptr& callback, util::device_oauth::error_code code,
                              const std::string& text);

    // The client's pending timers, kept until they fire; guarded by
    // device_code_mutex_, like the login itself.
    std::set<std::shared_ptr<boost::asio::deadline_timer>> device_auth_timers_;
    // --- end of device-code login ---

    // --- connection test ---
public:
    using test_callback = boost::function<void(const std::list<core_test_event>&)>;
    using test_callback_ptr = std::shared_ptr<test_callback>;
    struct test_parameters {
        // Where the stored user id is read (".sync/~uid" below it).
        std::string sync_dir;
        std::string url;
        // Wait before the next attempt after a failure; 0 for no retry.
        std::int64_t retry_interval_ms = 0;
    };
    using test_parameters_ptr = std::shared_ptr<test_parameters>;

    // Starts a test (ending the one in progress) and returns once it is about
    // to send; results reach the callback on the event thread. Never on the
    // core strand, never with the core mutex held.
    void test_connection(test_callback_ptr callback, const std::string& sync_dir,
                         const std::optional<std::string>& url, std::int64_t retry_interval_ms);
    // Ends the test in progress and returns once it has ended; then the
    // connectivity probes. Same restrictions.
    void stop_connection_tests_and_wait() override;

private:
    // Runs the completion once no test is in progress, ending the running one.
    void stop_connection_test(action_ptr completion);
    void start_connection_test(const test_parameters_ptr& params,
                               const test_callback_ptr& callback, const signal_action& signal);
    void send_test_propfind(const test_parameters_ptr& params, const test_callback_ptr& callback,
                            const stream_ptr& request);
    void on_test_request_sent(const boost::system::error_code& ec,
                              const test_parameters_ptr& params, const test_callback_ptr& callback,
                              const in_stream& body, const stream_ptr& request);
    void on_test_body_written(const boost::system::error_code& ec,
                              const test_parameters_ptr& params, const test_callback_ptr& callback,
                              const stream_ptr& request);
    void on_test_response(const boost::system::error_code& ec, std::int64_t status,
                          const header_ptr& headers, const test_parameters_ptr& params,
                          const test_callback_ptr& callback, const stream_ptr& request);
    void on_test_body(boost::system::error_code ec, const body_text& text, const out_stream& out,
                      const std::string& uid, const test_parameters_ptr& params,
                      const test_callback_ptr& callback, const stream_ptr& request);
    void read_stored_uid(const test_parameters_ptr& params, const test_callback_ptr& callback,
                         const std::string& uid);
    // A failed attempt: closes (or, unless the pool has it already, drains)
    // the request, then retries or ends the test with event 0.
    void finish_test_request(const test_parameters_ptr& params, const test_callback_ptr& callback,
                             const stream_ptr& request, bool close, bool recycled);
    void on_test_retry_timer(const boost::system::error_code& ec,
                             const std::weak_ptr<boost::asio::deadline_timer>& timer,
                             const test_parameters_ptr& params, const test_callback_ptr& callback);
    void on_test_deadline(const std::weak_ptr<stream_request>& request,
                          const std::weak_ptr<void>& deadline);
    // Empties the slot, runs what waited for it, then posts the event.
    void end_connection_test(const test_callback_ptr& callback, const core_test_event& e);

    std::weak_ptr<stream_request> test_request_;
    action_ptr test_completion_;
    std::shared_ptr<boost::asio::deadline_timer> test_retry_timer_;
    // The time limit of the attempt in flight.
    std::shared_ptr<void> test_deadline_;
    // --- end of connection test ---
};

} // namespace velbox::core::detail
