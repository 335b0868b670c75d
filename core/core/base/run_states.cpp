#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::start_sync(const util::path&, std::shared_ptr<event_sink_function>, int) {}

void core_base::stop_work_and_wait() {}

void core_base::stop_and_wait() {}

void core_base::set_log_location(const util::path& dir, const std::string& name) {
    boost::mutex::scoped_lock lock(mutex_);
    log_dir_ = dir;
    log_name_ = name;
}

void core_base::on_last_async_ended() {}

void core_base::shutdown() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (shut_down_)
            return;
        shut_down_ = true;
    }
    io_work_.reset();
    if (io_thread_ && io_thread_->joinable())
        io_thread_->join();
    cpu_limiter_.reset();
    log_.buffer().close();
    push_log_.buffer().close();
    event_work_.reset();
    if (event_thread_.joinable())
        event_thread_.join();
    pool_.release_one();
}

} // namespace velbox::core::detail
