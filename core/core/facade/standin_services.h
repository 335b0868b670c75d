// Least forms of the services of layers not built yet: they carry what the
// core hands them and answer what the core asks.
#pragma once

#include "core/core/base/core_services.h"
#include "core/http/http_client.h"
#include "core/util/dir_walker.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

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
    // Replaces the items and tells the listeners, as a changed database does.
    void set_items(std::vector<restore_item> items);

private:
    std::mutex mutex_;
    std::map<std::uint64_t, change_handler> listeners_;
    std::uint64_t next_listener_ = 0;
    std::vector<restore_item> items_;
};

// Records the uploads it is asked for; the upload itself is the uploader's.
class standin_restore_uploader : public restore_uploader {
public:
    struct upload {
        util::path file;
        std::string md5, sha256;
        std::uint64_t size;
    };
    void resume() override {}
    void pause() override {}
    void stop() override {}
    void prune() override;
    void upload_local_copy(const util::path& file, const std::string& md5,
                           const std::string& sha256, std::uint64_t size) override;
    std::vector<int> take_activity_codes() override;

    std::vector<upload> uploads();
    int prunes();
    void add_activity_code(int code);

private:
    std::mutex mutex_;
    std::vector<upload> uploads_;
    std::vector<int> codes_;
    int prunes_ = 0;
};

// An activity logger that counts the activities and keeps the counts in its
// storage file ("code<TAB>count" lines, replaced whole); sending them to the
// click counter is the client services' part, so a send only starts a new
// round for the once flags.
class standin_activity_logger : public activity_logger_impl {
public:
    standin_activity_logger(util::path storage, std::string uid, std::string version,
                            std::string installation_id);
    void stop() override;
    void add_activity(const std::string& code, bool once) override;
    void add_activity_values(const std::string& name,
                             const std::vector<std::string>& values) override;
    void add_activity_count(const std::string& name, std::uint64_t n) override;
    bool is_storage_file(const util::path& p) override;
    void set_identity(const std::string& uid, const std::string& version,
                      const std::string& installation_id,
                      const activity_connection_settings& connection) override;
    void load_stored() override;
    void send_if_running() override;

    std::uint64_t count(const std::string& code);
    int sends();
    std::string identity();

private:
    void save(); // mutex held

    std::mutex mutex_;
    util::path storage_;
    std::string uid_, version_, installation_id_;
    std::map<std::string, std::uint64_t> counts_;
    std::map<std::string, std::vector<std::string>> values_;
    std::set<std::string> once_;
    bool stopped_ = false;
    int sends_ = 0;
};

// Walks a tree on an I/O service and XORs each entry's contribution.
class standin_file_tree_hasher : public file_tree_hasher,
                                 public std::enable_shared_from_this<standin_file_tree_hasher> {
public:
    explicit standin_file_tree_hasher(boost::asio::io_service& io) : walker_(io) {}
    void hash_tree(const util::path& root, completion done) override;
    void hash_tree_filtered(const util::path& root, const boost::regex& filter,
                            completion done) override;

private:
    void start(const util::path& root, std::unique_ptr<boost::regex> filter, completion done);
    bool on_entry(const boost::filesystem::path& relative);

    util::directory_walker_impl walker_;
    util::path root_;
    std::unique_ptr<boost::regex> filter_;
    completion done_;
    file_tree_hash result_;
};

// The server's operations: each update is one GET "/v1/disk/operations",
// successful when it answers 200 with a JSON object holding an "items"
// array. Cancelling an update cancels its request, which then fails it.
class standin_cloud_operations : public cloud_operations,
                                 public std::enable_shared_from_this<standin_cloud_operations> {
public:
    standin_cloud_operations(boost::shared_ptr<http_client> client, std::string token,
                             std::string base, boost::asio::io_service& io)
        : client_(std::move(client)), token_(std::move(token)), base_(std::move(base)), io_(io) {}
    std::string start_update(update_handler done) override;
    void cancel_update(const std::string& id) override;
    void stop() override;
    // The operations themselves are the REST layer's to keep.
    std::vector<cloud_operation> operations_for(const std::string&) const override { return {}; }

private:
    struct update {
        update_handler done;
        boost::shared_ptr<request_canceller> canceller;
    };
    void on_reply(const std::string& id, const boost::system::error_code& ec,
                  const boost::shared_ptr<generic_response_info>& response);

    std::mutex mutex_;
    boost::shared_ptr<http_client> client_;
    std::string token_, base_;
    boost::asio::io_service& io_;
    std::map<std::string, update> updates_;
    std::uint64_t next_id_ = 0;
    bool stopped_ = false;
};

// The configuration's values from a data-sync snapshot reply: every field
// of every record, as text. Null when the reply is not such a snapshot.
std::shared_ptr<velbox_config> parse_config_snapshot(const std::string& body);

class standin_photo_history : public photo_history {
public:
    void flush() override {}
};

} // namespace velbox::core::detail
