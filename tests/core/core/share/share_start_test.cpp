// The share task's start: refusals for read-only and missing items, the
// waits for the index, the first listing and the item's own work, excluded
// items, and the read-only sync mode.
#include "tests/core/core/share/share_fixture.h"

namespace velbox::core::detail::test {
namespace {

// Checks what a share task does between being queued and sending its PROPPATCH. Each test shapes
// the index, the disk or the registry under the lock, publishes a path as requester "a", and then
// reads the answer or looks for the dependency or timer the start has left. A start ends in a
// refusal without a request, in a wait for a timer or another task, or in the exchange. Since
// answer reads the first text, a test that publishes again has to clear the answers before it.
class ShareStart : public share_fixture {
protected:
    std::string share_key(const std::string& p) {
        return make_task_key(tag_of(task_type::share_task), p);
    }
    void publish(const std::string& p) { share().share(answers.requester("a"), util::path(p)); }
    // The only answer, once it came.
    std::string answer() {
        // A missing answer turns into "none", so the caller's comparison fails with a readable
        // text instead of an index out of range.
        if (!answers.wait(1))
            return "none";
        return answers.texts()[0];
    }
    bool waits_for(const std::string& p, task_type t, const std::string& on) {
        return velbox::test::eventually([&] {
            // The prerequisite is looked up again on each poll, because the share's start may not
            // have queued it yet.
            return locked([&](core_impl&) {
                auto prerequisite = task_on(t, on);
                return prerequisite &&
                       engine().has_dependency_pair(share_key(p), prerequisite->key());
            });
        });
    }
    void read_only(trinity::node* n) {
        auto& kind = n->value.stable.record()->status.kind;
        // Adds the mark to the flags already there. The node needs a stable record, which the
        // synced items here have.
        kind = util::file_kind_flags::from_word(kind.word() | 0x400);
    }
    void exclude(const std::string& p) {
        core_test_access::excludes(*core).insert(
            exclude_item(util::path(p), p, util::md5(), false));
    }
};

// A read-only mark refuses a folder by its own mark (2), an item by a folder above it (3) and a
// folder by one below it (4). "ro/deep/g.txt" gets 3 although "ro/deep" has no mark, so the search
// goes beyond the direct parent. An item that is not in the index gets 0 and has no line to check.
TEST_F(ShareStart, RefusalsCarryTheirStatusAndLine) {
    const struct {
        const char* path;
        const char* answer;
        const char* line;
    } rows[] = {
        {"gone.txt", "a 0 0 -1 -1 ", ""},
        {"ro/f.txt", "a 0 3 -1 -1 ", " sharing parent read-only"},
        {"ro/deep/g.txt", "a 0 3 -1 -1 ", " sharing parent read-only"},
        {"ro", "a 0 2 -1 -1 ", " sharing read-only"},
        {"holder", "a 0 4 -1 -1 ", " sharing child read-only"},
    };
    locked([&](core_impl&) {
        trinity::node* ro = synced_dir("ro");
        synced_file("ro/f.txt", "f");
        synced_dir("ro/deep");
        synced_file("ro/deep/g.txt", "g");
        read_only(ro);
        synced_dir("holder");
        read_only(synced_dir("holder/sub"));
        synced_file("holder/own.txt", "a file may be shared in a folder it holds");
        return 0;
    });
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        answers.clear();
        publish(r.path);
        EXPECT_EQ(answer(), r.answer);
        if (*r.line)
            EXPECT_TRUE(wait_line("\"" + std::string(r.path) + "\"" + r.line));
        EXPECT_TRUE(eventually_gone(share_key(r.path)));
    }
    // The refusals are decided from the index, so none of the five paths has reached the server.
    EXPECT_TRUE(requests_of("PROPPATCH").empty());
    // A file is not refused for a read-only mark of its own.
    locked([&](core_impl&) {
        read_only(synced_file("own-ro.txt", "x"));
        return 0;
    });
    answers.clear();
    publish("own-ro.txt");
    // The first 13 characters are the requester, the kind and the three results; the link after
    // them is the service's choice.
    EXPECT_EQ(answer().substr(0, 13), "a 1 -1 -1 -1 ");
}

TEST_F(ShareStart, BeforeTheIndexIsLoadedTheStartIsRetriedEverySecond) {
    locked([&](core_impl& c) {
        synced_file("f.txt", "f");
        // The open "read-state" operation stands for an index that is still loading, until
        // end_async below closes it.
        core_test_access::begin_async(c, "read-state");
        return 0;
    });
    publish("f.txt");
    // Three rounds are more than the two retries a failed exchange gets. The attempt count stays
    // 0, so waiting for the index does not use them up.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually_parked(share_key("f.txt"), 1));
        EXPECT_EQ(locked([&](core_impl&) { return task_of(share_key("f.txt"))->attempts(); }), 0u);
        clock.advance(seconds(1));
    }
    locked([&](core_impl& c) {
        core_test_access::end_async(c, "read-state");
        return 0;
    });
    // A parked share is started by its timer, so the clock has to move once more after the load
    // has ended.
    clock.advance(seconds(1));
    EXPECT_EQ(answer().substr(0, 13), "a 1 -1 -1 -1 ");
}

