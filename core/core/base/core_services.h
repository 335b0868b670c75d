// The services that the core builds on demand or drives, seen from the core:
// the few calls it makes on each. Their implementations live in the layers
// that own them; the core makes them through its hooks (core_base.h).
#pragma once

#include "core/core/base/rest_services.h"
#include "core/core/index/index_services.h"
#include "core/services/file_tree_hash.h"
#include "core/tablecast/tablecast_manager/disk_config_manager.h"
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

// Restore problem reporter: tells the service about a remote file that
// failed to download correctly. Kinds: 0 "download_file_404",
// 1 "download_digest_404", 2 "hash_conflict", 3 "hash_conflict_on_delta_update".
class reporter {
public:
    virtual ~reporter() = default;
    // Returns at once; the outcome shows only in the log. Any thread.
    virtual void report(int kind, const std::string& path, const std::string& resource_id,
                        const std::string& file_revision, const std::string& disk_revision,
                        const std::string& local_md5, const std::string& local_sha256,
                        std::optional<std::uint64_t> local_size, const std::string& remote_md5,
                        const std::string& remote_sha256,
                        std::optional<std::uint64_t> remote_size) = 0;
};

// The restore database: the mirror of the service's restore lists
// (restore_db.h).
class restore_db;

// Restore uploader: uploads, one at a time, the file contents the restore
// database lists.
class restore_uploader {
public:
    virtual ~restore_uploader() = default;
    // Forgets the queued and parked uploads that have no upload link yet,
    // except the one in progress.
    virtual void drop_unlinked() = 0;
    // Queues a content once (by its SHA-256 text) and starts the next upload.
    virtual void upload(const util::path& file, const std::string& md5, const std::string& sha256,
                        std::uint64_t size) = 0;
    virtual void resume() = 0;
    // Starts nothing more; a request in flight ends as usual.
    virtual void pause() = 0;
    // The activity codes collected since the last call, which it forgets;
    // 5064 at the end while uploads are queued or parked.
    virtual std::vector<int> take_activity_codes() = 0;
};

// The remote configuration (the data-sync client's reader makes it).
using velbox_config = tablecast::velbox_config;

// What the core's teardown asks of the uploaded-photo history, which the
// photo layer owns (`photo_history`).
class photo_history_service {
public:
    virtual ~photo_history_service() = default;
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

// The file-tree digest and its hasher are the client services' own.
using file_tree_hash = util::file_tree_hash;
using file_tree_hasher = util::file_tree_hasher;

} // namespace velbox::core::detail
