// The internet connectivity test: two plain-HTTP probes that answer 204, one
// of the service and one of an outside party. When only the outside party
// answers, twice, the core moves its connections onto the fallback proxy and
// lets the waiting requests try again through it; otherwise they give up.
#include "core/core/base/core_requests.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

namespace {
using boost::system::error_code;
constexpr std::uint32_t service_answered = 0x1;
constexpr std::uint32_t outside_answered = 0x2;
constexpr long test_spacing_us = 20'000'000;

std::shared_ptr<core::generic_request_info> make_probe_request(const std::string& url,
                                                               const http::header_map& headers,
                                                               const std::string& body,
                                                               bool probe_flag) {
    return core::make_generic_request_info("GET", url, headers, body, probe_flag);
}
} // namespace

bool webdav_side::is_fallback_proxy_host() const {
    return !settings_.tunnel_host.empty() && proxy_host_ == settings_.tunnel_host;
}

bool webdav_side::internet_test_due() {
    // Without a fallback proxy a test could only end in giving up.
    if (settings_.tunnel_host.empty() || connection_tests_stopped_)
        return false;
    // A proxy of the user's is never tested.
    if (!proxy_kind_.empty() && !is_fallback_proxy_host())
        return false;
    if (!internet_test_last_.is_special()) {
        const auto since = task_now() - internet_test_last_;
        if (since.is_special() || since.total_microseconds() < test_spacing_us)
            return false;
    }
    start_internet_test(true);
    return true;
}

void webdav_side::start_internet_test(bool probe_flag) {
    auto context = make_internet_test_context(2, probe_flag);
    send_internet_probe(context, settings_.service_probe_url);
    send_internet_probe(context, settings_.outside_probe_url);
    log_ << "TEST inet" << std::endl;
}

void webdav_side::send_internet_probe(const std::shared_ptr<internet_test_context>& context,
                                      const std::string& url) {
    auto cancel = std::make_shared<generic_request_cancel>();
    {
        boost::mutex::scoped_lock lock(probes_mutex_);
        probes_in_flight_.push_back(cancel);
    }
    generic_request_params params{true, util::path(), 0, 1};
    params.cancel = cancel;
    auto self = self_as<webdav_side>();
    send_generic_request(
        make_probe_request(url, http::header_map(), std::string(), context->direct), params,
        [self, context, url, cancel](const error_code& ec,
                                     std::shared_ptr<generic_response_info> response) {
            self->on_internet_probe(ec, response, context, url);
            // Counted out only once the completion has run, so that a stop
            // that waits for it finds the test's waiters handed out.
            boost::mutex::scoped_lock lock(self->probes_mutex_);
            self->probes_in_flight_.remove(cancel);
            self->probes_done_.notify_all();
        });
}

void webdav_side::on_internet_probe(const error_code& ec,
                                    const std::shared_ptr<generic_response_info>& response,
                                    const std::shared_ptr<internet_test_context>& context,
                                    const std::string& url) {
    boost::mutex::scoped_lock test_lock(context->lock);
    // The core log and the connection settings are the core mutex's.
    boost::mutex::scoped_lock lock(mutex_);
    --context->outstanding;
    const bool service = url == settings_.service_probe_url;
    const char* tag = service ? "o" : "g";
    if (ec)
        log_ << "TEST inet " << tag << error_suffix(ec) << std::endl;
    else if (!response)
        log_ << "TEST inet " << tag << " error \a no response" << std::endl;
    else if (response->status == 204)
        context->answered |= service ? service_answered
                                     : (url == settings_.outside_probe_url ? outside_answered : 0);
    else
        log_ << "TEST inet " << tag << " error \a " << http_status_text(response->status)
             << std::endl;
    if (context->outstanding != 0)
        return;
    const bool outside_only = context->answered == outside_answered;
    if (outside_only && !context->reprobed && !connection_tests_stopped_) {
        context->outstanding = 1;
        context->reprobed = true;
        send_internet_probe(context, settings_.service_probe_url);
        return;
    }
    auto waiters = std::move(internet_test_waiters_);
    internet_test_waiters_.clear();
    if (outside_only && !connection_tests_stopped_ && use_fallback_proxy()) {
        for (auto& w : waiters)
            pool_.get_io_service().post(std::move(w.first));
        return;
    }
    internet_test_last_ = task_now();
    for (auto& w : waiters)
        event_io_service_.post(std::move(w.second));
}

bool webdav_side::use_fallback_proxy() {
    if (!proxy_kind_.empty())
        return is_fallback_proxy_host();
    if (settings_.tunnel_host.empty())
        return false;
    choose_connection("https", settings_.tunnel_host, settings_.tunnel_port, std::nullopt,
                      std::nullopt);
    note_tunnel_switch();
    internet_test_last_ = boost::posix_time::ptime();
    return true;
}

void webdav_side::restart_internet_test() {
    if (!is_fallback_proxy_host())
        return;
    internet_test_time_ = boost::posix_time::ptime();
    tunnel_switch_time_.reset();
    internet_test_last_ = boost::posix_time::ptime();
    choose_connection("", "", 0, std::nullopt, std::nullopt);
}

void webdav_side::add_internet_test_waiter(std::function<void()> retry,
                                           std::function<void()> give_up) {
    internet_test_waiters_.emplace_back(std::move(retry), std::move(give_up));
}

void webdav_side::stop_connection_tests_and_wait() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        connection_tests_stopped_ = true;
    }
    std::list<std::shared_ptr<generic_request_cancel>> running;
    {
        boost::mutex::scoped_lock lock(probes_mutex_);
        running = probes_in_flight_;
    }
    for (const auto& cancel : running)
        cancel->cancel();
    boost::mutex::scoped_lock lock(probes_mutex_);
    probes_done_.wait(lock, [this] { return probes_in_flight_.empty(); });
}

} // namespace velbox::core::detail
