// The handle through which the daemon, the token command and the proxy test
// drive the sync core: it owns the core, a thread of its own, and the two
// queues in which file notifications are batched to the core.
#pragma once

#include "core/core/facade/core_impl.h"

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

    const boost::shared_ptr<Core>& core() const { return core_; }

    void start(const util::path& root, std::shared_ptr<detail::event_sink_function> sink,
               int flags);
    void stop_core();

    // File notifications of the daemon, handed to the core in batches.
    void queue_changed_path(const std::string& p, bool flag);
    void queue_mime_type(const std::string& p, const std::string& type, bool flag);

private:
    void arm_flush();
    void flush_pending(const boost::system::error_code& ec);

    boost::shared_ptr<Core> core_;
    boost::asio::io_service io_service_;
    std::unique_ptr<boost::asio::io_service::work> io_work_;
    boost::thread thread_;
    boost::mutex mutex_;
    std::unique_ptr<boost::asio::deadline_timer> flush_timer_;
    std::map<std::string, bool> pending_changed_paths_;
    std::map<std::pair<std::string, std::string>, bool> pending_mime_types_;
};

extern template class basic_core<detail::core_impl>;

} // namespace velbox::core
