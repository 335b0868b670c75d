// The REST client, the server's operations and the disk information that
// the core builds on demand: the sharing layer's objects, on the core's
// REST host, retry waits and clock.
#include "core/core/facade/core_impl.h"

#include "core/core/share/cloud_operations.h"
#include "core/core/share/disk_info.h"
#include "core/core/share/reporter.h"
#include "core/core/share/rest_api.h"
#include "core/core/share/restore_uploader.h"

namespace velbox::core::detail {

namespace {

rest_clock clock_of(const task_engine& engine) {
    return rest_clock{engine.task_clock_now(), engine.task_clock_arm()};
}

rest_api_options rest_options(const core_settings& settings, const task_engine& engine) {
    rest_api_options o;
    o.base_url = settings.rest_api_base;
    o.clock = clock_of(engine);
    return o;
}

} // namespace

std::shared_ptr<detail::rest_api_stub>
core_impl::make_rest_api_stub(const boost::shared_ptr<http_client>& client,
                              const std::string& token) {
    return detail::make_rest_api_stub(client, token, pool_.get_io_service(),
                                      rest_options(settings_, *this));
}

std::shared_ptr<detail::reporter>
core_impl::make_reporter_impl(const std::shared_ptr<detail::rest_api_stub>& stub,
                              std::ostream& log) {
    return detail::make_reporter(stub, log);
}

std::shared_ptr<detail::restore_uploader>
core_impl::make_restore_uploader(boost::asio::io_service& io,
                                 const boost::shared_ptr<http_client>& client,
                                 const std::string& token, std::ostream& log) {
    restore_uploader_options o;
    o.rest = rest_options(settings_, *this);
    o.authorization_domains = settings_.restore_upload_auth_domains;
    return detail::make_restore_uploader(io, client, token, log, o);
}

std::shared_ptr<detail::disk_info>
core_impl::make_disk_info(const std::shared_ptr<detail::rest_api_stub>& stub,
                          boost::asio::io_service& io) {
    disk_info_options o;
    o.clock = clock_of(*this);
    return detail::make_disk_info(stub, io, o);
}

std::shared_ptr<detail::cloud_operations>
core_impl::make_cloud_operations(const boost::shared_ptr<http_client>& client,
                                 const std::string& token, boost::asio::io_service& io,
                                 std::ostream& log) {
    cloud_operations_options o;
    o.rest = rest_options(settings_, *this);
    return detail::make_cloud_operations(client, token, io, log, o);
}

} // namespace velbox::core::detail
