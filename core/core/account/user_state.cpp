// The user-state PROPFIND: after a good user-information GET that asks for
// it, the storage root's properties of the user-state namespace are read on
// the same connection and added to the record before it is reported.
#include "core/core/account/account_side.h"

#include "core/core/base/core_requests.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/multistatus.h"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/make_shared.hpp>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

// A multistatus of the root's properties; a longer reply is no answer.
constexpr std::uint64_t user_state_body_limit = 64 * 1024;

} // namespace

void account_side::start_userinfo_propfind(const stream_ptr& stream,
                                           const userinfo_info_ptr& info) {
    const std::string url = url_origin(info->context->url) + "/";
    http::header_map headers;
    add_request_headers(headers, false, url);
    headers.emplace("Accept-Encoding", "gzip");
    headers.emplace("Depth", "0");
    const std::vector<char> bytes = make_request_body(webdav_body::user_information, headers);
    auto body = std::make_shared<boost::iostreams::filtering_istream>();
    body->push(string_source(std::string(bytes.begin(), bytes.end())), 4096);
    info->context->via_fallback_route = on_fallback_proxy();
    const weak_stream weak = stream;
    stream->async_request("PROPFIND", url, headers,
                          strand_bound([body, weak, info](account_side& s, const error_code& ec) {
                              s.on_userinfo_propfind_request(ec, body, weak, info);
                          }),
                          connection(), tls_setup());
    log_ << "User info PROPFIND" << std::endl;
}

void account_side::on_userinfo_propfind_request(const error_code& ec, const in_stream& body,
                                                const weak_stream& weak,
                                                const userinfo_info_ptr& info) {
    boost::mutex::scoped_lock lock(mutex_);
    auto stream = weak.lock();
    if (!userinfo_step_live(stream, info, ec, "User info PROPFIND request",
                            userinfo_failure_status(ec)))
        return;
    stream->async_write(*body,
                        strand_bound([body, weak, info](account_side& s, const error_code& e) {
                            s.on_userinfo_propfind_write(e, weak, info);
                        }));
}

void account_side::on_userinfo_propfind_write(const error_code& ec, const weak_stream& weak,
                                              const userinfo_info_ptr& info) {
    boost::mutex::scoped_lock lock(mutex_);
    auto stream = weak.lock();
    if (!userinfo_step_live(stream, info, ec, "User info PROPFIND write",
                            userinfo_failure_status(ec)))
        return;
    auto headers = std::make_shared<http::header_map>();
    stream->async_read_response(
        headers.get(), strand_bound([headers, weak, info](account_side& s, const error_code& e,
                                                          std::int64_t status) {
            s.on_userinfo_propfind_response(e, status, headers, weak, info);
        }));
}

void account_side::on_userinfo_propfind_response(const error_code& ec, std::int64_t status,
                                                 const header_ptr& headers,
                                                 const weak_stream& weak,
                                                 const userinfo_info_ptr& info) {
    boost::mutex::scoped_lock lock(mutex_);
    auto stream = weak.lock();
    // Unlike the GET's, an end of stream here is a failure like any other.
    if (!userinfo_step_live(stream, info, ec, "User info PROPFIND response",
                            userinfo_failure_status(ec)))
        return;
    auto text = boost::make_shared<std::string>();
    auto out = std::make_shared<boost::iostreams::filtering_ostream>();
    if (has_gzip_content_encoding(*headers))
        out->push(boost::iostreams::gzip_decompressor());
    out->push(string_sink(text, user_state_body_limit), 4096);
    stream->async_read(*out, strand_bound([status, text, out, weak, info](account_side& s,
                                                                         const error_code& e) {
        s.on_userinfo_propfind_body(e, status, text, out, weak, info);
    }));
}

void account_side::on_userinfo_propfind_body(error_code ec, std::int64_t status,
                                             const body_text& text, const out_stream& out,
                                             const weak_stream& weak,
                                             const userinfo_info_ptr& info) {
    // Closing flushes the decompressor and checks the gzip trailer.
    const bool stream_error = !close_body_stream(*out, ec);
    boost::mutex::scoped_lock lock(mutex_);
    end_async("userinfo");
    auto stream = weak.lock();
    if (!stream) {
        finish_userinfo(info->context, core_userinfo_event(7));
        log_ << "User info PROPFIND response body cancelled" << std::endl;
        return;
    }
    if (ec || stream_error || status == 0) {
        end_failed_userinfo_step(stream, info,
                                 ec             ? userinfo_failure_status(ec)
                                 : stream_error ? unreadable_reply_status
                                                : 7);
        if (ec)
            log_ << "User info PROPFIND response body" << error_suffix(ec) << std::endl;
        else if (stream_error)
            log_ << "User info PROPFIND response body stream error \a" << std::endl;
        else
            log_ << "User info PROPFIND no response" << std::endl;
        return;
    }
    recycle_request(stream->get_request());
    drop_userinfo_request(stream);
    if (status != 207 && status != 200) {
        finish_userinfo_by_status(info, status, *text);
        log_ << "User info PROPFIND " << http_status_text(int(status)) << std::endl;
        return;
    }
    xml_tree tree;
    read_xml_text(*text, tree);
    const xml_tree* root = multistatus_find_response(tree, std::string());
    if (!root) {
        finish_userinfo(info->context, core_userinfo_event(unreadable_reply_status));
        log_ << "User info PROPFIND invalid response" << std::endl;
        return;
    }
    if (const xml_tree* prop = multistatus_find_ok_prop(*root)) {
        for (const auto& [name, child] : *prop) {
            // Attributes and comments are no properties.
            if (name == "<xmlattr>" || name == "<xmlcomment>")
                continue;
            try {
                info->add_property(name, child.data());
            } catch (const std::exception&) {
            }
        }
    }
    finish_userinfo(info->context,
                    core_userinfo_event::core_userinfo_event_with_userinfo(*info->userinfo));
    log_ << "User info PROPFIND OK" << std::endl;
}

} // namespace velbox::core::detail
