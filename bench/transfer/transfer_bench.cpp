// Uploads and downloads through the core against the local test service on
// 127.0.0.1 (TLS), one large file (1 GiB) and 10,000 files of 4 KiB each
// way, beside `curl` against the same service (one process,
// one connection for all URLs) and `rclone copy` to and from `rclone serve
// webdav` on loopback (TLS with the same leaf). Then a few small edits of
// the large file sent as a delta against the server's version, and of the
// downloaded one fetched by the delta road ("?digest", then one ranged GET),
// each against the full transfer of the same file: time and
// bytes on the wire. The process's peak resident memory is taken while the
// core transfers, with what each transfer adds above the process as it stood
// when the transfer began.
// VELBOX_BENCH_LARGE_MIB, VELBOX_BENCH_DOWNLOAD_MIB and VELBOX_BENCH_SMALL_FILES
// set other sizes.
#include "bench/goal_table.h"
#include "bench/rclone_webdav.h"
#include "bench/sync/sync_bench.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_diff.h"
#include "core/core/digest/digest_stream.h"
#include "core/core/index/trinity_test_util.h"
#include "core/core/transfer/transfer_side.h"
#include "core/linux/patch_source.h"
#include "core/util/base64.h"
#include "support/proxy_servers.h"
#include "support/test_service.h"

#include <benchmark/benchmark.h>

#include <future>
#include <map>
#include <random>

#include <malloc.h>

// The download start is the transfer side's own; its friend reaches it.
namespace velbox::core::detail {
struct download_test_access {
    static void start(core_impl& c, const util::path& p, const std::string& key) {
        static_cast<transfer_side&>(c).download_start(p, key);
    }
};
} // namespace velbox::core::detail

namespace {

using namespace velbox;
using namespace velbox::core;
using namespace velbox::core::detail;
using bench::bench_core;
using access = bench_core::access;
using base_access = bench_core::base_access;
namespace fs = std::filesystem;

const std::uint64_t large_size = bench::size_from_env("VELBOX_BENCH_LARGE_MIB", 1024) << 20;
// The large download and the delta download use a file of their own.
const std::uint64_t download_size = bench::size_from_env("VELBOX_BENCH_DOWNLOAD_MIB", 1024) << 20;
const std::size_t small_count = bench::size_from_env("VELBOX_BENCH_SMALL_FILES", 10000);
constexpr std::size_t small_size = 4096;
constexpr std::size_t chunk = std::size_t{1} << 20;

// Offsets of the small edits, as fractions of the large file, and their length.
constexpr double edit_places[] = {0.05, 0.31, 0.5, 0.77, 0.93};
constexpr std::size_t edit_length = 100;

// Pseudo-random bytes of a seed, written in pieces so that the process
// never holds the file.
void write_random(const std::string& path, std::uint64_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> words(chunk / 8);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write " + path);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, chunk));
        for (auto& w : words)
            w = random();
        std::fwrite(words.data(), 1, n, out);
        done += n;
    }
    std::fclose(out);
}

// On disk before any timing starts: the set-up writes 2 GiB, whose
// write-back would otherwise run beside the first transfers measured, which
// are the core's, and slow the service's own writes of the upload.
void write_back(const std::string& path) {
    if (!velbox::bench::write_back(path))
        throw std::runtime_error("cannot write back " + path);
}

// Copies a file with the edits (bytes of the seed at each place) and feeds
// the new bytes to the sink as they are written.
template <class Sink>
void copy_with_edits(const std::string& from, const std::string& to, std::uint64_t size,
                     unsigned seed, Sink& sink) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (!in || !out)
        throw std::runtime_error("cannot copy " + from);
    std::vector<char> buf(chunk);
    std::mt19937 random(seed);
    std::uint64_t offset = 0;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0; offset += n) {
        for (double place : edit_places) {
            const auto at = static_cast<std::uint64_t>(place * double(size)) + seed;
            for (std::uint64_t i = at; i < at + edit_length; ++i)
                if (i >= offset && i < offset + n)
                    buf[i - offset] = static_cast<char>(random());
        }
        std::fwrite(buf.data(), 1, n, out);
        sink.write(buf.data(), static_cast<std::streamsize>(n));
    }
    sink.close();
    std::fclose(in);
    std::fclose(out);
}

