#include "core/util/device_oauth.h"

#include "core/util/json_depth.h"
#include "core/util/url_encoding.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <mutex>
#include <random>

namespace velbox::util {

namespace {

using error_code = device_oauth::error_code;
using log_severity = device_oauth::log_severity;

// 16 random bytes as a version-4 UUID, written as 32 hex digits without dashes.
std::string random_device_id() {
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<int> byte(0, 255);
    unsigned char bytes[16];
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(byte(generator));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    }
    return std::string(text, 32);
}

boost::property_tree::ptree parse_json(const std::string& body) {
    boost::property_tree::ptree tree;
    read_json_bounded(body, tree);
    return tree;
}

class device_oauth_impl : public device_oauth,
                          public std::enable_shared_from_this<device_oauth_impl> {
public:
    explicit device_oauth_impl(const parameters& p) : p_(p) {
        if (p_.device_name.empty()) {
            p_.device_name = "linux";
        }
        if (p_.device_id.empty()) {
            p_.device_id = random_device_id();
        }
    }

    ~device_oauth_impl() override { cancel(); }

    // The first missing required parameter, or none.
    const char* missing() const {
        if (p_.client_id.empty()) return "client_id";
        if (p_.client_secret.empty()) return "client_secret";
        if (!p_.set_timer_handler) return "set_timer_handler";
        if (!p_.http_request_handler) return "http_request_handler";
        if (!p_.error_handler) return "error_handler";
        if (!p_.user_code_and_url_handler) return "user_code_and_url_handler";
        if (!p_.token_handler) return "token_handler";
        return nullptr;
    }

    void report(error_code code, const std::string& text) {
        log(log_severity::error, std::string("Code=") + error_code_name(code) + "; " + text);
        if (p_.error_handler) {
            p_.error_handler(code, text);
        }
    }

    void start() override {
        set_cancelled(false);
        std::string body = "client_id=" + url_escape(p_.client_id);
        if (!p_.device_id.empty()) {
            body += "&device_id=" + url_escape(p_.device_id);
        }
        if (!p_.device_name.empty()) {
            body += "&device_name=" + url_escape(p_.device_name);
        }
        if (!p_.scopes.empty()) {
            std::string joined;
            for (const auto& s : p_.scopes) {
                joined += (joined.empty() ? "" : " ") + s;
            }
            body += "&scope=" + url_escape(joined);
        }
        const headers h{{"Host", p_.oauth_host},
                        {"Content-type", "application/x-www-form-urlencoded"}};
        std::weak_ptr<device_oauth_impl> self = weak_from_this();
        p_.http_request_handler(
            "POST", "https://" + p_.oauth_host + "/device/code", h, body,
            [self](const boost::system::error_code& ec, int status, const std::string& reply) {
                if (auto me = self.lock()) {
                    me->on_code_reply(ec, status, reply);
                }
            });
    }

    void cancel() override {
        if (!set_cancelled(true)) {
            report(error_code::cancel, "cancel");
        }
    }

private:
    // Sets the flag and returns what it was.
    bool set_cancelled(bool value) {
        std::lock_guard<std::mutex> lock(flag_mutex_);
        const bool was = cancelled_;
        cancelled_ = value;
        return was;
    }

    bool cancelled() const {
        std::lock_guard<std::mutex> lock(flag_mutex_);
        return cancelled_;
    }

    void log(log_severity severity, const std::string& text) {
        if (p_.log_handler) {
            p_.log_handler(severity, text);
        }
    }

    // The flag is set before the report, so that an owner who cancels from
    // its error handler does not get a second report.
    // The failure is reported first: an owner that cancels from its error
    // handler gets the cancel reported too.
    void parse_failed(const char* what) {
        report(error_code::request, what ? std::string("response parsing error; description=") + what
                                         : std::string("unknown response parsing error"));
        set_cancelled(true);
    }

    // A reply that comes after cancel() is still taken: the code is shown,
    // but the poll it arms finds the flow cancelled.
    void on_code_reply(const boost::system::error_code& ec, int status, const std::string& body) {
        if (ec) {
            report(error_code::network, ec.message());
            return;
        }
        if (status != 200) {
            report(error_code::request,
                   "HTTP=" + std::to_string(status) + "; description=" + body);
            return;
        }
        std::string verification_url;
        int interval = 0;
        int expires_in = 0;
        try {
            const auto tree = parse_json(body);
            const auto device_code = tree.get<std::string>("device_code");
            {
                std::lock_guard<std::mutex> lock(code_mutex_);
                device_code_ = device_code;
            }
            const auto user_code = tree.get<std::string>("user_code");
            {
                std::lock_guard<std::mutex> lock(code_mutex_);
                user_code_ = user_code;
            }
            verification_url = tree.get<std::string>("verification_url");
            interval = tree.get<int>("interval");
            {
                std::lock_guard<std::mutex> lock(code_mutex_);
                interval_ = interval;
            }
            expires_in = tree.get<int>("expires_in");
        } catch (const std::exception& e) {
            parse_failed(e.what());
            return;
        } catch (...) {
            parse_failed(nullptr);
            return;
        }
        log(log_severity::info, "response: interval=" + std::to_string(interval) +
                                    "; expires=" + std::to_string(expires_in));
        std::weak_ptr<device_oauth_impl> self = weak_from_this();
        p_.set_timer_handler(expires_in, [self] {
            if (auto me = self.lock()) {
                me->on_expiry();
            }
        });
        arm_poll(interval);
        std::string user_code;
        {
            std::lock_guard<std::mutex> lock(code_mutex_);
            user_code = user_code_;
        }
        try {
            p_.user_code_and_url_handler(user_code, verification_url, expires_in);
        } catch (const std::exception& e) {
            log(log_severity::warning,
                std::string("handler (on_user_code_and_url_handler) error; description=") + e.what());
        } catch (...) {
            log(log_severity::warning, "unknown handler (on_user_code_and_url_handler) error");
        }
    }

    void arm_poll(int seconds) {
        std::weak_ptr<device_oauth_impl> self = weak_from_this();
        p_.set_timer_handler(seconds, [self] {
            if (auto me = self.lock()) {
                me->poll();
            }
        });
    }

    int current_interval() const {
        std::lock_guard<std::mutex> lock(code_mutex_);
        return interval_;
    }

    void poll() {
        if (cancelled()) {
            return;
        }
        log(log_severity::info, "request token");
        std::string code;
        {
            std::lock_guard<std::mutex> lock(code_mutex_);
            code = device_code_;
        }
        // Every value is form-encoded: the code comes from the server.
        const std::string body = "grant_type=device_code&code=" + url_escape(code) +
                                 "&client_id=" + url_escape(p_.client_id) +
                                 "&client_secret=" + url_escape(p_.client_secret);
        const headers h{{"Host", p_.oauth_host},
                        {"Content-Type", "application/x-www-form-urlencoded"}};
        std::weak_ptr<device_oauth_impl> self = weak_from_this();
        p_.http_request_handler(
            "POST", "https://" + p_.oauth_host + "/token", h, body,
            [self](const boost::system::error_code& ec, int status, const std::string& reply) {
                if (auto me = self.lock()) {
                    me->on_token_reply(ec, status, reply);
                }
            });
    }

    void on_token_reply(const boost::system::error_code& ec, int status, const std::string& body) {
        if (cancelled()) {
            return;
        }
        if (ec) {
            log(log_severity::warning, "t-response: " + ec.message());
            arm_poll(current_interval());
            return;
        }
        if (status != 200) {
            // Pending, refused or expired alike: only the expiry ends the flow.
            log(log_severity::info,
                "t-response: HTTP=" + std::to_string(status) + "; description=" + body);
            arm_poll(current_interval());
            return;
        }
        std::string token;
        std::string expires_in;
        try {
            const auto tree = parse_json(body);
            token = tree.get<std::string>("access_token");
            expires_in = tree.get<std::string>("expires_in");
        } catch (const std::exception& e) {
            parse_failed(e.what());
            return;
        } catch (...) {
            parse_failed(nullptr);
            return;
        }
        try {
            p_.token_handler(token, expires_in);
        } catch (const std::exception& e) {
            log(log_severity::warning,
                std::string("handler (token_handler) error; description=") + e.what());
        } catch (...) {
            log(log_severity::warning, "unknown handler (token_handler) error");
        }
    }

    void on_expiry() {
        if (!set_cancelled(true)) {
            report(error_code::timeout, "user code is expired");
        }
    }

    parameters p_;
    mutable std::mutex flag_mutex_;
    bool cancelled_ = false;
    mutable std::mutex code_mutex_;
    std::string device_code_;
    std::string user_code_;
    int interval_ = 300;
};

} // namespace

const char* error_code_name(device_oauth::error_code code) {
    switch (code) {
    case error_code::settings: return "settings";
    case error_code::network: return "network";
    case error_code::request: return "request";
    case error_code::timeout: return "timeout";
    case error_code::cancel: return "cancel";
    }
    return "unknown";
}

std::shared_ptr<device_oauth> make_device_oauth(const device_oauth::parameters& parameters) {
    auto client = std::make_shared<device_oauth_impl>(parameters);
    if (const char* name = client->missing()) {
        client->report(error_code::settings, std::string(name) + " is not defined");
        return nullptr; // dropping the client reports `cancel`
    }
    return client;
}

} // namespace velbox::util
