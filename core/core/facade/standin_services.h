// Least forms of the services of layers not built yet: they carry what the
// core hands them and answer what the core asks.
#pragma once

#include "core/core/base/core_services.h"
#include "core/http/http_client.h"

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <ostream>
#include <string>

namespace velbox::core::detail {

class standin_rest_api_stub : public rest_api_stub {
public:
    standin_rest_api_stub(boost::shared_ptr<http_client> client, std::string token)
        : client_(std::move(client)), token_(std::move(token)) {}
    const boost::shared_ptr<http_client>& client() const { return client_; }
    const std::string& token() const { return token_; }

private:
    boost::shared_ptr<http_client> client_;
    std::string token_;
};

class standin_reporter : public reporter {};

class standin_disk_info : public disk_info, public std::enable_shared_from_this<standin_disk_info> {
public:
    std::optional<bool> unlimited_autoupload_enabled() override;
    void reload(loaded_handler done) override;

private:
    std::mutex mutex_;
    std::optional<bool> unlimited_;
};

// The restore database's cache is one line of text: "velbox restore cache".
class standin_restore_db : public restore_db {
public:
    std::uint64_t add_listener(change_handler h) override;
    bool save(const util::path& file) override;
    void load(const util::path& file) override;
    std::string cache_name() const override { return "~db_common"; }
    std::vector<restore_item> items() override;

private:
    std::mutex mutex_;
    std::map<std::uint64_t, change_handler> listeners_;
    std::uint64_t next_listener_ = 0;
    std::vector<restore_item> items_;
};

class standin_restore_uploader : public restore_uploader {
public:
    void resume() override {}
    void pause() override {}
    void stop() override {}
    void prune() override {}
    void upload_local_copy(const util::path&, const std::string&, const std::string&,
                           std::uint64_t) override {}
};

class standin_photo_history : public photo_history {
public:
    void flush() override {}
};

} // namespace velbox::core::detail
