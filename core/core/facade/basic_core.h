// The handle through which the daemon, the token command and the proxy test
// drive the sync core: it owns the core, a thread of its own, and the two
// queues in which file notifications are batched to the core.
#pragma once

#include "core/core/facade/core_impl.h"
#include "core/core/facade/core_listeners.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace velbox::core {

template <class Core>
class basic_core {
public:
    basic_core();
    ~basic_core();
    basic_core(const basic_core&) = delete;
    basic_core& operator=(const basic_core&) = delete;

    using listener = basic_core_listeners<basic_core>;

    const boost::shared_ptr<Core>& core() const { return core_; }

    // Starts the core with `handler` as the listener of its events (the
    // application's events handler of its receiver); returns once the run
    // has started.
    void start(const util::path& root, boost::shared_ptr<listener> handler, int flags);
    void stop_core();
    int list_directory(const util::path& p, boost::shared_ptr<listener> l, bool flag);
    void publish(const util::path& p, boost::shared_ptr<listener> l);
    void unpublish(const util::path& p, boost::shared_ptr<listener> l);
    // A password grant for `login` with the core's own OAuth server and
    // application; a captcha comes as an image. Returns once it has started;
    // the outcome reaches `l` on the event thread.
    void request_token(const std::string& login, const std::string& password,
                       boost::shared_ptr<listener> l);
    void report_activity_settings();
    void exclude_add_url(const std::string& url, bool flag);
    // A connection test of the account for the sync folder (no URL of its
    // own, no retries); its outcome reaches `l` on the event thread.
    void test_connection(const std::string& sync_dir,
                         boost::shared_ptr<basic_core_test_events<basic_core>> l);
    // The user information at `url`; the outcome reaches `l` with `flag`.
    void request_userinfo(const std::string& url,
                          boost::shared_ptr<basic_core_userinfo_events<basic_core>> l, int flag);

    // Relays of the event lists to the listener interfaces.
    void relay_core_events(const core_event_list& events, basic_core_events<basic_core>& l);
    void relay_auth_events(const std::list<core_auth_event>& events,
                           basic_core_auth_events<basic_core>& l);
    void relay_userinfo_events(const std::list<core_userinfo_event>& events,
                               basic_core_userinfo_events<basic_core>& l, void* cookie);
    void relay_test_events(const std::list<core_test_event>& events,
                           basic_core_test_events<basic_core>& l);
    void relay_share_events(const std::list<core_share_event>& events,
                            basic_core_share_events<basic_core>& l);
    void relay_quota_events(const std::list<core_quota_event>& events,
                            basic_core_quota_events<basic_core>& l, void* cookie);
    void relay_task_events(int result, const detail::directory_contents* contents,
                           const util::path& p, basic_core_task_events<basic_core>& l);

    // File notifications of the daemon, handed to the core in batches.
    void queue_changed_path(const std::string& p, bool flag);
    void queue_mime_type(const std::string& p, const std::string& type, bool flag);

    // The batching delay (50 ms); tests lengthen it and flush by hand.
    void set_flush_delay(boost::posix_time::time_duration d);
    bool flush_armed();
    // Runs the pending flush on the facade thread now and waits for it.
    void flush_now();

private:
    void arm_flush();
    void flush_pending(const boost::system::error_code& ec);

    boost::shared_ptr<Core> core_;
    boost::asio::io_service io_service_;
    std::unique_ptr<boost::asio::io_service::work> io_work_;
    boost::thread thread_;
    boost::mutex mutex_;
    std::unique_ptr<boost::asio::deadline_timer> flush_timer_;
    boost::posix_time::time_duration flush_delay_ = boost::posix_time::milliseconds(50);
    std::map<std::string, bool> pending_changed_paths_;
    std::map<std::pair<std::string, std::string>, bool> pending_mime_types_;
};

extern template class basic_core<detail::core_impl>;

} // namespace velbox::core
