// Small helpers that the client and the daemon share: one-line text files,
// file streams, path arithmetic, processes and the terminal, printing.
#pragma once

#include <boost/asio/io_service.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velbox {

// --- files ---
// The first line of the file (without its "\n"); false when the file is
// missing, cannot be opened or is empty.
bool read_text_file(const std::string& path, std::string& out);
// Replaces the file atomically with `contents`: a temporary file beside it,
// created exclusively (a planted file or link is never written through),
// written, synced and closed with every step checked, then renamed over the
// target. On failure the temporary file goes and the old file stays as it
// was. The new file gets `mode`.
enum class replace_result { done, not_created, not_written };
replace_result replace_file(const std::string& path, const std::string& contents, mode_t mode);
// Removes from the folder the temporary files that replace_file leaves when
// its process dies: "." + a target's name + "." and mkstemp's six letters
// or digits, for each of the given target names; files only.
void remove_replace_temporaries(const std::string& folder, const std::vector<std::string>& targets);
// Writes all of `bytes` to the descriptor (short writes continued, EINTR
// retried); false on a failed write.
bool write_whole(int fd, const std::string& bytes);
// The same; false when anything failed.
bool write_text_file(const std::string& path, const std::string& contents, mode_t mode = 0600);
std::shared_ptr<std::ofstream> open_output_file(const std::string& path);
std::shared_ptr<std::ifstream> open_input_file(const std::string& path);
// Creates a missing path as a folder (with its ancestors), then tests
// reading and writing.
bool is_readable_writable(const std::string& path);
// True unless the folder's owner file names another user id than `uid`.
bool sync_folder_owner_matches(const std::string& folder, const std::string& uid);
// The owner file of a sync folder.
std::string owner_file_path(const std::string& folder);
bool config_has_custom_dir();
// True when `path` is a real directory (not a link) of this user with no
// group or other permission bits.
bool is_private_directory(const std::string& path);
// --- end of files ---

// --- paths ---
std::string parent_directory(const std::string& path);
std::string make_relative_path(const std::string& base, const std::string& target);
std::string expand_home(const std::string& path);
std::string join_path_components(const std::vector<std::string>& parts);
std::string resolve_existing_path(const std::string& path);
bool resolve_path(const std::string& path, std::string& out);
// --- end of paths ---

// --- the local channel's threads ---
// Runs the I/O service as run() does, except that while `awake()` holds the
// thread keeps polling for handlers instead of sleeping in the reactor. On
// the local channel a request, its reply and the next request follow each
// other within microseconds, and each one that finds its thread asleep pays
// a wake-up, which costs several times what the handlers themselves do.
void run_polling_while(boost::asio::io_service& io, const std::function<bool()>& awake);
// How long a thread of the channel stays awake after the last request or
// reply it saw: a reply takes some tens of microseconds, and a client's next
// request follows its reply at once.
constexpr std::chrono::microseconds channel_awake_window{200};
// Whether `since` (nanoseconds of the steady clock) lies less than `window` back.
bool within(std::int64_t since, std::chrono::microseconds window);
std::int64_t steady_now();
// Lets another thread that waits for this CPU go first (a thread woken by
// a poller may have been placed on the poller's CPU); false when one ran
// for long, as on a busy machine, where sleeping serves better than
// polling: a woken thread is let in ahead of those that kept running.
bool yield_briefly();
// --- end of the local channel's threads ---

// --- processes, terminal, printing ---
std::string executable_path();
bool run_shell_command(const std::string& command, std::string& out);
void set_terminal_echo(bool on);
// Echo off while it lives: it comes back however a password read ends.
struct scoped_echo_off {
    scoped_echo_off() { set_terminal_echo(false); }
    ~scoped_echo_off() { set_terminal_echo(true); }
    scoped_echo_off(const scoped_echo_off&) = delete;
    scoped_echo_off& operator=(const scoped_echo_off&) = delete;
};
bool stdin_is_not_terminal();
void print_to_stdout(const std::string& s);
std::string fit_to_width(const std::string& s, std::size_t width);
// --- end of processes, terminal, printing ---

} // namespace velbox
