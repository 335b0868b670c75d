// The velbox program end to end, as a user meets it: the daemon started by
// "velbox start" on a folder, against the local test service (TLS on
// 127.0.0.1), timed until the service's disk equals the folder, with the
// daemon's CPU time, its peak resident memory and the bytes of the bodies it
// sent. Beside it, on the same files in the same run: `rclone copy` to
// `rclone serve webdav` (TLS with the service's leaf) and `rsync` between
// local folders, the floor; and for the small files, the same files sent
// straight to the service by `curl`, three at a time, with the hashes and
// the "Expect: 100-continue" the client sends: what the service itself
// needs for them.
//
// The cases (VELBOX_BENCH_E2E_CASES, a comma list; default "files,large,edit"):
//   files  the first sync of 10,000 files of 1-20 KiB in 200 folders
//   large  the first sync of one 1 GiB file
//   edit   1 MiB of scattered edits in that file, the daemon restarted
//          (runs after "large")
//   many   the first sync of 100,000 small files, and the idle daemon's
//          resident memory afterwards
// VELBOX_BENCH_E2E_FILES, VELBOX_BENCH_E2E_MANY and VELBOX_BENCH_E2E_LARGE_MIB
// set other sizes; VELBOX_BENCH_E2E_UPLOADS the uploads the account allows at
// once; VELBOX_BENCH_E2E_VELBOX another velbox program to run. Everything
// lives in a new folder under VB_BENCH_DIR (or the temporary folder), removed
// at the end. With VELBOX_BENCH_PERF set to a folder, `perf record -g`
// follows the daemon through each case into <folder>/<case>.data, and the
// service into <folder>/<case>.service.data (VELBOX_BENCH_PERF_GRAPH=dwarf
// for user-space callers). With VELBOX_BENCH_HEAPTRACK set to a folder,
// `heaptrack` follows the daemon through each case, which ends with the
// daemon killed (see heap_profiler). VELBOX_BENCH_E2E_SMAPS names a folder
// for the idle daemon's memory map. The figures end with the requests the service
// received, by method, and the connections that carried them.
#include "src/app_settings.h"
#include "src/daemon_client.h"
#include "src/user_paths.h"

#include "core/util/hashes.h"

#include "bench/goal_table.h"
#include "bench/rclone_webdav.h"
#include "bench/scratch.h"
#include "bench/src/spawn_util.h"
#include "support/proxy_servers.h"
#include "support/test_service.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using velbox::bench::rclone_webdav;
using velbox::bench::spawn;
using velbox::bench::wait_exit;

// VELBOX_BENCH_E2E_VELBOX runs another velbox program (a copy of an earlier
// build, to measure it beside this one on the same loaded machine).
const std::string velbox_binary = [] {
    const char* e = std::getenv("VELBOX_BENCH_E2E_VELBOX");
    return e && *e ? std::string(e) : std::string(VB_BINARY_DIR) + "/src/main/velbox";
}();

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::size_t size_from_env(const char* name, std::size_t fallback) {
    const char* e = std::getenv(name);
    return e && *e ? std::strtoull(e, nullptr, 10) : fallback;
}

