/*
 * Checks how task keys and schedule order are formed, then how the engine's task registry reacts
 * to queueing, dependencies, parking, interrupts, ends and aborts. The engine tests hold the lock
 * from lock() while they touch the engine, and call pass() only after releasing it. Most tasks get
 * the on_start::nothing routine, so a pass that starts one leaves it queued and the registry stays
 * as the test built it. A task's position is its own key or an override (running, waiting,
 * blocked), which many checks read through key_class. Log checks poll, since a line may reach the
 * file after the call that caused it.
 */
#include "tests/core/core/tasks/engine_fixture.h"

#include "core/util/hashes.h"

#include <cstring>
#include <regex>
#include <sstream>

namespace velbox::core::detail::test {
namespace {

TEST(TaskModel, KeysAreBase32OfTheTypeAndName) {
    const auto a = make_task_key(tag_of(task_type::upload_task), "a/b");
    EXPECT_EQ(a, make_task_key(tag_of(task_type::upload_task), "a/b"));
    EXPECT_NE(a, make_task_key(tag_of(task_type::download_task), "a/b"));
    // An MD5 digest has 128 bits and a base32 digit carries 5, so 25 digits hold only 125 bits and
    // a 26th is needed.
    EXPECT_EQ(a.size(), 26u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
    // The digest covers the tag's eight bytes as they lie in memory, then the name.
    for (const char* name : {"", "a/b", "dir/sub/file.txt"}) {
        const std::uint64_t tag = tag_of(task_type::upload_task);
        // The expected key is built from the tag's raw memory too, so the comparison holds on
        // either byte order. With the empty name only the eight tag bytes are hashed.
        std::string bytes(sizeof tag, '\0');
        std::memcpy(bytes.data(), &tag, sizeof tag);
        EXPECT_EQ(make_task_key(tag, name), util::compute_md5(bytes + name).to_base32()) << name;
    }
}

TEST(TaskModel, ScheduleOrderIsClassThenUrgencyThenOrder) {
    // The constructor takes class, order, urgency, but comparison looks at urgency before order:
    // urgent5 sorts before normal5small although its order is 1000 against 1. A lower class wins
    // over both, so class4 comes first even with order 99 and no urgency.
    const schedule_key urgent5(5, 1000, 1), normal5small(5, 1, 0), class4(4, 99, 0);
    EXPECT_LT(urgent5, normal5small);
    EXPECT_LT(class4, urgent5);
    EXPECT_LT(schedule_key(7, 1, 0), schedule_key(7, 2, 0));
    // Any override key sorts after every normal class.
    EXPECT_LT(schedule_key::of(tag_of(task_type::activity_guard_task)), schedule_key_running());
    // Running, waiting, blocked is the order of the override positions. Together with the check
    // above it means that one lower_bound of the running key parts the tasks in their normal
    // classes from all overridden ones.
    EXPECT_LT(schedule_key_running(), schedule_key_waiting_key());
    EXPECT_LT(schedule_key_waiting_key(), schedule_key_blocked());
    EXPECT_EQ(schedule_key::next_class(tag_of(task_type::digest_task)), schedule_key(4, 0, 0));
    // The text prints urgency before order, unlike the constructor's arguments: (6, 12, 1) becomes
    // 6-1-12.
    EXPECT_EQ(schedule_key_text(schedule_key(6, 12, 1)), "6-1-12");
}

TEST(TaskModel, EndTypeNames) {
    // Types 0 to 3 have names of their own; 7 and -1 probe both sides of that range and get the
    // fallback. Type 2, plain removal, is the one the tests below pass to end_task.
    const std::pair<int, const char*> cases[] = {{0, "finished and removed"},
                                                 {1, "finished and kept"},
                                                 {2, "removed"},
                                                 {3, "finished and removed with error"},
                                                 {7, "unused stuff"},
                                                 {-1, "unused stuff"}};
    for (const auto& [type, name] : cases)
        EXPECT_EQ(task_end_type_name(type), name) << type;
}

TEST(TaskModel, KindGroupsAndClasses) {
    // Counts the sync kinds among tags 1 to 27 by adding each bool as 0 or 1. A new task type
    // changes the loop bound and perhaps the expected 19.
    int sync = 0;
    for (std::uint64_t t = 1; t <= 27; ++t) {
        sync += is_sync_task_kind(t);
        // The largest 64-bit value is the answer for a tag without a class, as tag 99 shows below,
        // so this fails for a type that was never given one.
        EXPECT_NE(task_type_priority(t), std::numeric_limits<std::uint64_t>::max()) << t;
    }
    EXPECT_EQ(sync, 19);
    EXPECT_FALSE(is_sync_task_kind(0));
    EXPECT_FALSE(is_sync_task_kind(99));
    EXPECT_EQ(task_type_priority(99), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(is_local_change_task(tag_of(task_type::download_task)));
    EXPECT_FALSE(is_local_change_task(tag_of(task_type::upload_task)));
    EXPECT_TRUE(is_remote_change_task(tag_of(task_type::operations_listing_task)));
    // The task is only asked for its key and never started, so a null start routine will do. The 5
    // in its file status does not show in the key: order and urgency are both 0.
    EXPECT_EQ(upload_task(nullptr, "k", "a", util::file_status(std::uint64_t{5}), util::md5(),
                          util::compute_sha256(std::string()))
                  .own_key(),
              schedule_key(8, 0, 0));
}

class TaskRegistry : public engine_fixture {};

// Adds nothing to basic_job; it only gives the photostream test a concrete job that a task can be
// queued for.
class test_job : public basic_job<test_job> {
public:
    using basic_job::basic_job;
};

TEST_F(TaskRegistry, DestroyingARunningTaskCancelsItOnce) {
    // Lives outside the inner scope because the cancel handler captures it by reference and runs
    // when that scope is left.
    int cancels = 0;
    {
        auto l = lock();
        const auto key = queue<resolve_task>("a", on_start::nothing);
        engine().start_task(key, [&] { ++cancels; });
        engine().dequeue_task(key); // running: stays
        // This reference keeps the task alive after the abort has emptied the registry. Locals are
        // destroyed in reverse order, so t goes before l and the handler runs while the lock is
        // still held.
        auto t = find(key);
        engine().abort_queued_tasks(true);
        EXPECT_EQ(cancels, 0);
        EXPECT_TRUE(t->running());
    } // the last owner went with the scope
    EXPECT_EQ(cancels, 1);
    auto l = lock();
    // A task that was never started has no cancel handler, and dropping it must not call the
    // earlier one again, so the count stays at 1.
    queue<resolve_task>("b", on_start::nothing);
    engine().abort_queued_tasks(true);
    EXPECT_EQ(cancels, 1);
}

TEST_F(TaskRegistry, QueueingATakenKeyKeepsTheRegisteredTask) {
    auto l = lock();
    int first = 0, second = 0;
    // Both tasks carry the key "k" but are separate objects with separate paths, so the pointer
    // comparison below tells which of them the registry kept. The first task stays, yet the end
    // callback given with the second one takes over.
    auto a = std::make_shared<resolve_task>(routine("a", on_start::nothing), "k", "a");
    auto b = std::make_shared<resolve_task>(routine("b", on_start::nothing), "k", "b");
    EXPECT_EQ(engine().queue_task_with_end(a, [&] { ++first; }), "k");
    EXPECT_EQ(engine().queue_task_with_end(b, [&] { ++second; }), "k");
    EXPECT_EQ(find("k"), a);
    EXPECT_EQ(engine().task_registry_size(), 1u);
    // Plain removal counts as an end too: the callback has run by the time end_task returns.
    EXPECT_TRUE(engine().end_task("k", 2, std::nullopt));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1); // the replaced callback never runs
}

// Thousands of tasks take the hashed indexes through several growths: each
// stays found by its key and its path md5, and a second task of a taken key
// is dropped without a log line or a scheduling pass.
TEST_F(TaskRegistry, TakenKeysStayTakenWhileTheRegistryGrows) {
    velbox::test::scratch_root logs;
    core->set_log_location(logs.path(), "");
    constexpr int count = 3000;
    std::vector<std::string> keys;
    {
        auto l = lock();
        for (int i = 0; i < count; ++i)
            keys.push_back(queue_digest("d/f" + std::to_string(i), i, on_start::nothing));
    }
    pass();
    auto l = lock();
    // This index is keyed by the MD5 of the item path, not by the task key, so it has to be probed
    // with a digest of the path text.
    const auto& by_md5 = engine().registry().get<task_index::by_md5>();
    for (int i = 0; i < count; ++i) {
        const util::path p("d/f" + std::to_string(i));
        const task_ptr t = find(keys[i]);
        ASSERT_TRUE(t) << p.native();
        EXPECT_EQ(t->item_path(), p);
        EXPECT_EQ(by_md5.count(util::compute_md5(p.native())), 1u) << p.native();
    }
    // A pass that ran would start the idle digest tasks again.
    const std::size_t starts = started.size();
    // Tries the first, middle and last task. The order 7 differs from 0, 1500 and 2999, so the
    // refused task is a different one in more than its address.
    for (int i : {0, count / 2, count - 1}) {
        const std::string name = "d/f" + std::to_string(i);
        const task_ptr registered = find(keys[i]);
        // A new task of the key, and the registered task itself.
        EXPECT_EQ(queue_digest(name, 7, on_start::nothing), keys[i]);
        EXPECT_EQ(engine().queue_task(registered), keys[i]);
        EXPECT_EQ(find(keys[i]), registered);
    }
    EXPECT_EQ(engine().task_registry_size(), std::size_t(count));
    l.unlock();
    pass();
    EXPECT_EQ(started.size(), starts);
    // The log keeps the core's order: once the line of a task queued after
    // the refused ones is there, any line of theirs would be too. Its pass
    // starts the idle tasks again.
    {
        // The name l is still in scope but unlocked. A lock of its own in this block is released
        // before pass() below.
        auto again = lock();
        queue_digest("d/last", 1, on_start::nothing);
    }
    pass();
    EXPECT_GT(started.size(), starts);
    // Reads the file anew on each call, so it must run only after the line of "d/last" has been
    // seen; before that the count could still grow.
    auto queued = [&] {
        int n = 0;
        for (const auto& line : velbox::test::log_lines(logs.path() + "/core.log"))
            n += line.rfind("Queueing ", 0) == 0;
        return n;
    };
    EXPECT_TRUE(velbox::test::eventually([&] {
        for (const auto& line : velbox::test::log_lines(logs.path() + "/core.log"))
            if (line.rfind("Queueing ", 0) == 0 && line.find("\"d/last\"") != std::string::npos)
                return true;
        return false;
    }));
    // 3000 tasks and "d/last" make 3001 lines. The loop above tried two refused tasks for each of
    // three keys, so logging those would give 3007.
    EXPECT_EQ(queued(), count + 1);
}

// Each queued task writes one whole line: the time stamp, then "Queueing "
// and the task's description, paths quoted with their bytes as they are
// (control bytes escaped), and nothing of a task that another line names.
TEST_F(TaskRegistry, QueueingLogsTheDescriptionOfEachNewTaskOnce) {
    velbox::test::scratch_root logs;
    core->set_log_location(logs.path(), "");
    // Pairs each path with its logged form. Tab and newline turn into \x09 and \x0a, so a path
    // cannot break a log line in two, while UTF-8 bytes and inner quotes pass through unchanged.
    const struct {
        std::string path;
        const char* quoted;
    } cases[] = {
        {"d/plain.txt", "\"d/plain.txt\""},
        {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt",
         "\"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt\""},
        {"tab\there/new\nline", "\"tab\\x09here/new\\x0aline\""},
        {"say \"hi\"/x", "\"say \"hi\"/x\""},
    };
    std::vector<std::string> expected;
    {
        auto l = lock();
        for (const auto& c : cases) {
            const std::string key = queue_digest(c.path, 3, on_start::nothing);
            expected.push_back("Queueing \"" + key + "\" <digest creation for " + c.quoted + ">");
            EXPECT_EQ(queue_digest(c.path, 3, on_start::nothing), key); // taken: no line
        }
        // The constructor takes the destination before the source, but the description names the
        // source first, so swapped arguments would show up in the expected line.
        const std::string move = engine().queue_task(std::make_shared<local_move_task>(
            routine("m", on_start::nothing), "mk", util::path("to/\xc3\xbc"), // destination
            util::path("from/a"), 0));
        expected.push_back("Queueing \"" + move +
                           "\" <local move of \"from/a\" to \"to/\xc3\xbc\">");
    }
    const std::string file = logs.path() + "/core.log";
    std::vector<std::string> queued;
    EXPECT_TRUE(velbox::test::eventually([&] {
        // Every poll reads the whole file again; without the clear, lines found by an earlier poll
        // would be counted twice and end the wait too soon.
        queued.clear();
        for (const auto& line : velbox::test::log_lines(file))
            if (line.rfind("Queueing ", 0) == 0)
                queued.push_back(line);
        return queued.size() >= expected.size();
    }));
    // Comparing the whole list also catches a line logged twice or out of queueing order, which
    // the size check in the poll lets through.
    EXPECT_EQ(queued, expected);
    // Every line of the file starts with its time stamp and one blank.
    const std::regex stamped(R"(^\d{5}-\d{6}\.\d{3} Queueing )");
    std::size_t stamped_lines = 0;
    // The lines from log_lines begin directly with "Queueing", without the stamp, so the stamp has
    // to be checked on the raw file text.
    std::istringstream in(velbox::test::read_file(file));
    for (std::string line; std::getline(in, line);)
        stamped_lines += std::regex_search(line, stamped);
    EXPECT_EQ(stamped_lines, expected.size());
}

TEST_F(TaskRegistry, UniqueKeyStepsAroundInterruptedTasksOnly) {
    auto l = lock();
    const auto plain = key_of(task_type::upload_task, "f");
    const auto key = queue_upload("f", 10, on_start::nothing);
    EXPECT_EQ(key, plain);
    engine().start_task(key, [] {});
    // A task that is merely running does not make the name step aside: the answer is still the
    // plain key, under which queueing would meet the registered task.
    EXPECT_EQ(engine().unique_task_key("f", tag_of(task_type::upload_task), "f"), plain);
    engine().end_task(key, 2, std::nullopt); // interrupts
    // The interrupted task still holds the plain key, so a new one is derived by hashing the type
    // with that key in place of the name "f".
    EXPECT_EQ(engine().unique_task_key("f", tag_of(task_type::upload_task), "f"),
              make_task_key(tag_of(task_type::upload_task), plain));
}

TEST_F(TaskRegistry, AddDependencyRefusals) {
    auto l = lock();
    const auto a = queue<resolve_task>("a", on_start::nothing);
    const auto b = queue<resolve_task>("b", on_start::nothing);
    struct step {
        std::string dependent, prerequisite;
        int result;
    };
    // The steps build on each other. Self-dependency, an empty key and an unknown key give 0 at
    // any time, but {b, a} is refused only because {a, b} was recorded just before and the two
    // would wait for each other. Repeating {a, b} gives 1 and adds no second record.
    const step steps[] = {{a, a, 0}, {"", b, 0}, {a, "", 0},        {a, b, 1},
                          {b, a, 0}, {a, b, 1},  {a, "missing", 0}, {"missing", b, 0}};
    for (const auto& s : steps)
        EXPECT_EQ(engine().add_dependency(s.dependent, s.prerequisite), s.result)
            << s.dependent << " on " << s.prerequisite;
    EXPECT_EQ(engine().dependencies().size(), 1u);
    EXPECT_EQ(key_class(a), schedule_key_blocked());
    EXPECT_EQ(key_class(b), schedule_key(4, 0, 0));
    // A wake moves nothing out of the wait; asking again for a recorded pair
    // answers 1 and leaves the dependent where it stands.
    engine().wake_task(a);
    EXPECT_EQ(key_class(a), schedule_key_blocked());
    // Moves the dependent out of the blocked place by hand, so that a repeated request which
    // blocked it again would be noticed.
    engine().set_task_override(a, schedule_key_running());
    EXPECT_EQ(engine().add_dependency(a, b), 1);
    EXPECT_EQ(key_class(a), schedule_key_running());
    EXPECT_EQ(engine().dependencies().size(), 1u);
}

// The schedule index follows every change of a task's position: each step
// leaves it ordered by the tasks' own effective keys, and a change to the
// position a task already has leaves it where it stands among its equals.
TEST_F(TaskRegistry, ScheduleIndexFollowsEveryPositionChange) {
    auto l = lock();
    const auto a = queue_digest("a", 5, on_start::nothing);
    const auto b = queue_digest("b", 5, on_start::nothing);
    const auto c = queue_digest("c", 5, on_start::nothing);
    const auto d = queue_digest("d", 2, on_start::nothing);
    // Returns the keys in index order and checks each neighbouring pair on the way. The test for
    // end() comes before std::next, so an empty index is never stepped past its end.
    auto order = [&] {
        std::vector<std::string> keys;
        const auto& index = engine().registry().get<task_index::by_schedule>();
        for (const auto& t : index)
            keys.push_back(t->key());
        for (auto it = index.begin(); it != index.end() && std::next(it) != index.end(); ++it)
            EXPECT_FALSE((*std::next(it))->effective_schedule_key() <
                         (*it)->effective_schedule_key())
                << (*it)->key();
        return keys;
    };
    // Task d leads because its order is 2 against 5; a, b and c are equals and keep the order in
    // which they were queued.
    const std::vector<std::string> first{d, a, b, c};
    EXPECT_EQ(order(), first);
    struct step {
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    // Each change works on the order the previous step left. For example, waking a gives it back
    // order 5 behind its equal b, while d stays last with its running override. When c then loses
    // its urgency it becomes an equal of b and a, but it already stands in a valid place and is
    // not moved behind them.
    const step steps[] = {
        // Unchanged positions: the own key again, and no override again.
        {[&] {
             engine().set_task_override(b, schedule_key::of(tag_of(task_type::digest_task), 5));
         },
         first},
        {[&] { engine().schedule_key_assign(b, 3); }, first},
        {[&] { engine().set_task_urgency(c, 1); }, {c, d, a, b}},
        {[&] { engine().park_task_waiting(a); }, {c, d, b, a}},
        {[&] { engine().set_task_override(d, schedule_key_running()); }, {c, b, d, a}},
        // Running again changes nothing; the waiting task keeps its place.
        {[&] { engine().set_task_override(d, schedule_key_running()); }, {c, b, d, a}},
        // A task that moves goes after its equals; one already in order stays.
        {[&] { engine().wake_task(a); }, {c, b, a, d}},
        {[&] { engine().set_task_urgency(c, 0); }, {c, b, a, d}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i].change();
        EXPECT_EQ(order(), steps[i].expected) << "step " << i;
    }
    const auto& index = engine().registry().get<task_index::by_schedule>();
    // With every task in a normal class sorted before it, the first entry at or after the running
    // key is d, the only task left with an override. The count of 3 then covers c, b and a, all
    // with order 5.
    EXPECT_EQ((*index.lower_bound(schedule_key_running()))->key(), d);
    EXPECT_EQ(index.count(schedule_key::of(tag_of(task_type::digest_task), 5)), 3u);
}

TEST_F(TaskRegistry, CollectTaskKeysTakesTheSubtreeOnly) {
    auto l = lock();
    const auto self = queue<resolve_task>("a", on_start::nothing);
    const auto child = queue<resolve_task>("a/b", on_start::nothing);
    const auto grandchild = queue<local_mkdir_task>("a/b/d", on_start::nothing);
    // "a_b" and "a b" share the prefix "a" without lying below it. A blank sorts before the slash
    // and an underscore after it, so a range or prefix search that ignored the separator would
    // pick up one of them.
    queue<resolve_task>("a_b", on_start::nothing);
    queue<resolve_task>("a b", on_start::nothing);
    // The move goes from "x" to "a/y". Its key "m" belongs to the results because of the
    // destination, although the source lies outside the subtree.
    auto move =
        std::make_shared<local_move_task>(routine("m", on_start::nothing), "m", "a/y", "x", 0);
    engine().queue_task(move);
    std::vector<std::string> keys;
    // The last argument decides whether tasks on "a" itself are included. The keys come back in
    // path order: a/b, a/b/d, a/y.
    EXPECT_TRUE(engine().collect_task_keys_any(keys, "a", false));
    EXPECT_EQ(keys, (std::vector<std::string>{child, grandchild, "m"}));
    keys.clear();
    engine().collect_task_keys_any(keys, "a", true);
    EXPECT_EQ(keys, (std::vector<std::string>{self, child, grandchild, "m"}));
    keys.clear();
    // The type filter applies to the top path as well: "a" is asked for here, but its resolve task
    // is not of the listed type.
    EXPECT_TRUE(engine().collect_task_keys(keys, "a", {tag_of(task_type::local_mkdir_task)}, true));
    EXPECT_EQ(keys, (std::vector<std::string>{grandchild}));
    EXPECT_EQ(engine().find_task_key_on_target("a/y", tag_of(task_type::local_move_task)), "m");
    EXPECT_EQ(engine().find_task_key_on_path("a/b", tag_of(task_type::resolve_task)), child);
    // A task on the right path with another type is no match, and the answer to no match is an
    // empty key.
    EXPECT_EQ(engine().find_task_key_on_path("a/b", tag_of(task_type::upload_task)), "");
}

TEST_F(TaskRegistry, IndexTaskWaitingUntriedWantsExactlyOne) {
    auto l = lock();
    // Parks each task right after queueing it, since the question is about waiting tasks. None
    // waiting gives false, one gives true, and a second turns the answer back to false.
    auto index_task = [&](const std::string& k) {
        auto t = std::make_shared<trinity_index_task>(routine(k, on_start::nothing), k, 0);
        engine().queue_task(t);
        engine().park_task_waiting(k);
    };
    EXPECT_FALSE(engine().index_task_waiting_untried());
    index_task("i1");
    EXPECT_TRUE(engine().index_task_waiting_untried());
    index_task("i2");
    EXPECT_FALSE(engine().index_task_waiting_untried());
}

TEST_F(TaskRegistry, EndedPrerequisitesReleaseTheirDependents) {
    auto l = lock();
    const auto t1 = queue<resolve_task>("t1", on_start::nothing);
    const auto t2 = queue<resolve_task>("t2", on_start::nothing);
    const auto t3 = queue<resolve_task>("t3", on_start::nothing);
    const auto t4 = queue<resolve_task>("t4", on_start::nothing);
    // t1 waits for t3 alone, t2 for both t3 and t4. Ending t3 therefore frees t1 but must leave t2
    // blocked until its last prerequisite ends too.
    engine().add_dependency(t1, t3);
    engine().add_dependency(t2, t3);
    engine().add_dependency(t2, t4);
    engine().end_task(t3, 2, std::nullopt);
    EXPECT_EQ(key_class(t1), schedule_key(4, 0, 0));
    EXPECT_EQ(key_class(t2), schedule_key_blocked());
    engine().end_task(t4, 2, std::nullopt);
    EXPECT_EQ(key_class(t2), schedule_key(4, 0, 0));
    EXPECT_TRUE(engine().dependencies().empty());
}

TEST_F(TaskRegistry, ARunningDependentGetsItsRunningPlaceBack) {
    auto l = lock();
    const auto a = queue<resolve_task>("a", on_start::nothing);
    const auto b = queue<resolve_task>("b", on_start::nothing);
    engine().start_task(a, [] {});
    // Blocking changes only the position; the task goes on running. On release it must return to
    // the running place, because in its own class it would stand among the tasks a pass may start.
    engine().add_dependency(a, b);
    EXPECT_EQ(key_class(a), schedule_key_blocked());
    EXPECT_TRUE(find(a)->running());
    engine().end_task(b, 2, std::nullopt);
    EXPECT_EQ(key_class(a), schedule_key_running());
}

TEST_F(TaskRegistry, StartTaskCountsOneOperationAndKeepsTheFirstHandlerUncalled) {
    auto l = lock();
    const auto a = queue<resolve_task>("a", on_start::nothing);
    int first = 0;
    engine().start_task(a, [&] { ++first; });
    // Starting a running task again is tolerated: it still counts as one operation, and the first
    // handler is not called as if the task had been cancelled.
    engine().start_task(a, [] {});
    EXPECT_EQ(engine().async_count(), 1u);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(engine().sync_task_started());
    // An interrupt swaps the running state for the interrupted one, so the second call finds
    // nothing running and changes nothing.
    engine().interrupt_task(a);
    EXPECT_TRUE(find(a)->interrupted());
    EXPECT_FALSE(find(a)->running());
    engine().interrupt_task(a); // not running: unchanged
    EXPECT_TRUE(find(a)->interrupted());
}

TEST_F(TaskRegistry, AbortWithAUsablePhotostreamKeepsPhotoIndexTasks) {
    auto l = lock();
    // A photostream folder that the exclude list leaves alone.
    local_special_url folder;
    folder.type_ = 2;
    folder.url_ = "Photostream";
    core_test_access::special_folders(*core) = {folder};
    auto photo = std::make_shared<photo_index_task>(routine("p", on_start::nothing), "p", 10);
    engine().queue_task(photo);
    const int job = core->add_job(
        std::make_shared<test_job>(core_base::next_job_id(), util::compute_md5("j"), [](int) {}));
    const auto a = core->queue_task_for_job(
        job, std::make_shared<resolve_task>(routine("a", on_start::nothing), "a", "a"));
    // The kept photo task depends on one that the abort removes. The record has to go as well, or
    // "p" would wait for a task that can no longer end.
    engine().add_dependency("p", a);
    // Makes sure that a job wait exists before the abort; otherwise the later check for an empty
    // list would pass without proving anything.
    ASSERT_FALSE(core->job_waits().empty());
    engine().abort_queued_tasks(false);
    EXPECT_EQ(engine().task_registry_size(), 1u);
    EXPECT_TRUE(find("p"));
    EXPECT_TRUE(engine().dependencies().empty());
    EXPECT_TRUE(core->job_waits().empty());
    // The full path empties everything.
    queue<resolve_task>("b", on_start::nothing);
    // With true the photo task goes too, and the watchdog is disarmed once nothing is left.
    engine().abort_queued_tasks(true);
    EXPECT_EQ(engine().task_registry_size(), 0u);
    EXPECT_FALSE(engine().watchdog_armed());
}

TEST_F(TaskRegistry, AnIdleShareQueryAnswersWhenItIsDropped) {
    std::vector<std::string> answers;
    // Builds a callback that writes down each event as name, kind, result and quoted link. The
    // name is captured by value because the callback outlives this call.
    auto answer = [&answers](const std::string& name) {
        return std::make_shared<share_task_base_fields::callback>(
            [&answers, name](const std::list<core_share_event>& events) {
                for (const auto& e : events)
                    answers.push_back(name + " " + std::to_string(e.kind()) + " " +
                                      std::to_string(e.query_result()) + " \"" + e.link() + "\"");
            });
    };
    {
        auto l = lock();
        task_as<share_query_task>(find(queue<share_query_task>("s", on_start::nothing)))
            ->callbacks->push_back(answer("s"));
        const auto running = queue<share_query_task>("r", on_start::nothing);
        task_as<share_query_task>(find(running))->callbacks->push_back(answer("r"));
        // Only "r" is started, so the abort meets one idle and one running query. An answer from
        // "r" would appear as a second entry in the final list.
        engine().start_task(running, [] {});
        engine().abort_queued_tasks(true);
    }
    // The answers arrive as events, so they are drained before the check, and only after the lock
    // has been released.
    velbox::test::drain_events(*core);
    EXPECT_EQ(answers, (std::vector<std::string>{"s 3 4 \"\""}));
}

} // namespace
} // namespace velbox::core::detail::test
