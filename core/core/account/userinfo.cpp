// The user-information GET: who the signed-in user is, the account's state
// and its concurrency limits, read from the storage root's "?userinfo=all".
// A failure that may come from a broken network path waits for the internet
// test, which either sends the GET again over the fallback proxy or lets the
// failure be reported.
#include "core/core/account/account_side.h"

#include "core/core/base/core_requests.h"
#include "core/core/digest/digest_services.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/make_shared.hpp>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

// A reply is a few short lines; a longer body is no user information.
constexpr std::uint64_t userinfo_body_limit = 64 * 1024;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

bool is_tls_error(const error_code& ec) {
    return ec.category() == boost::asio::error::get_ssl_category();
}

int userinfo_failure_status(const error_code& ec) {
    return is_tls_error(ec) ? 2 : 7;
}

bool close_body_stream(boost::iostreams::filtering_ostream& out, error_code& ec) {
    try {
        out.reset();
    } catch (const boost::system::system_error& e) {
        if (!ec)
            ec = e.code();
    } catch (...) {
        return false;
    }
    return true;
}

userinfo_reply parse_userinfo_body(const std::string& body) {
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < body.size()) {
        auto end = body.find('\n', at);
        if (end == std::string::npos)
            end = body.size();
        std::string line = body.substr(at, end - at);
        at = end + 1;
        const auto colon = line.find(':');
        std::string key = line.substr(0, colon);
        std::string value;
        if (colon != std::string::npos) {
            const auto first = line.find_first_not_of(" \t", colon + 1);
            if (first != std::string::npos)
                value = line.substr(first);
        }
        values.emplace(std::move(key), std::move(value));
    }
    auto get = [&](const char* key) {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };
    userinfo_reply r;
    r.info.firstname = get("firstname");
    r.info.lastname = get("lastname");
    r.info.uid = get("uid");
    r.info.login = get("login");
    r.info.country = get("country");
    r.info.client_status = get("client_status");
    r.info.db_prefix = get("tablecast_db_prefix");
    r.info.is_b2b = get("is_b2b") == "true";
    r.upload_concurrency = get("upload_concurrency");
    r.download_concurrency = get("download_concurrency");
    r.concurrency = get("concurrency");
    const std::string fio = get("fio");
    if (r.info.firstname.empty() && r.info.lastname.empty() && !fio.empty()) {
        const auto blank = fio.find(' ');
        if (blank != std::string::npos) {
            r.info.firstname = fio.substr(0, blank);
            r.info.lastname = fio.substr(blank + 1);
        }
    }
    return r;
}

account_side::userinfo_request_info::userinfo_request_info(userinfo_context_ptr c,
                                                           std::shared_ptr<void> timer)
    : context(std::move(c)), deadline(std::move(timer)) {
    std::string& url = context->url;
    if (url.size() > 9 && ends_with(url, "?userinfo"))
        url += "=all";
}

void account_side::userinfo_request_info::add_property(const std::string& name,
                                                       const std::string& text) {
    if (userinfo)
        userinfo->properties.emplace(name, text);
}

void account_side::request_userinfo(const userinfo_context_ptr& context) {
    boost::mutex::scoped_lock lock(mutex_);
    start_userinfo_get(context);
}

void account_side::start_userinfo_get(const std::string& url, int timeout_ms, bool follow_up) {
    auto context = std::make_shared<userinfo_request_context>();
    context->url = url;
    context->timeout_ms = timeout_ms;
    context->follow_up = follow_up;
    start_userinfo_get(context);
}