// The bytes of a file; what was read when it ends early (a /proc file of a
// process that has just gone).
std::string slurp(const std::string& file) {
    std::string out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// --- the daemon process, seen from outside ----------------------------------------

struct proc_figures {
    double cpu_s = 0;
    long peak_rss = 0, rss = 0;
};

proc_figures figures_of(pid_t pid) {
    proc_figures f;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stod(field);
        f.cpu_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            f.peak_rss = std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
        if (line.rfind("VmRSS:", 0) == 0)
            f.rss = std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return f;
}

// The detached daemon of a folder: the velbox process whose command line
// names the folder and the daemon role (the launch quotes the values).
pid_t find_daemon(const std::string& folder) {
    const std::string dir_arg = "--dir=\"" + folder + "\"";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmd = slurp(e.path().string() + "/cmdline");
        std::vector<std::string> args;
        for (std::size_t at = 0; at < cmd.size();) {
            const std::size_t end = cmd.find('\0', at);
            args.push_back(cmd.substr(at, end - at));
            at = end == std::string::npos ? cmd.size() : end + 1;
        }
        bool dir = false, daemon = false;
        for (const auto& a : args) {
            dir = dir || a == dir_arg;
            daemon = daemon || a.rfind("--no-daemon", 0) == 0;
        }
        if (dir && daemon && !args.empty() && args[0].find("velbox") != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// `perf record` following a process, when VELBOX_BENCH_PERF names a folder.
class profiler {
public:
    profiler(pid_t pid, const std::string& name) {
        const char* dir = std::getenv("VELBOX_BENCH_PERF");
        if (!dir || !*dir || pid < 0)
            return;
        fs::create_directories(dir);
        // The release build keeps no frame pointers: VELBOX_BENCH_PERF_GRAPH=dwarf
        // gives the user-space callers too.
        const char* graph = std::getenv("VELBOX_BENCH_PERF_GRAPH");
        pid_ = spawn({"perf", "record", "--call-graph", graph && *graph ? graph : "fp", "-F",
                      "499", "-p", std::to_string(pid), "-o",
                      std::string(dir) + "/" + name + ".data"});
    }
    ~profiler() { stop(); }
    void stop() {
        if (pid_ < 0)
            return;
        ::kill(pid_, SIGINT);
        wait_exit(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// `heaptrack` attached to the daemon, when VELBOX_BENCH_HEAPTRACK names a
// folder: the record goes to <folder>/<case>. At the end of the case the
// daemon is killed, so that what the record shows as leaked is the heap the
// idle daemon holds, with the callers that made it.
class heap_profiler {
public:
    heap_profiler(pid_t pid, const std::string& name) {
        const char* dir = std::getenv("VELBOX_BENCH_HEAPTRACK");
        if (!dir || !*dir || pid < 0)
            return;
        fs::create_directories(dir);
        pid_ = spawn({"heaptrack", "-o", std::string(dir) + "/" + name, "-p", std::to_string(pid)});
        daemon_ = pid;
    }
    ~heap_profiler() { stop(); }
    void stop() {
        if (pid_ < 0)
            return;
        ::kill(daemon_, SIGKILL);
        wait_exit(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1, daemon_ = -1;
};

// --- trees ---------------------------------------------------------------------------

// Regular files below a root, by relative path, with their size; the
// daemon's own folder and the service's upload temporaries are left out.
struct tree_entry {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const tree_entry&) const = default;
};
using tree_map = std::map<std::string, tree_entry>;

tree_map walk(const std::string& root) {
    tree_map out;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(root, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        if (rel == ".sync" || name.rfind(".upload-", 0) == 0) {
            if (S_ISDIR(st.st_mode))
                it.disable_recursion_pending();
            continue;
        }
        out[rel] = {S_ISDIR(st.st_mode) ? std::uint64_t(-1) : std::uint64_t(st.st_size), st.st_ino,
                    std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

bool same_sizes(const tree_map& a, const tree_map& b) {
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.size != j->second.size)
            return false;
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y)
        return false;
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() ||
            std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
    }
    return !x && !y;
}

// Polls the disk until it holds the folder's files with their bytes; the
// end is the poll that saw the state later found equal. False after the limit.
bool wait_equal(const std::string& folder, const std::string& disk, double& seconds,
                clock_type::time_point t0, double limit_s) {
    const tree_map local = walk(folder);
    std::optional<tree_map> refuted;
    while (seconds_since(t0) < limit_s) {
        const auto walk_start = clock_type::now();
        const tree_map seen = walk(disk);
        const double at = seconds_since(t0);
        // At most half of one core goes to the watching, so that a large
        // tree's walks do not take the daemon's CPU.
        const auto pause = std::max<clock_type::duration>(std::chrono::milliseconds(50),
                                                          clock_type::now() - walk_start);
        if (same_sizes(local, seen) && (!refuted || *refuted != seen)) {
            bool equal = true;
            for (const auto& [rel, e] : local)
                if (e.size != std::uint64_t(-1) &&
                    !same_file(folder + "/" + rel, disk + "/" + rel)) {
                    equal = false;
                    break;
                }
            if (equal) {
                seconds = at;
                return true;
            }
            refuted = seen;
        }
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// Random bytes that no compressor shrinks.
void write_random(const std::string& file, std::uint64_t size, std::mt19937_64& random) {
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(std::min<std::uint64_t>(1 << 17, size / 8 + 1));
    for (std::uint64_t left = size; left > 0;) {
        for (auto& w : block)
            w = random();
        const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// `files` files of 1-20 KiB spread evenly over `folders` folders.
void make_small_files(const std::string& root, std::size_t files, std::size_t folders,
                      std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::uint64_t> size(1024, 20 * 1024);
    for (std::size_t d = 0; d < folders; ++d)
        fs::create_directories(root + "/d" + std::to_string(d));
    for (std::size_t i = 0; i < files; ++i)
        write_random(root + "/d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".bin",
                     size(random), random);
}

// --- the tools -----------------------------------------------------------------------

struct tool_figures {
    double seconds = 0;
    std::uint64_t bytes = 0;
};

// Runs a tool with its standard output into `out`; its time.
double timed(const std::vector<std::string>& args, const std::string& out) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto t0 = clock_type::now();
    const int rc = wait_exit(spawn(args, -1, fd));
    const double s = seconds_since(t0);
    ::close(fd);
    if (rc != 0)
        std::fprintf(stderr, "%s exited with %d\n", args[0].c_str(), rc);
    return rc == 0 ? s : 0;
}

// `rclone copy` of a folder to the served one; the bytes are those of the
// files it sent (rclone sends whole files).
tool_figures rclone_copy(const rclone_webdav& server, const std::string& from,
                         const std::string& ca, const std::string& out, bool changed_only) {
    std::vector<std::string> args = {"rclone",
                                     "copy",
                                     from,
                                     ":webdav:",
                                     "--config",
                                     server.config(),
                                     "--webdav-url",
                                     server.url(),
                                     "--ca-cert",
                                     ca,
                                     "--exclude",
                                     "/.sync/**",
                                     "--stats",
                                     "1h",
                                     "--stats-log-level",
                                     "NOTICE",
                                     "--stats-one-line",
                                     "--use-json-log"};
    // The served folder keeps no times that rclone sets: a file of the
    // same size is sent again only when told to.
    if (changed_only)
        args.push_back("--ignore-times");
    tool_figures f;
    const std::string err = out + ".err";
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto t0 = clock_type::now();
    const int rc = wait_exit(spawn(args, -1, -1, fd));
    f.seconds = seconds_since(t0);
    ::close(fd);
    if (rc != 0) {
        std::fprintf(stderr, "rclone copy exited with %d:\n%s\n", rc, slurp(err).c_str());
        f.seconds = 0;
    }
    // The closing stats line: {"stats": {"bytes": N, ...}}.
    std::istringstream lines(slurp(err));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("\"bytes\":");
        if (line.find("\"stats\"") != std::string::npos && at != std::string::npos)
            f.bytes = std::strtoull(line.c_str() + at + 8, nullptr, 10);
    }
    return f;
}

// `rsync -a` between local folders, the floor; with `delta` the changed
// files travel as rsync's own deltas, as they would to another machine.
tool_figures rsync_copy(const std::string& from, const std::string& to, const std::string& out,
                        bool delta) {
    std::vector<std::string> args = {"rsync", "-a", "--stats", "--exclude=/.sync"};
    if (delta)
        args.push_back("--no-whole-file");
    args.push_back(from + "/");
    args.push_back(to + "/");
    tool_figures f;
    f.seconds = timed(args, out);
    std::istringstream lines(slurp(out));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Total bytes sent:", 0) == 0) {
            std::string digits;
            for (char c : line.substr(17))
                if (c >= '0' && c <= '9')
                    digits += c;
            f.bytes = digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
        }
    return f;
}

// --- one account on the service, one folder, one daemon at a time -----------------

struct velbox_figures {
    double seconds = 0, cpu_s = 0, service_cpu_s = 0;
    long peak_rss = 0, idle_rss = 0;
    std::uint64_t bytes = 0, puts = 0, delta_puts = 0;
    // What the service received: requests by method, and the connections
    // that carried them.
    std::map<std::string, std::uint64_t> requests;
    std::uint64_t connections = 0;
};

class setup {
public:
    setup()
        : service_(options(work_.at("disk"), work_.at("floor"))),
          rclone_(work_.at("rclone"), service_.dir() + "/storage.pem",
                  service_.dir() + "/storage.key") {
        for (const char* d : {"home", "tmp", "Velbox", "rsync"})
            fs::create_directories(work_.at(d));
        env("HOME", work_.at("home"));
        // The daemon's socket folder lives in TMPDIR, whose name must stay short.
        std::string tmp = work_.at("tmp");
        if (tmp.size() > 50) {
            char templ[] = "/tmp/vbe-XXXXXX";
            if (!::mkdtemp(templ))
                throw std::runtime_error("mkdtemp failed");
            tmp = short_tmp_ = templ;
        }
        env("TMPDIR", tmp);
        for (const auto& [name, value] : service_.client_environment())
            env(name, value);
        velbox::set_settings(velbox::settings_from([](const char* name) -> const char* {
            return std::getenv((std::string("VELBOX_") + name).c_str());
        }));
        velbox::write_token_file(work_.at("home/token"), service_.account().token);
    }
    ~setup() {
        stop();
        if (!short_tmp_.empty()) {
            std::error_code ec;
            fs::remove_all(short_tmp_, ec);
        }
    }

    std::string folder() const { return work_.at("Velbox"); }
    std::string disk() const { return service_.account().folder; }
    std::string at(const std::string& rel) const { return work_.at(rel); }

    // "velbox start", then the wait until the disk equals the folder.
    velbox_figures sync(const std::string& name, double limit_s, bool idle_rss = false) {
        service_.clear_requests();
        velbox_figures f;
        const double service_cpu = figures_of(service_.pid()).cpu_s;
        const auto t0 = clock_type::now();
        const std::string out = work_.at(name + ".start");
        if (timed(command("start"), out) == 0) {
            std::fprintf(stderr, "velbox start failed:\n%s\n", slurp(out).c_str());
            return f;
        }
        pid_t pid = -1;
        while (pid < 0 && seconds_since(t0) < 60) {
            pid = find_daemon(folder());
            if (pid < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        profiler perf(pid, name);
        heap_profiler heap(pid, name);
        // The service's side of the same run, for a service that may be
        // what the daemon waits on.
        profiler service_perf(service_.pid(), name + ".service");
        if (!wait_equal(folder(), disk(), f.seconds, t0, limit_s)) {
            std::fprintf(stderr, "%s: the disk did not equal the folder in %.0f s\n", name.c_str(),
                         limit_s);
            f.seconds = 0;
        }
        const proc_figures p = figures_of(pid);
        f.service_cpu_s = figures_of(service_.pid()).cpu_s - service_cpu;
        perf.stop();
        service_perf.stop();
        f.cpu_s = p.cpu_s;
        f.peak_rss = p.peak_rss;
        if (idle_rss) {
            // Idle as a user finds it: the daemon's status file says idle
            // and its CPU time has stood still for three seconds in a row.
            // (The disk can equal the folder while the core still indexes,
            // with quiet seconds in between.)
            const std::string status = folder() + "/.sync/status";
            auto says_idle = [&] {
                const std::string text = slurp(status);
                return text.size() > 5 && text.compare(text.size() - 5, 5, "\nidle") == 0;
            };
            double cpu = p.cpu_s;
            for (int i = 0, quiet = 0; i < 120 && quiet < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const double now = figures_of(pid).cpu_s;
                quiet = now - cpu < 0.02 && says_idle() ? quiet + 1 : 0;
                cpu = now;
            }
            f.idle_rss = figures_of(pid).rss;
            // VELBOX_BENCH_E2E_SMAPS: where the idle daemon's memory lies,
            // mapping by mapping, into <folder>/<case>.smaps.
            const char* smaps = std::getenv("VELBOX_BENCH_E2E_SMAPS");
            if (smaps && *smaps) {
                fs::create_directories(smaps);
                std::ofstream(std::string(smaps) + "/" + name + ".smaps")
                    << slurp("/proc/" + std::to_string(pid) + "/smaps");
            }
        }
        heap.stop();
        std::set<std::uint64_t> connections;
        for (const auto& r : service_.take_requests()) {
            ++f.requests[r["method"].asString()];
            connections.insert(r["connection"].asUInt64());
            if (r["method"].asString() == "PUT") {
                f.bytes += r["body_length"].asUInt64();
                ++f.puts;
                if (!velbox::test::record_header(r, "Orvenna-Diff").empty())
                    ++f.delta_puts;
            }
        }
        f.connections = connections.size();
        keep_logs(name);
        return f;
    }
    void stop() { velbox::bench::stop_daemon(folder()); }
    // "velbox sync": the daemon runs until the server's index shows what it
    // sent, as before a user's stop; a daemon stopped earlier keeps no
    // record of the upload and meets its own file as a conflict next time.
    void settle(const std::string& name) {
        if (timed(command("sync"), work_.at(name + ".sync")) == 0)
            std::fprintf(stderr, "velbox sync failed:\n%s\n",
                         slurp(work_.at(name + ".sync")).c_str());
    }
    // With VELBOX_BENCH_E2E_KEEP_LOGS naming a folder, the daemon's folder
    // and the tools' output of a case are copied there.
    void keep_logs(const std::string& name) const {
        const char* keep = std::getenv("VELBOX_BENCH_E2E_KEEP_LOGS");
        if (!keep || !*keep)
            return;
        const std::string to = std::string(keep) + "/" + name;
        std::error_code ec;
        fs::create_directories(to, ec);
        fs::copy(folder() + "/.sync", to,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        for (const auto& e : fs::directory_iterator(work_.at(""), ec))
            if (e.path().filename().string().rfind(name + ".", 0) == 0)
                fs::copy(e.path(), to, fs::copy_options::overwrite_existing, ec);
    }

    tool_figures rclone(const std::string& name, bool changed_only = false) {
        if (!with_tools("rclone"))
            return {};
        return rclone_copy(rclone_, folder(), service_.ca_file(), work_.at(name + ".rclone"),
                           changed_only);
    }
    // The service's own floor: the folder's files sent by `curl` as PUTs
    // with the hashes the client sends (which the service looks up before
    // it takes a body) and, as the client's uploads must, with "Expect:
    // 100-continue", so that each PUT waits for the service's interim answer
    // before its body goes; as many at once as the client runs uploads (three),
    // over kept connections, to the disk of an account of their own. Its time
    // and the service's CPU time meanwhile.
    tool_figures curl(const std::string& name, double& service_cpu_s) {
        if (!with_tools("curl"))
            return {};
        const std::string config = work_.at(name + ".curl");
        const velbox::test::service_account& account = service_.account(1);
        const std::string floor = account.folder + "/" + name;
        {
            std::ofstream out(config);
            bool first = true;
            std::error_code ec;
            auto it = fs::recursive_directory_iterator(folder(), ec);
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                const std::string rel = it->path().lexically_relative(folder()).string();
                if (rel == ".sync") {
                    it.disable_recursion_pending();
                    continue;
                }
                // The folders are made behind the service's back, as a
                // client's MKCOLs before the PUTs would.
                if (it->is_directory()) {
                    fs::create_directories(floor + "/" + rel, ec);
                    continue;
                }
                const std::string bytes = slurp(it->path().string());
                out << (first ? "" : "next\n") << "url = \""
                    << service_.url("storage", "/disk/" + name + "/" + rel) << "\"\n"
                    << "upload-file = \"" << it->path().string() << "\"\n"
                    << "cacert = \"" << service_.ca_file() << "\"\n"
                    << "header = \"Authorization: OAuth " << account.token << "\"\n"
                    << "header = \"ETag: " << velbox::util::compute_md5(bytes).to_hex() << "\"\n"
                    << "header = \"Sha256: " << velbox::util::compute_sha256(bytes).to_hex()
                    << "\"\n"
                    << "header = \"Expect: 100-continue\"\n"
                    << "silent\nfail\noutput = \"/dev/null\"\n";
                first = false;
            }
            fs::create_directories(floor, ec);
        }
        const double cpu = figures_of(service_.pid()).cpu_s;
        tool_figures f;
        f.seconds = timed({"curl", "--parallel", "--parallel-max", "3", "-K", config},
                          work_.at(name + ".curl.out"));
        service_cpu_s = figures_of(service_.pid()).cpu_s - cpu;
        for (const auto& r : service_.take_requests())
            if (r["method"].asString() == "PUT")
                f.bytes += r["body_length"].asUInt64();
        return f;
    }
    tool_figures rsync(const std::string& name, bool delta = false) {
        if (!with_tools("rsync"))
            return {};
        return rsync_copy(folder(), work_.at("rsync"), work_.at(name + ".rsync"), delta);
    }
    // VELBOX_BENCH_E2E_TOOLS=0 leaves the tools out, for a quick look at
    // velbox; a comma list ("curl,rsync") runs only those named.
    static bool with_tools(const std::string& tool) {
        const char* e = std::getenv("VELBOX_BENCH_E2E_TOOLS");
        if (!e || !*e)
            return true;
        std::istringstream list(e);
        for (std::string t; std::getline(list, t, ',');)
            if (t == tool)
                return true;
        return false;
    }

private:
    static velbox::test::test_service_options options(const std::string& disk,
                                                      const std::string& floor_disk) {
        velbox::test::test_service_options o;
        o.origins = {{"storage"},
                     {"rest"},
                     {"push"},
                     {"oauth"},
                     {"click"},
                     {"probe", {}, true},
                     {"outside", {"probe"}, true}};
        velbox::test::service_account a;
        a.token = "token-bench";
        a.login = "bench";
        a.password = "bench-password";
        a.uid = "1001";
        a.folder = disk;
        // VELBOX_BENCH_E2E_UPLOADS=N: the account's user information lets
        // the client run N uploads at once (unset: the service names no
        // limit and the client runs its default of three).
        if (const char* n = std::getenv("VELBOX_BENCH_E2E_UPLOADS"); n && *n)
            a.extra["userinfo"]["upload_concurrency"] = n;
        // The account of the service's floor (curl): a disk of its own,
        // where no content of the velbox run can be found and linked.
        velbox::test::service_account floor = a;
        floor.token = "token-floor";
        floor.login = "floor";
        floor.uid = "1002";
        floor.folder = floor_disk;
        o.accounts = {a, floor};
        // Many uploads: the record keeps their lengths, not their bodies.
        o.extra["record_body_limit"] = 0;
        // VELBOX_BENCH_SERVICE_PYTHON runs the service through another
        // interpreter command, a profiler's wrapper for one.
        if (const char* python = std::getenv("VELBOX_BENCH_SERVICE_PYTHON"); python && *python)
            o.python = python;
        return o;
    }
    std::vector<std::string> command(const std::string& name) const {
        return {velbox_binary, name, "--dir=" + folder(), "--auth=" + work_.at("home/token"),
                "--proxy=no"};
    }
    void env(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    velbox::bench::scratch_dir work_{"velbox-e2e"};
    std::string short_tmp_;
    velbox::test::test_service service_;
    rclone_webdav rclone_;
};

// --- the cases -----------------------------------------------------------------------

struct case_figures {
    std::string what;
    velbox_figures velbox;
    tool_figures rclone, rsync, curl;
    double curl_service_cpu_s = 0;
    bool ran = false;
};

std::map<std::string, case_figures> g_cases;
std::set<std::string> g_wanted;
const std::size_t g_files = size_from_env("VELBOX_BENCH_E2E_FILES", 10000);
const std::size_t g_many = size_from_env("VELBOX_BENCH_E2E_MANY", 100000);
const std::uint64_t g_large = size_from_env("VELBOX_BENCH_E2E_LARGE_MIB", 1024) << 20;

std::string count_text(std::size_t n) {
    std::string s = std::to_string(n);
    for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3)
        s.insert(static_cast<std::size_t>(at), ",");
    return s;
}

void small_files_case(benchmark::State& state, const std::string& name, std::size_t files,
                      bool idle_rss) {
    for (auto _ : state) {
        setup s;
        make_small_files(s.folder(), files, std::max<std::size_t>(1, files / 50), 7);
        case_figures& c = g_cases[name];
        c.what = count_text(files) + " files of 1-20 KiB in " + count_text(files / 50) + " folders";
        c.velbox = s.sync(name, 1800, idle_rss);
        s.stop();
        c.rclone = s.rclone(name);
        c.rsync = s.rsync(name);
        c.curl = s.curl(name, c.curl_service_cpu_s);
        s.keep_logs(name);
        c.ran = true;
    }
}

void BM_first_sync_files(benchmark::State& state) {
    small_files_case(state, "files", g_files, false);
}

void BM_first_sync_many(benchmark::State& state) {
    small_files_case(state, "many", g_many, true);
}

// The large file's first sync, then its edit with the daemon restarted.
void BM_large_file(benchmark::State& state) {
    for (auto _ : state) {
        setup s;
        const std::string file = s.folder() + "/large.bin";
        std::mt19937_64 random(11);
        write_random(file, g_large, random);
        const std::string size = count_text(g_large >> 20) + " MiB";
        if (g_wanted.count("large") || g_wanted.count("edit")) {
            case_figures& c = g_cases["large"];
            c.what = "one file of " + size;
            c.velbox = s.sync("large", 900);
            if (g_wanted.count("edit"))
                s.settle("large");
            s.stop();
            c.rclone = s.rclone("large");
            c.rsync = s.rsync("large");
            s.keep_logs("large");
            c.ran = g_wanted.count("large") > 0;
        }
        if (!g_wanted.count("edit"))
            continue;
        // 1 MiB in 256 pieces of 4 KiB at random places.
        {
            std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
            std::uniform_int_distribution<std::uint64_t> place(0, g_large - 4096);
            std::vector<char> piece(4096);
            for (int i = 0; i < 256; ++i) {
                for (auto& b : piece)
                    b = static_cast<char>(random());
                f.seekp(static_cast<std::streamoff>(place(random)));
                f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
        }
        case_figures& c = g_cases["edit"];
        c.what = "1 MiB of scattered edits in the " + size + " file, daemon restarted";
        c.velbox = s.sync("edit", 900);
        s.stop();
        c.rclone = s.rclone("edit", true);
        c.rsync = s.rsync("edit", true);
        s.keep_logs("edit");
        c.ran = true;
    }
}

std::string mib_text(double bytes) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f MiB", bytes / 1048576);
    return t;
}

void print_figures() {
    std::printf("\n%-8s %9s %9s %10s %10s %12s %6s %10s %9s %12s %9s %12s\n", "case", "velbox s",
                "CPU s", "peak RSS", "idle RSS", "sent", "deltas", "service s", "rclone s",
                "rclone sent", "rsync s", "rsync sent");
    for (const auto& [name, c] : g_cases) {
        if (!c.ran)
            continue;
        std::printf("%-8s %9.2f %9.2f %10s %10s %12s %6llu %10.2f %9.2f %12s %9.2f %12s\n",
                    name.c_str(), c.velbox.seconds, c.velbox.cpu_s,
                    mib_text(c.velbox.peak_rss).c_str(),
                    c.velbox.idle_rss ? mib_text(c.velbox.idle_rss).c_str() : "-",
                    mib_text(static_cast<double>(c.velbox.bytes)).c_str(),
                    static_cast<unsigned long long>(c.velbox.delta_puts), c.velbox.service_cpu_s,
                    c.rclone.seconds, mib_text(static_cast<double>(c.rclone.bytes)).c_str(),
                    c.rsync.seconds, mib_text(static_cast<double>(c.rsync.bytes)).c_str());
    }
    for (const auto& [name, c] : g_cases) {
        if (!c.ran)
            continue;
        std::printf("%-8s requests:", name.c_str());
        for (const auto& [method, n] : c.velbox.requests)
            std::printf(" %s %llu", method.c_str(), static_cast<unsigned long long>(n));
        std::printf("; on %llu connections\n",
                    static_cast<unsigned long long>(c.velbox.connections));
        if (c.curl.seconds > 0)
            std::printf("%-8s curl PUTs straight to the service with 100-continue, 3 at once: %.2f s, %s sent, the "
                        "service's CPU %.2f s\n",
                        name.c_str(), c.curl.seconds,
                        mib_text(static_cast<double>(c.curl.bytes)).c_str(), c.curl_service_cpu_s);
    }
}

void print_table() {
    using velbox::bench::goal_table;
    goal_table table("End to end: \"velbox start\" until the service's disk equals the folder");
    const auto tools = [&](const case_figures& c, const std::string& what) {
        table.add_time(what + ", beside rclone", "rclone copy to rclone serve webdav",
                       c.velbox.seconds, c.rclone.seconds, goal_table::no_goal);
        table.add_time(what + ", beside rsync", "rsync between local folders (the floor)",
                       c.velbox.seconds, c.rsync.seconds, goal_table::no_goal);
    };
    // What the local service itself needs for the same PUTs: a goal below
    // it cannot be met against this service.
    const auto service_floor = [&](const case_figures& c) {
        table.add_time("  first sync, beside the service's floor",
                       "curl PUTs, 100-continue, 3 at once", c.velbox.seconds,
                       c.curl.seconds, goal_table::no_goal);
    };
    if (const auto it = g_cases.find("files"); it != g_cases.end() && it->second.ran) {
        const case_figures& c = it->second;
        table.add_bound("first sync, " + c.what + ", s", c.velbox.seconds, "s", 10, 1);
        table.add_bound("  daemon CPU, s", c.velbox.cpu_s, "s", 5, 1);
        tools(c, "  first sync");
        service_floor(c);
    }
    if (const auto it = g_cases.find("large"); it != g_cases.end() && it->second.ran) {
        const case_figures& c = it->second;
        table.add_bound("first sync, " + c.what + ", s", c.velbox.seconds, "s", 6, 1);
        tools(c, "  first sync");
    }
    if (const auto it = g_cases.find("edit"); it != g_cases.end() && it->second.ran) {
        const case_figures& c = it->second;
        table.add_bound(c.what + ", s", c.velbox.seconds, "s", 5, 1);
        // A delta: far less on the wire than the file.
        table.add_bound("  bytes sent (a delta), MiB",
                        static_cast<double>(c.velbox.bytes) / 1048576, "MiB",
                        static_cast<double>(g_large >> 23), 1);
        tools(c, "  edit");
    }
    if (const auto it = g_cases.find("many"); it != g_cases.end() && it->second.ran) {
        const case_figures& c = it->second;
        table.add_bound("first sync, " + c.what + ", s", c.velbox.seconds, "s", 60, 1);
        table.add_bound("  idle daemon's resident memory, MiB",
                        static_cast<double>(c.velbox.idle_rss) / 1048576, "MiB", 150);
        tools(c, "  first sync");
        service_floor(c);
    }
    table.print();
}

} // namespace

BENCHMARK(BM_first_sync_files)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_large_file)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_first_sync_many)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    const char* cases = std::getenv("VELBOX_BENCH_E2E_CASES");
    std::istringstream list(cases && *cases ? cases : "files,large,edit");
    for (std::string c; std::getline(list, c, ',');)
        g_wanted.insert(c);
    std::string filter;
    for (const auto& [c, bench] :
         {std::pair<std::string, std::string>{"files", "BM_first_sync_files"},
          {"large", "BM_large_file"},
          {"edit", "BM_large_file"},
          {"many", "BM_first_sync_many"}})
        if (g_wanted.count(c) && filter.find(bench) == std::string::npos)
            filter += (filter.empty() ? "" : "|") + bench;
    std::vector<char*> args(argv, argv + argc);
    std::string filter_arg = "--benchmark_filter=" + (filter.empty() ? "none" : filter);
    args.insert(args.begin() + 1, filter_arg.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    print_figures();
    print_table();
    benchmark::Shutdown();
    return 0;
}
