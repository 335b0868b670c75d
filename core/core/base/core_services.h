// The services that the core builds on demand or drives, seen from the core:
// the few calls it makes on each. Their implementations live in the layers
// that own them (until those exist, least forms in the facade); the core
// makes them through its hooks (core_base.h).
#pragma once

#include "core/core/index/index_services.h"
#include "core/util/path.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velbox::core::detail {

// REST API stub carrying the OAuth token.
class rest_api_stub {
public:
    virtual ~rest_api_stub() = default;
};

// Restore problem reporter.
class reporter {
public:
    virtual ~reporter() = default;
};

// Account and disk information, from GET "/v1/disk".
class disk_info {
public:
    using loaded_handler = std::function<void(const std::shared_ptr<disk_info>&)>;
    virtual ~disk_info() = default;
    // The cached reply's "unlimited_autoupload_enabled", when it has one.
    virtual std::optional<bool> unlimited_autoupload_enabled() = 0;
    // Sends GET "/v1/disk" again, then calls `done` with this object.
    virtual void reload(loaded_handler done) = 0;
};

// One item of the restore database.
struct restore_item {
    std::string md5;
    std::string sha256;
    std::uint64_t size = 0;
};

// Restore database with its change listeners and cache file.
class restore_db {
public:
    using change_handler = std::function<void()>;
    virtual ~restore_db() = default;
    // Registers `h` under the next listener identifier and returns it.
    virtual std::uint64_t add_listener(change_handler h) = 0;
    virtual bool save(const util::path& file) = 0;
    // Throws when the file cannot be read.
    virtual void load(const util::path& file) = 0;
    virtual std::string cache_name() const = 0; // "~db_common"
    virtual std::vector<restore_item> items() = 0;
};

// Restore uploader.
class restore_uploader {
public:
    virtual ~restore_uploader() = default;
    virtual void resume() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void prune() = 0;
    virtual void upload_local_copy(const util::path& file, const std::string& md5,
                                   const std::string& sha256, std::uint64_t size) = 0;
};

// Cloud-operations object of the REST API; the index asks it for the
// operations running on the server.
class cloud_operations : public velbox::core::cloud_operations {
public:
    using update_handler = std::function<void(bool success)>;
    // The new update's identifier, or empty when it did not start.
    virtual std::string start_update(update_handler done) = 0;
    virtual void cancel_update(const std::string& id) = 0;
    virtual void stop() = 0;
};

// Uploaded-photo history.
class photo_history {
public:
    virtual ~photo_history() = default;
    virtual void flush() = 0;
};

// Activity logger of the client services.
class activity_logger_impl {
public:
    virtual ~activity_logger_impl() = default;
    virtual void stop() = 0;
    virtual void add_activity(const std::string& code, bool once) = 0;
    virtual void add_activity_values(const std::string& name,
                                     const std::vector<std::string>& values) = 0;
    virtual void add_activity_count(const std::string& name, std::uint64_t n) = 0;
};

// The 64-byte digest of a file tree: two 32-byte halves, zero when cleared.
struct file_tree_hash {
    unsigned char bytes[64] = {};
};

// Push channel.
class pusher {
public:
    virtual ~pusher() = default;
    virtual void stop() = 0;
};

} // namespace velbox::core::detail
