#include "tests/core/core/base/core_fixture.h"

#include <vector>

namespace velbox::core::detail::test {
namespace {

class test_job : public basic_job<test_job> {
public:
    using basic_job::basic_job;
};

class other_job : public basic_job<other_job> {
public:
    using basic_job::basic_job;
};

util::md5 key_of(const std::string& text) {
    return util::compute_md5(text);
}

TEST(CoreJob, StatesFollowTheirOperations) {
    struct step {
        const char* name;
        void (*apply)(core_job&);
        int state;
    };
    const step steps[] = {
        {"new", [](core_job&) {}, job_without_waiters},
        {"add waiter", [](core_job& j) { j.add_waiter([] {}, "a"); }, job_waiting},
        {"second waiter", [](core_job& j) { j.add_waiter([] {}, "b"); }, job_waiting},
        {"one removed", [](core_job& j) { j.remove_waiter("a"); }, job_waiting},
        {"unknown removed", [](core_job& j) { j.remove_waiter("zz"); }, job_waiting},
        {"last removed", [](core_job& j) { j.remove_waiter("b"); }, job_without_waiters},
        {"cancelled", [](core_job& j) { j.cancel(); }, job_cancelled},
        {"removal keeps cancelled", [](core_job& j) { j.remove_waiter("a"); }, job_cancelled},
        {"resumed", [](core_job& j) { j.resume(); }, job_without_waiters},
        {"completed", [](core_job& j) { j.complete(); }, job_finished},
    };
    test_job j(1, key_of("x"), [](int) {});
    for (const auto& s : steps) {
        s.apply(j);
        EXPECT_EQ(j.state(), s.state) << s.name;
    }
}

TEST(CoreJob, CompleteCallsWaitersInKeyOrderAndKeepsThem) {
    std::vector<std::string> calls;
    test_job j(1, key_of("x"), [](int) {});
    j.add_waiter([&] { calls.push_back("b"); }, "b");
    j.add_waiter([&] { calls.push_back("a"); }, "a");
    j.add_waiter({}, "c");
    j.complete();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(j.waiters().size(), 3u);
    EXPECT_EQ(j.state(), job_finished);
}

TEST(CoreJob, CancelDropsWaitersUncalled) {
    bool called = false;
    test_job j(1, key_of("x"), [](int) {});
    j.add_waiter([&] { called = true; }, "a");
    j.cancel();
    EXPECT_FALSE(called);
    EXPECT_TRUE(j.waiters().empty());
}

TEST(CoreJob, TypeTellsConcreteClassesApart) {
    test_job a(1, key_of("x"), [](int) {});
    test_job b(2, key_of("y"), [](int) {});
    other_job c(3, key_of("x"), [](int) {});
    EXPECT_EQ(a.type(), b.type());
    EXPECT_NE(a.type(), c.type());
}

TEST(CoreJob, IdentifiersCountUpAndAreNotReused) {
    const int first = core_base::next_job_id();
    EXPECT_GE(first, 1);
    EXPECT_EQ(core_base::next_job_id(), first + 1);
    EXPECT_EQ(core_base::next_job_id(), first + 2);
}

class JobRegistry : public core_fixture {
protected:
    // A job whose run function records its id and then does `then`.
    std::shared_ptr<test_job> make_job(std::function<void(int)> then,
                                       const std::string& target = "t") {
        return std::make_shared<test_job>(core_base::next_job_id(), key_of(target),
                                          [this, then](int id) {
                                              runs.push_back(id);
                                              if (then)
                                                  then(id);
                                          });
    }
    std::function<void(int)> finishes() {
        return [this](int id) { core->finish_job(id); };
    }
    std::string park(const std::string& name) { return make_task_key(99, name); }
    std::vector<int> runs;
};

TEST_F(JobRegistry, RunnerRunsJobsInTheOrderAdded) {
    std::vector<int> ids;
    {
        auto l = lock();
        for (int i = 0; i < 3; ++i)
            ids.push_back(core->add_job(make_job(finishes())));
    }
    drain();
    EXPECT_EQ(runs, ids);
    EXPECT_TRUE(core->jobs().empty());
}

TEST_F(JobRegistry, AJobAddedWhileTheRunnerIsQueuedRunsInThatRunner) {
    posted_call gate, held;
    // Hold the strand so that the runner stays queued.
    core->core_strand().post([&] {
        held.signal();
        gate.wait();
    });
    held.wait();
    int first, second;
    {
        auto l = lock();
        first = core->add_job(make_job(finishes()));
        second = core->add_job(make_job(finishes()));
    }
    gate.signal();
    drain(1);
    EXPECT_EQ(runs, (std::vector<int>{first, second}));
}

TEST_F(JobRegistry, AJobWithAWaiterIsNotRunAgainAndEndsWithItsTask) {
    std::string task_key;
    auto job = make_job([&](int id) {
        task_key = core->queue_task_for_job(id, std::make_shared<parked_task>(park("w")));
        core->add_job_waiter(id, core->task_end_waiter(task_key), task_key);
    });
    int id;
    {
        auto l = lock();
        id = core->add_job(job);
    }
    drain();
    {
        auto l = lock();
        EXPECT_EQ(runs.size(), 1u);
        EXPECT_EQ(job->state(), job_waiting);
        EXPECT_FALSE(core->is_job_finished(id));
        EXPECT_TRUE(core->has_job_waits(id));
        core->end_task(task_key, 2, std::nullopt);
        EXPECT_TRUE(core->is_job_finished(id));
        EXPECT_FALSE(core->has_job_waits(id));
        EXPECT_TRUE(core->jobs().empty());
    }
    drain();
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(JobRegistry, CancelEndsTasksKeepsTheJobAndResumeRunsItAgain) {
    bool waiter_called = false;
    std::string task_key;
    auto job = make_job([&](int id) {
        if (runs.size() == 1) {
            task_key = core->queue_task_for_job(id, std::make_shared<parked_task>(park("c")));
            core->add_job_waiter(
                id, [&] { waiter_called = true; }, task_key);
        } else {
            core->finish_job(id);
        }
    });
    int id;
    {
        auto l = lock();
        id = core->add_job(job);
    }
    drain();
    {
        auto l = lock();
        core->cancel_job(id);
        EXPECT_FALSE(waiter_called);
        EXPECT_EQ(job->state(), job_cancelled);
        EXPECT_EQ(core->jobs().size(), 1u);
        EXPECT_FALSE(core->find_task(task_key));
        EXPECT_FALSE(core->has_job_waits(id));
    }
    drain();
    EXPECT_EQ(runs.size(), 1u);
    {
        auto l = lock();
        core->resume_cancelled_jobs();
    }
    drain();
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_TRUE(core->jobs().empty());
}

TEST_F(JobRegistry, FinishOfAnUnregisteredIdStillEndsItsTasks) {
    auto l = lock();
    const int id = core_base::next_job_id();
    const std::string key = core->queue_task_for_job(id, std::make_shared<parked_task>(park("u")));
    ASSERT_TRUE(core->find_task(key));
    core->finish_job(id);
    EXPECT_FALSE(core->find_task(key));
    EXPECT_FALSE(core->has_job_waits(id));
}

TEST_F(JobRegistry, TheKeyIndexHoldsEveryJobOfATarget) {
    auto l = lock();
    auto waiting = [this](int id) { core->add_job_waiter(id, empty_job_callback, ""); };
    core->add_job(make_job(waiting, "same"));
    core->add_job(make_job(waiting, "same"));
    core->add_job(make_job(waiting, "other"));
    EXPECT_EQ(core->jobs().get<job_by_key>().count(key_of("same")), 2u);
    EXPECT_EQ(core->jobs().get<job_by_key>().count(key_of("other")), 1u);
}

TEST_F(JobRegistry, ATaskIsRecordedOncePerJob) {
    auto l = lock();
    const int a = core_base::next_job_id();
    const int b = core_base::next_job_id();
    const std::string key = park("shared");
    core->queue_task_for_job(a, std::make_shared<parked_task>(key));
    core->queue_task_for_job(a, std::make_shared<parked_task>(key));
    EXPECT_EQ(core->job_waits().size(), 1u);
    core->queue_task_for_job(b, std::make_shared<parked_task>(key));
    EXPECT_EQ(core->job_waits().size(), 2u);
    EXPECT_EQ(core->job_waits().get<wait_by_task>().count(key), 2u);
}

TEST_F(JobRegistry, CompletedJobRunsOnceMoreAndFinishes) {
    std::vector<std::string> calls;
    bool saw_finished = false;
    std::string task_key;
    auto job = make_job([&](int id) {
        if (core->is_job_finished(id)) {
            saw_finished = true;
            core->finish_job(id);
            return;
        }
        task_key = core->queue_task_for_job(id, std::make_shared<parked_task>(park("p")));
        core->add_job_waiter(
            id, [&] { calls.push_back("waiter"); }, task_key);
    });
    int id;
    {
        auto l = lock();
        id = core->add_job(job);
    }
    drain();
    core->post_complete_job(id);
    drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"waiter"}));
    EXPECT_TRUE(saw_finished);
    EXPECT_EQ(runs.size(), 2u);
    auto l = lock();
    EXPECT_TRUE(core->jobs().empty());
    EXPECT_FALSE(core->find_task(task_key));
}

