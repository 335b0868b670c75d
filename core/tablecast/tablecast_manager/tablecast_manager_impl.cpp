#include "core/tablecast/tablecast_manager/tablecast_manager_impl.h"

#include "core/http/http_request.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include <algorithm>

namespace velbox::tablecast {

namespace {

const std::string log_prefix = "[Tablecast Manager] ";
const std::string rule_line = std::string(115, '=') + "\n";
const std::string queries_line = std::string(52, '-') + "queries" + std::string(56, '-') + "\n";
const std::string headers_line = std::string(52, '-') + "headers" + std::string(56, '-') + "\n";
const std::string body_line = std::string(54, '-') + "body" + std::string(57, '-') + "\n";

bool usable(const boost::system::error_code& ec, const std::shared_ptr<generic_response_info>& r) {
    return !ec && r && r->status != 0;
}

// The revision of the first "ETag" header (name compared without case).
std::optional<int> etag_revision(const generic_response_info& r) {
    for (const auto& [name, value] : r.headers)
        if (core::http::header_name_equals(name, "ETag"))
            return revision_from_etag(value);
    return std::nullopt;
}

// A reply whose body is one JSON value of type T, accepted with one of the
// `accepted` statuses: the handler gets the status and the value, or a
// failure (no usable reply, a body that does not parse) or the HTTP error.
template <class T, class Handler>
std::function<void(const boost::system::error_code&, const std::shared_ptr<generic_response_info>&)>
json_reply(Handler handler, std::initializer_list<int> accepted) {
    return [handler, ok = std::vector<int>(accepted)](
               const boost::system::error_code& ec,
               const std::shared_ptr<generic_response_info>& r) {
        if (!usable(ec, r))
            return handler(op_failure, 0, nullptr);
        if (std::find(ok.begin(), ok.end(), r->status) == ok.end())
            return handler(op_http_error, r->status, nullptr);
        std::shared_ptr<T> value;
        try {
            value = std::make_shared<T>(T::from_json(r->body));
        } catch (const tablecast_exception&) {
            return handler(op_failure, 0, nullptr);
        }
        handler(op_success, r->status, value);
    };
}

} // namespace

tablecast_manager_impl::tablecast_manager_impl(std::shared_ptr<tablecast_http_client> transport,
                                               std::string token, std::string base_url)
    : transport_(std::move(transport)), token_(std::move(token)), base_url_(std::move(base_url)),
      host_(core::http::host_header(base_url_)) {}

void tablecast_manager_impl::set_token(const std::string& token) {
    token_ = token;
}

void tablecast_manager_impl::set_logger(const std::shared_ptr<tablecast_logger>& logger) {
    logger_ = logger;
}

void tablecast_manager_impl::flush_log() {
    if (!logger_)
        return;
    log_buffer_ << '\n';
    logger_->log(log_buffer_.str());
    log_buffer_.str(std::string());
}

void tablecast_manager_impl::write_body(const std::string& body) {
    bool indented = false;
    // A body too deep for the reader is logged as it came.
    if (json_depth_within(body)) {
        try {
            boost::property_tree::ptree tree;
            std::istringstream in(body);
            boost::property_tree::read_json(in, tree);
            std::ostringstream out;
            boost::property_tree::write_json(out, tree, true);
            log_buffer_ << out.str();
            indented = true;
        } catch (const boost::property_tree::ptree_error&) {
        }
    }
    if (!indented)
        log_buffer_ << body;
    log_buffer_ << '\n';
}

void tablecast_manager_impl::write_request_dump(const generic_request_info& r) {
    log_buffer_ << rule_line << r.method << ' ' << r.base_url << r.path << '\n';
    if (!r.query.empty()) {
        log_buffer_ << queries_line;
        for (const auto& [name, value] : r.query) {
            log_buffer_ << name;
            if (value)
                log_buffer_ << ": " << *value;
            log_buffer_ << '\n';
        }
        log_buffer_ << '\n';
    }
    if (!r.headers.empty()) {
        log_buffer_ << headers_line;
        // The credential stays out of the log.
        for (const auto& [name, value] : r.headers)
            if (!core::http::header_name_equals(name, "Authorization"))
                log_buffer_ << name << ": " << value << '\n';
        log_buffer_ << '\n';
    }
    if (!r.body.empty()) {
        log_buffer_ << body_line;
        write_body(r.body);
    }
    log_buffer_ << rule_line;
}

void tablecast_manager_impl::write_reply_dump(const generic_response_info& r) {
    log_buffer_ << rule_line << "HTTP " << r.status << '\n';
    if (!r.headers.empty()) {
        log_buffer_ << headers_line;
        for (const auto& [name, value] : r.headers)
            log_buffer_ << name << ": " << value << '\n';
        log_buffer_ << '\n';
    }
    if (!r.body.empty()) {
        log_buffer_ << body_line;
        write_body(r.body);
    }
    log_buffer_ << rule_line;
}

bool tablecast_manager_impl::received(const std::string& words,
                                      const boost::system::error_code& ec, const reply& response) {
    if (logging()) {
        log_buffer_ << log_prefix << words << " --- received HTTP response: \n";
        if (ec)
            log_buffer_ << " error \a (\"" << ec.value() << ", " << ec.message() << "\")";
        if (response)
            write_reply_dump(*response);
        flush_log();
    }
    return usable(ec, response);
}

void tablecast_manager_impl::send_request(
    const std::string& words, const std::string& method, const std::string& database_id,
    database_context context, const std::string& suffix, std::string body,
    const std::optional<int>& if_match,
    std::function<void(const boost::system::error_code&, const reply&)> done) {
    if (logging()) {
        log_buffer_ << log_prefix << words << " --- id: " << database_id;
        if (if_match)
            log_buffer_ << ", revision: " << *if_match;
        flush_log();
    }
    auto request = std::make_shared<generic_request_info>();
    request->method = method;
    request->base_url = base_url_;
    request->path = std::string("/v1/data/") + (context == user_context ? "user" : "app") +
                    "/databases/" + database_id + suffix;
    request->headers.emplace("Host", host_);
    request->headers.emplace("Content-Type", "application/json");
    if (!token_.empty())
        request->headers.emplace("Authorization", "OAuth " + token_);
    if (if_match)
        request->headers.emplace("If-Match", std::to_string(*if_match));
    request->body = std::move(body);
    if (logging()) {
        log_buffer_ << log_prefix << (if_match ? std::string(" Applying delta") : words)
                    << " --- sending HTTP request: \n";
        write_request_dump(*request);
        flush_log();
    }
    weak_self weak = weak_from_this();
    transport_->send(request, 1,
                     [weak, words, done = std::move(done)](const boost::system::error_code& ec,
                                                           const reply& response) {
                         if (auto self = weak.lock())
                             self->received(words, ec, response);
                         done(ec, response);
                     });
}

void tablecast_manager_impl::create_database(const std::string& id, database_context context,
                                             info_handler handler) {
    if (!valid_database_id(id)) {
        handler(op_failure, 0, nullptr);
        return;
    }
    send_request("Creating database", "PUT", id, context, "", "", std::nullopt,
                 json_reply<database_info>(handler, {200, 201}));
}

void tablecast_manager_impl::get_database_info(const std::string& id, database_context context,
                                               info_handler handler) {
    if (!valid_database_id(id)) {
        handler(op_failure, 0, nullptr);
        return;
    }
    send_request("Getting database info", "GET", id, context, "", "", std::nullopt,
                 json_reply<database_info>(handler, {200}));
}

void tablecast_manager_impl::get_database_snapshot(const std::string& id,
                                                   database_context context,
                                                   snapshot_handler handler) {
    if (!valid_database_id(id)) {
        handler(op_failure, 0, nullptr);
        return;
    }
    send_request("Getting database snapshot", "GET", id, context, "/snapshot", "", std::nullopt,
                 json_reply<database_snapshot>(handler, {200}));
}

void tablecast_manager_impl::apply_delta(const std::string& id, database_context context,
                                         const database_delta& delta, int revision,
                                         delta_handler handler) {
    if (!valid_database_id(id)) {
        handler(op_failure, 0, -1);
        return;
    }
    send_request("Applying delta", "POST", id, context, "/deltas", delta.to_json(), revision,
                 [handler](const boost::system::error_code& ec, const reply& r) {
                     if (!usable(ec, r))
                         return handler(op_failure, 0, -1);
                     if (r->status != 201 && r->status != 409 && r->status != 410)
                         return handler(op_http_error, r->status, -1);
                     const std::optional<int> next = etag_revision(*r);
                     if (!next)
                         return handler(op_failure, 0, -1);
                     handler(r->status == 201 ? op_success : op_http_error, r->status, *next);
                 });
}

std::shared_ptr<tablecast_db_modifier>
tablecast_manager_impl::open_modifier(const std::string& id, database_context context,
                                      int revision, delta_handler handler) {
    std::shared_ptr<tablecast_manager_impl> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        // The interface answers an unowned manager with the Boost exception.
        throw boost::bad_weak_ptr();
    }
    return std::make_shared<tablecast_db_modifier_impl>(std::move(self), id, context, revision,
                                                        std::move(handler));
}

void tablecast_manager_impl::delete_database(const std::string& id, database_context context,
                                             delete_handler handler) {
    if (!valid_database_id(id)) {
        handler(op_failure, 0);
        return;
    }
    send_request("Deleting database", "DELETE", id, context, "", "", std::nullopt,
                 [handler](const boost::system::error_code& ec, const reply& r) {
                     if (!usable(ec, r))
                         return handler(op_failure, 0);
                     const bool ok = r->status >= 200 && r->status <= 299;
                     handler(ok ? op_success : op_http_error, r->status);
                 });
}

std::shared_ptr<tablecast_manager>
make_tablecast_manager(std::shared_ptr<tablecast_http_client> transport, const std::string& token,
                       const std::string& base_url) {
    return std::make_shared<tablecast_manager_impl>(std::move(transport), token, base_url);
}

} // namespace velbox::tablecast
