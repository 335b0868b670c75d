// A reduce pass over the sync index (100,000 items) while 0, 1,000 and
// 10,000 server operations are tracked: each item asks the tracker whether
// an unfinished move touches it. The ratio is the pass without operations
// to the pass with them, in processor time of the thread that runs it.
// VELBOX_BENCH_ITEMS sets another item count.
#include "bench/goal_table.h"
#include "bench/synced_item.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/core/index/trinity.h"
#include "core/core/share/cloud_operations.h"
#include "core/util/thread_pool.h"

namespace {

using namespace velbox;
using core::trinity;
using core::trinity_item;

std::size_t item_count() {
    const char* e = std::getenv("VELBOX_BENCH_ITEMS");
    return e ? std::strtoull(e, nullptr, 10) : 100000;
}

struct world {
    std::ostringstream index_log;
    std::unique_ptr<trinity> index;
    std::vector<std::string> files; // every file's path
    std::size_t items = 0;
    util::thread_pool pool;
    boost::shared_ptr<core::detail::http_client> client;
    std::ostringstream operations_log;
    std::map<std::int64_t, double> pass_seconds;

    // 100 folders of 10 folders each, the files spread over the inner ones.
    world() {
        index = std::make_unique<trinity>(index_log);
        const std::size_t n = item_count();
        std::uint64_t inode = 1;
        std::vector<trinity::node*> inner;
        for (int t = 0; t < 100; ++t) {
            const std::string top = "folder" + std::to_string(t);
            auto [tn, made] = index->insert(index->root(), util::path(top),
                                            velbox::bench::synced_item(top, true, inode++));
            for (int s = 0; s < 10; ++s) {
                const std::string sub = "sub" + std::to_string(s);
                auto [sn, made_sub] =
                    index->insert(tn, util::path(sub),
                                  velbox::bench::synced_item(top + "/" + sub, true, inode++));
                inner.push_back(sn);
            }
        }
        items = 1100;
        for (std::size_t i = 0; items < n; ++i, ++items) {
            trinity::node* parent = inner[i % inner.size()];
            const std::string name = "file" + std::to_string(i) + ".txt";
            const std::string path = trinity::full_path(parent) + "/" + name;
            index->insert(parent, util::path(name),
                          velbox::bench::synced_item(path, false, inode++));
            files.push_back(path);
        }
        client = core::detail::make_http_client_impl(pool, {});
    }

    // Copies and deletes of items in the tree (they match, but hold nothing
    // back) and moves elsewhere: every item is still visited.
    std::shared_ptr<core::detail::cloud_operations> tracker(std::size_t operations) {
        core::detail::cloud_operations_options o;
        o.rest.base_url = "https://127.0.0.1:1"; // nothing is sent
        auto ops = core::detail::make_cloud_operations(client, "token", pool.get_io_service(),
                                                       operations_log, o);
        for (std::size_t i = 0; i < operations; ++i) {
            core::operation_info op;
            op.id = "https://127.0.0.1:1/v1/disk/operations/" + std::to_string(i);
            op.method = "GET";
            op.type = "file";
            const std::string& file = files[(i * 7919) % files.size()];
            switch (i % 3) {
            case 0:
                op.kind = 2;
                op.src = file;
                op.dst = "copies/" + std::to_string(i);
                break;
            case 1:
                op.kind = 0;
                op.src = file;
                break;
            default:
                op.kind = 1;
                op.src = "elsewhere/" + std::to_string(i);
                op.dst = "elsewhere/moved-" + std::to_string(i);
            }
            ops->add(op);
        }
        return ops;
    }
};

// The pass runs on this thread alone: its processor time does not count
// what other programs on the machine do meanwhile.
double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

world& w() {
    static world instance;
    return instance;
}

void BM_reduce_pass(benchmark::State& state) {
    world& x = w();
    const auto operations = static_cast<std::size_t>(state.range(0));
    auto ops = x.tracker(operations);
    x.index->set_cloud_operations(ops); // with none tracked too
    trinity::event_handler h;
    // The quickest pass: other programs on the machine only ever slow one.
    double quickest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto* n = x.index->begin(); n != x.index->end(); n = n->next)
            n->value.flags &= ~1u;
        x.index->root()->value.flags &= ~1u;
        state.ResumeTiming();
        const double t0 = thread_seconds();
        x.index->set_tree_state_flags(1, h);
        const double took = thread_seconds() - t0;
        if (quickest == 0 || took < quickest)
            quickest = took;
    }
    x.index->reset_cloud_operations();
    ops->stop();
    x.pass_seconds[state.range(0)] = quickest;
    state.counters["items"] = double(x.items);
}

BENCHMARK(BM_reduce_pass)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    world& x = w();
    using velbox::bench::goal_table;
    goal_table t("Server operations, reduce pass over " + std::to_string(x.items) + " items");
    const double none = x.pass_seconds[0];
    std::printf("\n(the quickest of the passes, in processor time of the thread)\n");
    // Each item asks once per component of its path: the pass may take up
    // to twice as long with a thousand operations, three times with ten
    // thousand (a walk of the whole table per item would take hundreds).
    const std::pair<std::int64_t, double> goals[] = {{1000, 0.5}, {10000, 0.33}};
    for (const auto& [n, goal] : goals) {
        const std::string what = "reduce pass, " + std::to_string(n) + " tracked operations";
        t.add_time(what, "the same pass, none tracked", x.pass_seconds[n], none, goal);
    }
    t.print();
    benchmark::Shutdown();
    return 0;
}
