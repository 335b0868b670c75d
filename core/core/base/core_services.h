// The services that the core builds on demand or drives, seen from the core:
// the few calls it makes on each. Their implementations live in the layers
// that own them (until those exist, least forms in the facade); the core
// makes them through its hooks (core_base.h).
#pragma once

#include "core/core/index/index_services.h"
#include "core/util/file_status.h"
#include "core/util/path.h"

#include <boost/regex.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

// One problem of a failed download, as the restore service takes it.
struct download_problem {
    // 0 "download_file_404", 1 "download_digest_404", 2 "hash_conflict",
    // 3 "hash_conflict_on_delta_update".
    int kind = 0;
    std::string path, resource_id, file_revision, disk_revision;
    std::string local_md5, local_sha256;
    std::optional<std::uint64_t> local_size;
    std::string remote_md5, remote_sha256;
    std::uint64_t remote_size = 0;
};
// The report's name of a kind; empty for another kind.
std::string download_problem_name(int kind);

// Restore problem reporter.
class reporter {
public:
    virtual ~reporter() = default;
    // Queues one report and returns at once.
    virtual void report(const download_problem&) {}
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
    // The activity codes collected since the last call, which it forgets.
    virtual std::vector<int> take_activity_codes() { return {}; }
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

// The remote configuration: its values, and the database id, prefix and
// revision it was read from (the reload asks for the same prefix again).
struct velbox_config {
    std::map<std::string, std::string> values;
    std::string database_id;
    std::string prefix;
    std::uint32_t revision = 0;
};

// Reads the remote configuration from the data-sync databases.
class disk_config_manager {
public:
    // Called once: 0 and the configuration, or an error code and null.
    using completion = std::function<void(int code, const std::shared_ptr<velbox_config>& config)>;
    virtual ~disk_config_manager() = default;
    virtual void request_config(const std::string& platform, const std::string& client_id,
                                const std::string& prefix, completion done) = 0;
};

// Uploaded-photo history.
class photo_history {
public:
    virtual ~photo_history() = default;
    virtual void flush() = 0;
};

// The connection settings the activity logger makes its own connection from,
// so that it goes through the core's proxy.
struct activity_connection_settings {
    std::string proxy_kind, proxy_host;
    std::uint16_t proxy_port = 0;
    std::string proxy_user, proxy_password;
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
    virtual bool is_storage_file(const util::path&) { return false; }
    virtual void set_identity(const std::string& /*uid*/, const std::string& /*version*/,
                              const std::string& /*installation_id*/,
                              const activity_connection_settings&) {}
    // Reads the stored counters and starts the send cycle.
    virtual void load_stored() {}
    // Sends the current counters unless stopped.
    virtual void send_if_running() {}
};

// The 64-byte digest of a file tree: two 32-byte halves, zero when cleared.
// Directories change the first half, other entries both.
struct file_tree_hash {
    static constexpr std::size_t half = 32;
    unsigned char bytes[64] = {};

    bool empty() const;
    bool same_first_half(const file_tree_hash& o) const;
    bool operator==(const file_tree_hash& o) const;
    bool operator!=(const file_tree_hash& o) const { return !(*this == o); }
};

// Hashes file trees into a file_tree_hash. Each entry contributes a SHA-256
// by XOR, so adding and removing an entry are the same operation and the
// result does not depend on the order of the entries.
class file_tree_hasher {
public:
    using completion = std::function<void(const boost::system::error_code&, const file_tree_hash&)>;
    virtual ~file_tree_hasher() = default;
    virtual void hash_tree(const util::path& root, completion done) = 0;
    // Leaves out the entries whose lower-cased relative path (with "/" after
    // a directory's) the filter matches whole.
    virtual void hash_tree_filtered(const util::path& root, const boost::regex& filter,
                                    completion done) = 0;

    // A directory's contribution: SHA-256 of its relative path, first half.
    static void xor_name_digest(file_tree_hash& h, const std::string& name);
    // Another entry's: SHA-256 of the path, modification time and size into
    // the first half, of the path and access time into the second.
    static void xor_file_digest(file_tree_hash& h, const std::string& name,
                                const util::file_status& st);
};

// Push channel.
class pusher {
public:
    virtual ~pusher() = default;
    virtual void stop() = 0;
};

} // namespace velbox::core::detail
