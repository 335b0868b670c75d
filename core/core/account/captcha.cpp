// The captcha image: when the token reply asks for a captcha and the caller
// wants the image, the core fetches it in the same authorisation exchange and
// hands the bytes over with the key that the answer must quote.
#include "core/core/account/account_side.h"

#include "core/core/base/core_requests.h"
#include "core/core/digest/digest_services.h"

#include <boost/iostreams/device/back_inserter.hpp>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

// A captcha is a small picture; a larger reply is no captcha.
constexpr std::size_t captcha_image_limit = 1024 * 1024;

// Appends to the image, up to the limit: a write past it fails the read.
class image_sink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;
    explicit image_sink(std::shared_ptr<std::vector<char>> image) : image_(std::move(image)) {}
    std::streamsize write(const char* s, std::streamsize n) {
        if (image_->size() + std::size_t(n) > captcha_image_limit)
            throw boost::system::system_error(
                make_error_code(boost::system::errc::message_size), "captcha image too large");
        image_->insert(image_->end(), s, s + n);
        return n;
    }

private:
    std::shared_ptr<std::vector<char>> image_;
};

} // namespace

void account_side::request_captcha_image(const std::string& url, const std::string& key,
                                         const auth_callback_ptr& callback,
                                         const stream_ptr& request) {
    http::header_map headers;
    add_request_headers(headers, true, url);
    request->async_request("GET", url, headers,
                           strand_bound([key, callback, request](account_side& s,
                                                                 const error_code& ec) {
                               s.on_captcha_request_sent(ec, key, callback, request);
                           }),
                           connection(), tls_setup());
    log_ << "Auth captcha GET, captcha_key=" << key << std::endl;
}

void account_side::on_captcha_request_sent(const error_code& ec, const std::string& key,
                                           const auth_callback_ptr& callback,
                                           const stream_ptr& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        fail_auth_request(ec, nullptr, callback, request, auth_failure_type(ec), true);
        log_ << "Auth captcha GET request" << error_suffix(ec) << std::endl;
        return;
    }
    auto headers = std::make_shared<http::header_map>();
    request->async_read_response(
        headers.get(), strand_bound([headers, key, callback, request](
                                        account_side& s, const error_code& e, std::int64_t status) {
            s.on_captcha_response(e, status, headers, key, callback, request);
        }));
}

void account_side::on_captcha_response(const error_code& ec, std::int64_t status,
                                       const header_ptr& headers, const std::string& key,
                                       const auth_callback_ptr& callback,
                                       const stream_ptr& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec || status == 0) {
        fail_auth_request(ec, nullptr, callback, request, auth_failure_type(ec), true);
        log_ << "Auth captcha GET response" << error_suffix(ec) << std::endl;
        return;
    }
    if (status != 200) {
        fail_auth_request(error_code(), nullptr, callback, request, status == 503 ? 1 : 3, true);
        log_ << "Auth captcha GET " << http_status_text(int(status)) << std::endl;
        return;
    }
    auto image = std::make_shared<std::vector<char>>();
    auto out = std::make_shared<boost::iostreams::filtering_ostream>();
    out->push(image_sink(image), 4096);
    auto found = headers->find("Content-type");
    const std::string content_type = found == headers->end() ? std::string() : found->second;
    request->async_read(*out, strand_bound([content_type, key, callback, image, out,
                                            request](account_side& s, const error_code& e) {
        s.on_captcha_body(e, content_type, key, callback, image, out, request);
    }));
}

void account_side::on_captcha_body(error_code ec, const std::string& content_type,
                                   const std::string& key, const auth_callback_ptr& callback,
                                   const image_ptr& image, const out_stream& out,
                                   const stream_ptr& request) {
    const bool stream_failure = !close_body_stream(*out, ec);
    boost::mutex::scoped_lock lock(mutex_);
    if (current_auth_request_.lock() == request)
        current_auth_request_.reset();
    finish_stream_request(request, true);
    if (ec || stream_failure) {
        fail_auth_request(ec, nullptr, callback, request, ec ? auth_failure_type(ec) : 3, true);
        if (ec)
            log_ << "Auth captcha GET receive" << error_suffix(ec) << std::endl;
        else
            log_ << "Auth captcha GET stream error \a" << std::endl;
        return;
    }
    notify_auth_request_end();
    if (image->empty()) {
        log_ << "Auth captcha GET invalid response body" << std::endl;
        deliver_auth_event(callback, core_auth_event::core_auth_event_with_error(0, 3));
        return;
    }
    log_ << "Auth captcha GET response OK" << std::endl;
    deliver_auth_event(callback,
                       core_auth_event::core_auth_event_with_bitmap(3, key, content_type, image));
}

} // namespace velbox::core::detail
