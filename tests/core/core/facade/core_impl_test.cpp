/*
 * Checks that a core survives a second shutdown and one without installed callbacks, and that a
 * facade merges repeated reports of one path into a single change. The queued change becomes
 * visible later, so the test polls for it, up to 200 times 10 ms, or about two seconds.
 */
#include "core/core/facade/basic_core.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velbox::core::detail {
namespace {

TEST(CoreImpl, ConstructsAndShutsDownTwice) {
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    core->shutdown();
    core->shutdown();
}

TEST(CoreImpl, DestroyedWithoutInstallCallbacks) {
    auto core = boost::make_shared<core_impl>();
    core->shutdown();
}

TEST(BasicCore, FlushesQueuedChangesOnce) {
    basic_core<core_impl> facade;
    facade.queue_changed_path("/a/b", false);
    facade.queue_changed_path("/a/b", true);
    for (int i = 0; i < 200 && facade.core()->deferred_local_changes().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto changes = facade.core()->deferred_local_changes();
    ASSERT_EQ(changes.size(), 1u);
    // The second report of the path neither adds an entry nor replaces the flag: false came first
    // and stays.
    EXPECT_FALSE(changes.front().second);
    facade.core()->shutdown();
}

} // namespace
} // namespace velbox::core::detail
