// Publishing many items through the core: 1,000 files in sync with the local
// test service are published at once, each by its share task and its
// sharing PROPPATCH, beside one `curl` process that sends the same
// PROPPATCHes over a kept-alive connection. The table shows items per second
// both ways and the most threads the core's pool held meanwhile.
#include "bench/goal_table.h"
#include "bench/sync/sync_bench.h"
#include "core/core/share/share_side.h"
#include "core/core/webdav/multistatus.h"
#include "support/test_service.h"

#include <atomic>
#include <set>
#include <fstream>

namespace velbox::core::detail {
// The share side's members the benchmark sets up or watches.
struct share_test_access {
    static share_side& side(core_impl& c) { return c; }
    static std::size_t pool_threads(core_impl& c) { return side(c).pool_.thread_count(); }
};
} // namespace velbox::core::detail

namespace {

using namespace velbox;
using core::detail::core_impl;
using core::detail::share_test_access;
using access = core::detail::sync_test_access;
using base_access = core::detail::core_test_access;

const std::size_t item_count = bench::size_from_env("VELBOX_BENCH_PUBLISHES", 1000);

std::string name_of(std::size_t i) {
    return "p/f" + std::to_string(i) + ".txt";
}

struct publish_run {
    double seconds = 0;
    std::size_t links = 0, peak_threads = 0;
};

// The core, its items in sync with the service, and the publishes.
publish_run publish_through_core(test::test_service& service) {
    bench::bench_core b;
    core::detail::core_settings s;
    s.ca_file = service.ca_file();
    s.pin_service_origin = service.url("storage");
    b.core->set_core_settings(s);
    std::filesystem::create_directories(b.root.at("p"));
    b.locked([&](core_impl& c) {
        base_access::token(c) = service.account().token;
        base_access::disk_url(c) = service.url("storage");
        access::local_ready(c) = true;
        access::remote_ready(c) = true;
        auto& index = access::index(c);
        index.set_listing_state(true, true);
        index.root()->value.flags |= 0x3;
        auto put = [&](const std::string& p, const core::stable_item& st) {
            core::trinity_item it(st, true);
            it.local.make_redundant();
            core::trinity::node* n = index.insert(util::path(p), it).first;
            n->value.flags |= 0x3;
            index.reindex(n, false, false);
        };
        util::file_status dir;
        util::get_file_status_nothrow(dir, util::path(b.root.at("p")), false);
        core::remote_item rd;
        rd.kind_flags = 2 | 0x20;
        rd.identity.id = util::compute_md5(std::string("p"));
        put("p", core::stable_from_local_remote(core::local_item(core::trinity_local_status(dir)), rd));
        for (std::size_t i = 0; i < item_count; ++i) {
            const std::string p = name_of(i), content = "content " + std::to_string(i);
            std::ofstream(b.root.at(p)) << content;
            util::file_status st;
            util::get_file_status_nothrow(st, util::path(b.root.at(p)), false);
            core::remote_item r;
            r.kind_flags = 1 | 0x10;
            r.size = content.size();
            r.identity.id = util::compute_md5(p);
            r.hashes.reset(new core::content_hashes{util::compute_md5(content),
                                                    util::compute_sha256(content)});
            put(p, core::stable_from_local_remote(
                       core::local_item_from_status(st, r.hashes->md5_, r.hashes->sha256_), r));
        }
        return 0;
    });
    std::atomic<std::size_t> links{0}, answers{0};
    auto requester = std::make_shared<core::detail::share_callback>(
        [&](const std::list<core::core_share_event>& events) {
            for (const auto& e : events) {
                links += e.kind() == 1;
                ++answers;
            }
        });
    publish_run out;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < item_count; ++i)
        share_test_access::side(*b.core).share(requester, util::path(name_of(i)));
    while (answers < item_count && bench::seconds_since(t0) < 600) {
        out.peak_threads =
            std::max(out.peak_threads, b.locked([](core_impl& c) {
                return share_test_access::pool_threads(c);
            }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out.seconds = bench::seconds_since(t0);
    out.links = links;
    return out;
}

// The same PROPPATCHes from one curl process, one connection kept alive.
bench::tool_run publish_through_curl(test::test_service& service, const std::string& dir) {
    const std::string body = dir + "/share.xml", cfg = dir + "/curl.cfg";
    std::ofstream(body) << core::detail::webdav_body::share_set;
    {
        std::ofstream c(cfg);
        for (std::size_t i = 0; i < item_count; ++i) {
            if (i)
                c << "next\n";
            c << "header = \"Authorization: OAuth " << service.account().token << "\"\n"
              << "cacert = \"" << service.ca_file() << "\"\nrequest = \"PROPPATCH\"\n"
              << "data-binary = \"@" << body << "\"\nurl = \""
              << service.url("storage", "/disk/" + name_of(i)) << "\"\noutput = \"/dev/null\"\n";
        }
    }
    return bench::run_tool({"curl", "-sS", "--fail", "-K", cfg});
}

} // namespace

int main() {
    test::test_service service;
    for (std::size_t i = 0; i < item_count; ++i)
        service.put_file(name_of(i), "content " + std::to_string(i));
    bench::scratch_dir work;
    // The connections that carried the PROPPATCHes of a run.
    const auto connections = [&service] {
        std::set<int> ids;
        for (const auto& r : service.requests())
            if (r["method"].asString() == "PROPPATCH")
                ids.insert(r["connection"].asInt());
        service.clear_requests();
        return ids.size();
    };
    service.clear_requests();
    const publish_run core_run = publish_through_core(service);
    const std::size_t core_connections = connections();
    const bench::tool_run curl_run = publish_through_curl(service, work.path());
    const std::size_t curl_connections = connections();
    if (core_run.links != item_count)
        std::fprintf(stderr, "only %zu of %zu publishes gave a link\n", core_run.links, item_count);
    bench::goal_table t("Publishing through the core against the test service (TLS, loopback)");
    const std::string what = std::to_string(item_count) + " publishes";
    t.add_per_second(what + ", items", "curl -K, PROPPATCH keep-alive",
                     double(core_run.links) / core_run.seconds,
                     curl_run.seconds > 0 ? double(item_count) / curl_run.seconds : 0,
                     bench::goal_table::no_goal);
    t.add_bound("  connections, " + what + " (curl: " + std::to_string(curl_connections) + ")",
                double(core_connections), "", double(item_count));
    t.add_bound("  peak pool threads, " + what, double(core_run.peak_threads), "threads",
                double(item_count));
    t.print();
    return core_run.links == item_count && curl_run.status == 0 ? 0 : 1;
}