void account_side::start_userinfo_get(const userinfo_context_ptr& context) {
    if (userinfo_stop_waiter_) {
        finish_userinfo(context, core_userinfo_event(7));
        log_ << "User info GET stop pending" << std::endl;
        return;
    }
    auto stream = util::make_pool_io_object<stream_request, 1>(pool_,
                                                              acquire_http_request(context->url));
    http::header_map headers;
    add_request_headers(headers, false, context->url);
    const std::pair<const char*, const std::string*> install[] = {
        {"X-Install-Product", &install_product_},
        {"X-Install-SerialNumber", &install_serial_number_},
        {"X-Install-Manufacturer", &install_manufacturer_},
        {"X-Install-DeviceID", &install_device_id_},
        {"X-Install-OS", &install_os_},
    };
    for (const auto& [name, value] : install)
        if (!value->empty())
            headers.emplace(name, *value);
    for (const auto& name : oem_)
        headers.emplace("Orvenna-OEM", name);
    std::shared_ptr<void> timer;
    const weak_stream weak = stream;
    if (context->timeout_ms != 0) {
        // Weak: a timer must not keep its core.
        boost::weak_ptr<account_side> core = self_as<account_side>();
        auto holder = std::make_shared<std::weak_ptr<void>>();
        timer = arm_at(task_now() + boost::posix_time::milliseconds(context->timeout_ms),
                       [core, weak, holder] {
                           auto self = core.lock();
                           if (!self)
                               return;
                           boost::mutex::scoped_lock lock(self->mutex_);
                           self->on_userinfo_timeout(weak, *holder);
                       });
        *holder = timer;
    }
    auto info = std::make_shared<userinfo_request_info>(context, timer);
    context->via_fallback_route = on_fallback_proxy();
    stream->async_request("GET", context->url, headers,
                          strand_bound([weak, info](account_side& s, const error_code& ec) {
                              s.on_userinfo_get_request(ec, weak, info);
                          }),
                          connection(), tls_setup());
    userinfo_requests_.insert(stream);
    log_ << "User info GET" << std::endl;
    begin_async("userinfo");
}

void account_side::end_failed_userinfo_step(const stream_ptr& stream, const userinfo_info_ptr& info,
                                            int status) {
    release_request(stream->get_request());
    userinfo_requests_.erase(stream);
    notify_userinfo_stop_waiter();
    finish_userinfo(info->context, core_userinfo_event(status));
}

void account_side::drop_userinfo_request(const stream_ptr& stream) {
    userinfo_requests_.erase(stream);
    notify_userinfo_stop_waiter();
}

bool account_side::userinfo_step_live(const stream_ptr& stream, const userinfo_info_ptr& info,
                                      const error_code& ec, const char* name, int error_status) {
    if (!stream) {
        finish_userinfo(info->context, core_userinfo_event(7));
        log_ << name << " cancelled" << std::endl;
        end_async("userinfo");
        return false;
    }
    if (!ec)
        return true;
    end_failed_userinfo_step(stream, info, error_status);
    log_ << name << error_suffix(ec) << std::endl;
    end_async("userinfo");
    return false;
}

void account_side::on_userinfo_get_request(const error_code& ec, const weak_stream& weak,
                                           const userinfo_info_ptr& info) {
    boost::mutex::scoped_lock lock(mutex_);
    auto stream = weak.lock();
    if (!userinfo_step_live(stream, info, ec, "User info GET request",
                            userinfo_failure_status(ec)))
        return;
    auto headers = std::make_shared<http::header_map>();
    stream->async_read_response(
        headers.get(), strand_bound([weak, info, headers](account_side& s, const error_code& e,
                                                          std::int64_t status) {
            s.on_userinfo_get_response(e, status, weak, info);
        }));
}

void account_side::on_userinfo_get_response(const error_code& ec, std::int64_t status,
                                            const weak_stream& weak,
                                            const userinfo_info_ptr& info) {
    boost::mutex::scoped_lock lock(mutex_);
    auto stream = weak.lock();
    // A connection that ends before the head is told apart.
    if (!userinfo_step_live(stream, info, ec, "User info GET response",
                            ec == boost::asio::error::eof ? 6 : userinfo_failure_status(ec)))
        return;
    auto body = boost::make_shared<std::string>();
    auto out = std::make_shared<boost::iostreams::filtering_ostream>();
    out->push(string_sink(body, userinfo_body_limit), 4096);
    stream->async_read(*out, strand_bound([status, body, out, weak, info](account_side& s,
                                                                         const error_code& e) {
        s.on_userinfo_get_receive(e, status, body, out, weak, info);
    }));
}

void account_side::on_userinfo_get_receive(error_code ec, std::int64_t status,
                                           const body_text& body, const out_stream& out,
                                           const weak_stream& weak,
                                           const userinfo_info_ptr& info) {
    const bool closed = close_body_stream(*out, ec);
    boost::mutex::scoped_lock lock(mutex_);
    auto stream = weak.lock();
    if (!userinfo_step_live(stream, info, ec, "User info GET receive",
                            userinfo_failure_status(ec)))
        return;
    if (!closed) {
        end_failed_userinfo_step(stream, info, 7);
        log_ << "User info GET stream error \a" << std::endl;
        end_async("userinfo");
        return;
    }
    if (status == 200) {
        if (take_userinfo_body(stream, info, *body))
            return;
        finish_stream_request(stream, false);
        drop_userinfo_request(stream);
        end_async("userinfo");
        return;
    }
    finish_stream_request(stream, false);
    drop_userinfo_request(stream);
    log_ << "User info GET " << http_status_text(int(status)) << std::endl;
    finish_userinfo_by_status(info, status, *body);
    end_async("userinfo");
}