template <class Sink>
void feed_file(const std::string& path, Sink& sink) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<char> buf(chunk);
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;)
        sink.write(buf.data(), static_cast<std::streamsize>(n));
    sink.close();
    std::fclose(in);
}

digest_ptr new_digest(std::uint64_t size) {
    return std::make_shared<digest>(digest::block_size_for(size), size);
}
digest_ptr digest_of_file(const std::string& path, std::uint64_t size) {
    auto d = new_digest(size);
    digest_build_sink sink(d);
    feed_file(path, sink);
    return d;
}
digest_ptr digest_of_text(const std::string& text) {
    auto d = new_digest(text.size());
    digest_build_sink sink(d);
    sink.write(text.data(), static_cast<std::streamsize>(text.size()));
    sink.close();
    return d;
}

// The digest as the service sends it for "?digest": the full form without
// its sha256 trailer.
std::string short_digest_form(const digest_ptr& d) {
    digest_stream_source source(d);
    std::string out;
    char buf[65536];
    for (std::streamsize n; (n = source.read(buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    out.resize(out.size() - 32);
    return out;
}

remote_item remote_file_of(const std::string& p, const digest& d) {
    remote_item r;
    r.hashes.reset(new content_hashes{d.md5, d.sha256});
    r.identity.id = util::compute_md5("id-" + p);
    r.identity.name = util::path(p).filename().string();
    r.identity.version = "v1";
    r.kind_flags = 1 | 0x10;
    r.size = d.size;
    return r;
}

util::file_status status_of(const std::string& path) {
    util::file_status st;
    boost::system::error_code ec;
    util::get_file_status(st, ec, util::path(path), true);
    if (ec)
        throw std::runtime_error("no status of " + path);
    return st;
}

// A core wired to the service: the account's token and disk, the service's
// CA, the digest bank open, the index listed on both sides and its own
// reactions off, so that only the transfers queued here run.
class transfer_core {
public:
    explicit transfer_core(velbox::test::test_service& service) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.rest_api_base = service.url("rest");
        b.core->set_core_settings(s);
        b.locked([&](core_impl& c) {
            base_access::token(c) = service.account().token;
            base_access::disk_url(c) = service.url("storage");
            access::sync_mode(c) = 3;
            c.set_quota(0, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0, 0, false, false);
            access::index(c).set_listing_state(true, true);
            access::index(c).root()->value.flags |= 0x3;
            return 0;
        });
        std::promise<boost::system::error_code> opened;
        base_access::digests(*b.core).async_initialize(
            b.root.at(".sync"),
            [&opened](const boost::system::error_code& ec) { opened.set_value(ec); });
        if (opened.get_future().get())
            throw std::runtime_error("the digest bank did not open");
    }
    std::string at(const std::string& rel) const { return b.root.at(rel); }

    // Index entries (the caller holds the core mutex).
    void put(core_impl& c, const std::string& p, const local_item* l, const remote_item* r,
             const stable_item* s = nullptr) {
        trinity_item it;
        if (l)
            it.local.reset(new local_item(*l));
        if (r)
            it.remote.reset(new remote_item(*r));
        if (s)
            it.stable.reset(new stable_item(*s));
        auto& index = access::index(c);
        trinity::node* n = index.insert(util::path(p), it).first;
        n->value.flags |= 0x3;
        index.reindex(n, false, false);
    }
    // A folder on both sides.
    void folder(const std::string& rel) {
        fs::create_directories(at(rel));
        const local_item l = local_item_from_status_unhashed(status_of(at(rel)));
        const remote_item r = testing::remote_dir("id-" + rel, "v1", rel);
        b.locked([&](core_impl& c) {
            put(c, rel, &l, &r);
            return 0;
        });
    }
    // The local file (already in the root) as the digest task left it: its
    // local side hashed, the digest attached; `base` is the server's version.
    void queue_upload(core_impl& c, const std::string& rel, const digest_ptr& d,
                      const digest* base = nullptr) {
        const util::file_status st = status_of(at(rel));
        const local_item l = local_item_from_status(st, d->md5, d->sha256);
        std::optional<remote_item> r;
        if (base)
            r = remote_file_of(rel, *base);
        put(c, rel, &l, r ? &*r : nullptr);
        auto t = std::make_shared<upload_task>(
            [&c, rel](const std::string& key) {
                static_cast<transfer_side&>(c).upload_start(util::path(rel), key);
            },
            make_task_key(tag_of(task_type::upload_task), rel), util::path(rel), st, d->md5,
            d->sha256);
        t->digest = d;
        t->set_mime_type("");
        if (base) {
            t->base.present = true;
            t->base.md5 = base->md5;
            t->base.sha256 = base->sha256;
            t->base.size = base->size;
        }
        access::engine(c).queue_task(t);
    }
    // The server's file known on the remote side; `local` when an older copy
    // is synced at the path.
    void queue_download(core_impl& c, const std::string& rel, const digest& d,
                        const local_item* local = nullptr) {
        const remote_item r = remote_file_of(rel, d);
        std::optional<stable_item> s;
        if (local)
            s.emplace(*local, remote_identity{});
        put(c, rel, local, &r, s ? &*s : nullptr);
        auto t = std::make_shared<download_task>(
            [&c, rel](const std::string& key) {
                download_test_access::start(c, util::path(rel), key);
            },
            make_task_key(tag_of(task_type::download_task), rel), util::path(rel), d.size, d.md5,
            d.sha256);
        access::engine(c).queue_task(t);
    }
    // Starts what was queued and waits until no transfer is left; the
    // seconds from the start, the peak resident bytes meanwhile and the
    // resident bytes at the start.
    struct run_figures {
        double seconds = 0;
        long peak = 0, start = 0;
    };
    template <class Queue>
    run_figures run(Queue queue) {
        // What earlier steps freed (the set-up's digests of the large files,
        // the last run's buffers) goes back to the system first, so that the
        // start figure is what is live and the transfer's growth is all its
        // own rather than partly hidden in freed heap it reuses.
        ::malloc_trim(0);
        bench::reset_peak_rss();
        const long start = bench::rss_bytes();
        const auto t0 = std::chrono::steady_clock::now();
        b.locked([&](core_impl& c) {
            queue(c);
            access::engine(c).post_schedule();
            return 0;
        });
        // Under the core mutex, so the look is short: counting thousands of
        // queued tasks on each poll would hold up the core itself.
        const auto none_left = [](core_impl& c) {
            const auto& by_type = access::engine(c).registry().get<task_index::by_type>();
            return by_type.find(tag_of(task_type::upload_task)) == by_type.end() &&
                   by_type.find(tag_of(task_type::download_task)) == by_type.end();
        };
        if (!b.wait(none_left, 900, std::chrono::milliseconds(2)))
            std::fprintf(stderr, "transfers still running after 900 s\n");
        return {bench::seconds_since(t0), bench::peak_rss_bytes(), start};
    }

    bench_core b;
};

using bench::rclone_webdav;

struct side_by_side {
    double core = 0, curl = 0, rclone = 0;
    long core_peak = 0, curl_peak = 0, rclone_peak = 0;
    long core_start = 0; // the process's resident bytes as the core's transfer began
};
struct delta_figures {
    double full_s = 0, delta_s = 0;
    std::uint64_t full_bytes = 0, delta_bytes = 0;
};

struct bench_state {
    velbox::test::test_service service;
    bench::scratch_dir work; // sources and targets of the tools
    transfer_core up{service}, down{service};
    std::unique_ptr<rclone_webdav> rclone;
    digest_ptr large, download;
    std::vector<std::string> small_names;
    // The small files to upload, and those the disk holds for the download:
    // other bytes, so that no upload finds its content on the disk.
    std::vector<digest_ptr> small_digests, small_down_digests;
    std::map<std::string, side_by_side> rows;
    delta_figures delta_up, delta_down;

    bench_state() {
        const std::string& disk = service.account().folder;
        for (const auto& d : {disk + "/small", disk + "/small-down", disk + "/curl/small",
                              work.at("serve/up"), work.at("serve/src/small"), work.at("src/small"),
                              work.at("curl-down/small"), work.at("rclone-down")})
            fs::create_directories(d);
        write_random(up.at("large.bin"), large_size, 1);
        large = digest_of_file(up.at("large.bin"), large_size);
        write_random(work.at("download.bin"), download_size, 3);
        download = digest_of_file(work.at("download.bin"), download_size);
        std::mt19937_64 random(2);
        const auto small_text = [&random] {
            std::string text(small_size, '\0');
            for (std::size_t w = 0; w < small_size; w += 8) {
                const std::uint64_t v = random();
                std::memcpy(&text[w], &v, 8);
            }
            return text;
        };
        up.folder("small");
        for (std::size_t i = 0; i < small_count; ++i) {
            const std::string rel = "small/f" + std::to_string(i);
            const std::string text = small_text();
            std::ofstream(up.at(rel), std::ios::binary) << text;
            small_names.push_back(rel);
            small_digests.push_back(digest_of_text(text));
            const std::string down_text = small_text();
            std::ofstream(disk + "/small-down/f" + std::to_string(i), std::ios::binary)
                << down_text;
            small_down_digests.push_back(digest_of_text(down_text));
        }
        // The tools' sources are links to the same files.
        fs::create_hard_link(up.at("large.bin"), work.at("src/large.bin"));
        fs::create_hard_link(work.at("download.bin"), work.at("serve/src/download.bin"));
        for (const auto& rel : small_names) {
            fs::create_hard_link(up.at(rel), work.at("src/" + rel));
            fs::create_hard_link(up.at(rel), work.at("serve/src/" + rel));
        }
        fs::create_hard_link(work.at("download.bin"), disk + "/download.bin");
        write_back(up.at("large.bin"));
        write_back(work.at("download.bin"));
        rclone = std::make_unique<rclone_webdav>(work.at("serve"), service.dir() + "/storage.pem",
                                                 service.dir() + "/storage.key");
        down.folder("small-down");
        warm("download.bin");
        for (const std::uint64_t size : {large_size, download_size, std::uint64_t{small_size}})
            warm_lookup(size);
    }

    // The service reads a file's hashes once per version of the file, for
    // its ETag and for its look-up of an upload's content: the files put on
    // its disk behind its back are read here, before a clock runs, as a
    // service knows the files it holds. It trusts hashes read a moment after
    // the file's last change only (a rewrite within the file time's tick
    // would not show).
    void warm(const std::string& rel) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bench::run_tool({"curl", "-sS", "-o", "/dev/null", "-I", "-H", auth(), "--cacert",
                         service.ca_file(), disk_url(rel)});
    }
    // A probe for a content of that size that the disk does not hold.
    void warm_lookup(std::uint64_t size) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bench::run_tool({"curl", "-sS", "-o", "/dev/null", "-I", "-H", auth(), "-H",
                         "ETag: " + std::string(32, '0'), "-H", "Sha256: " + std::string(64, '0'),
                         "-H", "Size: " + std::to_string(size), "--cacert", service.ca_file(),
                         disk_url("warm-up")});
    }

    std::string auth() const { return "Authorization: OAuth " + service.account().token; }
    std::string disk_url(const std::string& rel) const {
        return service.url("storage", "/disk/" + rel);
    }

    // One curl process for all files, plain `curl -T`: with the content's
    // hashes in the head the service would find the core's copy of the same
    // content and take no body.
    bench::tool_run curl_up(const std::vector<std::string>& rels, const std::string& target) {
        const std::string cfg = work.at("curl-up.cfg");
        {
            std::ofstream c(cfg);
            c << "header = \"" << auth() << "\"\ncacert = \"" << service.ca_file() << "\"\n";
            for (const auto& rel : rels)
                c << "upload-file = \"" << up.at(rel) << "\"\nurl = \"" << disk_url(target + rel)
                  << "\"\noutput = \"/dev/null\"\n";
        }
        return measured({"curl", "-sS", "--fail", "-K", cfg});
    }
    bench::tool_run curl_down(const std::vector<std::string>& rels, const std::string& source) {
        const std::string cfg = work.at("curl-down.cfg");
        {
            std::ofstream c(cfg);
            c << "header = \"" << auth() << "\"\ncacert = \"" << service.ca_file() << "\"\n";
            for (const auto& rel : rels)
                c << "url = \"" << disk_url(source + rel) << "\"\noutput = \""
                  << work.at("curl-down/" + rel) << "\"\n";
        }
        return measured({"curl", "-sS", "--fail", "-K", cfg});
    }
    bench::tool_run rclone_copy(const std::string& from, const std::string& to) {
        return measured({"rclone", "copy", from, to, "--config", rclone->config(),
                                "--webdav-url", rclone->url(), "--ca-cert", service.ca_file()});
    }

    // A tool's run with its own peak memory. The child of a fork starts out
    // with this process's resident pages, and wait4's figure (what
    // bench::run_tool gives) keeps them: GNU time, a small process of its
    // own, forks the tool and reads the tool's peak.
    bench::tool_run measured(std::vector<std::string> argv) {
        const std::string peak = work.at("tool-peak.txt");
        argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak});
        bench::tool_run r = bench::run_tool(argv);
        long kib = 0;
        std::ifstream in(peak);
        r.max_rss_bytes = in >> kib ? kib * 1024 : 0;
        return r;
    }

    void note(const std::string& row, const transfer_core::run_figures& core,
              const bench::tool_run& curl,
              const bench::tool_run& rc) {
        rows[row] = {core.seconds, curl.seconds,       rc.seconds,        core.peak,
                     curl.max_rss_bytes, rc.max_rss_bytes, core.start};
    }

    // Bytes of the requests' bodies (uploads: their announced length) or of
    // the ranges asked for and the digest (downloads) that the service
    // recorded for the path.
    std::uint64_t bytes_sent(const std::string& rel) {
        std::uint64_t n = 0;
        for (const auto& r : service.requests())
            if (r["path"].asString() == "/disk/" + rel)
                n += std::strtoull(velbox::test::record_header(r, "Content-Length").c_str(),
                                   nullptr, 10);
        return n;
    }
    std::uint64_t bytes_asked(const std::string& rel, std::uint64_t digest_bytes) {
        std::uint64_t n = 0;
        for (const auto& r : service.requests()) {
            if (r["path"].asString() != "/disk/" + rel || r["method"].asString() != "GET")
                continue;
            if (r["query"].asString() == "digest") {
                n += digest_bytes;
                continue;
            }
            const std::string range = velbox::test::record_header(r, "Range");
            if (range.empty()) {
                n += download_size;
                continue;
            }
            // "bytes=a-b,c-d,..."
            std::istringstream in(range.substr(6));
            std::string part;
            while (std::getline(in, part, ',')) {
                unsigned long long a = 0, b = 0;
                if (std::sscanf(part.c_str(), "%llu-%llu", &a, &b) == 2)
                    n += b - a + 1;
            }
        }
        return n;
    }
};

