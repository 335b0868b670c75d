// The connection test: one PROPFIND of the remote root with the core's
// present connection and token tells whether the token is accepted, the
// account's quota figures and the user id the server reports; then the user
// id stored in the sync folder is read. One test runs at a time: a new one
// ends the one in progress, and a stop waits until it has ended.
#include "core/core/account/account_side.h"

#include "core/core/base/core_paths.h"
#include "core/core/base/core_requests.h"
#include "core/core/webdav/multistatus.h"
#include "core/linux/file_reader.h"

#include <boost/make_shared.hpp>

#include <charconv>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

const std::string test_propfind_body =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/>"
    "<quota-available-bytes/><quota-used-bytes/></prop></propfind>";

// A server that never answers must not hold the test for ever.
const boost::posix_time::time_duration test_time_limit = boost::posix_time::seconds(60);
// A multistatus of one response; a longer reply is no answer.
constexpr std::uint64_t test_body_limit = 64 * 1024;
// The stored user id is one short line.
constexpr std::size_t stored_uid_limit = 4096;

// The reader's target: the file's text, up to the limit.
struct stored_uid_text {
    std::string text;
    std::size_t write(const char* data, std::size_t n) {
        if (text.size() + n > stored_uid_limit)
            return 0;
        text.append(data, n);
        return n;
    }
};

// Decimal digits only: a sign (which a lexical cast would wrap) or any
// other text leaves the figure as it was.
void read_figure(const xml_tree& node, std::uint64_t& figure) {
    const std::string& text = node.data();
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
        figure = value;
}

} // namespace

void account_side::test_connection(test_callback_ptr callback, const std::string& sync_dir,
                                   const std::optional<std::string>& url,
                                   std::int64_t retry_interval_ms) {
    auto call = std::make_shared<posted_call>();
    {
        boost::mutex::scoped_lock lock(mutex_);
        auto params = std::make_shared<test_parameters>();
        params->sync_dir = sync_dir;
        params->url = url ? *url : remote_path(util::path(), false);
        params->retry_interval_ms = retry_interval_ms;
        auto self = self_as<account_side>();
        strand_.post([self, params, callback, call] {
            boost::mutex::scoped_lock inner(self->mutex_);
            account_side* s = self.get();
            s->stop_connection_test(std::make_shared<std::function<void()>>(
                [s, params, callback, call] {
                    s->start_connection_test(params, callback, [call] { call->signal(1); });
                }));
        });
    }
    call->wait();
}

void account_side::stop_connection_tests_and_wait() {
    auto call = std::make_shared<posted_call>();
    {
        boost::mutex::scoped_lock lock(mutex_);
        stop_connection_test(std::make_shared<std::function<void()>>([call] { call->signal(1); }));
    }
    call->wait();
    webdav_side::stop_connection_tests_and_wait();
}

void account_side::stop_connection_test(action_ptr completion) {
    if (!test_completion_) {
        (*completion)();
        return;
    }
    auto earlier = std::move(test_completion_);
    test_completion_ = std::make_shared<std::function<void()>>([earlier, completion] {
        if (earlier && *earlier)
            (*earlier)();
        (*completion)();
    });
    if (auto request = test_request_.lock())
        request->close();
    test_request_.reset();
    // Destroying the timer cancels its wait, which ends the test.
    test_retry_timer_.reset();
}

void account_side::start_connection_test(const test_parameters_ptr& params,
                                         const test_callback_ptr& callback,
                                         const signal_action& signal) {
    if (test_completion_) {
        stop_connection_test(std::make_shared<std::function<void()>>(
            [this, params, callback, signal] { start_connection_test(params, callback, signal); }));
        return;
    }
    test_completion_ = std::make_shared<std::function<void()>>([] {});
    auto request =
        util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(params->url));
    test_request_ = request;
    signal();
    send_test_propfind(params, callback, request);
}

