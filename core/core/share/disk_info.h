// The cached reply of the REST API's GET "/v1/disk": typed answers about the
// account's disk, refreshes folded to at most one GET in five seconds, and a
// cache file holding the reply.
#pragma once

#include "core/core/base/rest_services.h"
#include "core/core/share/rest_api.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velbox::core::detail {

struct disk_info_options {
    // GETs start at least this far apart (whole seconds count).
    boost::posix_time::time_duration spacing = boost::posix_time::seconds(5);
    // A GET still turned away with 429 is tried again after this.
    boost::posix_time::time_duration busy_retry = boost::posix_time::seconds(1);
    rest_clock clock;
};

class disk_info_impl : public disk_info, public std::enable_shared_from_this<disk_info_impl> {
    friend struct rest_test_access;

public:
    // A larger file is not a cache of this reply; load leaves it alone.
    static constexpr std::uint64_t largest_cache = 16 * 1024 * 1024;

    disk_info_impl(std::shared_ptr<rest_api_stub> stub, boost::asio::io_service& io,
                   disk_info_options options);
    ~disk_info_impl() override;

    std::optional<std::string> login() override;
    std::optional<std::int64_t> trash_size() override;
    std::optional<std::int64_t> total_space() override;
    std::optional<std::int64_t> used_space() override;
    std::optional<std::int64_t> max_file_size() override;
    std::optional<bool> is_paid() override;
    std::optional<bool> unlimited_autoupload_enabled() override;
    std::optional<std::string> applications_folder() override;
    std::optional<std::string> downloads_folder() override;
    std::optional<std::string> photostream_folder() override;
    std::optional<std::string> screenshots_folder() override;

    void update(loaded_handler callback) override;
    void cancel_update() override;
    void stop() override;
    // The cache replaces the file in one rename and is readable by its owner
    // only; a file that cannot be written leaves the old one.
    void save(const std::string& file) override;
    // A file that is not such a cache leaves the reply as it is; a cache
    // whose text is not JSON empties it.
    void load(const std::string& file) override;

    // The archive's content: the reply as one line of JSON.
    template <class Archive>
    void serialize(Archive& ar, unsigned version);

private:
    template <class T>
    std::optional<T> value_at(const char* key);
    void on_update(const rest_api_result& r, const boost::property_tree::ptree& reply,
                   const loaded_handler& callback);
    void schedule_update(boost::posix_time::time_duration wait);
    void on_update_timer(std::uint64_t generation);
    void post_callback(const loaded_handler& callback);

    boost::recursive_mutex mutex_;
    std::shared_ptr<void> timer_; // while a delayed refresh waits
    std::uint64_t timer_generation_ = 0;
    boost::property_tree::ptree reply_;
    boost::shared_ptr<request_canceller> canceller_;
    std::shared_ptr<rest_api_stub> stub_;
    bool stopped_ = false;
    boost::posix_time::ptime last_get_;
    boost::asio::io_service& io_service_;
    const disk_info_options options_;
    // While a load runs: the size of the file, which no string in it exceeds.
    std::uint64_t loading_size_ = 0;
};

// Empty without a stub.
std::shared_ptr<disk_info> make_disk_info(const std::shared_ptr<rest_api_stub>& stub,
                                          boost::asio::io_service& io,
                                          const disk_info_options& options = {});

} // namespace velbox::core::detail
