// libFuzzer target: a reply of the REST API as the core takes it. Byte 0
// picks the reply's status from the table below; the other bytes are its
// body. The reply reaches its caller through the REST client, and, as the
// answer to GET "/v1/disk", the disk information, which keeps it in its
// cache file. Every call is answered once, with the result that the status
// and the JSON reader's verdict on the body give, and a tree only when the
// body read; the disk information loaded from the cache file answers as
// the one that wrote it.
#include "core/core/share/disk_info.h"
#include "core/core/share/rest_api.h"
#include "fuzz/fuzz_input.h"

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

using namespace velbox::core::detail;
namespace fuzz = velbox::fuzz;

namespace {

const std::int64_t statuses[] = {200, 201, 202, 204, 400, 401, 403, 404,
                                 409, 423, 429, 500, 503, 302, 207, 0};

// Answers every request, later on the I/O service, with the one reply.
class canned_client : public http_client {
public:
    canned_client(boost::asio::io_service& io, generic_response_info reply)
        : io_(io), reply_(std::move(reply)) {}

    void set_proxy(const std::string&, const std::string&, std::uint16_t, const std::string*,
                   const std::string*) override {}
    void set_log_stream(std::ostream*) override {}
    void set_unauthorized_handler(const boost::function<void()>&) override {}
    void set_user_agent(const std::string&) override {}
    boost::shared_ptr<request_canceller> request(boost::shared_ptr<generic_request_info>,
                                                 const generic_request_params&,
                                                 request_handler_function handler) override {
        auto reply = boost::make_shared<generic_response_info>(reply_);
        io_.post([handler, reply] { handler(boost::system::error_code(), reply); });
        return make_request_canceller();
    }
    void stop() override {}
    std::string status_text(std::int64_t) const override { return std::string(); }
    void set_body_limit(std::uint64_t) override {}

private:
    boost::asio::io_service& io_;
    const generic_response_info reply_;
};

const std::string& cache_file() {
    static const std::string path = fuzz::scratch_folder("fuzz_rest_reply") + "/disk_info";
    return path;
}

auto answers(disk_info& d) {
    return std::make_tuple(d.login(), d.trash_size(), d.total_space(), d.used_space(),
                           d.max_file_size(), d.is_paid(), d.unlimited_autoupload_enabled(),
                           d.applications_folder(), d.downloads_folder(), d.photostream_folder(),
                           d.screenshots_folder());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    generic_response_info reply;
    reply.status = statuses[in.byte() % std::size(statuses)];
    reply.body = in.rest();

    boost::property_tree::ptree parsed;
    const bool reads = read_json_text(reply.body, parsed);
    if (!reads)
        FUZZ_CHECK(parsed.empty() && parsed.data().empty());

    boost::asio::io_service io;
    auto client = boost::make_shared<canned_client>(io, reply);
    auto stub = make_rest_api_stub(client, "token", io);

    int calls = 0;
    rest_api_result result;
    boost::property_tree::ptree tree;
    stub->send(
        "/v1/disk/resources", "GET", {},
        [&](const rest_api_result& r, const boost::property_tree::ptree& t) {
            ++calls;
            result = r;
            tree = t;
        },
        "FUZZ", "", false);
    io.poll();
    FUZZ_CHECK(calls == 1);
    FUZZ_CHECK(result.http_status == reply.status);
    const bool success = reply.status / 100 == 2;
    const bool bodiless = reply.status == 204 || (reply.status == 200 && reply.body.empty());
    if (!success)
        FUZZ_CHECK(result.code == rest_api_result::non_2xx_status);
    else if (bodiless)
        FUZZ_CHECK(result.code == rest_api_result::success && tree.empty());
    else
        FUZZ_CHECK(result.code ==
                   (reads ? rest_api_result::success : rest_api_result::failed_to_parse_json));
    // A reply without a body (204, or an empty 200) gives no tree, whatever
    // bytes a server put after it.
    FUZZ_CHECK(tree == (reads && !bodiless ? parsed : boost::property_tree::ptree()));

    // A 429 is sent again later; the disk information would wait for it.
    if (reply.status == 429)
        return 0;
    auto written = std::make_shared<disk_info_impl>(stub, io, disk_info_options());
    int loaded = 0;
    written->update([&](const std::shared_ptr<disk_info>&) { ++loaded; });
    io.restart();
    io.poll();
    FUZZ_CHECK(loaded == (result.succeeded() ? 1 : 0));
    const auto before = answers(*written);
    std::remove(cache_file().c_str());
    written->save(cache_file());
    auto read = std::make_shared<disk_info_impl>(stub, io, disk_info_options());
    read->load(cache_file());
    FUZZ_CHECK(answers(*read) == before);
    written->stop();
    read->stop();
    io.restart();
    io.poll();
    return 0;
}
