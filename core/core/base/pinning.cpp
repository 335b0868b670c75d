#include "core/core/base/core_base.h"

#include "core/util/json_depth.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ptree.hpp>

namespace velbox::core::detail {

namespace {

std::vector<std::string> array_texts(const boost::property_tree::ptree& node) {
    std::vector<std::string> texts;
    for (const auto& child : node)
        texts.push_back(child.second.get_value<std::string>());
    return texts;
}

// The kernel's system name from the install OS text ("lin <name> <release> ...").
std::string os_version_word(const std::string& install_os) {
    std::vector<std::string> words;
    boost::split(words, install_os, boost::is_any_of(" "));
    return words.size() >= 3 ? words[1] : std::string("x");
}

} // namespace

void core_base::setup_ssl_stream(http::tls_stream* stream) {
    namespace ssl = boost::asio::ssl;
    install_trust_store(stream->native_handle());
    stream->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // A weak reference: the stream lives in the core's pool, and a strong one
    // would keep the core alive through its own connections.
    boost::weak_ptr<core_base> weak = shared_from_this();
    stream->set_verify_callback([weak](bool preverified, ssl::verify_context& ctx) {
        if (auto core = weak.lock())
            return core->verify_certificate(preverified, ctx);
        X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_CERT_UNTRUSTED);
        return false;
    });
}

void core_base::install_trust_store(SSL* stream) {
    std::shared_ptr<const tls_settings> settings;
    {
        boost::mutex::scoped_lock lock(pins_mutex_);
        if (!tls_settings_) {
            auto fresh = std::make_shared<tls_settings>();
            fresh->ca_file = settings_.ca_file;
            tls_settings_ = fresh;
        }
        settings = tls_settings_;
        if (pinned_keys_.empty() && leaf_pin_.empty() && !pins_off_logged_) {
            pins_off_logged_ = true;
            log_ << "CERT no certificate pins configured: the chain and host-name checks decide"
                 << std::endl;
        }
    }
    trust_store_.install(*settings, stream);
}

bool core_base::verify_certificate(bool preverified, boost::asio::ssl::verify_context& ctx) {
    X509_STORE_CTX* store = ctx.native_handle();
    boost::mutex::scoped_lock lock(pins_mutex_);
    const pin_tables pins{pinned_keys_, learned_keys_, leaf_pin_};
    pin_fingerprint unknown;
    // Pins only narrow OpenSSL's verdict (chain, dates, host name): what it
    // rejected stays rejected with its own error.
    if (preverified && (pins.empty() || pins_admit(pins, store, unknown)))
        return true;
    const int depth = X509_STORE_CTX_get_error_depth(store);
    log_ << "CERT Depth: " << depth << ", Err: " << X509_STORE_CTX_get_error(store);
    if (X509* current = X509_STORE_CTX_get_current_cert(store))
        log_ << ", " << describe_certificate(current);
    log_ << std::endl;
    if (!preverified)
        return false;
    if (!pin_request_)
        refresh_pins(unknown, false);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return false;
}

void core_base::wait_for_pins(std::function<void()> callback) {
    boost::mutex::scoped_lock lock(pins_mutex_);
    pin_waiters_.push_back(std::move(callback));
    refresh_pins({}, true);
}

pin_set core_base::learned_pins() {
    boost::mutex::scoped_lock lock(pins_mutex_);
    return learned_keys_;
}