bool account_side::take_userinfo_body(const stream_ptr& stream, const userinfo_info_ptr& info,
                                      const std::string& body) {
    const userinfo_reply reply = parse_userinfo_body(body);
    const core_userinfo_event::userinfo& record = reply.info;
    // The user id and the limits count whatever the rest of the reply says.
    if (record.uid != uid_) {
        uid_ = record.uid;
        start_push_channel();
    }
    concurrency_limits_.set_upload(reply.upload_concurrency);
    concurrency_limits_.set_download(reply.download_concurrency);
    concurrency_limits_.set_total(reply.concurrency);
    if (record.uid.empty() || record.login.empty()) {
        finish_userinfo(info->context, core_userinfo_event(unreadable_reply_status));
        log_ << "User info GET invalid response body" << std::endl;
        return false;
    }
    log_ << "User info GET OK (concurrency " << concurrency_limits_.upload_or_1() << " / "
         << concurrency_limits_.download_or_1() << " / " << concurrency_limits_.total_or_1() << ")"
         << std::endl;
    if (concurrency_override_)
        log_ << "Concurrency override ( " << concurrency_override_->upload_or_1() << " / "
             << concurrency_override_->download_or_1() << " / "
             << concurrency_override_->total_or_1() << ")" << std::endl;
    on_userinfo_db_prefix(record.db_prefix);
    if (info->context->follow_up) {
        info->userinfo = std::make_shared<core_userinfo_event::userinfo>(record);
        start_userinfo_propfind(stream, info);
        return true;
    }
    finish_userinfo(info->context, core_userinfo_event::core_userinfo_event_with_userinfo(record));
    return false;
}

void account_side::finish_userinfo_by_status(const userinfo_info_ptr& info, std::int64_t status,
                                             const std::string& body) {
    // A disabled or banned account is told as such, with its record.
    if (info->userinfo &&
        (info->userinfo->client_status == "disabled" || info->userinfo->client_status == "banned")) {
        finish_userinfo(info->context,
                        core_userinfo_event::core_userinfo_event_with_userinfo(*info->userinfo));
        return;
    }
    int code = 7;
    if (status == 401)
        code = body == "Access forbidden" ? 5 : 1;
    else if (status == 402)
        code = 4;
    else if (status == 503)
        code = 3;
    finish_userinfo(info->context, core_userinfo_event(code));
}

void account_side::finish_userinfo(const userinfo_context_ptr& context,
                                   const core_userinfo_event& e) {
    const auto& callback = context->callback;
    if (!callback)
        return;
    const int result = e.as<core_userinfo_event::userinfo_descriptor>().result;
    if (result == 7 || result == 2) {
        if (!context->via_fallback_route && internet_test_due()) {
            auto self = self_as<account_side>();
            add_internet_test_waiter(
                strand_.wrap([self, context] { self->request_userinfo(context); }),
                [callback, e] { (*callback)(std::list<core_userinfo_event>{e}); });
            return;
        }
        restart_internet_test();
    }
    deliver_events(callback, e);
}

void account_side::on_userinfo_timeout(const weak_stream& weak, const std::weak_ptr<void>& timer) {
    auto stream = weak.lock();
    if (!stream || !timer.lock())
        return;
    stream->close();
    log_ << "User info GET timeout" << std::endl;
}

void account_side::notify_userinfo_stop_waiter() {
    if (!userinfo_requests_.empty() || !userinfo_stop_waiter_)
        return;
    auto waiter = std::move(userinfo_stop_waiter_);
    userinfo_stop_waiter_.reset();
    (*waiter)();
}

void account_side::stop_userinfo_and_wait() {
    auto call = std::make_shared<posted_call>();
    auto signal = [call] { call->signal(1); };
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (userinfo_stop_waiter_) {
            // Every stopper wakes when the last exchange ends.
            auto earlier = userinfo_stop_waiter_;
            userinfo_stop_waiter_ = std::make_shared<std::function<void()>>([signal, earlier] {
                signal();
                (*earlier)();
            });
        } else {
            if (userinfo_requests_.empty())
                return;
            userinfo_stop_waiter_ = std::make_shared<std::function<void()>>(signal);
            for (const auto& stream : userinfo_requests_)
                stream->close();
        }
    }
    call->wait();
}

} // namespace velbox::core::detail
