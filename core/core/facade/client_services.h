// The core's view of the client services' activity logger: the calls the
// core makes, forwarded to the one logger.
#pragma once

#include "core/core/base/core_services.h"
#include "core/http/http_request.h"
#include "core/services/activity_logger.h"

#include <memory>
#include <string>
#include <vector>

namespace velbox::core::detail {

// The core's proxy fields as the HTTP client's connection policy.
http::http_connection activity_connection_policy(const activity_connection_settings& s);

class client_activity_logger : public activity_logger_impl {
public:
    explicit client_activity_logger(std::shared_ptr<util::activity_logger> logger)
        : logger_(std::move(logger)) {}
    void stop() override { logger_->stop(); }
    void add_activity(const std::string& code, bool once) override {
        logger_->add_activity(code, once);
    }
    // The values go as one text, joined by ",", as the logger splits them.
    void add_activity_values(const std::string& name,
                             const std::vector<std::string>& values) override;
    void add_activity_count(const std::string& name, std::uint64_t n) override {
        logger_->add_activity_count(name, n);
    }
    bool is_storage_file(const util::path& p) override { return logger_->is_storage_file(p); }
    void set_identity(const std::string& uid, const std::string& version,
                      const std::string& installation_id,
                      const activity_connection_settings& connection) override;
    void load_stored() override { logger_->load_stored(); }
    void send_if_running() override { logger_->send_if_running(); }

    const std::shared_ptr<util::activity_logger>& logger() const { return logger_; }

private:
    std::shared_ptr<util::activity_logger> logger_;
};

} // namespace velbox::core::detail