void core_base::refresh_pins(const pin_fingerprint& unknown, bool force) {
    const auto low = std::chrono::seconds(timers_.pin_spacing_min.total_seconds());
    const auto high = std::chrono::seconds(timers_.pin_spacing_max.total_seconds());
    const auto interval =
        low + std::chrono::seconds(std::uniform_int_distribution<std::int64_t>(
                  0, std::max<std::int64_t>(0, (high - low).count()))(pin_random_));
    const steady_time now = steady_now();
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    pin_request_ = timer;
    if (!force && pin_request_time_ && now < *pin_request_time_ + interval) {
        const auto wait = *pin_request_time_ + interval - now;
        timer->expires_from_now(boost::posix_time::microseconds(
            std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
        pin_request_time_ = now;
        boost::weak_ptr<core_base> weak = shared_from_this();
        timer->async_wait([weak, unknown](const boost::system::error_code& ec) {
            if (auto core = weak.lock())
                core->on_pin_refresh_timer(ec, unknown);
        });
        return;
    }
    pin_request_time_ = now;
    auto self = shared_from_this();
    pool_.get_io_service().post([self, unknown] { self->request_pins(unknown); });
}

void core_base::on_pin_refresh_timer(const boost::system::error_code& ec,
                                     const pin_fingerprint& unknown) {
    if (ec == boost::asio::error::operation_aborted) {
        boost::mutex::scoped_lock lock(pins_mutex_);
        pin_request_.reset();
        return;
    }
    auto self = shared_from_this();
    pool_.get_io_service().post([self, unknown] { self->request_pins(unknown); });
}

void core_base::request_pins(const pin_fingerprint& unknown) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::mutex::scoped_lock pins(pins_mutex_);
    log_ << "FINGERPRINT requesting certificates information from server";
    if (!unknown.empty())
        log_ << " because of unknown fingerprint: " << fingerprint_hex(unknown);
    log_ << std::endl;
    auto request = std::make_shared<generic_request_info>();
    request->method = "GET";
    request->origin = settings_.pin_service_origin;
    request->path = "/api/v1/desktop_pins";
    request->query = {{"app_id", "disk"},
                      {"app_platform", os_},
                      {"app_version", version_},
                      {"os_version", os_version_word(install_os_)}};
    add_request_headers(request->headers, true, request->origin);
    generic_request_params params;
    params.read_body = true;
    params.redirects_left = 0;
    params.redirect_authorization = 1;
    boost::weak_ptr<core_base> weak = shared_from_this();
    send_generic_request(request, params,
                         [weak, unknown](const boost::system::error_code& ec,
                                         std::shared_ptr<generic_response_info> response) {
                             if (auto core = weak.lock())
                                 core->on_pins_response(ec, response, unknown);
                         });
}

void core_base::on_pins_response(const boost::system::error_code& ec,
                                 const std::shared_ptr<generic_response_info>& response,
                                 const pin_fingerprint& unknown) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::mutex::scoped_lock pins(pins_mutex_);
    pin_request_.reset();
    if (!ec && response) {
        try {
            boost::property_tree::ptree tree;
            util::read_json_bounded(response->body, tree);
            for (const auto& [name, node] : tree) {
                if (name == "blacklist") {
                    // Decoded (a malformed entry fails the reply) but not used.
                    decode_pin_list(array_texts(node));
                } else if (name == "pins-sha256") {
                    for (const auto& pin : decode_pin_list(array_texts(node))) {
                        if (pinned_keys_.count(pin) || learned_keys_.count(pin))
                            continue;
                        learned_keys_.insert(pin);
                        log_ << "FINGERPRINT new fingerprint added: " << fingerprint_hex(pin)
                             << std::endl;
                    }
                    if (!unknown.empty())
                        log_ << "FINGERPRINT previously unknown fingerprint "
                             << fingerprint_hex(unknown)
                             << (learned_keys_.count(unknown) ? " found" : " is still unknown")
                             << std::endl;
                }
            }
        } catch (const std::exception& e) {
            log_ << "FINGERPRINT error on parsing json data: " << e.what() << std::endl;
        } catch (...) {
            log_ << "FINGERPRINT unknown error on parsing json data" << std::endl;
        }
    }
    auto waiters = std::move(pin_waiters_);
    pin_waiters_.clear();
    for (auto& waiter : waiters)
        waiter();
}

} // namespace velbox::core::detail
