/*
 * Takes the process from its start to an exit status, and writes a report if it crashes on the
 * way. program_main installs the crash handler, sets the global locale, parses the arguments, and
 * then runs either the daemon in this process or a client command. The crash part works in two
 * stages: ordinary code prepares the folder path, its descriptor and the UTC offset in globals,
 * and the signal handler only reads them. Errors travel as exceptions to program_main, which
 * prints them and returns 1, except those of a running daemon, which go to its log.
 */
#include "src/program.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/commands.h"
#include "src/core_settings.h"
#include "src/daemon_launch.h"
#include "src/daemon_log.h"
#include "src/daemon_server.h"
#include "src/messages.h"
#include "src/sync_folder_checks.h"
#include "src/user_paths.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <iostream>

namespace velbox {

namespace fs = boost::filesystem;

// --- crash report ---

namespace {

// Everything the handler uses, made before it can run: there only
// async-signal-safe calls may be made, so the report's folder is opened
// beforehand and the handler only creates the file in it and writes.
char crash_folder[4096];
// While this is -1, before open_crash_report or after it failed, a crash is reported on standard
// output only.
int crash_folder_fd = -1;
// Fixed at the start, because localtime_r is not async-signal-safe; a later change to or from
// summer time is not followed.
long utc_offset = 0;

// A report line buffer with the few formatting steps the handler needs.
struct line_buffer {
    char text[512];
    std::size_t size = 0;
    // Text beyond the 512 bytes is dropped, and no terminating null is written: readers must go by
    // `size`.
    void add(const char* s) {
        while (*s && size < sizeof text)
            text[size++] = *s++;
    }
    // Digits are produced from the last to the first, padded with zeros, then copied in reverse: 7
    // with width 2 is held as '7', '0' and comes out as "07". The 20 decimal digits of the largest
    // 64-bit value fit the array.
    void add_unsigned(unsigned long long v, unsigned base, std::size_t width = 0) {
        char digits[32];
        std::size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v && n < sizeof digits);
        while (n < width && n < sizeof digits)
            digits[n++] = '0';
        while (n && size < sizeof text)
            text[size++] = digits[--n];
    }
};

// Goes on after a short write and gives up on an error, as the handler has nowhere to report one.
void write_all(int fd, const char* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_report(int fd, const line_buffer& first, void* const* frames, int count) {
    write_all(fd, first.text, first.size);
    line_buffer version;
    version.add(client_version);
    version.add(" x64\n[bt] Execution path:\n");
    write_all(fd, version.text, version.size);
    // Frame 0 is the handler itself and is left out. Frames are printed one at a time so that each
    // gets its own "[bt] " mark.
    for (int i = 1; i < count; ++i) {
        write_all(fd, "[bt] ", 5);
        ::backtrace_symbols_fd(const_cast<void* const*>(frames + i), 1, fd);
    }
}

// The local date and time as "%Y-%m-%d.%X" would give it in the C locale.
void add_local_time(line_buffer& b) {
    long long t = static_cast<long long>(::time(nullptr)) + utc_offset;
    long long days = t / 86400;
    long long rest = t % 86400;
    // Division rounds toward zero, so times before 1970 need this: -1 gives day 0 and rest -1,
    // corrected to day -1 and second 86399.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date of a day count since 1970-01-01.
    days += 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. For 1970-01-01, days is 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day
    // 1, month 1, and year 369 + 1600 + 1 = 1970.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2);
    b.add_unsigned(static_cast<unsigned long long>(year), 10, 4);
    b.add("-");
    b.add_unsigned(static_cast<unsigned long long>(month), 10, 2);
    b.add("-");
    b.add_unsigned(static_cast<unsigned long long>(day), 10, 2);
    b.add(".");
    b.add_unsigned(static_cast<unsigned long long>(rest / 3600), 10, 2);
    b.add(":");
    b.add_unsigned(static_cast<unsigned long long>(rest / 60 % 60), 10, 2);
    b.add(":");
    b.add_unsigned(static_cast<unsigned long long>(rest % 60), 10, 2);
    b.add("\n");
}

// Cuts the path at each slash in turn to make the parents first, so the buffer must be writable;
// it is whole again at the end. Failures are ignored, as a folder that already exists is one of
// them.
void make_folders(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p == '/') {
            *p = '\0';
            ::mkdir(path, 0700);
            *p = '/';
        }
    }
    ::mkdir(path, 0700);
}

