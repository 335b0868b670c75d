// The problem reporter, in its least form until the restore layer exists:
// each report is POSTed at once to the REST API's restore report of its kind.
#include "core/core/facade/core_impl.h"

#include "core/core/base/core_texts.h"

#include <json/json.h>

namespace velbox::core::detail {

class download_problem_poster : public reporter {
public:
    explicit download_problem_poster(boost::weak_ptr<core_impl> core) : core_(std::move(core)) {}
    // Called with the core mutex held.
    void report(const download_problem& problem) override {
        if (auto core = core_.lock())
            core->post_download_problem(problem);
    }

private:
    boost::weak_ptr<core_impl> core_;
};

std::shared_ptr<detail::reporter>
core_impl::make_reporter_impl(const std::shared_ptr<detail::rest_api_stub>&, std::ostream&) {
    return std::make_shared<download_problem_poster>(weak_self_as<core_impl>());
}

void core_impl::post_download_problem(const download_problem& problem) {
    const std::string name = download_problem_name(problem.kind);
    if (name.empty())
        return;
    Json::Value body(Json::objectValue);
    body["path"] = problem.path;
    body["resource_id"] = problem.resource_id;
    body["file_revision"] = problem.file_revision;
    body["disk_revision"] = problem.disk_revision;
    body["local_md5"] = problem.local_md5;
    body["local_sha256"] = problem.local_sha256;
    if (problem.local_size)
        body["local_size"] = Json::UInt64(*problem.local_size);
    body["remote_md5"] = problem.remote_md5;
    body["remote_sha256"] = problem.remote_sha256;
    body["remote_size"] = Json::UInt64(problem.remote_size);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string url = settings_.rest_api_base + "/v1/disk/restore/report/" + name;
    auto request = generic_request_info::from_url("POST", url);
    add_request_headers(request->headers, false, url);
    request->headers.emplace("Content-Type", "application/json");
    request->body = Json::writeString(writer, body);
    generic_request_params params;
    params.read_body = false;
    log_ << "Problem report " << name << " " << quote_text(problem.path) << std::endl;
    send_generic_request(
        request, params,
        [](const boost::system::error_code&, std::shared_ptr<generic_response_info>) {});
}

} // namespace velbox::core::detail
