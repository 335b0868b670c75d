#include "core/core/base/restore_db.h"

#include "core/tablecast/tablecast_manager/tablecast_db.h"

#include "core/util/archive_head.h"
#include "core/util/file_replace.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/serialization/string.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

namespace velbox::core::detail {

namespace {

const char restore_collection[] = "restore_db";
const char restore_log_tag[] = "REST_DB";
const char pub_database[] = ".pub.velbox@common";
const char ext_database[] = ".ext.velbox@common";

// The tree as one line of compact JSON.
std::string restore_json_line(const tree& t) {
    std::ostringstream out;
    boost::property_tree::write_json(out, t, false);
    std::string text = out.str();
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

// A field's value; absent (also when unreadable) clears an earlier one.
template <class T>
std::optional<T> restore_value(const tree& field, const char* path) {
    const auto v = field.get_optional<T>(path);
    return v ? std::optional<T>(*v) : std::nullopt;
}

// The requests and responses of one mirrored database.
class tablecast_db_http_client : public std::enable_shared_from_this<tablecast_db_http_client> {
public:
    using completion_event = event_source_base<std::function<void(bool)>, bool>;

    tablecast_db_http_client(boost::asio::io_service& io, std::ostream& log,
                             std::shared_ptr<tablecast_db> db, std::shared_ptr<rest_api_stub> stub,
                             bool retry_on_429)
        : completed(io), log_(log), db_(std::move(db)), stub_(std::move(stub)),
          retry_on_429_(retry_on_429) {}

    void request_snapshot();
    void request_deltas(std::optional<std::int64_t> base, bool force);
    // True when it asked for deltas (or found a request in flight), so that
    // a completion follows.
    bool on_revision(const std::string& database_id, std::int32_t revision);

    completion_event completed;

private:
    void on_snapshot(const rest_api_result& result, const tree& response);
    void on_deltas(const rest_api_result& result, const tree& response);
    void send(const std::string& suffix, const util::query_parameters& query,
              void (tablecast_db_http_client::*handler)(const rest_api_result&, const tree&));
    std::ostream& line() { return log_ << restore_log_tag << ' ' << db_->short_name; }

    std::ostream& log_;
    std::shared_ptr<tablecast_db> db_;
    std::shared_ptr<rest_api_stub> stub_;
    const bool retry_on_429_;
};

void tablecast_db_http_client::send(
    const std::string& suffix, const util::query_parameters& query,
    void (tablecast_db_http_client::*handler)(const rest_api_result&, const tree&)) {
    if (!stub_)
        return;
    std::weak_ptr<tablecast_db_http_client> weak = shared_from_this();
    stub_->send("/v1/data/app/databases/" + db_->database_id + suffix, "GET", query,
                [weak, handler](const rest_api_result& r, const tree& t) {
                    if (auto self = weak.lock())
                        ((*self).*handler)(r, t);
                },
                restore_log_tag, std::string(), retry_on_429_);
}

void tablecast_db_http_client::request_snapshot() {
    boost::recursive_mutex::scoped_lock lock(db_->mutex);
    if (db_->in_flight)
        return;
    line() << " request_snapshot" << std::endl;
    db_->data = tree();
    db_->pending_update = false;
    db_->in_flight = true;
    send("/snapshot/", {}, &tablecast_db_http_client::on_snapshot);
}

void tablecast_db_http_client::request_deltas(std::optional<std::int64_t> base, bool force) {
    boost::recursive_mutex::scoped_lock lock(db_->mutex);
    if (!base) {
        base = tree_revision(db_->data);
        if (!base) {
            request_snapshot();
            return;
        }
    }
    if (!force && db_->in_flight) {
        db_->pending_update = true;
        return;
    }
    db_->pending_update = false;
    db_->in_flight = true;
    util::query_parameters query;
    query.emplace("base_revision", std::to_string(*base));
    line() << " request_deltas, base_revision " << *base << std::endl;
    send("/deltas/", query, &tablecast_db_http_client::on_deltas);
}

bool tablecast_db_http_client::on_revision(const std::string& database_id,
                                           std::int32_t revision) {
    boost::recursive_mutex::scoped_lock lock(db_->mutex);
    if (database_id != db_->database_id)
        return false;
    const auto mirrored = tree_revision(db_->data);
    if (mirrored && *mirrored >= std::int64_t(revision))
        return false;
    request_deltas(std::nullopt, false);
    return true;
}

void tablecast_db_http_client::on_snapshot(const rest_api_result& result, const tree& response) {
    boost::recursive_mutex::scoped_lock lock(db_->mutex);
    if (result.succeeded()) {
        try {
            const auto id = response.get_optional<std::string>("database_id");
            if (!id || *id == db_->database_id)
                db_->data = response;
        } catch (const std::exception&) {
            db_->data = tree();
            db_->in_flight = false;
            db_->pending_update = false;
            line() << " on_snapshot, \a ERROR - bad json" << std::endl;
            completed.fire(false);
            return;
        }
        if (const auto revision = tree_revision(db_->data)) {
            line() << " snapshot updated, revision " << *revision << std::endl;
            db_->in_flight = false;
            request_deltas(std::nullopt, false);
            return;
        }
    }
    line() << " on_snapshot, \a ERROR: " << int(result.code) << ", http: " << result.http_status
           << std::endl;
    db_->in_flight = false;
    completed.fire(false);
}

void tablecast_db_http_client::on_deltas(const rest_api_result& result, const tree& response) {
    boost::recursive_mutex::scoped_lock lock(db_->mutex);
    if (!result.succeeded()) {
        line() << " on_deltas, \a ERROR: " << result.http_status << std::endl;
        if (result.http_status == 410) {
            db_->pending_update = false;
            db_->in_flight = false;
            if (db_->last_http_status == 410) {
                line() << " on_deltas, ERROR: no deltas. 410 -> snapshot -> 410." << std::endl;
                db_->last_http_status = 0;
                completed.fire(false);
            } else {
                db_->last_http_status = 410;
                request_snapshot();
            }
            return;
        }
        db_->in_flight = false;
        db_->last_http_status = result.http_status;
        completed.fire(false);
        return;
    }
    db_->last_http_status = result.http_status;
    bool applied = false;
    try {
        applied = db_->apply_deltas(response);
    } catch (const std::exception&) {
        db_->data = tree();
        db_->in_flight = false;
        db_->pending_update = false;
        line() << " on_deltas, \a ERROR - bad json" << std::endl;
        completed.fire(false);
        return;
    }
    if (!applied) {
        line() << " on_deltas, \a ERROR - cannot apply delta" << std::endl;
        db_->in_flight = false;
        request_snapshot();
        return;
    }
    if (db_->updater) {
        request_deltas(tree_revision(db_->updater->data), true);
        return;
    }
    if (db_->pending_update) {
        line() << " on_deltas, pending_update" << std::endl;
        db_->pending_update = false;
        db_->in_flight = false;
        request_deltas(std::nullopt, false);
        return;
    }
    line() << " updated, revision " << tree_revision(db_->data).value_or(0) << std::endl;
    db_->in_flight = false;
    db_->pending_update = false;
    completed.fire(true);
}

class restore_db_impl : public restore_db, public std::enable_shared_from_this<restore_db_impl> {
public:
    restore_db_impl(const std::shared_ptr<rest_api_stub>& stub, boost::asio::io_service& io,
                    std::ostream& log)
        : restore_db(io), pub_(std::make_shared<tablecast_db>(pub_database)),
          ext_(std::make_shared<tablecast_db>(ext_database)),
          pub_client_(std::make_shared<tablecast_db_http_client>(io, log, pub_, stub, false)),
          ext_client_(std::make_shared<tablecast_db_http_client>(io, log, ext_, stub, true)),
          log_(log) {}

    ~restore_db_impl() override {
        pub_client_->completed.disconnect(pub_connection_);
        ext_client_->completed.disconnect(ext_connection_);
    }

    void connect_clients() {
        std::weak_ptr<restore_db_impl> weak = shared_from_this();
        auto end = [weak](bool) {
            if (auto self = weak.lock())
                self->on_cycle_end();
        };
        if (pub_connection_ == 0)
            pub_connection_ = pub_client_->completed.connect(end);
        if (ext_connection_ == 0)
            ext_connection_ = ext_client_->completed.connect(end);
    }

    void update() override {
        if (!begin_cycle())
            return;
        pub_client_->request_deltas(std::nullopt, false);
        ext_client_->request_deltas(std::nullopt, false);
    }

    void on_database_changed(const std::string& database_id, std::int32_t revision) override {
        if (!begin_cycle())
            return;
        const bool pub = pub_client_->on_revision(database_id, revision);
        const bool ext = ext_client_->on_revision(database_id, revision);
        // No request means no completion: the cycle ends here, or every
        // later update would be dropped.
        if (!pub && !ext) {
            boost::recursive_mutex::scoped_lock lock(mutex_);
            update_in_progress_ = false;
        }
    }

    std::list<restore_file_info> files() override {
        std::list<restore_file_info> out;
        for (const auto& db : {pub_, ext_}) {
            boost::recursive_mutex::scoped_lock lock(db->mutex);
            collect(db->data, out);
        }
        return out;
    }

    bool save(const std::string& path) override;
    void undo_save() override {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        saved_pub_revision_ = unsaved_pub_revision_;
        saved_ext_revision_ = unsaved_ext_revision_;
    }
    void load(const std::string& path) override;
    std::string cache_file_name() const override { return restore_cache_file_name; }

private:
    bool begin_cycle() {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (update_in_progress_)
            return false;
        update_in_progress_ = true;
        return true;
    }

    void on_cycle_end() {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (!update_in_progress_)
            return;
        bool busy = false;
        for (const auto& db : {pub_, ext_}) {
            boost::recursive_mutex::scoped_lock db_lock(db->mutex);
            busy = busy || db->in_flight;
        }
        if (busy)
            return;
        update_in_progress_ = false;
        fire(shared_from_this());
    }

    static void collect(const tree& data, std::list<restore_file_info>& out) {
        const auto items = data.get_child_optional("records.items");
        if (!items)
            return;
        for (const auto& [unused, record] : *items) {
            if (record.get<std::string>("collection_id", "") != restore_collection)
                continue;
            const auto fields = record.get_child_optional("fields");
            if (!fields)
                continue;
            std::optional<std::string> md5, sha256;
            std::optional<std::int64_t> size;
            for (const auto& [unused_key, field] : *fields) {
                const std::string id = field.get<std::string>("field_id", "");
                if (id == "size")
                    size = restore_value<std::int64_t>(field, "value.integer");
                else if (id == "sha256")
                    sha256 = restore_value<std::string>(field, "value.string");
                else if (id == "md5")
                    md5 = restore_value<std::string>(field, "value.string");
            }
            if (md5 && sha256 && size)
                out.push_back({*md5, *sha256, *size});
        }
    }

    // Stores a cached text unless it names another database; the saved
    // revision follows the data.
    static void store(tablecast_db& db, const std::string& text,
                      std::optional<std::int64_t>& saved) {
        tree t;
        std::istringstream in(text);
        boost::property_tree::read_json(in, t);
        boost::recursive_mutex::scoped_lock lock(db.mutex);
        const auto id = t.get_optional<std::string>("database_id");
        if (!id || *id == db.database_id)
            db.data = t;
        saved = tree_revision(db.data);
    }

    boost::recursive_mutex mutex_;
    std::shared_ptr<tablecast_db> pub_, ext_;
    std::shared_ptr<tablecast_db_http_client> pub_client_, ext_client_;
    std::uint64_t pub_connection_ = 0, ext_connection_ = 0;
    bool update_in_progress_ = false;
    bool loaded_ = false;
    std::optional<std::int64_t> saved_pub_revision_, saved_ext_revision_;
    // What the saved revisions were before the last save that wrote.
    std::optional<std::int64_t> unsaved_pub_revision_, unsaved_ext_revision_;
    std::ostream& log_;
};

bool restore_db_impl::save(const std::string& path) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    boost::recursive_mutex::scoped_lock pub_lock(pub_->mutex);
    boost::recursive_mutex::scoped_lock ext_lock(ext_->mutex);
    const auto pub = tree_revision(pub_->data);
    const auto ext = tree_revision(ext_->data);
    const auto newer = [](const std::optional<std::int64_t>& now,
                          const std::optional<std::int64_t>& saved) {
        return now && (!saved || *saved < *now);
    };
    if (!newer(pub, saved_pub_revision_) && !newer(ext, saved_ext_revision_))
        return false;
    bool written = false;
    try {
        const std::string pub_text = restore_json_line(pub_->data);
        const std::string ext_text = restore_json_line(ext_->data);
        std::ostringstream out(std::ios::binary);
        {
            boost::archive::binary_oarchive archive(out);
            archive << pub_text;
            archive << ext_text;
        }
        // A new file only: a planted file or link at the path is never
        // written through nor removed; a failed write removes what it made.
        written = !util::write_new_file(path, out.str());
    } catch (const std::exception&) {
        written = false;
    }
    if (!written)
        return false; // the saved revisions stay, so that the next save tries again
    unsaved_pub_revision_ = std::exchange(saved_pub_revision_, pub);
    unsaved_ext_revision_ = std::exchange(saved_ext_revision_, ext);
    return true;
}

void restore_db_impl::load(const std::string& path) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (loaded_ || saved_pub_revision_ || saved_ext_revision_)
        return;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return;
    std::string pub_text, ext_text;
    {
        util::check_binary_archive_head(in);
        boost::archive::binary_iarchive archive(in);
        // A length beyond the file's size is damage (a flipped bit), refused
        // before room is made for it.
        const std::uint64_t bound = boost::filesystem::file_size(path);
        util::load_bounded_text(archive, pub_text, bound);
        util::load_bounded_text(archive, ext_text, bound);
    }
    in.close();
    store(*pub_, pub_text, saved_pub_revision_);
    store(*ext_, ext_text, saved_ext_revision_);
    loaded_ = true;
}

} // namespace

std::shared_ptr<restore_db> make_restore_db(const std::shared_ptr<rest_api_stub>& stub,
                                            boost::asio::io_service& io, std::ostream& log) {
    auto db = std::make_shared<restore_db_impl>(stub, io, log);
    db->connect_clients();
    return db;
}

} // namespace velbox::core::detail
