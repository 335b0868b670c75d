// The install report: one GET to the disk URL origin at a time, through a
// chain of continuations. A newer report or a flush closes the request in
// flight; its completion resumes the chain, which starts the next step.
#include "core/core/base/core_base.h"

namespace velbox::core::detail {

int core_base::report_install(std::shared_ptr<install_listener> listener, bool desktop) {
    auto started = std::make_shared<posted_call>();
    {
        boost::mutex::scoped_lock lock(mutex_);
        auto self = self_as<core_base>();
        strand_.post([self, desktop, listener, started] {
            self->schedule_install_event(desktop, listener, started);
        });
    }
    started->wait();
    return 0;
}

void core_base::flush_install_events() {
    auto done = std::make_shared<posted_call>();
    {
        boost::mutex::scoped_lock lock(mutex_);
        chain_install_step([done] { done->signal(1); });
    }
    done->wait();
}

void core_base::deliver_install_events(const std::shared_ptr<install_listener>& listener,
                                       int kind) {
    if (listener)
        deliver_events(listener, core_install_event(kind));
}

void core_base::schedule_install_event(bool desktop,
                                       const std::shared_ptr<install_listener>& listener,
                                       const std::shared_ptr<posted_call>& started) {
    boost::mutex::scoped_lock lock(mutex_);
    auto self = self_as<core_base>();
    chain_install_step([self, desktop, listener, started] {
        self->queue_install_event(desktop, listener, started);
    });
}

void core_base::chain_install_step(chain_step step) {
    if (!install_continuation_) {
        step();
        return;
    }
    auto previous = install_continuation_;
    install_continuation_ = std::make_shared<chain_step>([previous, step] {
        (*previous)();
        step();
    });
    auto request = std::exchange(install_request_, std::weak_ptr<stream_request>()).lock();
    if (request)
        request->close();
}

void core_base::resume_install_chain() {
    if (auto next = std::exchange(install_continuation_, nullptr))
        (*next)();
}

void core_base::queue_install_event(bool desktop, const std::shared_ptr<install_listener>& listener,
                                    const std::shared_ptr<posted_call>& started) {
    if (install_continuation_) {
        auto self = self_as<core_base>();
        chain_install_step([self, desktop, listener, started] {
            self->queue_install_event(desktop, listener, started);
        });
        return;
    }
    install_continuation_ = std::make_shared<chain_step>([] {});
    auto request =
        util::make_pool_io_object<stream_request, 1>(pool_, acquire_http_request(disk_url()));
    install_request_ = request;
    started->signal(1);
    send_install_event(desktop, listener, request);
}

void core_base::send_install_event(bool desktop, const std::shared_ptr<install_listener>& listener,
                                   const std::shared_ptr<stream_request>& request) {
    std::string url = disk_url();
    http::header_map headers;
    add_request_headers(headers, false, url);
    if (url.empty() || url.back() != '/')
        url += '/';
    url += std::string("?install&desktop=") + (desktop ? "1" : "0");
    auto self = self_as<core_base>();
    request->async_request(
        "GET", url, headers,
        strand_.wrap([self, desktop, listener, request](const boost::system::error_code& ec) {
            self->on_install_request_sent(ec, desktop, listener, request);
        }),
        connection_, ssl_context_setup_);
}

void core_base::on_install_request_sent(const boost::system::error_code& ec, bool desktop,
                                        const std::shared_ptr<install_listener>& listener,
                                        const std::shared_ptr<stream_request>& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        if (install_request_.lock() == request)
            install_request_.reset();
        release_request(request->get_request());
        resume_install_chain();
        deliver_install_events(listener, 0);
        return;
    }
    auto headers = std::make_shared<http::header_map>();
    auto self = self_as<core_base>();
    request->async_read_response(
        headers.get(), strand_.wrap([self, desktop, listener, headers, request](
                                        const boost::system::error_code& e, std::int64_t status) {
            self->on_install_reply(e, status, desktop, listener, headers, request);
        }));
}

void core_base::on_install_reply(const boost::system::error_code& ec, std::int64_t status, bool,
                                 const std::shared_ptr<install_listener>& listener,
                                 const std::shared_ptr<http::header_map>& headers,
                                 const std::shared_ptr<stream_request>& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (install_request_.lock() == request)
        install_request_.reset();
    finish_stream_request(request, ec || status == 0 || is_connection_close(*headers));
    resume_install_chain();
    int kind = 0;
    if (!ec && status == 200)
        kind = 2;
    else if (status == 401 || status == 403)
        kind = 1;
    deliver_install_events(listener, kind);
}

} // namespace velbox::core::detail
