#include <gtest/gtest.h>

#include "core/core/index/trinity_test_util.h"

namespace velbox::core {
namespace {

using namespace testing;

// Whether an item is settled, by the shape of its sides.
TEST(TrinityQueries, SettledItems) {
    struct settled_case {
        const char* name;
        std::function<trinity_item()> make;
        bool settled;
        bool alias = false;
    };
    auto item = [](const local_item* l, const remote_item* r) {
        trinity_item it;
        if (l)
            it.local.reset(new local_item(*l));
        if (r)
            it.remote.reset(new remote_item(*r));
        return it;
    };
    const local_item file = local_file(1, "same"), other = local_file(2, "other");
    const local_item unhashed = local_unhashed(3, 4), dir = local_dir(4);
    const remote_item rfile = remote_file("r", "same"), rdir = remote_dir("d");
    const settled_case cases[] = {
        {"both redundant",
         [] {
             trinity_item it;
             it.local.make_redundant();
             it.remote.make_redundant();
             return it;
         },
         true},
        {"same content", [&] { return item(&file, &rfile); }, true},
        {"same content waiting for an alias", [&] { return item(&file, &rfile); }, false, true},
        {"other content", [&] { return item(&other, &rfile); }, false},
        {"no local hashes", [&] { return item(&unhashed, &rfile); }, false},
        {"directory and collection", [&] { return item(&dir, &rdir); }, true},
        {"directory and file", [&] { return item(&dir, &rfile); }, false},
        {"local only", [&] { return item(&file, nullptr); }, false},
        {"no side", [&] { return item(nullptr, nullptr); }, true},
        {"no side with an alias", [&] { return item(nullptr, nullptr); }, false, true},
    };
    index_fixture f;
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = "item" + std::to_string(i++);
        trinity::node* n = f.index.insert(util::path(p), c.make()).first;
        // Alias entries are never copied with an item: added in place.
        if (c.alias)
            item_record::add_alias_entry(n->value, collection_item_id(), "v");
        EXPECT_EQ(f.index.is_settled(n), c.settled);
        EXPECT_EQ(f.index.is_settled_at(util::path(p)), c.settled);
    }
    EXPECT_FALSE(f.index.is_settled_at(util::path("unknown")));
}

TEST(TrinityQueries, TheTopStatusItemRanksFirstThenComesFirstInPathOrder) {
    index_fixture f;
    EXPECT_EQ(f.index.top_status_item(), f.index.end());
    auto put = [&](const std::string& p, std::uint32_t code) {
        trinity::node* n = f.index.insert(util::path(p), trinity_item(local_dir(9))).first;
        item_record::set_status_code(n->value, code);
        f.index.reindex(n, false, false);
        return n;
    };
    put("a", 0);
    EXPECT_EQ(f.index.top_status_item(), f.index.end());
    put("z", 21);
    EXPECT_EQ(trinity::full_path(f.index.top_status_item()), "z");
    put("y", 9); // rank 0 comes before rank 1
    EXPECT_EQ(trinity::full_path(f.index.top_status_item()), "y");
    put("b", 9);
    put("b/c", 9);
    EXPECT_EQ(trinity::full_path(f.index.top_status_item()), "b");
}

TEST(TrinityQueries, SubdirectoriesOfANodeAreItsRemoteFolders) {
    index_fixture f;
    f.index.insert(util::path("top"), trinity_item(remote_dir("t", "v1", "Top")));
    trinity::node* sub =
        f.index.insert(util::path("top/sub"), trinity_item(remote_dir("s", "v1", "Sub"))).first;
    sub->value.flags |= trinity::excluded_bit;
    f.index.insert(util::path("top/file"), trinity_item(remote_file("f", "x")));
    f.index.insert(util::path("top/local"), trinity_item(local_dir(3)));
    f.index.insert(util::path("top/sub/deep"), trinity_item(remote_dir("d")));
    const auto dirs = f.index.subdirectories_of(f.index.find(util::path("top")));
    EXPECT_EQ(dirs, (std::set<std::string>{"Top/Sub", "Top/Sub/deep"}));
    EXPECT_FALSE(sub->value.flags & trinity::excluded_bit);
}

} // namespace
} // namespace velbox::core
