// The daemon's own log, "cli.log" in the sync folder's ".sync" folder: one
// line per call, "[pid] date time - text", with a start line on opening
// (after moving a file over 1 MiB aside to ".old"), a restart line when the
// core is restarted and a stop line when the last holder lets it go. It
// lists the user's file names, so it is the user's alone (0600, in a 0700
// folder when it makes one), and a link at its name is never followed.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <string>

namespace velbox {

// Set by the daemon entry before the first daemon_log::instance().
extern std::string daemon_log_path;

class daemon_log : boost::noncopyable {
public:
    // Files above this size are moved aside when the log opens.
    static constexpr std::uint64_t rotate_size = 1048576;

    // The live log of the process, or a new one.
    static boost::shared_ptr<daemon_log> instance();

    daemon_log(); // opens the file at daemon_log_path
    ~daemon_log();

    void write_line(const std::string& line);
    void reopen();

private:
    boost::mutex mutex_;
    // The open file, or -1: the log then drops its lines.
    int fd_ = -1;
    std::string path_;
    unsigned long pid_;
};

} // namespace velbox
