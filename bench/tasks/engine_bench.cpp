// The task engine with 100,000 queued tasks and 100,000 dependency pairs
// (task i waits for task i/2) against the same operations on standard
// containers: queueing with the dependencies, one scheduling pass, the ends
// of all tasks in order (each end releases its dependents), and the memory a
// queued task takes. VELBOX_BENCH_TASKS sets another task count.
#include "bench/goal_table.h"

#include "core/core/facade/core_impl.h"

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using namespace velbox::core::detail;

// Measures a model built from standard containers and the real engine at the same job and prints
// them side by side. Each side queues tasks 0 to n, runs the scheduling passes while all but the
// first still wait, then ends the tasks in index order, so a prerequisite ends before its
// dependents. The results travel in one figures value, filled in a forked child and read back
// through a pipe. Memory is read right after queueing, while all tasks are still held.
std::size_t task_count() {
    const char* e = std::getenv("VELBOX_BENCH_TASKS");
    return e ? std::strtoull(e, nullptr, 10) : 100000;
}

// Resident pages are the second field of statm, hence the scaling by the page size; an unreadable
// file gives 0.
long rss_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

template <class F>
double seconds_of(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Spreads the names over 1000 folders: 1234 gives dir234/file1234. The full index in the file part
// keeps the names distinct.
std::string name_of(std::size_t i) {
    return "dir" + std::to_string(i % 1000) + "/file" + std::to_string(i);
}

// Scheduling passes are cheap: time this many of them.
constexpr int passes = 1000;

// Times are in seconds, with pass the total of all passes; bytes is per task. The struct crosses a
// pipe as raw bytes, so it must stay trivially copyable, without strings or containers.
struct figures {
    double queue = 0, pass = 0, end = 0, bytes = 0;
};

// The same work on standard containers: a map by key, an ordered schedule
// map, and the pairs both ways.
figures plain_containers(std::size_t n) {
    struct plain_task {
        std::string key;
        std::string path;
        std::uint64_t klass = 6;
        bool blocked = false;
    };
    figures f;
    const long before = rss_bytes();
    std::unordered_map<std::string, std::shared_ptr<plain_task>> by_key;
    std::multimap<std::pair<std::uint64_t, std::string>, std::shared_ptr<plain_task>> schedule;
    std::unordered_multimap<std::string, std::string> by_prerequisite, by_dependent;
    std::vector<std::string> keys(n + 1);
    f.queue = seconds_of([&] {
        // Task 0 has no prerequisite, so n + 1 tasks give exactly n pairs. As i / 2 is below i,
        // the prerequisite's key is already stored.
        for (std::size_t i = 0; i <= n; ++i) {
            auto t = std::make_shared<plain_task>();
            t->path = name_of(i);
            t->key = make_task_key(tag_of(task_type::mkcol_task), t->path);
            keys[i] = t->key;
            by_key.emplace(t->key, t);
            if (i > 0) {
                const std::string& pre = keys[i / 2];
                by_prerequisite.emplace(pre, t->key);
                by_dependent.emplace(t->key, pre);
                t->blocked = true;
                // Class 102 sorts after class 6, which keeps blocked tasks out of the range a pass
                // walks.
                t->klass = 102;
            }
            schedule.emplace(std::make_pair(t->klass, t->key), t);
        }
    });
    // Resident size moves in whole pages, so a small count gives a coarse figure. It covers the
    // maps, pairs and keys as well as the tasks.
    f.bytes = static_cast<double>(rss_bytes() - before) / static_cast<double>(n);
    f.pass = seconds_of([&] {
        for (int round = 0; round < passes; ++round) {
            int started = 0;
            // Only task 0 is in class 6 at this point, so a pass counts one entry and stops at the
            // first 102, short of the limit of three.
            for (auto it = schedule.lower_bound({6, ""});
                 it != schedule.end() && it->first.first == 6 && started < 3; ++it)
                benchmark::DoNotOptimize(++started);
        }
    });
    f.end = seconds_of([&] {
        for (std::size_t i = 0; i <= n; ++i) {
            auto found = by_key.find(keys[i]);
            // This shared copy keeps the task alive after both erases; its key is still needed
            // below.
            auto t = found->second;
            schedule.erase(schedule.find({t->klass, t->key}));
            by_key.erase(found);
            // Ending task 3 finds 6 and 7 here. Each has just this one prerequisite, so both
            // become ready at once.
            auto range = by_prerequisite.equal_range(t->key);
            for (auto d = range.first; d != range.second; ++d) {
                auto dep = by_key.find(d->second);
                auto r = by_dependent.equal_range(d->second);
                for (auto p = r.first; p != r.second; ++p)
                    if (p->second == t->key) {
                        // The erase invalidates p, so the loop has to be left immediately.
                        by_dependent.erase(p);
                        break;
                    }
                if (dep != by_key.end() && by_dependent.count(d->second) == 0) {
                    // The class is part of the schedule's key: find and erase the entry before
                    // changing klass, or the look-up misses it.
                    auto s = schedule.find({dep->second->klass, dep->second->key});
                    schedule.erase(s);
                    dep->second->klass = 6;
                    schedule.emplace(std::make_pair(std::uint64_t(6), dep->second->key),
                                     dep->second);
                }
            }
            by_prerequisite.erase(t->key);
        }
    });
    return f;
}

figures engine(std::size_t n) {
    figures f;
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    task_engine& e = *core;
    std::vector<std::string> keys(n + 1);
    const long before = rss_bytes();
    {
        // Taken before the clock starts and held for the whole loop, so the time includes neither
        // a wait for the mutex nor a lock per task.
        boost::mutex::scoped_lock lock(core->core_mutex());
        f.queue = seconds_of([&] {
            for (std::size_t i = 0; i <= n; ++i) {
                const std::string path = name_of(i);
                // The start callback is empty, so starting a task does no folder work that would
                // blur the timing.
                keys[i] = e.queue_task(std::make_shared<mkcol_task>(
                    [](const std::string&) {}, make_task_key(tag_of(task_type::mkcol_task), path),
                    velbox::util::path(path)));
                if (i > 0)
                    e.add_dependency(keys[i], keys[i / 2]);
            }
        });
    }
    f.bytes = static_cast<double>(rss_bytes() - before) / static_cast<double>(n);
    // The passes run after the lock's scope has closed, unlike the queueing and the ends, which
    // hold the core mutex.
    f.pass = seconds_of([&] {
        for (int round = 0; round < passes; ++round)
            e.schedule_tasks();
    });
    {
        boost::mutex::scoped_lock lock(core->core_mutex());
        f.end = seconds_of([&] {
            for (std::size_t i = 0; i <= n; ++i)
                e.end_task(keys[i], 2, std::nullopt);
        });
    }
    core->shutdown();
    return f;
}

// Runs one side in a child process of its own, so that its memory figure
// starts from a fresh heap.
figures in_child(figures (*run)(std::size_t), std::size_t n) {
    int fds[2];
    // Without a pipe the side runs in this process, on whatever heap it already has.
    if (::pipe(fds) != 0)
        return run(n);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const figures f = run(n);
        // The child leaves through _exit, so it neither runs the parent's exit handlers nor
        // flushes copied output buffers.
        const ssize_t w = ::write(fds[1], &f, sizeof f);
        ::_exit(w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    ::close(fds[1]);
    figures f;
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // hang, and the figures become zero. A failed fork ends the same way.
    if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        f = figures{};
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return f;
}

} // namespace

int main() {
    const std::size_t n = task_count();
    // The first child is waited for before the second starts, so the sides do not compete for the
    // processor.
    const figures plain = in_child(plain_containers, n);
    const figures velbox = in_child(engine, n);
    using velbox::bench::goal_table;
    goal_table t("Task engine, " + std::to_string(n) + " queued tasks, " + std::to_string(n) +
                 " dependency pairs");
    t.add_time("queue tasks with their dependencies", "unordered_map + multimap + pairs",
               velbox.queue, plain.queue, 0.2);
    t.add_time("1000 scheduling passes", "lower bound in a multimap", velbox.pass, plain.pass,
               goal_table::no_goal);
    t.add_time("end every task, releasing dependents", "the same erases and moves", velbox.end,
               plain.end, 0.2);
    t.add_bound("memory per queued task (RSS)", velbox.bytes, "B", 1500);
    std::printf("standard containers: %.0f B per task\n", plain.bytes);
    t.print();
    return 0;
}
