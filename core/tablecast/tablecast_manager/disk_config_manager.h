// The remote configuration's reader: for one request it reads the public
// configuration database of a prefix, then the application's own, keeps the
// records meant for this client and hands back one map of texts.
#pragma once

#include "core/tablecast/tablecast_manager/tablecast_manager.h"

#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velbox::tablecast {

struct velbox_config {
    std::map<std::string, std::string> values;
    std::string database_id; // of the public database the values came from
    std::string prefix;      // the request's
    std::int32_t revision = 0;
};

// A value of the configuration converted as the keys want it (a whole
// decimal number, one optional sign; an unsigned "-1" wraps around); empty
// when the key is absent or its text does not convert.
std::optional<std::int32_t> config_int32(const velbox_config* config, const std::string& key);
std::optional<std::uint32_t> config_uint32(const velbox_config* config, const std::string& key);

// The application's own configuration database, read after the public one.
inline constexpr const char own_config_database[] = "_velbox_config_db_v1";

class disk_config_manager {
public:
    // 0 success (with a configuration); 1 the public database's information
    // request failed, 2 it answered 404, 11 another status; 5 its snapshot
    // request failed, 6 it answered another status; 7 a snapshot gave no
    // configuration.
    enum result_code : std::int32_t {
        success = 0,
        info_failed = 1,
        not_found = 2,
        snapshot_failed = 5,
        snapshot_refused = 6,
        bad_snapshot = 7,
        info_refused = 11,
    };
    using handler = std::function<void(result_code, const std::shared_ptr<velbox_config>&)>;

    virtual ~disk_config_manager() = default;
    virtual void set_logger(const std::shared_ptr<tablecast_logger>& logger) = 0;
    // Returns at once; `done` is called once, on a thread of the transport.
    virtual void request_config(const std::string& platform, const std::string& application,
                                const std::string& prefix, handler done) = 0;
};

// Each step's completion holds the reader, so a request runs to its end
// whoever else keeps it.
class disk_config_manager_impl : public disk_config_manager,
                                 public std::enable_shared_from_this<disk_config_manager_impl> {
public:
    disk_config_manager_impl(std::shared_ptr<tablecast_http_client> transport,
                             const std::string& token, const std::string& base_url);

    void set_logger(const std::shared_ptr<tablecast_logger>& logger) override;
    void request_config(const std::string& platform, const std::string& application,
                        const std::string& prefix, handler done) override;

    struct context {
        std::string platform;
        std::string application;
        std::string prefix;
        int stage = 0;
        std::shared_ptr<velbox_config> configuration;
        handler done;
    };

    // The id of the database that a stage reads.
    static std::string database_id(const context& c);

private:
    void request_step(const context& c);
    void on_info(const context& c, tablecast_op_result result, std::int64_t status);
    void on_snapshot(const context& c, tablecast_op_result result,
                     const std::shared_ptr<database_snapshot>& snapshot);
    std::shared_ptr<velbox_config> make_config(const context& c, const database_snapshot& s);
    void finish(const context& c, result_code code, const std::shared_ptr<velbox_config>& config);

    boost::recursive_mutex mutex_;
    std::shared_ptr<tablecast_manager> manager_;
    std::uint32_t context_ = app_context;
    std::shared_ptr<tablecast_logger> logger_;
};

std::shared_ptr<disk_config_manager>
make_disk_config_manager(std::shared_ptr<tablecast_http_client> transport, const std::string& token,
                         const std::string& base_url = default_data_api_base);

} // namespace velbox::tablecast
