#include "core/core/facade/core_impl.h"

#include "core/core/base/restore_db.h"
#include "core/core/facade/client_services.h"

namespace velbox::core::detail {

core_impl::core_impl() {
    photo_history_ = std::make_shared<photo_history_holder>(pool_.get_io_service(), log_);
}

// No handler may run on a core that is going: the pool's threads end
// before the first member does, and what they had not run yet never runs.
core_impl::~core_impl() {
    pool_.join();
}

int core_impl::list_directory(const util::path& p, listing_relay relay, bool index_only) {
    auto callback = std::make_shared<directory_contents_callback>(
        [relay, p](int code, const std::shared_ptr<directory_contents>& contents) {
            if (relay)
                relay(code, contents.get(), p);
        });
    return add_directory_contents_job(std::move(callback), p, index_only);
}

std::shared_ptr<detail::restore_db>
core_impl::make_restore_db(const std::shared_ptr<detail::rest_api_stub>& stub,
                           boost::asio::io_service& io, std::ostream& log) {
    return detail::make_restore_db(stub, io, log);
}

void core_impl::on_restore_db_changed(const std::string& database_id, std::int32_t revision) {
    if (auto db = restore_db())
        db->on_database_changed(database_id, revision);
}

void core_impl::update_restore_db() {
    if (auto db = restore_db())
        db->update();
}

std::shared_ptr<activity_logger_impl> core_impl::make_activity_logger(
    boost::asio::io_service& io, const util::path& storage, const std::string& uid,
    const std::string& version, const std::string& installation_id,
    const activity_connection_settings& connection, const http::tls_setup_function& tls_setup) {
    util::detail::activity_logger_settings settings;
    settings.click_host = settings_.click_counter_host;
    return std::make_shared<client_activity_logger>(std::make_shared<util::activity_logger>(
        io, storage, uid, version, installation_id, activity_connection_policy(connection),
        tls_setup, boost::posix_time::time_duration(), std::move(settings)));
}

std::shared_ptr<file_tree_hasher> core_impl::make_file_tree_hasher(boost::asio::io_service& io) {
    return std::make_shared<file_tree_hasher>(io);
}

} // namespace velbox::core::detail
