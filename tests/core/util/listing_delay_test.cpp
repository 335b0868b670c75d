/*
 * Runs listing_delay on a real io_service with its own thread and records which callbacks arrive.
 * The usual test holds a path for an hour, adds entries while nothing can expire, then restarts
 * the hold with a very short duration to deliver them. Callbacks append to a list guarded by a
 * mutex. A test first waits for the expected number of calls, then drains, so the final comparison
 * also catches a callback too many.
 */
#include "core/util/listing_delay.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using velbox::util::listing_delay;
using velbox::util::path;

namespace {

using call = std::pair<std::string, bool>;

// A listing delay on an I/O service with a thread of its own. drain()
// destroys the delay and lets the service run out of work, so that every
// callback that will ever run has run.
class listing_delay_test : public testing::Test {
protected:
    // The work object keeps run() from returning while nothing is queued. The thread starts in the
    // body, after the mutex, condition variable and list that its callbacks use have been
    // constructed.
    listing_delay_test() : work_(std::in_place, io_), delay_(std::make_unique<listing_delay>(io_)) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~listing_delay_test() override {
        // A test that left early on a failed ASSERT has not drained, and destroying a joinable
        // std::thread would terminate the program.
        if (thread_.joinable())
            drain();
    }

    listing_delay::callback record() {
        return [this](const path& p, bool recursive) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.emplace_back(p.string(), recursive);
            changed_.notify_all();
        };
    }

    bool wait_for_calls(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The 60 seconds only bound a failing run. More than n calls also satisfy the wait, so
        // callers compare the whole list afterwards.
        return changed_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
    }

    std::vector<call> drain() {
        // The delay goes first, because anything it still had pending on the service would keep
        // run() from returning. With the work object left in place, join() would block forever.
        delay_.reset();
        work_.reset();
        thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    boost::asio::io_service io_;
    std::optional<boost::asio::io_service::work> work_;
    std::unique_ptr<listing_delay> delay_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<call> calls_;
};

} // namespace

TEST_F(listing_delay_test, nothing_is_collected_without_a_hold) {
    EXPECT_FALSE(delay_->add("r/a", record(), false));
    delay_->delay("r", 1h);
    EXPECT_FALSE(delay_->add("s/a", record(), false));
    // "rx/a" begins with the same letter as "r" but is not below it, so the match goes by path
    // components. The held path itself does count, as the next line shows.
    EXPECT_FALSE(delay_->add("rx/a", record(), false));
    EXPECT_TRUE(delay_->add("r", record(), false));
    delay_->delay("r", 1ms); // restarted with a short duration: fires now
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_EQ(drain(), (std::vector<call>{{"r", false}}));
}

TEST_F(listing_delay_test, recursive_entries_cover_and_replace_those_below) {
    delay_->delay("r", 1h);
    EXPECT_TRUE(delay_->add("r/a", record(), true));
    // A true result means that the hold takes care of the path, not that an entry was added: six
    // adds return true here, yet three callbacks run.
    EXPECT_TRUE(delay_->add("r/a/b", record(), false)); // covered, not added
    EXPECT_TRUE(delay_->add("r/c/d", record(), false));
    EXPECT_TRUE(delay_->add("r/c", record(), true)); // drops r/c/d
    EXPECT_TRUE(delay_->add("r/e", record(), false));
    EXPECT_TRUE(delay_->add("r/e", record(), true)); // replaces the plain r/e
    delay_->delay("r", 1ms);
    ASSERT_TRUE(wait_for_calls(3));
    EXPECT_EQ(drain(), (std::vector<call>{{"r/a", true}, {"r/c", true}, {"r/e", true}}));
}

TEST_F(listing_delay_test, a_parent_hold_absorbs_the_holds_below) {
    delay_->delay("r/x", 1h);
    EXPECT_TRUE(delay_->add("r/x/y", record(), false));
    delay_->delay("r/z", 1h);
    EXPECT_TRUE(delay_->add("r/z", record(), true));
    // The two lower holds had an hour left, so their entries can arrive this soon only because the
    // hold on "r" took them over.
    delay_->delay("r", 1ms);
    ASSERT_TRUE(wait_for_calls(2));
    // Each callback ran once, under the full path; the absorbed holds are gone.
    EXPECT_EQ(drain(), (std::vector<call>{{"r/x/y", false}, {"r/z", true}}));
}

TEST_F(listing_delay_test, releasing_a_path_inside_a_hold_keeps_the_rest) {
    delay_->delay("r", 1h);
    EXPECT_TRUE(delay_->add("r/x/y", record(), false));
    EXPECT_TRUE(delay_->add("r/x", record(), false));
    EXPECT_TRUE(delay_->add("r/z", record(), false));
    // This drops the entry for "r/x" as well as the one below it, while the hold on "r" goes on
    // and still delivers "r/z".
    delay_->release("r/x");
    delay_->delay("r", 1ms);
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_EQ(drain(), (std::vector<call>{{"r/z", false}}));
}

TEST_F(listing_delay_test, releasing_a_parent_drops_the_holds_below_unrun) {
    delay_->delay("r/x", 1h);
    EXPECT_TRUE(delay_->add("r/x/a", record(), false));
    delay_->delay("r/y", 1h);
    EXPECT_TRUE(delay_->add("r/y/b", record(), false));
    delay_->delay("s", 1h);
    EXPECT_TRUE(delay_->add("s/c", record(), false));
    // "r" has no hold of its own. The release still reaches the holds on "r/x" and "r/y", and
    // leaves "s" alone.
    delay_->release("r");
    EXPECT_FALSE(delay_->add("r/x/a", record(), false));
    // A new hold of r/x starts empty.
    delay_->delay("r/x", 1ms);
    delay_->delay("s", 1ms);
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_EQ(drain(), (std::vector<call>{{"s/c", false}}));
}

TEST_F(listing_delay_test, callbacks_are_posted_and_may_call_back) {
    delay_->delay("r", 1h);
    listing_delay* raw = delay_.get();
    std::thread::id caller = std::this_thread::get_id();
    std::mutex m;
    // Empty means that the callback has not run yet, which a plain bool could not tell from a
    // refused add.
    std::optional<bool> re_added;
    std::thread::id ran_on;
    EXPECT_TRUE(delay_->add(
        "r/a",
        [&](const path&, bool) {
            // The hold is gone by now, and the delay's lock is not held.
            bool added = raw->add("r/a", record(), false);
            std::lock_guard<std::mutex> lock(m);
            re_added = added;
            ran_on = std::this_thread::get_id();
        },
        false));
    delay_->delay("r", 0us);
    {
        auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (re_added)
                    break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), limit);
            std::this_thread::sleep_for(1ms);
        }
    }
    drain();
    // The add from inside the callback was refused because no hold was left to collect it.
    EXPECT_EQ(re_added, false);
    EXPECT_NE(ran_on, caller);
}

TEST_F(listing_delay_test, destruction_runs_nothing) {
    delay_->delay("r", 1h);
    EXPECT_TRUE(delay_->add("r/a", record(), true));
    // The hour is far from over, so a call in the list could only come from the destructor.
    EXPECT_TRUE(drain().empty());
}
