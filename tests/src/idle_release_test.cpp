// The release of free memory once the core is idle: which runs of core
// statuses lead to a release, and that a release gives a thread's freed
// memory back to the system.
#include "src/idle_release.h"

#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace velbox {
namespace {

const auto short_delay = boost::posix_time::milliseconds(10);

struct status_run {
    const char* name;
    std::vector<int> statuses;
    std::uint64_t releases;
};

class IdleRelease : public ::testing::TestWithParam<status_run> {};

// The statuses reach the strand before it runs; run() then returns once the
// last armed timer has fired or been called off.
TEST_P(IdleRelease, ReleasesOnlyWhenTheLastStatusIsIdle) {
    boost::asio::io_service io;
    boost::asio::io_service::strand strand(io);
    idle_release release(strand, short_delay);
    for (int status : GetParam().statuses)
        release.on_core_status(status);
    io.run();
    EXPECT_EQ(release.releases(), GetParam().releases);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, IdleRelease,
    ::testing::Values(status_run{"Idle", {1}, 1}, status_run{"BusyThenIdle", {3, 1}, 1},
                      status_run{"IdleThenBusy", {1, 3}, 0},
                      status_run{"IdleThenIndex", {1, 2}, 0},
                      status_run{"IdleThenError", {1, 4}, 0},
                      status_run{"IdleTwice", {1, 1}, 1}, status_run{"Paused", {0}, 0},
                      status_run{"Error", {4}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdleReleaseSpells, EachIdleSpellReleasesOnceAndTheStrandGoesOnWorking) {
    boost::asio::io_service io;
    boost::asio::io_service::strand strand(io);
    idle_release release(strand, short_delay);
    for (std::uint64_t spell = 1; spell <= 3; ++spell) {
        release.on_core_status(3);
        release.on_core_status(1);
        io.restart();
        io.run();
        EXPECT_EQ(release.releases(), spell);
        bool ran = false;
        strand.post([&ran] { ran = true; });
        io.restart();
        io.run();
        EXPECT_TRUE(ran);
    }
}

long resident_bytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(IdleReleaseMemory, WhatAnotherThreadFreedLeavesTheProcess) {
#if defined(VELBOX_TEST_UNDER_ASAN) || defined(VELBOX_TEST_UNDER_TSAN)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#else
    constexpr std::size_t block = 512, total = 256u << 20;
    long peak = 0;
    // Small blocks, freed in the order made except for the last: the
    // allocator keeps them in the thread's arena below a block in use, where
    // its own trimming of the heap's top never reaches.
    std::unique_ptr<char[]> last;
    std::thread([&] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t n = 0; n < total / block; ++n) {
            blocks.emplace_back(new char[block]);
            blocks.back()[0] = 1;
        }
        last = std::move(blocks.back());
        blocks.pop_back();
        peak = resident_bytes();
    }).join();
    ASSERT_GT(peak, static_cast<long>(total / 2));
    const long before = resident_bytes();

    boost::asio::io_service io;
    boost::asio::io_service::strand strand(io);
    idle_release release(strand, short_delay);
    release.on_core_status(1);
    io.run();
    ASSERT_EQ(release.releases(), 1u);
    EXPECT_LT(resident_bytes(), before - static_cast<long>(total / 2));
#endif
}

} // namespace
} // namespace velbox
