#include <gtest/gtest.h>

#include "core/core/index/trinity_test_util.h"

namespace velbox::core {

using util::md5;
using util::path;
namespace {

using namespace testing;
using ev = trinity::event;

std::shared_ptr<trinity::remote_map>
rlist(std::initializer_list<std::pair<std::string, remote_item>> l) {
    auto m = std::make_shared<trinity::remote_map>();
    for (const auto& [k, v] : l)
        m->emplace(k, v);
    return m;
}

TEST(TrinityNames, LocalNamesForRemoteNames) {
    index_fixture f;
    struct {
        std::string name;
        bool dir;
        bool top;
        std::string local;
    } rows[] = {
        {".sync", true, true, ".sync (2)"},
        {".sync", false, true, ".sync (2)"},
        {".sync", true, false, ".sync"},
        {"plain.txt", false, true, "plain.txt"},
        {"", false, false, ""},
        {".", true, false, ""},
        {"..", true, true, ""},
        {"a/b", false, false, ""},
        {std::string("a\0b", 3), false, false, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(f.index.local_name_for_remote(r.name, r.dir, r.top).string(), r.local) << r.name;
    // Longer than a local name may be: shortened to 255 bytes, extension kept.
    std::string long_name(300, 'x');
    long_name += ".txt";
    std::string local = f.index.local_name_for_remote(long_name, false, false).string();
    EXPECT_EQ(local.size(), 255u);
    EXPECT_EQ(local.substr(local.size() - 4), ".txt");
}

TEST(TrinityNames, ReservedNameAndHolders) {
    index_fixture f;
    f.index.list_remote("", rlist({{".sync", remote_dir("s")}, {".sync (2)", remote_dir("t")}}),
                        "v1", f.h);
    auto* reserved = f.node(".sync (3)");
    ASSERT_NE(reserved, f.index.end()) << f.log_text();
    EXPECT_EQ(reserved->value.stored_remote_name(), ".sync");
    EXPECT_EQ(f.node(".sync"), f.index.end());
    EXPECT_EQ(f.index.find_remote(".sync"), reserved);
    EXPECT_EQ(f.index.find_remote(".sync (2)"), f.node(".sync (2)"));
    EXPECT_EQ(f.index.unique_local_name(reserved, ".sync").string(), ".sync (3)");
    // Paths with empty components resolve like clean ones; unknown names do not resolve.
    f.index.list_remote(".sync (2)", rlist({{"b", remote_file("b", "b")}}), "v1", f.h);
    EXPECT_EQ(f.index.find_remote("/.sync (2)//b/"), f.node(".sync (2)/b"));
    EXPECT_EQ(f.index.find_remote(".sync (2)/zz"), f.index.end());
    // Below the top level the reserved name is an ordinary name.
    f.index.list_remote(".sync (2)",
                        rlist({{"b", remote_file("b", "b")}, {".sync", remote_file("x", "x")}}),
                        "v1", f.h);
    EXPECT_NE(f.node(".sync (2)/.sync"), f.index.end());
}

TEST(TrinityNames, UnsafeServerNamesNeverBecomeLocalNames) {
    index_fixture f;
    f.index.list_remote("", rlist({{"..", remote_dir("up")}, {"ok", remote_dir("ok")}}), "v1", f.h);
    f.index.insert_remote_url("../escape", remote_file("e", "e"), f.h);
    f.index.insert_remote_url("ok/..", remote_file("e2", "e"), f.h);
    f.index.list_remote(
        "ok", rlist({{".", remote_file("dot", "d")}, {"a/b", remote_file("s", "s")}}), "v1", f.h);
    for (auto* n = f.index.begin(); n != f.index.end(); n = n->next) {
        const std::string p = trinity::full_path(n);
        EXPECT_TRUE(p == "ok") << p;
    }
    EXPECT_NE(f.log_text().find("list name refused"), std::string::npos) << f.log_text();
}

// A download that failed leaves its item with a code and without listing
// bits. When the server's index then brings newer content, the code goes
// and the item is decided again at once: the new content comes down.
TEST(TrinityRemote, AFailedItemThatTheServerChangesAgainIsDecidedAgain) {
    index_fixture f;
    trinity_item it(stable_from_local_remote(local_file(7, "one"), remote_file("f", "one")), true);
    it.local.make_redundant();
    auto* n = f.index.insert(path("f"), it).first;
    n->value.flags |= 3;
    f.index.reindex(n, false, false);
    f.index.update_remote(n, remote_file("f", "two", "v2"), 0, f.h);
    ASSERT_TRUE(f.rec.has("f", ev::download_file));
    // What a download given up after its retries leaves.
    f.index.prop_update_node(n, 6, f.h);
    f.index.test_and_clear_state_flags_at(n, 3);
    f.rec.clear();
    f.index.insert_remote_url("f", remote_file("f", "three", "v3"), f.h);
    EXPECT_EQ(n->value.status_code(), 0u);
    EXPECT_TRUE(f.rec.has("f", ev::download_file));
}

TEST(TrinityRemote, VersionStampsAndMasks) {
    index_fixture f;
    f.index.list_remote("", rlist({{"f", remote_file("f", "one", "v5")}}), "v5", f.h);
    auto* n = f.node("f");
    ASSERT_NE(n, f.index.end());
    f.rec.clear();
    f.index.update_remote(n, remote_file("f", "older", "v4"), 0, f.h);
    EXPECT_NE(f.log_text().find("REMOTE \"f\" update v5 to v4 will be ignored"), std::string::npos);
    EXPECT_EQ(n->value.remote.record()->hashes->sha256_, sha_of("one"));
    f.index.update_remote(n, remote_file("f", "same stamp", "v5"), 0, f.h);
    EXPECT_EQ(n->value.remote.record()->hashes->sha256_, sha_of("same stamp"));
    // A mask over the read-only flag alone changes only that flag.
    remote_item ro = remote_file("f", "same stamp", "v6");
    ro.kind_flags = 1 | 0x400 | (0x80u << 14); // flag bit 10 (0x400) is bit 7 of the mask
    n->value.remote.record()->kind_flags |= 0x40;
    f.index.update_remote(n, ro, 0, f.h);
    EXPECT_EQ(n->value.remote.record()->kind_flags, 1u | 0x10 | 0x40 | 0x400);
    // An unknown kind with the same stamp changes nothing.
    remote_item unknown = remote_file("f", "x", "v6");
    unknown.kind_flags = 0;
    f.rec.clear();
    f.index.update_remote(n, unknown, 0, f.h);
    EXPECT_TRUE(f.rec.events.empty());
}

// A node whose remote side is gone keeps its last remote stamp and server
// name in its stable side: they count as the stored ones.
TEST(TrinityRemote, TheStableSideHoldsTheStampAndNameOfAGoneRemoteSide) {
    auto gone = [](index_fixture& f) {
        trinity_item it(stable_from_local_remote(local_file(7, "one"),
                                                 remote_file("f", "one", "v5", "Server name")));
        it.local.reset(new local_item(local_file(7, "one")));
        auto* n = f.index.insert(path("f"), it).first;
        n->value.flags |= 3;
        return n;
    };
    remote_item unknown = remote_file("f", "x", "v5");
    unknown.kind_flags = 0;
    struct row {
        const char* name;
        std::function<void(index_fixture&, trinity::node*)> update;
    };
    const row same_stamp[] = {
        {"update", [&](index_fixture& f, trinity::node* n) { f.index.update_remote(n, unknown, 0, f.h); }},
        {"listing", [&](index_fixture& f, trinity::node*) {
             f.index.list_remote("", rlist({{"f", unknown}}), "v5", f.h);
         }},
    };
    for (const auto& r : same_stamp) {
        SCOPED_TRACE(r.name);
        index_fixture f;
        auto* n = gone(f);
        f.rec.clear();
        r.update(f, n);
        EXPECT_FALSE(n->value.remote.record());
        EXPECT_FALSE(f.rec.has("f", ev::remote_added));
    }
    // Single-item results carry no name: the stored one goes on.
    const row unnamed[] = {
        {"checked", [](index_fixture& f, trinity::node*) {
             f.index.update_remote_checked(path("f"), remote_file("f", "two", "v6"), f.h);
         }},
        {"by server path", [](index_fixture& f, trinity::node*) {
             f.index.insert_remote_url("f", remote_file("f", "two", "v6"), f.h);
         }},
    };
    for (const auto& r : unnamed) {
        SCOPED_TRACE(r.name);
        index_fixture f;
        auto* n = gone(f);
        r.update(f, n);
        ASSERT_TRUE(n->value.remote.record());
        EXPECT_EQ(n->value.remote.record()->identity.name, "Server name");
    }
}

TEST(TrinityRemote, RemovalRules) {
    index_fixture f;
    f.index.list_remote("", rlist({{"d", remote_dir("d", "v3")}}), "v3", f.h);
    f.index.list_remote(
        "d", rlist({{"x", remote_file("x", "x", "v3")}, {"y", remote_dir("y", "v3")}}), "v3", f.h);
    f.index.list_remote("d/y", rlist({{"z", remote_file("z", "z", "v3")}}), "v3", f.h);
    // Older than the item: ignored.
    f.index.remove_remote(path("d/x"), "v2", f.h);
    EXPECT_NE(f.log_text().find("REMOTE \"d/x\" remove ignored"), std::string::npos);
    EXPECT_TRUE(f.node("d/x")->value.has_remote());
    f.rec.clear();
    // The collection goes: everything below loses its remote side, only the
    // collection reports remote_removed, and items left without sides are erased.
    f.index.remove_remote_url("d", "v3", f.h);
    EXPECT_EQ(f.rec.count(ev::remote_removed), 1u);
    EXPECT_TRUE(f.rec.has("d", ev::remote_removed));
    EXPECT_EQ(f.node("d/y/z"), f.index.end());
    EXPECT_EQ(f.node("d"), f.index.end());
    f.index.remove_remote_url("d", "v3", f.h);
    EXPECT_NE(f.log_text().find("REMOTE \"d\" URL remove path not found"), std::string::npos);
    // The empty server path is the root, which has no remote side.
    f.rec.clear();
    f.index.remove_remote_url("", "v3", f.h);
    EXPECT_NE(f.log_text().find("REMOTE \"\" URL remove already missing"), std::string::npos);
    EXPECT_TRUE(f.rec.has("", ev::refresh_index));
}

TEST(TrinityRemote, ListingMerge) {
    index_fixture f;
    f.index.list_remote(
        "", rlist({{"a", remote_file("a", "a", "v2")}, {"b", remote_file("b", "b", "v2")}}), "v2",
        f.h);
    ASSERT_NE(f.node("b"), f.index.end());
    // An older listing that misses "b" keeps it.
    f.index.list_remote("", rlist({{"a", remote_file("a", "a", "v1")}}), "v1", f.h);
    EXPECT_TRUE(f.node("b")->value.has_remote());
    EXPECT_NE(f.log_text().find("REMOTE \"b\" list missing ignored"), std::string::npos);
    // A new id for "a": removed, added, evaluated.
    f.rec.clear();
    f.index.list_remote(
        "", rlist({{"a", remote_file("a2", "a", "v3")}, {"b", remote_file("b", "b", "v3")}}), "v3",
        f.h);
    std::vector<ev> for_a;
    for (const auto& [p, e] : f.rec.events)
        if (p == "a")
            for_a.push_back(e);
    ASSERT_GE(for_a.size(), 3u);
    EXPECT_EQ(for_a[0], ev::remote_removed);
    EXPECT_EQ(for_a[1], ev::remote_added);
    EXPECT_EQ(for_a[2], ev::download_file);
    // The same listing again changes nothing, and still decides every child
    // afresh.
    f.rec.clear();
    f.index.list_remote(
        "", rlist({{"a", remote_file("a2", "a", "v3")}, {"b", remote_file("b", "b", "v3")}}), "v3",
        f.h);
    EXPECT_FALSE(f.rec.has("a", ev::remote_added));
    EXPECT_TRUE(f.rec.has("a", ev::download_file));
    EXPECT_TRUE(f.rec.has("b", ev::download_file));
}

// A listing merged into a folder that holds items before, between and after
// the listed names: every name gets its line in name order, and the change
// set gives the frame that recording the same items one by one in another
// order gives.
TEST(TrinityRemote, ListingAmongExistingItems) {
    struct case_t {
        const char* what;
        std::vector<std::string> local_only, listed_before, listed;
        std::vector<std::string> lines;
    };
    const std::vector<case_t> cases = {
        {"empty folder", {}, {}, {"b", "d", "f"}, {"b new", "d new", "f new"}},
        {"local-only items around the names",
         {"a", "c", "g"},
         {},
         {"b", "d", "f"},
         {"a missing", "b new", "c missing", "d new", "f new", "g missing"}},
        {"remote items listed before",
         {},
         {"c", "z"},
         {"b", "c", "d"},
         {"b new", "c update", "d new", "z missing"}},
    };
    for (const auto& c : cases) {
        index_fixture f;
        f.index.allow_incremental();
        f.index.list_remote("", rlist({{"dir", remote_dir("dir")}}), "v1", f.h);
        f.index.set_local(path("dir"), local_dir(5), f.h);
        for (const auto& n : c.local_only)
            f.index.set_local(path("dir/" + n), local_file(n.size() + 10, n), f.h);
        for (const auto& n : c.local_only)
            ASSERT_NE(f.node("dir/" + n), f.index.end()) << c.what << " " << n << f.log_text();
        if (!c.listed_before.empty()) {
            auto before = std::make_shared<trinity::remote_map>();
            for (const auto& n : c.listed_before)
                before->emplace(n, remote_file(n, n, "v1"));
            f.index.list_remote("dir", before, "v1", f.h);
        }
        std::vector<char> ignored;
        util::byte_output_vector<std::vector<char>> io(ignored);
        f.index.write_incremental_frame(io);
        f.log.str("");
        auto listing = std::make_shared<trinity::remote_map>();
        for (const auto& n : c.listed)
            listing->emplace(n, remote_file(n + "-2", n, "v2"));
        f.index.list_remote("dir", listing, "v2", f.h);

        std::vector<std::string> lines;
        std::istringstream in(f.log_text());
        for (std::string line; std::getline(in, line);) {
            const auto open = line.find("REMOTE \"dir/");
            if (open == std::string::npos)
                continue;
            const auto close = line.find('"', open + 12);
            const std::string name = line.substr(open + 12, close - open - 12);
            const char* kind = line.find(" list new ") != std::string::npos ? " new"
                               : line.find(" list missing") != std::string::npos ? " missing"
                               : line.find(" list file") != std::string::npos    ? " update"
                                                                                 : " other";
            lines.push_back(name + kind);
        }
        EXPECT_EQ(lines, c.lines) << c.what << "\n" << f.log_text();
        for (const auto& n : c.local_only)
            EXPECT_NE(f.node("dir/" + n), f.index.end()) << c.what << " " << n;
        for (const auto& n : c.listed)
            EXPECT_EQ(f.node("dir/" + n)->value.remote_id(), md5_of(n + "-2")) << c.what << " " << n;

        std::vector<char> frame, again;
        util::byte_output_vector<std::vector<char>> fo(frame), ao(again);
        ASSERT_TRUE(f.index.write_incremental_frame(fo)) << c.what;
        if (!c.listed_before.empty())
            continue; // the missing items are gone: they cannot be recorded again
        // The same items recorded last first: the change set places them by
        // search instead of after its last entry, and must come out the same.
        for (auto it = c.listed.rbegin(); it != c.listed.rend(); ++it)
            f.index.mark_changed(f.node("dir/" + *it));
        ASSERT_TRUE(f.index.write_incremental_frame(ao)) << c.what;
        EXPECT_EQ(frame, again) << c.what;
    }
}

// A single item whose server name is not valid UTF-8 is found again by that
// name: it is updated in place, also after a listing brought it, and never
// added once more beside itself as "\xff (2)".
TEST(TrinityRemote, AnItemNamedWithInvalidUtf8IsFoundAgain) {
    for (const bool listed_first : {false, true}) {
        index_fixture f;
        if (listed_first)
            f.index.list_remote("", rlist({{"\xff", remote_dir("x")}}), "v1", f.h);
        for (const char* version : {"v1", "v2", "v3"})
            f.index.insert_remote_url("\xff", remote_dir("x", version), f.h);
        std::vector<std::string> paths;
        for (auto* n = f.index.begin(); n != f.index.end(); n = n->next)
            paths.push_back(trinity::full_path(n));
        EXPECT_EQ(paths, std::vector<std::string>{"\xff"}) << listed_first << f.log_text();
        EXPECT_EQ(f.rec.count(ev::remote_added), 1u) << listed_first;
    }
}

// A listing that also holds an entry with an empty name (refused) places a
// name that is not UTF-8 under its own form: such a name is no other entry's
// remote name, so it is not stepped through numbered variants.
TEST(TrinityRemote, AnInvalidUtf8NameBesideAnEmptyOneKeepsItsForm) {
    index_fixture f;
    f.index.list_remote("", rlist({{"", remote_file("e", "e")}, {"\x01\xff", remote_file("x", "x")}}),
                        "v1", f.h);
    std::vector<std::string> paths;
    for (auto* n = f.index.begin(); n != f.index.end(); n = n->next)
        paths.push_back(trinity::full_path(n));
    EXPECT_EQ(paths, std::vector<std::string>{"\x01\xff"}) << f.log_text();
}

TEST(TrinityRemote, DuplicateIdsAndSameLocalForm) {
    index_fixture f;
    // Two long names whose shortened local forms are the same.
    std::string n1 = std::string(300, 'q') + "1";
    std::string n2 = std::string(300, 'q') + "2";
    f.index.list_remote("", rlist({{n1, remote_file("1", "1")}, {n2, remote_file("2", "2")}}), "v1",
                        f.h);
    std::vector<std::string> names;
    for (auto* n = f.index.begin(); n != f.index.end(); n = n->next)
        names.push_back(trinity::full_path(n));
    ASSERT_EQ(names.size(), 2u) << f.log_text();
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(f.index.find_remote(n2)->value.stored_remote_name(), n2);
    // Names that differ only in case are distinct local names here.
    index_fixture c;
    c.index.list_remote(
        "", rlist({{"README", remote_file("u", "u")}, {"Readme", remote_file("l", "l")}}), "v1",
        c.h);
    ASSERT_NE(c.node("README"), c.index.end());
    ASSERT_NE(c.node("Readme"), c.index.end());
    EXPECT_TRUE(c.node("Readme")->value.stored_remote_name().empty());
    EXPECT_EQ(c.index.find_remote("README")->value.remote_id(), md5_of("u"));
    // Two entries with the same id keep the existing child under its name.
    index_fixture g;
    g.index.list_remote("", rlist({{"x", remote_file("same", "c")}}), "v1", g.h);
    auto* x = g.node("x");
    g.index.list_remote(
        "", rlist({{"x", remote_file("same", "c")}, {"y", remote_file("same", "c")}}), "v2", g.h);
    EXPECT_EQ(g.node("x"), x);
    EXPECT_NE(g.node("y"), g.index.end());
}

TEST(TrinityAlias, AddMoveAndHandBack) {
    index_fixture f;
    f.index.list_remote("", rlist({{".sync (2)", remote_dir("t")}}), "v1", f.h);
    f.index.insert_remote_url(".sync", remote_dir("s"), f.h);
    EXPECT_NE(f.log_text().find("ALIAS add \".sync (3)\" for \".sync\""), std::string::npos)
        << f.log_text();
    EXPECT_EQ(f.index.find_remote(".sync"), f.node(".sync (3)"));

    // A name blocked by another resource is handed back when that one goes.
    index_fixture g;
    g.index.insert(path("n"), trinity_item(remote_dir("blocker", "v1", "m")));
    g.index.insert(path("n (2)"), trinity_item(remote_dir("aliased", "v1", "n")));
    ASSERT_EQ(g.index.find_remote("n"), g.node("n (2)"));
    // Every mapping is told, also one that finds the entry as it was.
    const auto mappings = [&] {
        const std::string text = g.log_text(), line = "ALIAS mapping \"n (2)\" to \"n\"";
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(mappings(), 1u);
    g.index.reindex(g.node("n (2)"), false, false);
    EXPECT_EQ(mappings(), 2u);
    g.node("n")->value.flags = 3;
    g.node("n (2)")->value.flags = 3;
    g.index.remove_remote_url("m", "v2", g.h);
    EXPECT_NE(g.log_text().find("ALIAS remove \"n\""), std::string::npos) << g.log_text();
    EXPECT_NE(g.log_text().find("ALIAS \"n (2)\" move to \"n\""), std::string::npos);
    auto* back = g.node("n");
    ASSERT_NE(back, g.index.end());
    EXPECT_EQ(back->value.remote_id(), md5_of("aliased"));
    EXPECT_EQ(g.index.find_remote("n"), back);
}

TEST(TrinityAlias, ReleaseMovesTheChain) {
    index_fixture f;
    // "n" and "n (2)" are held by resources whose own names sort after "n".
    f.index.insert(path("n"), trinity_item(remote_file("zz", "1", "v1", "zz")));
    f.index.insert(path("n (2)"), trinity_item(remote_file("yy", "2", "v1", "yy")));
    f.node("n")->value.flags = 3;
    f.node("n (2)")->value.flags = 3;
    EXPECT_TRUE(f.index.alias_release(f.index.root(), path("n"), f.h, md5()));
    EXPECT_EQ(f.node("n"), f.index.end());
    EXPECT_EQ(f.index.find_remote("zz"), f.node("n (2)"));
    EXPECT_EQ(f.index.find_remote("yy"), f.node("n (3)"));
    // A move onto a sibling that already has a remote side fails and delays that sibling.
    EXPECT_FALSE(f.index.alias_move(f.node("n (2)"), path("n (3)"), f.h));
    EXPECT_NE(f.log_text().find("ALIAS \"n (3)\" insert failed"), std::string::npos);
    EXPECT_TRUE(f.node("n (3)")->value.flags & trinity::delayed_alias_bit);
}

TEST(TrinityAlias, TwinStep) {
    index_fixture f;
    f.index.insert(path("a"), trinity_item(remote_file("same", "c")));
    f.index.insert(path("b"), trinity_item(remote_file("same", "c")));
    f.index.insert(path("c"), trinity_item(remote_file("same", "c")));
    f.node("c")->value.flags |= trinity::twin_wait_bit;
    f.index.reduce_twins(md5_of("same"), f.h); // three holders: nothing
    EXPECT_TRUE(f.node("c")->value.flags & trinity::twin_wait_bit);
    f.index.erase(f.node("a"));
    f.index.erase(f.node("b"));
    f.index.reduce_twins(md5_of("same"), f.h);
    EXPECT_FALSE(f.node("c")->value.flags & trinity::twin_wait_bit);
    EXPECT_NE(f.log_text().find("TWIN id " + short_hex(md5_of("same")) + " \"c\" reduce"),
              std::string::npos);
    EXPECT_TRUE(f.rec.has("c", ev::reduce_remote));
}

TEST(TrinityPending, EntriesHoldItemsBack) {
    index_fixture f;
    f.index.set_local(path("up.txt"), local_file(5, "up"), f.h);
    f.index.add_alias_record(path("up.txt"), collection_item_id(), "v0");
    f.index.add_alias_record(path("up.txt"), content_item_id(sha_of("up")), "v0");
    f.index.add_alias_record(path("up.txt"), removal_item_id(), "v0");
    f.index.add_alias_record(path("up.txt"), removal_item_id(), "v0"); // same id: one entry
    auto* n = f.node("up.txt");
    ASSERT_EQ(n->value.record->aliases.size(), 3u);
    f.rec.clear();
    // The uploaded content arrives: the first two entries go, the third holds on.
    f.index.update_remote(n, remote_file("up", "up", "v1"), 2, f.h);
    EXPECT_NE(f.log_text().find("REDUCE \"up.txt\" pending file"), std::string::npos);
    EXPECT_TRUE(f.rec.has("up.txt", ev::verify_upload));
    ASSERT_TRUE(n->value.record);
    EXPECT_EQ(n->value.record->aliases.size(), 1u);
    EXPECT_FALSE(f.rec.has("up.txt", ev::conflict));
    // Any outcome releases the rest.
    f.index.add_alias_record(path("up.txt"), any_outcome_item_id(), "v1");
    EXPECT_FALSE(f.index.reduce_pending(n, f.h));
    EXPECT_FALSE(n->value.has_aliases());
    // A running server-side move holds the item regardless of entries.
    struct moving : cloud_operations {
        std::vector<operation_info> operations_on(const std::string& p) override {
            operation_info op;
            op.kind = 1;
            op.src = p;
            op.dst = "elsewhere";
            return {op};
        }
        bool has_operations_on(const std::string&) override { return true; }
    };
    f.index.set_cloud_operations(std::make_shared<moving>());
    EXPECT_TRUE(f.index.reduce_pending(n, f.h));
    EXPECT_NE(f.log_text().find("pending: active move operation on up.txt"), std::string::npos);
    f.index.reset_cloud_operations();
}

TEST(TrinityPending, UnplaceableChangesAskForAFreshIndex) {
    index_fixture f;
    f.index.list_remote("", rlist({{"d", remote_dir("d")}}), "v1", f.h);
    f.index.add_alias_record(path("d"), collection_item_id(), "v1");
    f.rec.clear();
    f.index.update_remote_checked(path("d/x/y"), remote_file("y", "y"), f.h);
    EXPECT_NE(f.log_text().find("REMOTE \"d/x/y\" parent not found"), std::string::npos);
    EXPECT_TRUE(f.rec.has("d", ev::refresh_index));
    f.rec.clear();
    f.index.insert_remote_url("d/x/y", remote_file("y", "y"), f.h);
    EXPECT_NE(f.log_text().find("REMOTE \"d/x/y\" URL parent not found"), std::string::npos);
    EXPECT_TRUE(f.rec.has("d", ev::refresh_index));
    // Without pending entries nothing is asked.
    f.index.clear_alias_lists(path("d"), false);
    f.rec.clear();
    f.index.remove_remote(path("d/x"), "v2", f.h);
    EXPECT_FALSE(f.rec.has("d", ev::refresh_index));
}

TEST(TrinityPending, Confirm) {
    index_fixture f;
    f.index.set_local(path("c.txt"), local_file(5, "c"), f.h);
    auto* n = f.node("c.txt");
    n->value.remote.reset(new remote_item(remote_file("c", "c", "v1")));
    f.rec.clear();
    EXPECT_TRUE(f.index.confirm(path("c.txt"), f.h));
    EXPECT_TRUE(f.rec.has("c.txt", ev::synchronized));
    EXPECT_TRUE(n->value.local.redundant());
    EXPECT_TRUE(n->value.remote.redundant());
    // Both sides gone: confirming removes the item.
    trinity_item gone(stable_from_local_remote(local_file(6, "g"), remote_file("g", "g")));
    f.index.insert(path("gone"), gone);
    EXPECT_TRUE(f.index.confirm(path("gone"), f.h));
    EXPECT_TRUE(f.rec.has("gone", ev::removed));
    EXPECT_EQ(f.node("gone"), f.index.end());
    // Disagreeing sides are refused.
    f.index.set_local(path("x"), local_file(7, "x"), f.h);
    f.node("x")->value.remote.reset(new remote_item(remote_file("x", "other")));
    EXPECT_FALSE(f.index.confirm(path("x"), f.h));
}

} // namespace
} // namespace velbox::core