TEST_F(JobRegistry, MovedWaitsFollowTheSuccessorTask) {
    auto l = lock();
    auto job = make_job({});
    const int id = job->id();
    core->add_job(job);
    const std::string old_key =
        core->queue_task_for_job(id, std::make_shared<parked_task>(park("digest")));
    core->add_job_waiter(id, core->task_end_waiter(old_key), old_key);
    const std::string new_key = core->queue_task(std::make_shared<parked_task>(park("upload")));
    core->move_job_waits(old_key, new_key);
    EXPECT_EQ(job->state(), job_waiting);
    EXPECT_EQ(job->waiters().count(old_key), 0u);
    EXPECT_EQ(job->waiters().count(new_key), 1u);
    EXPECT_EQ(core->job_waits().get<wait_by_task>().count(new_key), 1u);
    EXPECT_EQ(core->job_waits().get<wait_by_task>().count(old_key), 0u);
    // The successor's end releases the job.
    core->end_task(old_key, 2, std::nullopt);
    EXPECT_FALSE(core->is_job_finished(id));
    core->end_task(new_key, 2, std::nullopt);
    EXPECT_TRUE(core->is_job_finished(id));
}

TEST_F(JobRegistry, IndexesAgreeAfterManyChanges) {
    auto l = lock();
    std::vector<std::shared_ptr<test_job>> all;
    for (int i = 0; i < 40; ++i) {
        auto j = make_job({}, "target" + std::to_string(i % 5));
        all.push_back(j);
        core->add_job(j);
    }
    for (int i = 0; i < 40; ++i) {
        const int id = all[i]->id();
        switch (i % 4) {
        case 0:
            core->add_job_waiter(id, empty_job_callback, "k");
            break;
        case 1:
            core->cancel_job(id);
            break;
        case 2:
            core->add_job_waiter(id, empty_job_callback, "k");
            core->cancel_job(id);
            break;
        default:
            break;
        }
    }
    core->resume_cancelled_jobs();
    const auto& by_state = core->jobs().get<job_by_state>();
    ASSERT_EQ(by_state.size(), all.size());
    int last = -1;
    for (const auto& j : by_state) {
        EXPECT_LE(last, j->state());
        last = j->state();
        EXPECT_EQ(core->jobs().get<job_by_id>().count(j->id()), 1u);
    }
    EXPECT_EQ(by_state.count(job_waiting), 10u);
    EXPECT_EQ(by_state.count(job_cancelled), 0u);
    EXPECT_EQ(by_state.count(job_without_waiters), 30u);
    EXPECT_EQ(core->jobs().get<job_by_type>().count(all[0]->type()), all.size());
    // Clear the registry without running anything.
    for (const auto& j : all)
        core->cancel_job(j->id());
}

} // namespace
} // namespace velbox::core::detail::test
