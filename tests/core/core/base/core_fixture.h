// A real core for the tests of its lower layer, and the helpers they share.
#pragma once

#include "core/core/facade/core_impl.h"
#include "core/util/posted_call.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>

namespace velbox::core::detail::test {

// A task that the scheduling pass leaves alone until it is woken.
class parked_task : public task_engine::task {
public:
    parked_task(std::string key, std::uint64_t tag = 99, const util::path& p = {})
        : task(std::move(key)), tag_(tag), path_(p) {}
    std::uint64_t type_tag() const override { return tag_; }
    int schedule_class() const override { return schedule_key_waiting; }
    const util::path* task_path() const override { return &path_; }

private:
    std::uint64_t tag_;
    util::path path_;
};

class core_fixture : public ::testing::Test {
protected:
    core_fixture() : core(boost::make_shared<core_impl>()) { core->install_callbacks(); }
    // Before the derived fixture's members go: the core's last handlers may
    // still write to them while it shuts down.
    void TearDown() override { core->shutdown(); }

    // Waits until the handlers posted to the core strand so far have run,
    // and those they posted in turn.
    void drain(int rounds = 3) {
        for (int i = 0; i < rounds; ++i) {
            posted_call done;
            core->core_strand().post([&done] { done.signal(); });
            done.wait();
        }
    }

    boost::mutex::scoped_lock lock() { return boost::mutex::scoped_lock(core->core_mutex()); }

    boost::shared_ptr<core_impl> core;
};

} // namespace velbox::core::detail::test
