// Share, unshare and share query tasks: refusals, requesters of one path
// merged into one task, the order between publishing and withdrawing, the
// priority given to the work a share waits for, relocation and the
// translation of query answers.
#include "tests/core/core/share/share_fixture.h"

namespace velbox::core::detail::test {
namespace {

// Checks how share work is arranged in the task registry: which requests get a task, which tasks
// wait for which, and which work is made urgent. Tests about queued tasks hold the starts back, so
// that the tasks and their dependencies can be inspected before anything is sent; releasing the
// hold and advancing the clock by a second lets them run. Tests about priorities fill the registry
// with tasks that do nothing and call the boost functions directly under the lock. In
// has_dependency_pair the waiting task comes first and its prerequisite second.
class ShareTasks : public share_fixture {
protected:
    std::string key_of(task_type t, const std::string& p) {
        return make_task_key(tag_of(t), p);
    }
    // A task of its real class whose start does nothing.
    std::shared_ptr<core_base::task> noop(task_type t, const std::string& p) {
        const auto none = [](const std::string&) {};
        const util::file_status st(std::uint64_t(1));
        const std::string key = key_of(t, p);
        switch (t) {
        case task_type::digest_task:
            return std::make_shared<digest_task>(none, key, util::path(p), st);
        case task_type::upload_task:
            return std::make_shared<upload_task>(none, key, util::path(p), st, util::md5(),
                                                 util::sha256());
        case task_type::download_task:
            return std::make_shared<download_task>(none, key, util::path(p), 1, util::md5(),
                                                   util::sha256());
        case task_type::mkcol_task:
            return std::make_shared<mkcol_task>(none, key, util::path(p));
        // Other types fall back to a share task, although the key carries the tag of the type
        // asked for. The tests here use this branch for share_task alone.
        default:
            return std::make_shared<share_task>(none, key, util::path(p));
        }
    }
    void hold_starts(bool hold) {
        // With the index marked as not ready, a share's start is put off and retried by timer.
        // Clearing the mark does not start it; the clock has to move as well.
        locked([&](core_impl& c) { return core_test_access::index_ready(c) = !hold; });
    }
    bool queued(task_type t, const std::string& p) {
        return locked([&](core_impl&) { return task_on(t, p) != nullptr; });
    }
};

TEST_F(ShareTasks, RefusalsAreAnsweredAtOnceWithoutATask) {
    core->set_ignore_pattern(".*\\.tmp");
    // The file is in the index, so its refusal comes from the pattern and not from a missing item.
    locked([&](core_impl&) { return synced_file("x.tmp", "t"); });
    share().share(answers.requester("root"), util::path());
    share().share(answers.requester("meta"), util::path(".sync/state"));
    share().share(answers.requester("ignored"), util::path("x.tmp"));
    // Done after the three path checks, because a core in this status refuses ordinary paths too
    // and would hide why the earlier ones were refused.
    locked([](core_impl& c) { return core_test_access::status(c) = 0; });
    share().share(answers.requester("idle"), util::path("f.txt"));
    share().unshare(answers.requester("idle-un"), util::path("f.txt"));
    ASSERT_TRUE(answers.wait(5));
    // The whole list is compared, so the answers must also come in the order of the calls. A
    // refused unshare has its own form: kind 2 with unshare result 2.
    EXPECT_EQ(answers.texts(),
              (std::vector<std::string>{"root 0 0 -1 -1 ", "meta 0 0 -1 -1 ", "ignored 0 0 -1 -1 ",
                                        "idle 0 0 -1 -1 ", "idle-un 2 -1 2 -1 "}));
    EXPECT_EQ(locked([&](core_impl&) { return engine().registry().size(); }), 0u);
    // An unset callback is answered by nobody and queues nothing either.
    share().share(nullptr, util::path());
    EXPECT_EQ(locked([&](core_impl&) { return engine().registry().size(); }), 0u);
}

TEST_F(ShareTasks, RequestsForOnePathShareOneTaskAndOneAnswer) {
    locked([&](core_impl&) { return synced_file("f.txt", "content"); });
    hold_starts(true);
    share().share(answers.requester("a"), util::path("f.txt"));
    share().share(answers.requester("b"), util::path("f.txt"));
    // The second request joins the list of the task already queued for the path instead of adding
    // another.
    EXPECT_EQ(locked([&](core_impl&) { return engine().registry().size(); }), 1u);
    hold_starts(false);
    clock.advance(seconds(1));
    ASSERT_TRUE(answers.wait(2));
    const auto got = answers.texts();
    // Skips the one-letter requester and the space, so the rest, link included, must be the same
    // for both.
    EXPECT_EQ(got[0].substr(2), got[1].substr(2));
    EXPECT_EQ(got[0].rfind("a 1 -1 -1 -1 " + service.url("storage") + "/d/", 0), 0u) << got[0];
    EXPECT_EQ(requests_of("PROPPATCH").size(), 1u);
    // The share is the task the urgent class runs first.
    EXPECT_TRUE(eventually_gone(key_of(task_type::share_task, "f.txt")));
}

// The later request waits for the earlier one, whichever kind came first: on "one" the unshare
// waits for the share, on "two" the share waits for the unshare. Without this order the final
// state on the server would depend on which exchange ended last.
TEST_F(ShareTasks, PublishingAndWithdrawingWaitForEachOther) {
    hold_starts(true);
    share().share(answers.requester("a"), util::path("one"));
    share().unshare(answers.requester("b"), util::path("one"));
    share().unshare(answers.requester("c"), util::path("two"));
    share().share(answers.requester("d"), util::path("two"));
    locked([&](core_impl&) {
        EXPECT_TRUE(engine().has_dependency_pair(key_of(task_type::unshare_task, "one"),
                                                 key_of(task_type::share_task, "one")));
        EXPECT_TRUE(engine().has_dependency_pair(key_of(task_type::share_task, "two"),
                                                 key_of(task_type::unshare_task, "two")));
        return 0;
    });
}

TEST_F(ShareTasks, ABoostedTaskThatWaitsHandsItsWaitsToTheShare) {
    locked([&](core_impl&) {
        auto& e = engine();
        const std::string up = e.queue_task(noop(task_type::upload_task, "f"));
        const std::string before = e.queue_task(noop(task_type::mkcol_task, "d"));
        const std::string after = e.queue_task(noop(task_type::download_task, "g"));
        const std::string waiter = e.queue_task(noop(task_type::share_task, "f"));
        // Before the boost the upload waits for the mkcol, and the download waits for the upload.
        // The share has no dependencies yet.
        e.add_dependency(up, before);
        e.add_dependency(after, up);
        // The boost raises the upload's urgency from 0 to 1 and makes the share wait for the
        // upload and for the mkcol the upload waits for. The download, which waited for the
        // upload, now waits for the share too, so the share goes ahead of it.
        EXPECT_TRUE(share().boost_upload_task_priority(util::path("f"), waiter));
        EXPECT_EQ(task_of(up)->own_key().urgency, 1u);
        EXPECT_TRUE(e.has_dependency_pair(waiter, up));
        EXPECT_TRUE(e.has_dependency_pair(waiter, before));
        EXPECT_TRUE(e.has_dependency_pair(after, waiter));
        // No digest task is queued on "f", so there is nothing to boost and the call returns
        // false.
        EXPECT_FALSE(share().boost_digest_task_priority(util::path("f"), waiter));
        return 0;
    });
    EXPECT_TRUE(logged("\"f\" sharing boosting priority of "));
}

TEST_F(ShareTasks, ASharedFolderMakesTheWorkBelowItUrgent) {
    locked([&](core_impl&) {
        auto& e = engine();
        const std::string inside = e.queue_task(noop(task_type::digest_task, "d/a/x"));
        const std::string outside = e.queue_task(noop(task_type::upload_task, "e/x"));
        // This one lies below "d" as well but is a download, which does not hold up the sharing of
        // a folder, so its urgency must stay 0.
        const std::string other = e.queue_task(noop(task_type::download_task, "d/y"));
        share().boost_subtree_tasks(util::path("d"));
        EXPECT_EQ(task_of(inside)->own_key().urgency, 1u);
        EXPECT_EQ(task_of(outside)->own_key().urgency, 0u);
        EXPECT_EQ(task_of(other)->own_key().urgency, 0u);
        // The subtree boost is given no waiting task; it must not tie the boosted task to itself.
        EXPECT_FALSE(e.has_dependency_pair(inside, inside));
        return 0;
    });
}

TEST_F(ShareTasks, AMovedShareIsAnsweredOnceAtItsNewPath) {
    locked([&](core_impl&) {
        synced_dir("new");
        // The index holds the item at its new path alone, as it would after the move; the first
        // share still names the old path.
        return synced_file("new/f.txt", "content");
    });
    hold_starts(true);
    share().share(answers.requester("a"), util::path("old/f.txt"));
    share().share(answers.requester("b"), util::path("new/f.txt"));
    locked([&](core_impl&) {
        // The old task runs: its exchange, cut short, has nobody to answer.
        engine().start_task(key_of(task_type::share_task, "old/f.txt"), [] {});
        share().move_share_tasks(util::path("old/f.txt"), util::path("new/f.txt"));
        const auto old = engine().find_task(key_of(task_type::share_task, "old/f.txt"));
        // Either outcome of the move is accepted: the old task has left the registry, or it is
        // still there and marked as interrupted.
        EXPECT_TRUE(!old || old->interrupted());
        // Its exchange's next step finds it gone and answers its own list.
        EXPECT_EQ(engine().dequeue_task(key_of(task_type::share_task, "old/f.txt")), 0);
        return 0;
    });
    hold_starts(false);
    clock.advance(seconds(1));
    ASSERT_TRUE(answers.wait(2));
    // Another second and a drain of the core's events give a wrong extra answer time to arrive
    // before the exact count of two is checked.
    clock.advance(seconds(1));
    velbox::test::drain_events(*core);
    const auto got = answers.texts();
    ASSERT_EQ(got.size(), 2u);
    // The requester already waiting at the new path is answered first, and the one moved over
    // comes after it, so the lists are joined in that order.
    EXPECT_EQ(got[0].substr(0, 13), "b 1 -1 -1 -1 ");
    EXPECT_EQ(got[1].substr(0, 13), "a 1 -1 -1 -1 ");
}

TEST_F(ShareTasks, QueryAnswersReachShareRequestersAsShareResults) {
    std::vector<std::string> seen;
    auto inner = std::make_shared<share_callback>([&](const std::list<core_share_event>& l) {
        for (const auto& e : l)
            seen.push_back(std::to_string(e.kind()) + " " + std::to_string(e.share_result()) +
                           " " + e.link());
    });
    const typed_path p{util::path("f"), false};
    auto outer = translate_query_events(inner);
    (*outer)({core_share_event(3, p, 0, std::string("https://l")),
              core_share_event(3, p, 3, std::string()), core_share_event(3, p, 2, std::string()),
              core_share_event(3, p, 4, std::string()), core_share_event(2, p, 0,
                                                                         core_share_event::unshare_result_tag{})});
    // A query that found a link becomes a successful share, kind 1. Query result 3 becomes a
    // failed share with result 1, while 2 and 4 become failures with result 0. The last event is
    // of kind 2, not a query answer, and passes with its kind unchanged.
    EXPECT_EQ(seen, (std::vector<std::string>{"1 -1 https://l", "0 1 ", "0 0 ", "0 0 ", "2 -1 "}));
    // An unset callback gives an unset translation, so a caller can still tell that nobody is to
    // be answered.
    EXPECT_FALSE(translate_query_events(nullptr));
}

} // namespace
} // namespace velbox::core::detail::test
