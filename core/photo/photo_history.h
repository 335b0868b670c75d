// The history of the photos that the photostream upload has placed: by name
// and size and by content SHA-256, kept in memory and appended in batches to
// at most ten rotating files "~history-000" to "~history-009" of a folder.
//
// Users take locks: `lock`, or when that fails `open` and its handler; then
// look photos up and add them, and `release` once per lock taken. The
// history closes itself a while after its last lock was given back. Its
// mutex never takes the caller's locks, and the open handler is always
// posted, never called from inside an operation.
#pragma once

#include "core/util/hashes.h"

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace velbox::core::detail {

// "~history-" and the number in three digits.
std::string history_file_name(unsigned number);
// MD5 of the name, "/" and the size in decimal digits.
util::md5 history_item_key(const std::string& name, std::uint64_t size);

class photo_history {
public:
    using open_handler = std::function<void(const boost::system::error_code&)>;

    photo_history(boost::asio::io_service& io, std::ostream& log);
    ~photo_history();
    photo_history(const photo_history&) = delete;
    photo_history& operator=(const photo_history&) = delete;

    // Makes the folder's history available and takes one lock; the handler
    // is posted with success, or with operation aborted when no lock was
    // taken (another folder is open and locked, or the folder is missing).
    void open(const std::string& folder, open_handler handler);
    // One more lock on the history that is open now; false when it is closed
    // or closing.
    bool lock();
    // Gives one lock back; the last one writes the waiting records at once.
    void release();

    bool contains_sha256(const util::sha256& digest);
    bool contains_name_size(const std::string& name, std::uint64_t size);
    // Records a placed photo; nothing on a closed or closing history.
    void add(const std::string& name, std::uint64_t size, const util::sha256& digest);
    // Writes out every waiting record and closes the history.
    void flush();
    bool is_open();

    // The latest modification time of the folder's history files, whole
    // seconds; minus infinity when there is none.
    static boost::posix_time::ptime latest_write_time(const std::string& folder);

    // How long records wait before they are written (5 s) and how long an
    // unlocked history stays open (15 s); tests shorten or lengthen them.
    void set_timer_durations(boost::posix_time::time_duration buffer,
                             boost::posix_time::time_duration release);

    class implementation;

private:
    std::shared_ptr<implementation> impl_;
};

} // namespace velbox::core::detail
