// The restore database: the client's read-only mirror of the two data-sync
// databases in which the service lists file contents it wants uploaded
// again (".pub.velbox@common" and ".ext.velbox@common", collection
// "restore_db", fields "md5", "sha256" and "size"). Each database follows the
// server by a snapshot and then deltas; when an update cycle has come to rest
// in both, the listeners hear once. The mirror survives restarts in the cache
// "~db_common".
#pragma once

#include "core/core/base/rest_services.h"

#include <boost/asio/io_service.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <string>

namespace velbox::core::detail {

// One file content the service asks for, as its record holds it.
struct restore_file_info {
    std::string md5;
    std::string sha256;
    std::int64_t size = 0;
};

class restore_db;
using restore_db_listener = std::function<void(const std::shared_ptr<restore_db>&)>;

class restore_db : public event_source_base<restore_db_listener, std::shared_ptr<restore_db>> {
public:
    explicit restore_db(boost::asio::io_service& io) : event_source_base(io) {}

    // Starts an update cycle of both databases; dropped while one runs.
    virtual void update() = 0;
    // A new revision announced by the push channel; dropped while a cycle
    // runs. An announcement that needs no request ends its cycle at once.
    virtual void on_database_changed(const std::string& database_id, std::int32_t revision) = 0;
    // The complete records of both databases, the .pub ones first.
    virtual std::list<restore_file_info> files() = 0;
    // Writes the cache, as a new file at `path` that must not exist yet,
    // when a database moved on since the last save. False when nothing
    // needed writing, and when the file could not be created, written,
    // flushed to the disk or closed (the partial file is removed and the
    // saved revisions stay, so that the next save tries again).
    virtual bool save(const std::string& path) = 0;
    // The file of the last save that returned true did not take its place:
    // the saved revisions go back to what they were before it, so that the
    // next save writes again.
    virtual void undo_save() = 0;
    // Reads the cache once, before the first save; throws on a damaged file.
    virtual void load(const std::string& path) = 0;
    virtual std::string cache_file_name() const = 0; // restore_cache_file_name
};

// The name of the mirror's cache in the metadata folder.
inline constexpr char restore_cache_file_name[] = "~db_common";

// Sends no request; `log` (the core log) must outlive the object.
std::shared_ptr<restore_db> make_restore_db(const std::shared_ptr<rest_api_stub>& stub,
                                            boost::asio::io_service& io, std::ostream& log);

} // namespace velbox::core::detail
