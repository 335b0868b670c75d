#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::set_disk_url(const std::string& url) {
    boost::mutex::scoped_lock lock(mutex_);
    disk_url_ = url_origin(url);
}

void core_base::set_version(const std::string& version) {
    boost::mutex::scoped_lock lock(mutex_);
    version_ = version;
}

void core_base::set_installation_id(const std::string& id) {
    boost::mutex::scoped_lock lock(mutex_);
    installation_id_ = id;
}

void core_base::set_install_device(const std::string& device_id, const std::string& os) {
    boost::mutex::scoped_lock lock(mutex_);
    install_device_id_ = device_id;
    install_os_ = os;
}

void core_base::notify_mime_type(const util::path& p, const std::string& type, bool flag) {
    boost::mutex::scoped_lock lock(mutex_);
    set_upload_mime_type(p, type, flag);
}

void core_base::notify_path_changed(const util::path& p, bool flag) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!is_sync_meta_path(p))
        note_local_change(p, true, flag, false, false);
}

void core_base::write_activity(const std::string& name, bool once) {
    boost::recursive_mutex::scoped_lock lock(activity_mutex_);
    if (activity_logger_)
        activity_logger_->add_activity(name, once);
}

void core_base::write_activity_code(int code, bool once) {
    write_activity(std::to_string(code), once);
}

void core_base::write_activity_values(const std::string& name, const std::string& values) {
    boost::recursive_mutex::scoped_lock lock(activity_mutex_);
    // One text: the logger splits it at ",", empty pieces included.
    if (activity_logger_)
        activity_logger_->add_activity_values(name, {values});
}

void core_base::write_activity_count(const std::string& name, int n) {
    boost::recursive_mutex::scoped_lock lock(activity_mutex_);
    if (activity_logger_ && n >= 0)
        activity_logger_->add_activity_count(name, std::uint64_t(n));
}

} // namespace velbox::core::detail
