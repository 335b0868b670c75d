#include "core/core/share/rest_api.h"

#include "core/util/json_depth.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cctype>

namespace velbox::core::detail {

namespace pt = boost::posix_time;

rest_clock::ptime rest_clock::now() const {
    return now_function ? now_function() : pt::microsec_clock::universal_time();
}

std::shared_ptr<void> rest_clock::arm(boost::asio::io_service& io, ptime at,
                                      std::function<void()> h) const {
    if (arm_function_)
        return arm_function_(io, at, std::move(h));
    auto timer = std::make_shared<boost::asio::deadline_timer>(io);
    // The wait is measured on this clock, whatever the timer's own says.
    const pt::time_duration left = at - now();
    timer->expires_from_now(left.is_negative() ? pt::time_duration() : left);
    // Dropping the timer ends the wait with an error: nothing runs then.
    timer->async_wait([h = std::move(h)](const boost::system::error_code& ec) {
        if (!ec)
            h();
    });
    return timer;
}

namespace {

std::string member_text(const boost::property_tree::ptree& tree, const char* name) {
    auto v = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(name, '\0'));
    return v ? *v : std::string();
}

} // namespace

rest_api_stub_impl::rest_api_stub_impl(boost::shared_ptr<http_client> client, std::string token,
                                       boost::asio::io_service& io, rest_api_options options)
    : client_(std::move(client)), token_(std::move(token)), io_service_(io),
      options_(std::move(options)) {}

boost::shared_ptr<request_canceller>
rest_api_stub_impl::send(const std::string& path, const std::string& method,
                         const util::query_parameters& query, const handler_type& handler,
                         const std::string& log_tag, const std::string& body,
                         bool retry_on_too_many_requests) {
    auto ctx = std::make_shared<rest_api_context>();
    ctx->path = path;
    ctx->method = method;
    ctx->query = query;
    ctx->handler = handler;
    ctx->body = body;
    ctx->retry_on_too_many_requests = retry_on_too_many_requests;
    ctx->log_tag = log_tag;
    do_send(ctx);
    return ctx->canceller;
}

void rest_api_stub_impl::do_send(const std::shared_ptr<rest_api_context>& ctx) {
    http::header_map headers;
    headers.emplace("Accept-Encoding", "gzip");
    if (!token_.empty())
        headers.emplace("Authorization", "OAuth " + token_);
    auto info = boost::make_shared<generic_request_info>();
    info->method = ctx->method;
    info->base = options_.base_url;
    info->path = ctx->path;
    info->query = ctx->query;
    info->headers = std::move(headers);
    info->body = ctx->body;
    info->log_tag = ctx->log_tag;
    generic_request_params params;
    params.read_body = true;
    params.redirects_left = 0; // a 3xx reply is the answer
    params.drop_authorization = 1;
    std::weak_ptr<rest_api_stub_impl> weak = shared_from_this();
    auto canceller =
        client_->request(info, params,
                         [weak, ctx](const boost::system::error_code& ec,
                                     boost::shared_ptr<generic_response_info> response) {
                             on_reply(weak, ec, response, ctx);
                         });
    boost::shared_ptr<request_canceller> first;
    {
        // The reply may already be on its way on a pool thread.
        std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
        if (!ctx->canceller) {
            ctx->canceller = canceller;
            return;
        }
        first = ctx->canceller;
    }
    // The caller's canceller now stops the new request; at once when the
    // call was cancelled meanwhile.
    if (canceller)
        first->set_action([canceller] { canceller->cancel(); });
}

void rest_api_stub_impl::on_reply(const std::weak_ptr<rest_api_stub_impl>& weak,
                                  const boost::system::error_code& ec,
                                  const boost::shared_ptr<generic_response_info>& response,
                                  const std::shared_ptr<rest_api_context>& ctx) {
    auto self = weak.lock();
    if (!self)
        return;
    boost::shared_ptr<request_canceller> canceller;
    {
        std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
        canceller = ctx->canceller;
    }
    boost::property_tree::ptree tree;
    rest_api_result r;
    if (ec || !response || (canceller && canceller->is_cancelled())) {
        r.http_status = response ? response->status : 0;
        r.code = rest_api_result::network_problem;
        deliver(ctx, r, tree);
        return;
    }
    const std::int64_t status = response->status;
    r.http_status = status;
    if (status / 100 != 2) {
        r.code = rest_api_result::non_2xx_status;
        if (read_json_text(response->body, tree)) {
            r.message = member_text(tree, "message");
            r.description = member_text(tree, "description");
            r.error = member_text(tree, "error");
        }
    } else if (status != 204 && !(status == 200 && response->body.empty())) {
        if (!read_json_text(response->body, tree))
            r.code = rest_api_result::failed_to_parse_json;
        else if (status == 202) {
            r.href_value = member_text(tree, "href");
            r.method = member_text(tree, "method");
        }
    }
    if (status == 429 && ctx->retry_on_too_many_requests) {
        ++ctx->retry_count;
        if (ctx->retry_count < most_sends) {
            self->do_send(ctx);
            return;
        }
    }
    deliver(ctx, r, tree);
}

void rest_api_stub_impl::deliver(const std::shared_ptr<rest_api_context>& ctx,
                                 const rest_api_result& r,
                                 const boost::property_tree::ptree& tree) {
    handler_type handler;
    {
        std::lock_guard<std::recursive_mutex> lock(ctx->mutex);
        if (ctx->delivered)
            return;
        ctx->delivered = true;
        handler.swap(ctx->handler);
    }
    if (handler)
        handler(r, tree);
}

bool read_json_text(const std::string& text, boost::property_tree::ptree& tree) {
    try {
        boost::property_tree::ptree parsed;
        util::read_json_bounded(text, parsed);
        tree.swap(parsed);
        return true;
    } catch (const std::exception&) {
        tree.clear();
        return false;
    }
}

std::shared_ptr<rest_api_stub> make_rest_api_stub(const boost::shared_ptr<http_client>& client,
                                                  const std::string& token,
                                                  boost::asio::io_service& io,
                                                  const rest_api_options& options) {
    return std::make_shared<rest_api_stub_impl>(client, token, io, options);
}

std::string to_disk_path(const std::string& path) {
    if (path.rfind("disk:/", 0) == 0)
        return path;
    if (!path.empty() && path[0] == '/')
        return "disk:" + path;
    return "disk:/" + path;
}

std::string from_disk_path(const std::string& path) {
    if (path.rfind("disk:/", 0) == 0)
        return path.substr(6);
    return path;
}

} // namespace velbox::core::detail
