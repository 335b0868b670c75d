// The state file on real files: full images through a temporary file and
// one rename, incremental frames, the in-memory and the locked full write,
// the debounce on the manual clock, a failed append followed by a full
// image, and the reader's fallbacks and cut-back at start.
#include "tests/core/core/sync/sync_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;
using access = sync_test_access;
using velbox::test::eventually;
using velbox::test::has_line;
using velbox::test::read_file;

class StateFile : public sync_fixture {
protected:
    std::string state2() { return at(".sync/~state2"); }
    std::uint64_t size_of(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    void write_now() {
        locked([](core_impl& c) {
            access::write_state(c, true);
            return 0;
        });
    }
    // A second core on the same root reads the state back.
    std::uint64_t read_back_items(const std::string& version, const std::string& then = {}) {
        auto other = make_core(other_logs_.path());
        {
            boost::mutex::scoped_lock lock(core_test_access::mutex(*other));
            access::read_state(*other, 1);
        }
        EXPECT_TRUE(eventually([&] {
            boost::mutex::scoped_lock lock(core_test_access::mutex(*other));
            return access::known_version(*other) == version;
        }));
        if (!then.empty())
            EXPECT_TRUE(eventually([&] { return has_line(other_log(), then); }));
        std::uint64_t n;
        {
            boost::mutex::scoped_lock lock(core_test_access::mutex(*other));
            // The items of the state; the root listing adds the local ones.
            auto& index = access::index(*other);
            n = 0;
            for (auto* x = index.begin(); x != index.end(); x = x->next)
                n += x->value.has_remote();
        }
        stop(other);
        return n;
    }
};

TEST_F(StateFile, AFullWriteReplacesTheFileAndRemovesTheOlderFormats) {
    std::ofstream(at(".sync/~index")) << "old";
    std::ofstream(at(".sync/~image")) << "old";
    install_items(3, "\"0000000007\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"0000000007\" written"));
    EXPECT_GT(size_of(state2()), 0u);
    EXPECT_FALSE(fs::exists(at(".sync/~index")));
    EXPECT_FALSE(fs::exists(at(".sync/~image")));
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(at(".sync")))
        EXPECT_EQ(e.path().extension(), "") << e.path();
    EXPECT_EQ(read_back_items("\"0000000007\""), 3u);
}

TEST_F(StateFile, MoreThanAThousandItemsAreWrittenWithTheIndexLocked) {
    struct row {
        int items;
        bool locked;
    } rows[] = {{1000, false}, {1001, true}};
    for (const auto& r : rows) {
        const std::string version = "\"v" + std::to_string(r.items) + "\"";
        install_items(r.items, version);
        write_now();
        ASSERT_TRUE(wait_line("STATE version " + version + " written"));
        EXPECT_EQ(count_lines("STATE lock"), r.locked ? 1 : 0) << r.items;
        EXPECT_EQ(count_lines("STATE unlock"), r.locked ? 1 : 0) << r.items;
        EXPECT_EQ(read_back_items(version), static_cast<std::uint64_t>(r.items));
    }
}

// The scheduling pass starts nothing while a large image is built with the
// index locked. The pass that the queued task asks for is posted to the
// core strand before the write starts, so it runs ahead of "STATE unlock",
// while the index is locked; the task then starts only in the pass that
// follows the unlock.
TEST_F(StateFile, NoTaskStartsWhileTheIndexIsLockedForAFullWrite) {
    struct row {
        int items;
        bool locked;
    } rows[] = {{1000, false}, {1001, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.items);
        const std::string version = "\"w" + std::to_string(r.items) + "\"";
        install_items(r.items, version);
        std::vector<bool> started_locked; // under the core mutex
        locked([&](core_impl& c) {
            auto& e = access::engine(c);
            const std::string key =
                make_task_key(tag_of(task_type::trinity_reduce_task), "probe" + version);
            e.queue_task(std::make_shared<trinity_reduce_task>(
                [&c, &e, &started_locked](const std::string& k) {
                    started_locked.push_back(access::index(c).update_locked());
                    e.end_task(k, task_end_type::finished_and_removed, std::nullopt);
                },
                key, util::path("probe"), 1u));
            e.post_schedule();
            access::write_state(c, true);
            EXPECT_EQ(access::index(c).update_locked(), r.locked);
            return 0;
        });
        ASSERT_TRUE(wait_line("STATE version " + version + " written"));
        EXPECT_EQ(count_lines("STATE unlock"), r.locked ? 1 : 0);
        EXPECT_TRUE(eventually(
            [&] { return locked([&](core_impl&) { return started_locked.size() == 1; }); }));
        locked([&](core_impl&) {
            EXPECT_EQ(started_locked, std::vector<bool>(started_locked.size(), false));
            return 0;
        });
    }
}