void account_side::send_test_propfind(const test_parameters_ptr& params,
                                      const test_callback_ptr& callback,
                                      const stream_ptr& request) {
    http::header_map headers;
    add_request_headers(headers, false, params->url);
    headers.emplace("Depth", "0");
    const std::vector<char> bytes = make_request_body(test_propfind_body, headers);
    auto body = std::make_shared<boost::iostreams::filtering_istream>();
    body->push(string_source(std::string(bytes.begin(), bytes.end())), 4096);
    // The limit covers the whole attempt: sending, the head and the body.
    boost::weak_ptr<account_side> core = self_as<account_side>();
    const std::weak_ptr<stream_request> weak = request;
    auto holder = std::make_shared<std::weak_ptr<void>>();
    test_deadline_ = arm_at(task_now() + test_time_limit, [core, weak, holder] {
        if (auto self = core.lock()) {
            boost::mutex::scoped_lock lock(self->mutex_);
            self->on_test_deadline(weak, *holder);
        }
    });
    *holder = test_deadline_;
    request->async_request(
        "PROPFIND", params->url, headers,
        strand_bound([params, callback, body, request](account_side& s, const error_code& ec) {
            s.on_test_request_sent(ec, params, callback, body, request);
        }),
        connection(), tls_setup());
}

void account_side::on_test_deadline(const std::weak_ptr<stream_request>& request,
                                    const std::weak_ptr<void>& deadline) {
    auto live = request.lock();
    if (!live || !deadline.lock() || deadline.lock() != test_deadline_)
        return;
    live->close();
}

void account_side::on_test_request_sent(const error_code& ec, const test_parameters_ptr& params,
                                        const test_callback_ptr& callback, const in_stream& body,
                                        const stream_ptr& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        finish_test_request(params, callback, request, true, false);
        return;
    }
    request->async_write(*body, strand_bound([params, callback, body, request](
                                                 account_side& s, const error_code& e) {
        s.on_test_body_written(e, params, callback, request);
    }));
}

void account_side::on_test_body_written(const error_code& ec, const test_parameters_ptr& params,
                                        const test_callback_ptr& callback,
                                        const stream_ptr& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        finish_test_request(params, callback, request, true, false);
        return;
    }
    auto headers = std::make_shared<http::header_map>();
    request->async_read_response(
        headers.get(), strand_bound([headers, params, callback, request](
                                        account_side& s, const error_code& e, std::int64_t status) {
            s.on_test_response(e, status, headers, params, callback, request);
        }));
}

void account_side::on_test_response(const error_code& ec, std::int64_t status,
                                    const header_ptr& headers, const test_parameters_ptr& params,
                                    const test_callback_ptr& callback,
                                    const stream_ptr& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec || status == 0) {
        finish_test_request(params, callback, request, true, false);
        return;
    }
    if (status == 401 || status == 403) {
        if (test_request_.lock() == request)
            test_request_.reset();
        test_deadline_.reset();
        finish_stream_request(request, false);
        end_connection_test(callback, core_test_event(1));
        return;
    }
    std::string uid;
    // The first of the header's values.
    const auto found = headers->equal_range("Orvenna-Uid");
    if (found.first != found.second)
        uid = found.first->second;
    auto text = boost::make_shared<std::string>();
    auto out = std::make_shared<boost::iostreams::filtering_ostream>();
    out->push(string_sink(text, test_body_limit), 4096);
    request->async_read(*out, strand_bound([text, out, uid, params, callback, request](
                                               account_side& s, const error_code& e) {
        s.on_test_body(e, text, out, uid, params, callback, request);
    }));
}