TEST_F(ShareStart, ThePublishWaitsForTheFirstListing) {
    const std::string listing = locked([&](core_impl& c) {
        synced_file("f.txt", "f");
        core_test_access::index_ready(c) = false;
        const std::string key = sync_test_access::queue_listing(c, "", true, seconds(3600));
        // Started by hand so that the listing is running and stays in the registry until the test
        // ends it; the share can then depend on it.
        engine().start_task(key, [] {});
        return key;
    });
    publish("f.txt");
    EXPECT_TRUE(velbox::test::eventually([&] {
        return locked([&](core_impl&) {
            return engine().has_dependency_pair(share_key("f.txt"), listing);
        });
    }));
    // The listing ends; the share then goes on at once.
    locked([&](core_impl& c) {
        // The flag is set before the listing ends, since ending it releases the share, whose start
        // looks at the flag again. The clock is not moved in this test, so the dependency and not
        // a timer must wake the share.
        core_test_access::index_ready(c) = true;
        return engine().end_task(listing, task_end_type::finished_and_removed, std::nullopt);
    });
    EXPECT_EQ(answer().substr(0, 13), "a 1 -1 -1 -1 ");
}

TEST_F(ShareStart, ExcludedItemsArePublishedWithoutLocalChecks) {
    locked([&](core_impl&) {
        exclude("away");
        exclude("folder");
        const remote_item d = remote_dir("folder");
        // The index knows the remote side alone. No reply is scripted for this folder, and its
        // share ends with result 0.
        put("folder", with(nullptr, &d));
        return 0;
    });
    // Nothing of it on disk: the server alone is asked.
    reply("PROPPATCH", "/disk/away/x.txt",
          reply_207("/disk/away/x.txt",
                    propstat("200 OK", "<o:public_url>https://l/away</o:public_url>")));
    // The excluded item is "away"; the file below it is covered through its parent.
    publish("away/x.txt");
    EXPECT_EQ(answer(), "a 1 -1 -1 -1 https://l/away");
    answers.clear();
    publish("folder");
    EXPECT_EQ(answer(), "a 0 0 -1 -1 ");
}

TEST_F(ShareStart, TheItemsOwnWorkGoesFirst) {
    // A file changed since it was indexed: its digest first.
    locked([&](core_impl&) {
        synced_file("changed.txt", "old");
        return 0;
    });
    // The new text has 20 bytes against 3 before, so the change shows in the size and not just in
    // the modification time.
    write("changed.txt", "a longer new content");
    publish("changed.txt");
    // Queueing the digest makes it urgent for the waiting share, and the
    // start boosts it once more.
    const auto boosts = [&] {
        int n = 0;
        for (const auto& l : log())
            n += l.find("\"changed.txt\" sharing boosting priority of ") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(velbox::test::eventually([&] { return boosts() == 2; })) << boosts();
    // A folder in the index that is a file on disk: its parent is listed again.
    locked([&](core_impl&) {
        synced_dir("now-file");
        return 0;
    });
    // The index keeps its folder entry while the disk gets a file of the same name, and the share
    // meets this mismatch at its start.
    fs::remove(at("now-file"));
    write("now-file", "x");
    publish("now-file");
    EXPECT_TRUE(logged("Adding dependency \"" + share_key("now-file") + "\""));
    // A folder whose collection the server does not have yet.
    const std::string mkcol_key = make_task_key(tag_of(task_type::mkcol_task), "up");
    locked([&](core_impl&) {
        // The routine does nothing, so the started task stays unfinished until end_task below, and
        // the share of the file inside has to wait for it.
        engine().queue_task(std::make_shared<mkcol_task>([](const std::string&) {}, mkcol_key,
                                                         util::path("up")));
        engine().start_task(mkcol_key, [] {});
        synced_dir("up");
        synced_file("up/in.txt", "in");
        return 0;
    });
    publish("up/in.txt");
    EXPECT_TRUE(waits_for("up/in.txt", task_type::mkcol_task, "up"));
    EXPECT_TRUE(logged("\"up\" sharing boosting priority of "));
    // Covers the whole test: none of the three shares has sent its request while the work before
    // it is open.
    EXPECT_TRUE(requests_of("PROPPATCH").empty());
    locked([&](core_impl&) {
        return engine().end_task(mkcol_key, task_end_type::finished_and_removed, std::nullopt);
    });
}

TEST_F(ShareStart, TheReadOnlyModeRefusesItemsTheServerLacks) {
    locked([&](core_impl& c) {
        core_test_access::start_flags(c) |= 1;
        write("local.txt", "only here");
        util::file_status st;
        util::get_file_status_nothrow(st, util::path(at("local.txt")), false);
        // Status and digests are taken from the file just written, so the index agrees with the
        // disk and no digest is due. What remains is an item without a remote side, which in this
        // mode is refused with 0 instead of waiting for an upload.
        const local_item l = local_item_from_status(st, util::compute_md5(std::string("only here")),
                                                    util::compute_sha256(std::string("only here")));
        put("local.txt", with(&l, nullptr));
        return 0;
    });
    publish("local.txt");
    EXPECT_EQ(answer(), "a 0 0 -1 -1 ");
}

} // namespace
} // namespace velbox::core::detail::test