// With VELBOX_BENCH_RECORD set, the service's record of a step goes to stderr.
void show_record(velbox::test::test_service& service) {
    if (!std::getenv("VELBOX_BENCH_RECORD"))
        return;
    for (const auto& r : service.requests())
        std::fprintf(stderr, "%s %s %s %llu\n", r["method"].asCString(), r["target"].asCString(),
                     r["status"].isNull() ? "-" : std::to_string(r["status"].asInt()).c_str(),
                     static_cast<unsigned long long>(r["body_length"].asUInt64()));
}

// With VELBOX_BENCH_RECORD set, the core's log lines of a path go to stderr;
// set to "all", every line of the core's log.
void show_log(const transfer_core& core, const std::string& rel) {
    const char* record = std::getenv("VELBOX_BENCH_RECORD");
    if (!record)
        return;
    const bool all = std::string(record) == "all";
    std::istringstream in(core.b.log_text());
    for (std::string line; std::getline(in, line);)
        if (all || line.find(rel) != std::string::npos)
            std::fprintf(stderr, "%s\n", line.c_str());
}

bench_state& state_of() {
    static bench_state s;
    return s;
}

bool same_size(const std::string& path, std::uint64_t size) {
    std::error_code ec;
    return fs::file_size(path, ec) == size && !ec;
}