void copy_text(char* to, std::size_t size, const std::string& from) {
    // One byte is kept for the null, so `size` must be at least 1; a longer path is cut.
    const std::size_t n = std::min(size - 1, from.size());
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// The report file in the folder opened at the start, made now; -1 when there
// is no folder or the file cannot be made (a link at its name included).
int open_report_file() {
    if (crash_folder_fd < 0)
        return -1;
    return ::openat(crash_folder_fd, "crash.txt",
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

// Needs the path that install_crash_handler copied. Further calls do nothing once a descriptor is
// held; O_PATH is enough, since it only serves as the base for openat.
void open_crash_report() {
    if (crash_folder_fd >= 0)
        return;
    make_folders(crash_folder);
    crash_folder_fd = ::open(crash_folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void install_crash_handler() {
    copy_text(crash_folder, sizeof crash_folder, user_config_dir());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local))
        utc_offset = local.tm_gmtoff;
    // The first call loads the unwinder; in the handler it must not.
    void* frames[4];
    ::backtrace(frames, 4);
    struct sigaction action {};
    action.sa_sigaction = on_crash_signal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    ::sigaction(SIGABRT, &action, nullptr);
}

void on_crash_signal(int signal, siginfo_t* info, void* context) {
    // Stays null on other processors, where the report then shows address 0.
    void* ip = nullptr;
#if defined(__x86_64__)
    if (context)
        ip = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
    line_buffer first;
    first.add("Got signal ");
    first.add_unsigned(static_cast<unsigned>(signal), 10);
    if (signal == SIGSEGV) {
        first.add(", faulty address is ");
        first.add_unsigned(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr),
                           16);
        first.add(", from 0x");
        first.add_unsigned(reinterpret_cast<unsigned long long>(ip), 16);
        first.add(" ");
    }
    first.add("\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // Frame 1 is the return point of the signal delivery; the interrupted instruction takes its
    // place, so the printed trace begins where the signal struck.
    if (count > 1)
        frames[1] = ip;

    const int report = open_report_file();
    if (report >= 0) {
        line_buffer when;
        add_local_time(when);
        write_all(report, when.text, when.size);
        write_report(report, first, frames, count);
        write_all(report, "\n", 1);
        ::close(report);
    }
    write_report(1, first, frames, count);
    write_all(1, "\n", 1);
    // The default action then ends the process as the signal would have.
    struct sigaction action {};
    // The signal is blocked while its own handler runs, so the one raised below waits until this
    // function returns and then meets the default action.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

// --- end of crash report ---

void print_filesystem_error(const fs::filesystem_error& e) {
    using boost::system::errc::errc_t;
    const struct {
        errc_t condition;
        const char* id;
    } table[] = {
        {boost::system::errc::directory_not_empty, "directory isn't empty: {1}"},
        {boost::system::errc::file_exists, "file already exists: {1}"},
        {boost::system::errc::filename_too_long, "name of file is too long: {1}"},
        {boost::system::errc::is_a_directory, "path to directory: {1}"},
        {boost::system::errc::no_such_file_or_directory, "path {1} doesn't exist"},
        {boost::system::errc::not_a_directory, "path {1} is not a directory "},
        {boost::system::errc::permission_denied, "permission is denied for path: {1}"},
    };
    std::string text;
    for (const auto& row : table) {
        // Compares against a portable condition, so a system error code matches by meaning, not by
        // its category.
        if (e.code() == row.condition) {
            text = format_text(context::error, row.id, e.path1().string());
            break;
        }
    }
    print_to_stdout(format_text(nullptr, "Error: {1}\n", text));
}

int print_version() {
    print_to_stdout(translate(context::version, "Velbox") + " " + client_version + "\n");
    print_to_stdout(format_text(context::version, "Storage service: {1}", settings().storage_url) +
                    "\n");
    return 0;
}

// "version" and "help" are answered before any folder or file is made. The command line is parsed
// by now, so a "config" option can replace the default path below.
int run_client(argument_list& arguments, options& opts) {
    if (opts.has("version"))
        return print_version();
    if (opts.has("help"))
        return print_help();
    const std::string folder = user_config_dir();
    boost::system::error_code ec;
    const auto st = fs::status(folder, ec);
    if (ec || !fs::exists(st))
        ::mkdir(folder.c_str(), 0700);
    write_default_config(config_file_path());
    open_crash_report();
    std::string config = config_file_path();
    opts.get("config", config);
    read_config_file(config, option_table, opts);
    // Stored a second time, because options set since program_main's call may have added tags.
    opts.store_tags();
    const command_table table = make_command_table();
    return dispatch_command(table.rows, arguments, opts);
}

int run_daemon_in_process(argument_list&, options& opts) {
    open_crash_report();
    // Outside the try block: a failure here or in opening the log reaches program_main and ends
    // with status 1.
    const core_settings settings(opts);
    daemon_log_path = settings.sync_dir + "/.sync/" + "cli.log";
    const auto log = daemon_log::instance();
    try {
        daemon_server server(log);
        server.run(settings);
    } catch (const std::exception& e) {
        // The reason is in the daemon's log; the exit status is 0 either way.
        log->write_line(std::string("Daemon run error: ") + e.what());
    }
    return 0;
}

int program_main(int argc, const char* const* argv) {
    // Comes first, so that a crash while the locale is being set up is reported too.
    install_crash_handler();
    try {
        const std::locale loc = make_user_locale();
        std::locale::global(loc);
        // Standard output already exists and keeps its old locale when the global one changes, so
        // it is set separately.
        std::cout.imbue(loc);
        // The path layer's conversion, set up once here under that locale.
        (void)fs::path("test").wstring();
    } catch (const std::exception& e) {
        print_error(e);
        return 1;
    }
    try {
        argument_list arguments(argc, argv);
        options opts;
        parse_command_line(arguments, option_table, opts);
        opts.store_tags();
        if (opts.has("no-daemon")) {
            read_secret_options(opts);
            return run_daemon_in_process(arguments, opts);
        }
        return run_client(arguments, opts);
    } catch (const fs::filesystem_error& e) {
        // This handler has to stand before the one for std::exception, its base class, which would
        // otherwise catch these errors and lose the path.
        print_filesystem_error(e);
    } catch (const std::exception& e) {
        print_error(e);
    }
    return 1;
}

} // namespace velbox