void account_side::on_test_body(error_code ec, const body_text& text, const out_stream& out,
                                const std::string& uid, const test_parameters_ptr& params,
                                const test_callback_ptr& callback, const stream_ptr& request) {
    const bool stream_failure = !close_body_stream(*out, ec);
    boost::mutex::scoped_lock lock(mutex_);
    if (ec || stream_failure) {
        finish_test_request(params, callback, request, true, false);
        return;
    }
    test_deadline_.reset();
    recycle_request(request->get_request());
    xml_tree tree;
    read_xml_text(*text, tree);
    const xml_tree* root = multistatus_find(util::path(), tree);
    if (!root || !multistatus_is_collection(*root)) {
        // The connection is in the pool already: it is not handed back again.
        finish_test_request(params, callback, request, false, true);
        return;
    }
    if (const xml_tree* prop = multistatus_find_ok_prop(*root)) {
        std::uint64_t used = quota_[0];
        std::uint64_t available = quota_[1];
        for (const auto& [name, child] : *prop) {
            if (xml_name_matches(name, "quota-used-bytes"))
                read_figure(child, used);
            else if (xml_name_matches(name, "quota-available-bytes"))
                read_figure(child, available);
        }
        quota_[0] = used;
        quota_[1] = available;
        deliver_events(callback, core_test_event::core_test_event_with_quota(2, used, available));
    }
    if (test_request_.lock() == request)
        test_request_.reset();
    read_stored_uid(params, callback, uid);
}

void account_side::read_stored_uid(const test_parameters_ptr& params,
                                   const test_callback_ptr& callback, const std::string& uid) {
    // An empty sync folder names the working directory, as any relative path.
    const std::string path =
        (util::path(params->sync_dir) / sync_meta_dir_name() / "~uid").string();
    auto target = std::make_shared<stored_uid_text>();
    std::shared_ptr<file_reader> reader;
    try {
        reader = util::make_pool_io_object<file_reader, 1>(pool_, path, 16384);
    } catch (const std::exception&) {
        end_connection_test(callback, core_test_event::core_test_event_with_test(3, uid, ""));
        return;
    }
    reader->async_read(*target, file_reader::everything, 0,
                       strand_bound([reader, target, uid, callback](
                                        account_side& s, const error_code&, std::uint64_t) {
                           // A missing or unreadable file gives what was read.
                           reader->close();
                           boost::mutex::scoped_lock lock(s.mutex_);
                           s.end_connection_test(callback, core_test_event::core_test_event_with_test(
                                                               3, uid, target->text));
                       }));
}

void account_side::finish_test_request(const test_parameters_ptr& params,
                                       const test_callback_ptr& callback,
                                       const stream_ptr& request, bool close, bool recycled) {
    test_deadline_.reset();
    if (!recycled)
        finish_stream_request(request, close);
    if (test_request_.lock() == request) {
        test_request_.reset();
        if (params->retry_interval_ms != 0) {
            auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
            test_retry_timer_ = timer;
            timer->expires_from_now(boost::posix_time::milliseconds(params->retry_interval_ms));
            const std::weak_ptr<boost::asio::deadline_timer> weak = timer;
            auto self = self_as<account_side>();
            timer->async_wait(strand_.wrap([self, weak, params, callback](const error_code& ec) {
                boost::mutex::scoped_lock lock(self->mutex_);
                self->on_test_retry_timer(ec, weak, params, callback);
            }));
            return;
        }
    }
    end_connection_test(callback, core_test_event(0));
}

void account_side::on_test_retry_timer(const error_code& ec,
                                       const std::weak_ptr<boost::asio::deadline_timer>& timer,
                                       const test_parameters_ptr& params,
                                       const test_callback_ptr& callback) {
    auto live = timer.lock();
    if (!live || ec) {
        if (live && live == test_retry_timer_)
            test_retry_timer_.reset();
        end_connection_test(callback, core_test_event(0));
        return;
    }
    test_retry_timer_.reset();
    auto request =
        util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(params->url));
    test_request_ = request;
    send_test_propfind(params, callback, request);
}

void account_side::end_connection_test(const test_callback_ptr& callback,
                                       const core_test_event& e) {
    auto waiting = std::move(test_completion_);
    test_completion_.reset();
    if (waiting)
        (*waiting)();
    deliver_events(callback, e);
}

} // namespace velbox::core::detail
