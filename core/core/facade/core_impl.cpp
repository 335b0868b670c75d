#include "core/core/facade/core_impl.h"

#include "core/core/facade/standin_services.h"

namespace velbox::core::detail {

core_impl::core_impl() {
    photo_history_ = std::make_shared<standin_photo_history>();
}

core_impl::~core_impl() = default;

int core_impl::list_directory(const util::path& p, listing_relay relay, bool index_only) {
    auto callback = std::make_shared<directory_contents_callback>(
        [relay, p](int code, const std::shared_ptr<directory_contents>& contents) {
            if (relay)
                relay(code, contents.get(), p);
        });
    return add_directory_contents_job(std::move(callback), p, index_only);
}

std::shared_ptr<detail::rest_api_stub>
core_impl::make_rest_api_stub(const boost::shared_ptr<http_client>& client,
                              const std::string& token) {
    return std::make_shared<standin_rest_api_stub>(client, token);
}

std::shared_ptr<detail::disk_info>
core_impl::make_disk_info(const std::shared_ptr<detail::rest_api_stub>& stub,
                          boost::asio::io_service&) {
    if (!stub)
        return nullptr;
    return std::make_shared<standin_disk_info>();
}

std::shared_ptr<detail::restore_db>
core_impl::make_restore_db(const std::shared_ptr<detail::rest_api_stub>&, boost::asio::io_service&,
                           std::ostream&) {
    return std::make_shared<standin_restore_db>();
}

std::shared_ptr<detail::restore_uploader>
core_impl::make_restore_uploader(boost::asio::io_service&, const boost::shared_ptr<http_client>&,
                                 const std::string&, std::ostream&) {
    return std::make_shared<standin_restore_uploader>();
}

std::shared_ptr<activity_logger_impl> core_impl::make_activity_logger(
    boost::asio::io_service&, const util::path& storage, const std::string& uid,
    const std::string& version, const std::string& installation_id,
    const activity_connection_settings&, const http::tls_setup_function&) {
    return std::make_shared<standin_activity_logger>(storage, uid, version, installation_id);
}

std::shared_ptr<file_tree_hasher> core_impl::make_file_tree_hasher(boost::asio::io_service& io) {
    return std::make_shared<standin_file_tree_hasher>(io);
}

} // namespace velbox::core::detail