// A failed check names itself and shows the end of the core's log.
void check(bool ok, const char* what, const transfer_core* core = nullptr) {
    if (ok)
        return;
    std::fprintf(stderr, "check failed: %s\n", what);
    if (core) {
        const std::string log = core->b.log_text();
        std::fprintf(stderr, "%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
}

void BM_large_up(benchmark::State& st) {
    auto& s = state_of();
    for (auto _ : st) {
        s.service.clear_requests();
        const auto core =
            s.up.run([&](core_impl& c) { s.up.queue_upload(c, "large.bin", s.large); });
        show_record(s.service);
        show_log(s.up, "\"large.bin\"");
        check(same_size(s.service.disk_path("large.bin"), large_size), "core upload", &s.up);
        s.delta_up.full_s = core.seconds;
        s.delta_up.full_bytes = s.bytes_sent("large.bin");
        const auto curl = s.curl_up({"large.bin"}, "curl/");
        check(same_size(s.service.disk_path("curl/large.bin"), large_size), "curl upload");
        const auto rc = s.rclone_copy(s.work.at("src/large.bin"), ":webdav:up");
        check(same_size(s.work.at("serve/up/large.bin"), large_size), "rclone upload");
        s.note("1 file up", core, curl, rc);
    }
}

void BM_large_down(benchmark::State& st) {
    auto& s = state_of();
    for (auto _ : st) {
        s.service.clear_requests();
        const auto core = s.down.run(
            [&](core_impl& c) { s.down.queue_download(c, "download.bin", *s.download); });
        show_log(s.down, "\"download.bin\"");
        check(same_size(s.down.at("download.bin"), download_size), "core download", &s.down);
        s.delta_down.full_s = core.seconds;
        s.delta_down.full_bytes = s.bytes_asked("download.bin", 0);
        const auto curl = s.curl_down({"download.bin"}, "");
        check(same_size(s.work.at("curl-down/download.bin"), download_size), "curl download");
        const auto rc = s.rclone_copy(":webdav:src/download.bin", s.work.at("rclone-down"));
        check(same_size(s.work.at("rclone-down/download.bin"), download_size), "rclone download");
        s.note("1 file down", core, curl, rc);
    }
}

void BM_small_up(benchmark::State& st) {
    auto& s = state_of();
    for (auto _ : st) {
        const auto core = s.up.run([&](core_impl& c) {
            for (std::size_t i = 0; i < s.small_names.size(); ++i)
                s.up.queue_upload(c, s.small_names[i], s.small_digests[i]);
        });
        check(same_size(s.service.disk_path(s.small_names.back()), small_size), "core uploads",
              &s.up);
        s.service.clear_requests();
        const auto curl = s.curl_up(s.small_names, "curl/");
        s.service.clear_requests();
        check(same_size(s.service.disk_path("curl/" + s.small_names.back()), small_size),
              "curl uploads");
        const auto rc = s.rclone_copy(s.work.at("src/small"), ":webdav:up/small");
        check(same_size(s.work.at("serve/up/" + s.small_names.back()), small_size),
              "rclone uploads");
        s.note("small files up", core, curl, rc);
    }
}

void BM_small_down(benchmark::State& st) {
    auto& s = state_of();
    for (auto _ : st) {
        std::vector<std::string> rels;
        for (const auto& rel : s.small_names)
            rels.push_back("small-down/" + rel.substr(6));
        const auto core = s.down.run([&](core_impl& c) {
            for (std::size_t i = 0; i < rels.size(); ++i)
                s.down.queue_download(c, rels[i], *s.small_down_digests[i]);
        });
        show_record(s.service);
        show_log(s.down, rels.front());
        check(same_size(s.down.at(rels.back()), small_size), "core downloads", &s.down);
        s.service.clear_requests();
        std::vector<std::string> curl_rels(s.small_names);
        const auto curl = s.curl_down(curl_rels, "");
        s.service.clear_requests();
        check(same_size(s.work.at("curl-down/" + s.small_names.back()), small_size),
              "curl downloads");
        const auto rc = s.rclone_copy(":webdav:src/small", s.work.at("rclone-down/small"));
        check(same_size(s.work.at("rclone-down/" + s.small_names.back()), small_size),
              "rclone downloads");
        s.note("small files down", core, curl, rc);
    }
}

// The edited file as a delta against the server's version (the diff made as
// the digest task makes it, beforehand), against its full upload above.
void BM_delta_up(benchmark::State& st) {
    auto& s = state_of();
    for (auto _ : st) {
        fs::copy_file(s.up.at("large.bin"), s.service.disk_path("delta.bin"));
        s.warm("delta.bin");
        auto diff = std::make_shared<digest_diff>();
        auto edited = new_digest(large_size);
        digest_diff_sink differ(diff, edited, s.large);
        copy_with_edits(s.up.at("large.bin"), s.up.at("delta.bin"), large_size, 1, differ);
        s.service.clear_requests();
        const auto core = s.up.run([&](core_impl& c) {
            access::side(c).add_delta(diff, s.large->sha256, edited->sha256);
            s.up.queue_upload(c, "delta.bin", edited, s.large.get());
        });
        show_log(s.up, "delta.bin");
        s.delta_up.delta_s = core.seconds;
        s.delta_up.delta_bytes = s.bytes_sent("delta.bin");
        check(same_size(s.service.disk_path("delta.bin"), large_size), "delta upload");
        check(s.delta_up.delta_bytes == patch_source::encoded_ranges_size(*diff),
              "delta upload sent the patch");
    }
}

// A synced copy of the old version is on disk; the server holds an edited
// one. Its block digest is the "?digest" reply (scripted: computing it in
// the service's Python would dwarf the transfer), then one ranged GET.
void BM_delta_down(benchmark::State& st) {
    auto& s = state_of();
    for (auto _ : st) {
        fs::copy_file(s.work.at("download.bin"), s.down.at("ddl.bin"));
        auto edited = new_digest(download_size);
        digest_build_sink builder(edited);
        copy_with_edits(s.work.at("download.bin"), s.service.disk_path("ddl.bin"), download_size, 7,
                        builder);
        s.warm("ddl.bin");
        const std::string form = short_digest_form(edited);
        Json::Value script;
        script["method"] = "GET";
        script["target"] = "/disk/ddl.bin?digest";
        script["reply"]["body_base64"] = util::base64_encode(form);
        script["reply"]["headers"]["Content-Type"] = "application/octet-stream";
        s.service.script(script);
        const local_item old = local_item_from_status(status_of(s.down.at("ddl.bin")),
                                                      s.download->md5, s.download->sha256);
        s.service.clear_requests();
        const auto core =
            s.down.run([&](core_impl& c) { s.down.queue_download(c, "ddl.bin", *edited, &old); });
        s.delta_down.delta_s = core.seconds;
        s.delta_down.delta_bytes = s.bytes_asked("ddl.bin", form.size());
        check(digest_of_file(s.down.at("ddl.bin"), download_size)->sha256 == edited->sha256,
              "delta download content");
    }
}

#define ONCE(f) BENCHMARK(f)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
ONCE(BM_large_up);
ONCE(BM_large_down);
ONCE(BM_small_up);
ONCE(BM_small_down);
ONCE(BM_delta_up);
ONCE(BM_delta_down);

std::string mib_text(std::uint64_t bytes) {
    char s[64];
    std::snprintf(s, sizeof s, bytes >= 1 << 20 ? "%.1f MiB" : "%.1f KiB",
                  bytes >= 1 << 20 ? double(bytes) / 1048576 : double(bytes) / 1024);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    state_of();
    // The core runs in this process: its peaks below include what the
    // process holds before any transfer (the idle cores, the bench's files'
    // digests and names).
    const long resident_before = velbox::bench::status_kb("VmRSS:");
    const long anon_before = velbox::bench::status_kb("RssAnon:");
    const long files_before = velbox::bench::status_kb("RssFile:");
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    auto& s = state_of();
    const std::string large_name = std::to_string(large_size >> 20) + " MiB";
    const std::string download_name = std::to_string(download_size >> 20) + " MiB";
    const std::string small_name = std::to_string(small_count) + " files of 4 KiB";
    goal_table t("Transfers through the core against the test service (TLS, loopback)");
    for (const auto& [key, name, bytes] :
         {std::tuple{"1 file up", large_name + " up", double(large_size)},
          std::tuple{"1 file down", download_name + " down", double(download_size)},
          std::tuple{"small files up", small_name + " up", double(small_count * small_size)},
          std::tuple{"small files down", small_name + " down", double(small_count * small_size)}}) {
        const auto it = s.rows.find(key);
        if (it == s.rows.end())
            continue;
        const side_by_side& r = it->second;
        const bool large = key == std::string("1 file up") || key == std::string("1 file down");
        t.add_time(name, "curl -K, one process (same service)", r.core, r.curl,
                   large ? 0.8 : goal_table::no_goal);
        t.add_time(name, "rclone copy, rclone serve webdav", r.core, r.rclone, goal_table::no_goal);
        t.add_memory("  peak RSS, " + name, "curl", double(r.core_peak), double(r.curl_peak),
                     goal_table::no_goal);
        t.add_memory("  peak RSS, " + name, "rclone copy", double(r.core_peak),
                     double(r.rclone_peak), goal_table::no_goal);
        if (large)
            t.add_rate("  as a rate, " + name, "curl -K", bytes / r.core, bytes / r.curl,
                       goal_table::no_goal);
    }
    // The goal is on the transfers' own memory: the most that one large
    // transfer adds to the process above what it held as the transfer began.
    // The process's whole peak also holds the benchmark's own state, there
    // before any transfer: a second core, the small files' names and
    // digests, the mapped pages of this program (mapped files, below).
    long transfer_growth = 0, transfer_peak = 0;
    for (const char* key : {"1 file up", "1 file down"})
        if (const auto it = s.rows.find(key); it != s.rows.end()) {
            transfer_growth =
                std::max(transfer_growth, it->second.core_peak - it->second.core_start);
            transfer_peak = std::max(transfer_peak, it->second.core_peak);
        }
    if (transfer_peak > 0) {
        t.add_bound("peak RSS added by a large transfer", double(transfer_growth) / 1048576,
                    "MiB", 40, 1);
        t.add_memory("  the whole process at its peak", "resident before the first transfer",
                     double(transfer_peak), double(resident_before * 1024), goal_table::no_goal);
    }
    for (const auto& [name, d] :
         {std::pair{"delta upload, 5 edits of 100 B in " + large_name, s.delta_up},
          std::pair{"delta download, 5 edits of 100 B in " + download_name, s.delta_down}}) {
        if (d.delta_s <= 0)
            continue;
        t.add_time(name, "the core's full transfer", d.delta_s, d.full_s, goal_table::no_goal);
        t.add_memory("  bytes on the wire (bodies)", "the core's full transfer",
                     double(d.delta_bytes), double(d.full_bytes), goal_table::no_goal);
        std::printf("%s: %s against %s\n", name.c_str(), mib_text(d.delta_bytes).c_str(),
                    mib_text(d.full_bytes).c_str());
    }
    t.print();
    std::printf("resident before the first transfer: %.1f MiB (anonymous %.1f MiB, mapped files "
                "%.1f MiB)\n",
                double(resident_before) / 1024, double(anon_before) / 1024,
                double(files_before) / 1024);
    benchmark::Shutdown();
    return 0;
}
