#include "core/core/facade/basic_core.h"

#include <cassert>

namespace velbox::core {

template <class Core>
basic_core<Core>::basic_core() : core_(new Core) {
    core_->install_callbacks();
    io_work_ = std::make_unique<boost::asio::io_service::work>(io_service_);
    thread_ = boost::thread([this] { io_service_.run(); });
}

template <class Core>
basic_core<Core>::~basic_core() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        flush_timer_.reset();
    }
    io_work_.reset();
    thread_.join();
}

template <class Core>
void basic_core<Core>::start(const util::path& root,
                             std::shared_ptr<detail::event_sink_function> sink, int flags) {
    assert(core_);
    core_->start_sync(root, std::move(sink), flags);
}

template <class Core>
void basic_core<Core>::stop_core() {
    assert(core_);
    core_->stop_and_wait();
}

template <class Core>
void basic_core<Core>::queue_changed_path(const std::string& p, bool flag) {
    boost::mutex::scoped_lock lock(mutex_);
    pending_changed_paths_.emplace(p, flag);
    arm_flush();
}

template <class Core>
void basic_core<Core>::queue_mime_type(const std::string& p, const std::string& type, bool flag) {
    boost::mutex::scoped_lock lock(mutex_);
    pending_mime_types_[std::make_pair(p, type)] = flag;
    arm_flush();
}

template <class Core>
void basic_core<Core>::arm_flush() {
    if (flush_timer_)
        return;
    flush_timer_ = std::make_unique<boost::asio::deadline_timer>(io_service_);
    flush_timer_->expires_from_now(boost::posix_time::milliseconds(50));
    flush_timer_->async_wait([this](const boost::system::error_code& ec) { flush_pending(ec); });
}

template <class Core>
void basic_core<Core>::flush_pending(const boost::system::error_code& ec) {
    if (ec)
        return;
    std::map<std::string, bool> paths;
    std::map<std::pair<std::string, std::string>, bool> types;
    {
        boost::mutex::scoped_lock lock(mutex_);
        paths.swap(pending_changed_paths_);
        types.swap(pending_mime_types_);
        flush_timer_.reset();
    }
    for (auto& [p, flag] : paths)
        core_->notify_path_changed(util::path(p), flag);
    for (auto& [key, flag] : types)
        core_->notify_mime_type(util::path(key.first), key.second, flag);
}

template class basic_core<detail::core_impl>;

} // namespace velbox::core
