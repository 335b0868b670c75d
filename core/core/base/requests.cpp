#include "core/core/base/core_base.h"

#include "core/http/http_client.h"
#include "core/util/base64.h"
#include "core/util/uri.h"

#include <boost/iostreams/device/null.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cctype>
#include <cstdio>
#include <mutex>

namespace velbox::core::detail {

request_pool_key make_request_pool_key(const std::string& url) {
    const util::uri u(url);
    const std::string port = std::to_string(u.port);
    return {util::compute_md5(u.scheme + u.host + port), u.scheme + "://" + u.host + ":" + port};
}

namespace {

bool equals_upper(const std::string& value, const char* word) {
    const std::size_t n = std::char_traits<char>::length(word);
    if (value.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(value[i])) !=
            std::toupper(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

bool has_value(const http::header_map& headers, const char* name, const char* word) {
    auto [begin, end] = headers.equal_range(name);
    for (auto i = begin; i != end; ++i)
        if (equals_upper(i->second, word))
            return true;
    return false;
}

// A JSON string member of the User-Agent record; values are escaped so that
// no setting can change the record's shape.
void add_member(std::string& text, const char* name, const std::string& value) {
    if (text.size() > 1)
        text += ',';
    text += '"';
    text += name;
    text += "\":\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            text += escape;
        } else {
            text += char(c);
        }
    }
    text += '"';
}

} // namespace

std::vector<char> make_request_body(const std::string& body, http::header_map& headers) {
    std::vector<char> bytes(body.begin(), body.end());
    if (headers.find("Content-Length") == headers.end())
        headers.emplace("Content-Length", std::to_string(bytes.size()));
    return bytes;
}

bool has_gzip_content_encoding(const http::header_map& headers) {
    return has_value(headers, "Content-Encoding", "gzip");
}

bool is_connection_close(const http::header_map& headers) {
    return has_value(headers, "Connection", "close");
}

std::string http_status_text(int status) {
    static const std::map<int, std::string>* table;
    static std::once_flag once;
    std::call_once(once, [] {
        table = new std::map<int, std::string>{
            {201, "Created"},          {202, "Accepted"},  {302, "Found"},
            {303, "See other"},        {403, "Forbidden"}, {404, "Not found"},
            {405, "Not allowed"},      {409, "Conflict"},  {412, "Precondition failed"},
            {413, "Entity too large"}, {423, "Locked"},    {503, "Service temporary unavailable"},
            {507, "Quota exceeded"}};
    });
    auto found = table->find(status);
    return found == table->end() ? std::to_string(status)
                                 : std::to_string(status) + " - " + found->second;
}

std::string core_base::new_session_id() {
    static const char digits[] = "0123456789abcdef";
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    std::string text;
    for (unsigned char byte : id) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

void core_base::set_oauth_token(const std::string& token) {
    boost::mutex::scoped_lock lock(mutex_);
    token_ = token;
    drop_token_services(token);
}

std::string core_base::user_agent_text(bool with_session) const {
    std::string json = "{";
    add_member(json, "os", os_);
    if (!version_.empty())
        add_member(json, "vsn", version_);
    if (!installation_id_.empty())
        add_member(json, "id", installation_id_);
    if (with_session || !session_id_.empty())
        add_member(json, "session_id", session_id_);
    if (!distribution_.empty())
        add_member(json, "dstr", distribution_);
    if (test_mode_ && json.find("\"test_mode\":\"1\"") == std::string::npos)
        add_member(json, "test_mode", "1");
    return "Velbox " + json + "}";
}

void core_base::rebuild_user_agent() {
    if (session_id_.empty())
        session_id_ = new_session_id();
    std::string text = user_agent_text(true);
    if (text == user_agent_)
        return;
    user_agent_ = std::move(text);
    if (http_client_)
        http_client_->set_user_agent(user_agent_);
}

std::string core_base::url_origin(const std::string& url) {
    for (std::size_t i = url.find('/'); i != std::string::npos; i = url.find('/', i)) {
        if (i + 1 < url.size() && url[i + 1] == '/') {
            i += 2;
            continue;
        }
        return url.substr(0, i);
    }
    return url;
}

boost::shared_ptr<http::http_request> core_base::acquire_http_request(const std::string& url) {
    const request_pool_key key = make_request_pool_key(url);
    auto found = idle_requests_.lower_bound(key);
    if (found != idle_requests_.end() && !(key < found->first)) {
        auto request = std::move(found->second.request);
        idle_requests_.erase(found);
        return request;
    }
    auto request = boost::make_shared<http::http_request>(pool_.get_io_service());
    if (!request_tls_context_)
        request_tls_context_ = http::make_tls_context();
    request->set_tls_context(request_tls_context_);
    return request;
}

boost::shared_ptr<http::http_request> core_base::make_request(const std::string& url) {
    if (!can_work() || !network_enabled_)
        return {};
    auto request = acquire_http_request(url);
    running_requests_.emplace(request, make_request_pool_key(url));
    return request;
}

void core_base::add_request_headers(http::header_map& headers, bool no_auth,
                                    const std::string& url) {
    if (!no_auth) {
        if (!token_.empty())
            headers.emplace("Authorization", "OAuth " + token_);
        else if (!login_.empty() && !password_.empty())
            headers.emplace("Authorization",
                            "Basic " + util::base64_encode(login_ + ":" + password_));
    }
    auto jar = cookies_.find(make_request_pool_key(url).origin);
    if (jar != cookies_.end() && !jar->second.empty()) {
        std::string value;
        for (const auto& [name, v] : jar->second) {
            if (!value.empty())
                value += "; ";
            value += name + "=" + v;
        }
        headers.emplace("Cookie", value);
    }
    std::string agent = user_agent_.empty() ? user_agent_text(false) : user_agent_;
    if (!agent.empty())
        headers.emplace("User-Agent", std::move(agent));
}

void core_base::process_response_status(const boost::system::error_code& ec, unsigned status,
                                        const http::header_map& headers, const std::string& url) {
    if (ec || status == 0)
        return;
    const steady_time now = steady_now();
    if (can_work()) {
        if (status == 401 && !is_account_origin(url)) {
            // Another origin (a redirect's target) has no use for the
            // account's token, which it was never sent: its refusal is that
            // request's failure, not the account's.
        } else if (status == 401) {
            unauthorized_times_.push_back(now);
            if (unauthorized_times_.size() == 3)
                enter_error_state(10);
        } else if (status == 402) {
            payment_required_times_.push_back(now);
            if (payment_required_times_.size() == 3)
                enter_error_state(11);
        } else if (status == 503) {
            unavailable_times_.push_back(now);
            if (unavailable_times_.size() == 3)
                queue_fallback_for();
        } else {
            const auto window =
                std::chrono::microseconds(timers_.status_window.total_microseconds());
            for (auto* list : {&unauthorized_times_, &payment_required_times_, &unavailable_times_})
                while (!list->empty() && list->front() + window < now)
                    list->pop_front();
        }
    }
    keep_response_cookies(headers, url);
}

bool core_base::is_account_origin(const std::string& url) const {
    const util::uri u(url);
    for (const std::string* origin :
         {&disk_url_, &settings_.rest_api_base, &settings_.data_sync_base, &settings_.oauth_origin})
        if (!origin->empty() && same_origin(u, util::uri(*origin)))
            return true;
    return false;
}

void core_base::keep_response_cookies(const http::header_map& headers, const std::string& url) {
    const std::string origin = make_request_pool_key(url).origin;
    auto [begin, end] = headers.equal_range("Set-cookie");
    for (auto i = begin; i != end; ++i) {
        const std::string& text = i->second;
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        const auto semicolon = text.find(';', eq);
        const std::string name = text.substr(0, eq);
        const std::string value = text.substr(
            eq + 1, semicolon == std::string::npos ? std::string::npos : semicolon - eq - 1);
        auto& jar = cookies_[origin];
        if (value.empty() || equals_upper(value, "deleted"))
            jar.erase(name);
        else if (!name.empty())
            jar.emplace(name, value);
        if (jar.empty())
            cookies_.erase(origin);
    }
}

void core_base::finish_stream_request(const std::shared_ptr<stream_request>& request,
                                      bool release_only) {
    if (release_only) {
        release_request(request->get_request());
        return;
    }
    namespace io = boost::iostreams;
    auto discard = std::make_shared<io::filtering_ostream>();
    discard->push(io::null_sink(), 4096);
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    boost::system::error_code ec;
    timer->expires_from_now(timers_.drain_limit, ec);
    if (ec)
        throw boost::system::system_error(ec, "expires_from_now");
    begin_async("release-request");
    auto core = self_as<core_base>();
    request->async_read(
        *discard, strand_.wrap([core, discard, request, timer](const boost::system::error_code& e) {
            core->on_drain_done(e, request);
        }));
    boost::weak_ptr<core_base> weak = core;
    std::weak_ptr<stream_request> weak_request = request;
    timer->async_wait(strand_.wrap([weak, weak_request](const boost::system::error_code& e) {
        if (auto c = weak.lock())
            c->on_drain_timeout(e, weak_request);
    }));
}

void core_base::on_drain_done(const boost::system::error_code& ec,
                              const std::shared_ptr<stream_request>& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec)
        release_request(request->get_request());
    else
        recycle_request(request->get_request());
    end_async("release-request");
}

void core_base::on_drain_timeout(const boost::system::error_code& ec,
                                 const std::weak_ptr<stream_request>& weak) {
    // A drain that finished first destroys the timer, which ends this wait
    // as aborted: the connection went back to the pool and must stay open,
    // since the next exchange may already have taken it from there.
    if (ec == boost::asio::error::operation_aborted)
        return;
    boost::mutex::scoped_lock lock(mutex_);
    if (auto request = weak.lock())
        release_request(request->get_request());
}

void core_base::recycle_request(const boost::shared_ptr<http::http_request>& request) {
    if (!can_work()) {
        release_request(request);
        return;
    }
    auto running = running_requests_.find(request);
    if (running == running_requests_.end())
        return;
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    boost::system::error_code ec;
    timer->expires_from_now(timers_.idle_release, ec);
    if (ec)
        throw boost::system::system_error(ec, "expires_from_now");
    boost::weak_ptr<core_base> weak = shared_from_this();
    std::weak_ptr<boost::asio::deadline_timer> weak_timer = timer;
    const request_pool_key key = running->second;
    timer->async_wait(strand_.wrap([weak, key, weak_timer](const boost::system::error_code&) {
        if (auto core = weak.lock())
            core->on_idle_connection_expired(key, weak_timer);
    }));
    idle_requests_.emplace(key, idle_request{request, std::move(timer)});
    running_requests_.erase(running);
}

void core_base::on_idle_connection_expired(
    const request_pool_key& key, const std::weak_ptr<boost::asio::deadline_timer>& weak_timer) {
    boost::mutex::scoped_lock lock(mutex_);
    auto timer = weak_timer.lock();
    if (!timer)
        return;
    auto [begin, end] = idle_requests_.equal_range(key);
    for (auto i = begin; i != end; ++i) {
        if (i->second.timer == timer) {
            log_ << "Releasing request to " << key.origin << std::endl;
            idle_requests_.erase(i);
            return;
        }
    }
}

void core_base::release_request(const boost::shared_ptr<http::http_request>& request) {
    if (!request)
        return;
    request->close();
    running_requests_.erase(request);
}

void core_base::close_requests() {
    for (auto& [weak, key] : running_requests_)
        if (auto request = weak.lock())
            request->close();
    running_requests_.clear();
    idle_requests_.clear();
}

} // namespace velbox::core::detail
