/*
 * Runs scheduling passes and checks which tasks they start, in which order and how many at once.
 * Each test queues under the lock, releases it for pass(), then takes it again to read started,
 * where the start routines note their names. A task with on_start::run goes on running and takes
 * up a slot, while one with on_start::nothing stays queued in its class. Tests that loop over
 * cases abort the queue, end open async operations and clear started, so no case inherits the
 * slots or names of another.
 */
#include "tests/core/core/tasks/engine_fixture.h"

#include <algorithm>
#include <functional>

namespace velbox::core::detail::test {
namespace {

class TaskSchedule : public engine_fixture {
protected:
    // Queues d1 to dn with the number as size, so d1 is the smallest. The lock lasts only for this
    // call, which leaves the caller free to run pass().
    void queue_digests(int n) {
        auto l = lock();
        for (int i = 1; i <= n; ++i)
            queue_digest("d" + std::to_string(i), static_cast<std::uint64_t>(i), on_start::run);
    }
};

TEST_F(TaskSchedule, DigestSlotsFollowTheProcessorCount) {
    // One or two processors give a single slot, which goes to the smallest digest. Four give three
    // slots: the largest of the ten, d10, starts first, and the two smallest fill the rest.
    const std::pair<std::size_t, std::vector<std::string>> cases[] = {
        {1, {"d1"}}, {2, {"d1"}}, {4, {"d10", "d1", "d2"}}};
    for (const auto& [cores, expected] : cases) {
        {
            auto l = lock();
            engine().abort_queued_tasks(true);
            started.clear();
            core->set_processor_count(cores);
        }
        queue_digests(10);
        pass();
        auto l = lock();
        EXPECT_EQ(started, expected) << cores << " cores";
        // The started digests are still open operations at this point. They are ended by name so
        // that the next processor count begins with none.
        for (auto& k : engine().async_operation_names())
            engine().end_async(k);
    }
}

TEST_F(TaskSchedule, AnUrgentDigestTakesTheUrgentSlot) {
    queue_digests(10);
    pass();
    {
        auto l = lock();
        started.clear();
        // The first pass has used up the normal slots and nothing has ended since. Still u1
        // starts, through one extra slot for urgent digests; u2 is just as urgent and has to wait.
        queue_digest("u1", 100, on_start::run, 1);
        queue_digest("u2", 100, on_start::run, 1);
    }
    pass();
    auto l = lock();
    EXPECT_EQ(started, (std::vector<std::string>{"u1"}));
}

TEST_F(TaskSchedule, ADownloadOfTheSameContentWaitsForTheFirst) {
    std::string first, second;
    {
        auto l = lock();
        first = queue_download("a", 10, "same", on_start::run);
        // Shares its content with "a", so the pass makes it depend on that download instead of
        // starting it, and goes on to "c" with other content.
        second = queue_download("b", 10, "same", on_start::run);
        queue_download("c", 10, "other", on_start::run);
    }
    pass();
    auto l = lock();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(engine().has_dependency_pair(second, first));
    EXPECT_EQ(key_class(second), schedule_key_blocked());
}

TEST_F(TaskSchedule, WebdavLimits) {
    // The account's limit comes as reply text; an override is set as it is.
    struct limit_case {
        const char* name;
        const char* account_text;
        std::optional<int> override_total;
        std::size_t started;
    };
    // Account values of 5 and 10 are taken as they are, 2 is raised to 3, and 50 and -4 count as
    // no limit and also give 3. An override is not adjusted, so even 0 holds and starts nothing.
    const limit_case cases[] = {
        {"no limit", "", std::nullopt, 3},
        {"server 2 still gives 3", "2", std::nullopt, 3},
        {"server 5", "5", std::nullopt, 5},
        {"server 10", "10", std::nullopt, 10},
        {"server 50 is unset", "50", std::nullopt, 3},
        {"server -4 is unset", "-4", std::nullopt, 3},
        {"override 2", "", 2, 2},
        {"override 0", "", 0, 0},
    };
    for (const auto& c : cases) {
        {
            auto l = lock();
            engine().abort_queued_tasks(true);
            for (auto& k : engine().async_operation_names())
                engine().end_async(k);
            started.clear();
            // The override is set with the lock released, as in the share test below; the lock is
            // taken again for the account's limit and for queueing.
            l.unlock();
            if (c.override_total) {
                task_engine::concurrency_limits_type limits;
                limits.total = c.override_total;
                engine().set_concurrency_override(&limits);
            } else {
                // Null removes any override, so that these cases depend on the account text alone.
                engine().set_concurrency_override(nullptr);
            }
            l.lock();
            core_test_access::concurrency_limits(*core).set_total(c.account_text);
            // Twelve tasks are more than the highest limit of 10, so the number started comes from
            // the limit and not from a short queue.
            for (int i = 0; i < 12; ++i)
                queue<mkcol_task>("m" + std::to_string(i), on_start::run);
        }
        pass();
        auto l = lock();
        EXPECT_EQ(started.size(), c.started) << c.name;
    }
}

TEST_F(TaskSchedule, AnUrgentShareStartsWithoutWebdavSlots) {
    task_engine::concurrency_limits_type none;
    // With a total of 0 the mkcol task cannot start, yet one share task does. The exemption covers
    // a single one, so "s2" stays behind.
    none.total = 0;
    engine().set_concurrency_override(&none);
    {
        auto l = lock();
        queue<mkcol_task>("m", on_start::run);
        queue<share_task>("s1", on_start::run);
        queue<share_task>("s2", on_start::run);
    }
    pass();
    auto l = lock();
    EXPECT_EQ(started, (std::vector<std::string>{"s1"}));
}

TEST_F(TaskSchedule, UnlimitedTasksStartOnlyWithPlainKeys) {
    {
        auto l = lock();
        engine().queue_task(
            std::make_shared<trinity_reduce_task>(routine("r", on_start::run), "r", "r", 0));
        auto ordered =
            std::make_shared<trinity_reduce_task>(routine("o", on_start::run), "o", "o", 0);
        engine().queue_task(ordered);
        // Urgency sorts "o" ahead of "r", but its key is then no longer the plain one of its type,
        // and the pass skips it without stopping.
        engine().set_task_urgency("o", 1);
        queue<pending_task>("p", on_start::run);
    }
    pass();
    auto l = lock();
    // Class 1 starts in its own order, whatever the type; "o" is passed over.
    EXPECT_EQ(started, (std::vector<std::string>{"r", "p"}));
}

TEST_F(TaskSchedule, ALockedIndexStartsNothing) {
    {
        auto l = lock();
        core_test_access::index(*core).lock_updates();
        queue<resolve_task>("a", on_start::run);
    }
    pass();
    {
        auto l = lock();
        EXPECT_TRUE(started.empty());
        core_test_access::index(*core).unlock_updates();
        // No task is queued after the unlock, so the pass that picks up "a" has to be asked for.
        engine().post_schedule();
    }
    pass();
    auto l = lock();
    EXPECT_EQ(started, (std::vector<std::string>{"a"}));
}

TEST_F(TaskSchedule, AStartThatLeavesItsTaskDoesNotSpinThePass) {
    {
        auto l = lock();
        // Stands first in its class and is still there after its start. A pass that went back to
        // the head of the class each time would start it forever and never reach "next".
        queue<resolve_task>("idle", on_start::nothing);
        queue<resolve_task>("next", on_start::run);
        queue_upload("u", 5, on_start::nothing);
    }
    pass();
    auto l = lock();
    // One start each; the task behind the idle one starts all the same.
    EXPECT_EQ(started, (std::vector<std::string>{"idle", "next", "u"}));
}

// Starts that neither run, park nor end their task (a download whose item
// changed since it was queued stays queued) stand first in each category:
// they hold no slot, and every slot goes to the tasks behind them, in the
// same pass.
TEST_F(TaskSchedule, TasksLeftInTheirClassHoldNoSlotAndHoldNothingBack) {
    using queue_function = std::function<void(const std::string&, std::uint64_t, on_start)>;
    struct category_case {
        const char* name;
        queue_function queue;
        std::size_t slots;
    };
    const category_case cases[] = {
        {"downloads",
         [this](const std::string& n, std::uint64_t size, on_start what) {
             // The name also serves as the content, which makes every download different, so none
             // is held back as a duplicate of another.
             queue_download(n, size, n, what);
         },
         3},
        {"uploads",
         [this](const std::string& n, std::uint64_t size, on_start what) {
             queue_upload(n, size, what);
         },
         3},
        {"digests",
         [this](const std::string& n, std::uint64_t size, on_start what) {
             queue_digest(n, size, what);
         },
         3},
        {"local changes",
         [this](const std::string& n, std::uint64_t, on_start what) {
             queue<resolve_task>(n, what);
         },
         2},
        {"WebDAV requests",
         [this](const std::string& n, std::uint64_t, on_start what) { queue<mkcol_task>(n, what); },
         3},
        {"listings",
         [this](const std::string& n, std::uint64_t, on_start what) {
             queue<trinity_listing_task>(n, what, false, false);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> left;
        {
            auto l = lock();
            engine().abort_queued_tasks(true);
            for (auto& k : engine().async_operation_names())
                engine().end_async(k);
            started.clear();
            // Sizes 1 to 3 against 10 to 50 put the left tasks ahead of the fresh ones. In the
            // categories that ignore the size, being queued first does the same.
            for (int i = 1; i <= 3; ++i) {
                left.push_back("left" + std::to_string(i));
                c.queue(left.back(), static_cast<std::uint64_t>(i), on_start::nothing);
            }
            // Five fresh tasks exceed the largest slot count of 3, so the count below shows the
            // slots. A left task that held on to one would lower it.
            for (int i = 1; i <= 5; ++i)
                c.queue("fresh" + std::to_string(i), static_cast<std::uint64_t>(10 * i),
                        on_start::run);
        }
        pass();
        auto l = lock();
        const auto fresh = std::count_if(started.begin(), started.end(), [](const std::string& n) {
            return n.rfind("fresh", 0) == 0;
        });
        EXPECT_EQ(static_cast<std::size_t>(fresh), c.slots);
        // Each left task was started once and is still queued in its class.
        for (const auto& n : left) {
            EXPECT_EQ(std::count(started.begin(), started.end(), n), 1) << n;
            // Stays false if the task is gone. An effective key equal to the own key means that no
            // running, waiting or blocked override was left behind.
            bool queued = false;
            for (const auto& t : engine().registry())
                if (t->item_path().native() == n)
                    queued = !t->running() && t->effective_schedule_key() == t->own_key();
            EXPECT_TRUE(queued) << n;
        }
    }
}

// A download left in its class did not start: a download of the same
// content does not wait for it.
TEST_F(TaskSchedule, ADownloadLeftInItsClassIsNoneToWaitFor) {
    std::string second;
    {
        auto l = lock();
        // Same setup as the duplicate download test above, except that the first start leaves the
        // task idle. There is no transfer to wait for, so "b" runs in the same pass.
        queue_download("left", 10, "same", on_start::nothing);
        second = queue_download("b", 10, "same", on_start::run);
    }
    pass();
    auto l = lock();
    EXPECT_EQ(started, (std::vector<std::string>{"left", "b"}));
    EXPECT_TRUE(find(second)->running());
}

TEST_F(TaskSchedule, PostsCoalesceAndAPostFromAStartGivesOneMorePass) {
    int passes = 0;
    {
        auto l = lock();
        // Left in its class, the task is started once by every pass.
        engine().queue_task(std::make_shared<pending_task>(
            [&](const std::string&) {
                // Only the first pass asks for another; without the condition every pass would
                // request the next and they would never stop.
                if (++passes == 1)
                    engine().post_schedule();
            },
            "p", "p"));
        // These two requests and the one from queueing are made under one lock and merge into a
        // single pass. The post from inside that pass adds the second, hence 2 in total.
        engine().post_schedule();
        engine().post_schedule();
    }
    pass();
    auto l = lock();
    EXPECT_EQ(passes, 2);
}

TEST_F(TaskSchedule, EngineStatusFollowsTheWork) {
    {
        auto l = lock();
        core_test_access::root(*core) = "/tmp/velbox-engine-status";
        core_test_access::token(*core) = "t";
        core_test_access::status(*core) = 2;
        queue_download("a", 10, "x", on_start::run);
    }
    pass();
    {
        auto l = lock();
        EXPECT_EQ(core_test_access::status(*core), 3);
        engine().abort_queued_tasks(true);
        // Set by hand after the abort, so that the change to 2 below can only come from the pass
        // that finds nothing but the parked index task.
        core_test_access::status(*core) = 3;
        auto t = std::make_shared<trinity_index_task>(routine("i", on_start::nothing), "i", 0);
        engine().queue_task(t);
        engine().park_task_waiting("i");
    }
    pass();
    auto l = lock();
    EXPECT_EQ(core_test_access::status(*core), 2);
    // An incremental index request was queued beside the parked full one.
    bool incremental = false;
    // The parked task is excluded by its key, so only an index task that the pass itself queued,
    // with mode 1, can satisfy the check.
    for (const auto& t : engine().registry())
        if (auto* i = task_as<trinity_index_task>(t))
            incremental = incremental || (i->key() != "i" && i->mode == 1);
    EXPECT_TRUE(incremental);
    core_test_access::root(*core) = util::path();
}

} // namespace
} // namespace velbox::core::detail::test