// A frame is appended while the file stays within 500 bytes per item, and
// replaced by a full image one byte beyond.
TEST_F(StateFile, TheSizeRuleHoldsAtItsBoundary) {
    struct row {
        const char* version;
        std::uint64_t over;
        bool appended;
    } rows[] = {{"\"at\"", 0, true}, {"\"over\"", 1, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        const std::string written = std::string("STATE version ") + r.version + " written";
        install_items(30, r.version);
        write_now();
        ASSERT_TRUE(wait_line(written));
        // A first frame gives the length of the next one, which changes an
        // item of the same size.
        change_item("p", "x");
        std::uint64_t before = size_of(state2());
        write_now();
        ASSERT_TRUE(wait_line(written + " incrementally"));
        const std::uint64_t frame = size_of(state2()) - before;
        change_item("q", "x");
        const std::uint64_t limit = 500 * 32;
        ASSERT_LT(size_of(state2()), limit - frame);
        fs::resize_file(state2(), limit - frame + r.over);
        before = size_of(state2());
        write_now();
        if (r.appended) {
            ASSERT_TRUE(eventually([&] { return count_lines(written + " incrementally") == 2; }));
            EXPECT_EQ(size_of(state2()), before + frame);
            EXPECT_EQ(count_lines(written), 1);
        } else {
            ASSERT_TRUE(eventually([&] { return count_lines(written) == 2; }));
            EXPECT_EQ(count_lines(written + " incrementally"), 1);
            EXPECT_EQ(read_back_items(r.version), 32u);
        }
    }
}

TEST_F(StateFile, WorkAskedForWhileLockedRunsAfterTheUnlockAndAResetDropsIt) {
    install_items(1001, "\"v\"");
    int ran = 0;
    locked([&](core_impl& c) {
        access::write_state(c, true);
        // The image is built on a pool thread only after this hold ends.
        EXPECT_TRUE(access::index(c).update_locked());
        access::unlock_waiters(c).push_back([&ran] { ++ran; });
        return 0;
    });
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    EXPECT_EQ(locked([&](core_impl&) { return ran; }), 1);
    locked([&](core_impl& c) {
        access::unlock_waiters(c).push_back([&ran] { ++ran; });
        access::reset_writer(c);
        EXPECT_TRUE(access::unlock_waiters(c).empty());
        EXPECT_FALSE(access::index(c).is_incremental_allowed());
        return 0;
    });
    EXPECT_EQ(ran, 1);
}

TEST_F(StateFile, ALargeFullWriteWaitsForSyncWorkToEnd) {
    install_items(1001, "\"v\"");
    locked([&](core_impl& c) {
        access::sync_task_started(c) = true;
        access::write_state(c, true);
        EXPECT_TRUE(access::full_write_due(c));
        EXPECT_FALSE(access::index(c).update_locked());
        access::sync_task_started(c) = false;
        access::write_state(c, true);
        EXPECT_TRUE(access::index(c).update_locked());
        return 0;
    });
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    EXPECT_FALSE(locked([](core_impl& c) { return access::full_write_due(c); }));
}

// While sync work runs on a large index, the full image that the file's
// budget of 500 bytes an item calls for waits for the work to end; the
// changes meanwhile still reach the file as frames, so that a kill before
// the work ends does not lose them all.
TEST_F(StateFile, ChangesReachTheFileWhileALargeFullWriteWaitsForSyncWork) {
    install_items(1001, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    // Sync work that goes on: a task of an index-bound kind that keeps running.
    const std::string busy = make_task_key(tag_of(task_type::trinity_reduce_task), "busy");
    locked([&](core_impl& c) {
        auto& e = access::engine(c);
        e.queue_task(std::make_shared<trinity_reduce_task>(
            [&e](const std::string& k) { e.start_task(k, [] {}); }, busy, util::path("busy"), 1u));
        e.post_schedule();
        return 0;
    });
    ASSERT_TRUE(eventually(
        [&] { return locked([](core_impl& c) { return access::sync_task_started(c); }); }));
    // Frames of every item until the file is past its budget.
    const std::string appended = "STATE version \"v\" written incrementally";
    for (int round = 0; !locked([](core_impl& c) { return access::full_write_due(c); }); ++round) {
        ASSERT_LT(round, 20);
        locked([&](core_impl& c) {
            auto& index = access::index(c);
            for (int i = 0; i < 1001; ++i)
                index.mark_changed(index.find(util::path("f" + std::to_string(i))));
            access::write_state(c, true);
            return 0;
        });
        ASSERT_TRUE(eventually([&] { return count_lines(appended) == round + 1; }));
    }
    const int frames = count_lines(appended);
    // A change after that, saved through the debounce, as the work goes on.
    change_item("late", "x");
    locked([](core_impl& c) {
        access::write_state(c, false);
        return 0;
    });
    clock.advance(seconds(15));
    ASSERT_TRUE(eventually([&] { return count_lines(appended) == frames + 1; }));
    EXPECT_TRUE(locked([](core_impl& c) { return access::full_write_due(c); }));
    EXPECT_EQ(read_back_items("\"v\""), 1002u);
    // Once the work ends, the full image follows.
    locked([&](core_impl& c) {
        return access::engine(c).end_task(busy, task_end_type::finished_and_removed, std::nullopt);
    });
    EXPECT_TRUE(wait_line("STATE unlock"));
    EXPECT_TRUE(eventually([&] { return count_lines("STATE version \"v\" written") == 2; }));
}

// A task's end changes the index of its own (the end's time stamp on the
// item, which the file keeps): the write it needs is asked for, not left to
// whatever asks next.
TEST_F(StateFile, ATaskEndThatStampsAnItemAsksForAWrite) {
    install_items(3, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    const std::string key = make_task_key(tag_of(task_type::mkcol_task), "f1");
    locked([&](core_impl& c) {
        auto& e = access::engine(c);
        e.queue_task(std::make_shared<mkcol_task>(
            [&e](const std::string& k) {
                e.start_task(k, [] {});
                e.end_task(k, task_end_type::finished_and_removed, std::nullopt);
            },
            key, util::path("f1")));
        e.post_schedule();
        return 0;
    });
    ASSERT_TRUE(eventually(
        [&] { return locked([&](core_impl& c) { return !access::engine(c).find_task(key); }); }));
    EXPECT_TRUE(eventually([&] {
        return locked([](core_impl& c) {
            const auto& stamp = access::index(c).find(util::path("f1"))->value.sync_time;
            return !stamp.is_not_a_date_time() && access::state_timer(c) != nullptr;
        });
    }));
    clock.advance(seconds(15));
    EXPECT_TRUE(wait_line("STATE version \"v\" written incrementally"));
}

TEST_F(StateFile, TheDebounceArmsOnceAndOnlyForAChangedIndex) {
    install_items(3, "\"v\"");
    locked([&](core_impl& c) {
        access::write_state(c, false);
        EXPECT_FALSE(access::state_timer(c)); // nothing changed
        return 0;
    });
    change_item("g", "1");
    std::shared_ptr<void> first;
    locked([&](core_impl& c) {
        access::write_state(c, false);
        first = access::state_timer(c);
        access::write_state(c, false);
        EXPECT_TRUE(first);
        EXPECT_EQ(access::state_timer(c), first);
        return 0;
    });
    first.reset();
    clock.advance(seconds(14));
    EXPECT_FALSE(has_line(log(), "STATE version \"v\" written"));
    clock.advance(seconds(1));
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    EXPECT_FALSE(locked([](core_impl& c) { return bool(access::state_timer(c)); }));
}

TEST_F(StateFile, ChangesAreAppendedAsFramesAndReadBackWithTheirCount) {
    install_items(3, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    for (int i = 0; i < 3; ++i) {
        change_item("n" + std::to_string(i), "x");
        write_now();
        ASSERT_TRUE(eventually(
            [&] { return count_lines("STATE version \"v\" written incrementally") == i + 1; }));
    }
    std::ofstream(at(".sync/~state")) << "previous format";
    EXPECT_EQ(read_back_items("\"v\""), 6u);
    EXPECT_TRUE(has_line(other_log(), "STATE version \"v\" read with 3 incremental frames"));
    EXPECT_FALSE(fs::exists(at(".sync/~state")));
}

// A write asked for while a frame is being appended is noted and made when
// that append completes, with the changes that came meanwhile.
TEST_F(StateFile, AWriteDuringAWriteFollowsIt) {
    install_items(3, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    change_item("n1", "x");
    locked([&](core_impl& c) {
        access::write_state(c, true);
        EXPECT_FALSE(access::write_requested(c));
        auto& index = access::index(c);
        index.insert(util::path("n2"), trinity_item(testing::remote_file("id-n2", "x")));
        index.mark_changed(index.find(util::path("n2")));
        access::write_state(c, true);
        EXPECT_TRUE(access::write_requested(c));
        return 0;
    });
    ASSERT_TRUE(
        eventually([&] { return count_lines("STATE version \"v\" written incrementally") == 2; }));
    EXPECT_FALSE(locked([](core_impl& c) { return access::write_requested(c); }));
    EXPECT_EQ(read_back_items("\"v\""), 5u);
}

TEST_F(StateFile, ADamagedTailIsCutBackToTheLastCompleteFrame) {
    install_items(3, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    change_item("n", "x");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written incrementally"));
    const std::uint64_t good = size_of(state2());
    std::ofstream(state2(), std::ios::app | std::ios::binary) << std::string("\x03"
                                                                             "abc",
                                                                             4);
    EXPECT_EQ(read_back_items("\"v\""), 4u);
    EXPECT_EQ(size_of(state2()), good);
}

// The ".sync" folder is a small tmpfs that a filler file makes full.
TEST_F(StateFile, AnAppendThatFindsTheDiskFullIsFollowedByAFullImage) {
    if (::mount("tmpfs", at(".sync").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    struct unmount {
        std::string p;
        ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } guard{at(".sync")};
    install_items(3, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    {
        std::ofstream filler(at(".sync/filler"), std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()))
            ;
    }
    // A frame of many pages: it cannot end inside the file's last page.
    for (int i = 0; i < 100; ++i)
        change_item("n" + std::string(40, 'x') + std::to_string(i), "x");
    const std::uint64_t before = size_of(state2());
    write_now();
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : log())
            if (l.rfind("STATE write error", 0) == 0)
                return true;
        return false;
    }));
    EXPECT_TRUE(locked([](core_impl& c) { return access::index(c).full_image_needed(); }));
    // Busy cores show it when their work ends: it waits as the disk-low error.
    EXPECT_TRUE(locked([](core_impl& c) {
        return core_test_access::pending_error_code(c) == 7 &&
               core_test_access::pending_error_path(c).string() == ".sync/~state2";
    }));
    fs::remove(at(".sync/filler"));
    // The part of a frame that did reach the file is behind the valid length.
    (void)before;
    change_item("m", "x");
    write_now();
    ASSERT_TRUE(eventually([&] { return count_lines("STATE version \"v\" written") == 2; }));
    EXPECT_FALSE(locked([](core_impl& c) { return access::index(c).full_image_needed(); }));
    EXPECT_EQ(locked([](core_impl& c) { return core_test_access::pending_error_code(c); }), 0);
    EXPECT_EQ(read_back_items("\"v\""), 104u);
}

// A state that cannot be written is the core's error on the state file, not
// an idle core: it stays through the error re-check, which writes again, and
// goes once a write succeeds.
TEST_F(StateFile, AStateThatCannotBeWrittenIsAnErrorUntilAWriteSucceeds) {
    install_items(3, "\"e\"");
    fs::create_directory(state2()); // the image's rename fails on it
    locked([](core_impl& c) {
        access::local_ready(c) = true;
        access::remote_ready(c) = true;
        core_test_access::status(c) = 1;
        return 0;
    });
    const auto failures = [&] {
        int n = 0;
        for (const auto& l : log())
            n += l.rfind("STATE write error", 0) == 0;
        return n;
    };
    const auto error_is = [&](int status, int code, const std::string& path) {
        return eventually([&] {
            return locked([&](core_impl& c) {
                return core_test_access::status(c) == status &&
                       core_test_access::error_code(c) == code &&
                       core_test_access::error_path(c).string() == path;
            });
        });
    };
    write_now();
    ASSERT_TRUE(eventually([&] { return failures() == 1; }));
    ASSERT_TRUE(error_is(5, 3, ".sync/~state2"));
    EXPECT_TRUE(locked([](core_impl& c) { return core_test_access::error_recheck_armed(c); }));

    locked([](core_impl& c) {
        access::error_recheck(c);
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return failures() == 2; }));
    EXPECT_TRUE(error_is(5, 3, ".sync/~state2"));

    fs::remove(state2());
    locked([](core_impl& c) {
        access::error_recheck(c);
        return 0;
    });
    ASSERT_TRUE(wait_line("STATE version \"e\" written"));
    EXPECT_TRUE(error_is(1, 0, ""));
    EXPECT_EQ(read_back_items("\"e\""), 3u);
}

TEST_F(StateFile, WithoutStateFilesAnEmptyIndexIsInstalledAndWrittenAtOnce) {
    locked([](core_impl& c) {
        access::read_state(c, 1);
        return 0;
    });
    ASSERT_TRUE(wait_line("STATE version  written"));
    int reads = 0;
    for (const auto& l : log())
        reads += l.rfind("STATE read error", 0) == 0;
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(fs::exists(state2()));
    locked([](core_impl& c) {
        EXPECT_TRUE(access::index(c).is_incremental_allowed());
        EXPECT_TRUE(access::last_full(c).is_neg_infinity());
        EXPECT_TRUE(access::last_incremental(c).is_neg_infinity());
        return 0;
    });
}

TEST_F(StateFile, AnIncompleteFirstFrameIsReplacedByAFullImage) {
    install_items(3, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    fs::resize_file(state2(), 10);
    auto other = make_core(other_logs_.path());
    {
        boost::mutex::scoped_lock lock(core_test_access::mutex(*other));
        access::read_state(*other, 1);
    }
    ASSERT_TRUE(eventually([&] { return has_line(other_log(), "STATE read stream error \a"); }));
    ASSERT_TRUE(eventually([&] { return has_line(other_log(), "STATE version  written"); }));
    stop(other);
    EXPECT_GT(size_of(state2()), 10u);
}

TEST_F(StateFile, OnlyThePreviousFormatIsReadAndTheCurrentWrittenAtOnce) {
    install_items(2, "\"v\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"v\" written"));
    // The image without sync times is the previous format.
    locked([&](core_impl& c) {
        const auto bytes = serialize_image(access::index(c), trinity_format::previous);
        std::ofstream(at(".sync/~state"), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return 0;
    });
    fs::remove(state2());
    EXPECT_EQ(read_back_items("\"v\"", "STATE version \"v\" written"), 2u);
    EXPECT_TRUE(fs::exists(state2()));
    EXPECT_TRUE(fs::exists(at(".sync/~state")));
}

// A state file read whole: its valid length and version.
std::pair<std::uint64_t, std::string> parse_state(const std::string& file) {
    auto index = std::make_shared<trinity>(std::cerr);
    auto data = std::make_shared<trinity_sink_data>();
    trinity_sink sink(index, trinity_format::current, data);
    const std::string bytes = read_file(file);
    sink.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    sink.close();
    return {data->valid_length, index->version};
}

// A process killed while it writes a full image leaves the old file or the
// new one, never a mix: the image goes to a temporary file that one rename
// puts in place.
TEST_F(StateFile, AWriterKilledMidWriteLeavesTheOldOrTheNewFile) {
    if (const char* child_root = std::getenv("VELBOX_STATE_ROOT")) {
        core_test_access::root(*core) = child_root;
        install_items(200000, "\"new\"");
        write_now();
        // Written again and again until the parent kills this process.
        for (;;) {
            locked([](core_impl& c) {
                access::full_write_due(c) = true;
                access::write_state(c, true);
                return 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    install_items(3, "\"old\"");
    write_now();
    ASSERT_TRUE(wait_line("STATE version \"old\" written"));
    const std::uint64_t old_size = size_of(state2());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = "/proc/self/exe";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("VELBOX_STATE_ROOT=" + root_.path());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Killed once its temporary file exists, while the image is written.
    // The child first builds an index of 200,000 items, which a sanitized
    // build on a loaded machine takes most of a minute for.
    const bool writing = eventually(
        [&] {
            for (const auto& e : fs::directory_iterator(at(".sync")))
                if (e.path().extension() == ".tmp")
                    return true;
            return false;
        },
        std::chrono::minutes(5));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(writing);
    const auto [valid, version] = parse_state(state2());
    EXPECT_EQ(valid, size_of(state2()));
    EXPECT_TRUE(version == "\"old\"" || version == "\"new\"") << version;
    if (version == "\"old\"")
        EXPECT_EQ(size_of(state2()), old_size);
}

} // namespace
} // namespace velbox::core::detail::test
