/*
 * Exercises tree_map, whose nodes are keyed by one path component, carry a value and the size of
 * their subtree, and are linked in pre-order through next and prev. Most tests build a small tree,
 * change it, compare the listed keys or paths with the expected order, and then recount everything
 * with check_invariants. The first tests work with iterators and paths from the top; those on the
 * TreeMapFromStart fixture pass nodes and get the root back where nothing is found. One test in
 * between replays random inserts and erases against a std::map that serves as the model.
 */
#include "core/util/tree_map.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velbox::util {
namespace {

using tree = tree_map<path, int, std::less<path>>;
using node = tree::node_type;

std::vector<std::string> keys_in_order(const tree& t) {
    std::vector<std::string> out;
    for (auto it = t.begin(); it != t.end(); ++it)
        out.push_back(it->key.string());
    return out;
}

// Unlike the bare keys above, this shows where each node hangs: x below a is listed as "a/x".
std::vector<std::string> full_paths(const tree& t) {
    std::vector<std::string> out;
    for (auto it = t.begin(); it != t.end(); ++it)
        out.push_back(t.full_path(it).string());
    return out;
}

// Inserts every component of `p`, giving new nodes `value`.
node* insert_path(tree& t, const std::string& p, int value = 0) {
    node* n = t.root();
    // insert_child hands back the node of a key that is already there, so shared components are
    // walked rather than added again and keep their old value. After "a/b/c", inserting "a/d" adds
    // only d.
    for (auto c : path(p))
        n = t.insert_child(n, path(std::string(c)), value).first;
    return n;
}

// Checks the counts, the parent links and the pre-order links of the tree.
std::uint64_t check_subtree(const tree& t, const node* n) {
    // A node counts itself, so a leaf has 1, and top with n, c1 and c2 below it has 4.
    std::uint64_t count = 1;
    // children_ is null on a node without children, so it must be tested before it is followed.
    if (n->children_) {
        for (const auto& child : *n->children_) {
            EXPECT_EQ(child.parent, n);
            count += check_subtree(t, &child);
        }
    }
    EXPECT_EQ(n->count, count) << t.full_path(n).string();
    return count;
}

void check_invariants(const tree& t) {
    // size() leaves the root out, so the total is the sum over the top-level nodes and does not
    // start at 1.
    std::uint64_t total = 0;
    if (t.root()->children_)
        for (const auto& child : *t.root()->children_)
            total += check_subtree(t, &child);
    EXPECT_EQ(t.size(), total);
    std::uint64_t steps = 0;
    for (auto it = t.begin(); it != t.end(); ++it) {
        // This also follows next from the last node, so the links must close through the end
        // position instead of stopping at null.
        EXPECT_EQ(it->next->prev, &*it);
        ++steps;
    }
    // The first total came through the child links and this one through the pre-order links; a
    // node that is missing from either makes them differ.
    EXPECT_EQ(steps, total);
}

TEST(TreeMap, SiblingsFollowPathOrderInPreOrder) {
    tree t;
    t.insert_child(t.root(), path("b"), 1);
    node* a = t.insert_child(t.root(), path("a"), 2).first;
    t.insert_child(t.root(), path("A"), 3);
    t.insert_child(a, path("x"), 4);
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"A", "a", "x", "b"}));
    EXPECT_EQ(full_paths(t), (std::vector<std::string>{"A", "a", "a/x", "b"}));
    EXPECT_EQ(t.size(), 4u);
    // reverse walk from the end
    std::vector<std::string> back;
    // The decrement comes before the read because end() stands for no entry. The loop stops once
    // begin() itself has been read.
    for (auto it = t.end(); it != t.begin();)
        back.push_back((--it)->key.string());
    EXPECT_EQ(back, (std::vector<std::string>{"b", "x", "a", "A"}));
    check_invariants(t);
}

TEST(TreeMap, InsertingAnExistingKeyReturnsTheNode) {
    tree t;
    auto [n1, inserted1] = t.insert_child(t.root(), path("a"), 1);
    auto [n2, inserted2] = t.insert_child(t.root(), path("a"), 2);
    EXPECT_TRUE(inserted1);
    EXPECT_FALSE(inserted2);
    EXPECT_EQ(n1, n2);
    // The value 2 of the second call is dropped: inserting never overwrites.
    EXPECT_EQ(n1->value, 1);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(n1->count, 1u);
}

TEST(TreeMap, CountsFollowInsertAndErase) {
    tree t;
    node* top = insert_path(t, "top");
    node* a = insert_path(t, "top/n");
    insert_path(t, "top/n/c1");
    node* c2 = insert_path(t, "top/n/c2");
    EXPECT_EQ(a->count, 3u);
    EXPECT_EQ(top->count, 4u);
    t.erase(tree::iterator(c2));
    EXPECT_EQ(a->count, 2u);
    EXPECT_EQ(top->count, 3u);
    // c1 goes with its parent, so the count of top falls by the whole subtree, from 3 to 1.
    t.erase(tree::iterator(a));
    EXPECT_EQ(top->count, 1u);
    EXPECT_EQ(t.size(), 1u);
    check_invariants(t);
}

TEST(TreeMap, ErasingTheLastChildDropsTheChildTree) {
    tree t;
    node* a = insert_path(t, "a");
    node* b = insert_path(t, "a/b");
    insert_path(t, "a/b/c");
    ASSERT_NE(t.find(path("a/b/c")), t.end());
    // This takes c along and leaves a with no children, so its child container must go too and not
    // stay behind empty.
    t.erase(tree::iterator(b));
    EXPECT_EQ(a->children_, nullptr);
    EXPECT_EQ(t.find(path("a/b")), t.end());
    EXPECT_EQ(t.find(path("a/b/c")), t.end());
    EXPECT_EQ(t.find(path("a")).node(), a);
}

TEST(TreeMap, FindWalksComponents) {
    tree t;
    node* abc = insert_path(t, "a/b/c", 7);
    insert_path(t, "a/d");
    // From the top, an empty path is a key like any other: it finds this node, and gives end() in
    // a tree that lacks one.
    node* empty = t.insert_child(t.root(), path(""), 9).first;
    EXPECT_EQ(t.find(path("a/b/c")).node(), abc);
    EXPECT_EQ(t.find(path("A/b/c")), t.end()); // case matters
    EXPECT_EQ(t.find(path("x/b")), t.end());   // first component missing
    EXPECT_EQ(t.find(path("a/d/e")), t.end()); // through a node without children
    EXPECT_EQ(t.find(path("a/b/")), t.end());  // trailing slash
    // A doubled slash inside the path counts as one, whereas the trailing slash above makes the
    // lookup fail although a/b exists.
    EXPECT_EQ(t.find(path("a//b/c")).node(), abc);
    EXPECT_EQ(t.find(path("")).node(), empty);
    tree none;
    EXPECT_EQ(none.find(path("")), none.end());
    EXPECT_EQ(none.find(path("a")), none.end());
}

TEST(TreeMap, FullPathJoinsKeysFromTheTopLevel) {
    tree t;
    node* top = insert_path(t, "top");
    node* deep = insert_path(t, "top/mid/leaf");
    EXPECT_EQ(t.full_path(top).string(), "top");
    EXPECT_EQ(t.full_path(deep).string(), "top/mid/leaf");
    node* abs = insert_path(t, "/etc/x");
    EXPECT_EQ(t.full_path(abs).string(), "/etc/x");
}

TEST(TreeMap, EraseReturnsThePositionAfterTheSubtree) {
    tree t;
    node* a = insert_path(t, "a");
    insert_path(t, "a/x");
    insert_path(t, "a/y/z");
    node* b = insert_path(t, "b");
    node* c = insert_path(t, "c");
    insert_path(t, "c/k");
    // The node after a in pre-order is its own child x, which is erased with it. The result must
    // therefore lie past x, y and z, at b.
    EXPECT_EQ(t.erase(tree::iterator(a)).node(), b);
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"b", "c", "k"}));
    EXPECT_EQ(t.erase(tree::iterator(c)), t.end());
    // Erasing the end position is allowed and changes nothing.
    EXPECT_EQ(t.erase(t.end()), t.end());
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"b"}));
    check_invariants(t);
}

TEST(TreeMap, FirstChildIsTheSmallestKey) {
    tree t;
    insert_path(t, "p/zeta");
    insert_path(t, "p/Alpha");
    insert_path(t, "p/beta");
    EXPECT_EQ(t._First_child(t.find(path("p")).node())->key.string(), "Alpha");
}

TEST(TreeMap, MatchesAnOrderedMapUnderRandomChanges) {
    // Pre-order is the order of component lists, each component by path_less
    // (not path_less of whole texts: "b" comes before "B/x" there).
    std::mt19937 rng(7);
    const char* names[] = {"a", "B", "b", "c d", "e", "Z", "\xC3\xA9", "x.txt"};
    struct by_components {
        bool operator()(const path& a, const path& b) const {
            std::vector<path> x, y;
            for (auto c : a)
                x.emplace_back(std::string(c));
            for (auto c : b)
                y.emplace_back(std::string(c));
            // A list that is the beginning of another sorts before it, so a parent comes ahead of
            // its descendants, as in a pre-order walk.
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                                path_less());
        }
    };
    tree t;
    std::map<path, int, by_components> expected;
    for (int round = 0; round < 3000; ++round) {
        std::string p;
        int depth = 1 + int(rng() % 4);
        for (int i = 0; i < depth; ++i)
            p += (i ? "/" : "") + std::string(names[rng() % 8]);
        // About one round in four erases, and only if the random path exists; the others insert.
        if (rng() % 4 == 0) {
            auto it = t.find(path(p));
            if (it != t.end()) {
                // The tree drops the whole subtree here, so the model has to lose the path itself
                // and everything inside it.
                t.erase(it);
                for (auto e = expected.begin(); e != expected.end();)
                    e = (e->first == path(p) || e->first.is_inside(path(p))) ? expected.erase(e)
                                                                             : std::next(e);
            }
        } else {
            insert_path(t, p, round);
            std::string prefix;
            // insert_path also creates the missing ancestors, so each prefix goes into the model:
            // "a/b/c" adds "a", "a/b" and "a/b/c". Like the tree, emplace leaves entries that
            // exist alone.
            for (auto c : path(p)) {
                prefix += (prefix.empty() ? "" : "/") + std::string(c);
                expected.emplace(path(prefix), round);
            }
        }
    }
    std::vector<std::string> want;
    for (const auto& [k, v] : expected)
        want.push_back(k.string());
    EXPECT_EQ(full_paths(t), want);
    check_invariants(t);
}

// The node-level operations the sync index uses: paths relative to a start
// node, the root as the end, moves within and between trees.
struct TreeMapFromStart : ::testing::Test {
    tree t;
    // A path that is not there gives the root of the tree, not null, so comparing with root() is
    // the test for absence.
    node* at(tree& in, const char* p) { return in.find(in.root(), path(p)); }
    node* at(const char* p) { return at(t, p); }
    std::vector<std::string> order(const tree& in) {
        std::vector<std::string> out;
        for (const auto& n : in)
            out.push_back(tree::full_path_text(&n));
        return out;
    }
    std::vector<std::string> order() { return order(t); }
};

TEST_F(TreeMapFromStart, PreOrderAndCounts) {
    t.insert(t.root(), path("a"), 1);
    t.insert(t.root(), path("b"), 2);
    t.insert(t.root(), path("a/x"), 3);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "a/x", "b"}));
    t.insert(t.root(), path("a/w"), 4);
    t.insert(t.root(), path("a/y"), 5);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "a/w", "a/x", "a/y", "b"}));
    EXPECT_EQ(t.size(), 5u);
    // insert adds just the last component and creates no parents. As there is no "x", it reports
    // the root and false and leaves the size alone.
    auto [none, ok] = t.insert(t.root(), path("x/y"), 6);
    EXPECT_EQ(none, t.root());
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.size(), 5u);
    // Relative to a start node.
    EXPECT_TRUE(t.insert(at("a"), path("z"), 8).second);
    EXPECT_EQ(t.find(at("a"), path("z")), at("a/z"));
    // From a start node, an empty path does not mean the node itself; it counts as not found.
    EXPECT_EQ(t.find(at("a"), path("")), t.root());
    // Siblings follow the path order: "A" before "a".
    t.insert(t.root(), path("A"), 7);
    EXPECT_EQ(order().front(), "A");
    check_invariants(t);
}

TEST_F(TreeMapFromStart, EraseReturnsSuccessorOrNextSibling) {
    t.insert(t.root(), path("a"), 1);
    t.insert(t.root(), path("a/x"), 2);
    t.insert(t.root(), path("b"), 3);
    node* a = at("a");
    EXPECT_EQ(tree::full_path_text(t.erase(at("a/x"))), "b");
    EXPECT_EQ(a->children_, nullptr);
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(at("a/x"), t.root());
    t.insert(t.root(), path("a/k"), 4);
    EXPECT_EQ(t.erase_sibling(a), at("b")); // not a's child, which went with it
    // b has no sibling after it, so the root comes back, which is also what erasing the root
    // gives.
    EXPECT_EQ(t.erase_sibling(at("b")), t.root());
    EXPECT_EQ(t.erase(t.root()), t.root());
    EXPECT_TRUE(t.empty());
    check_invariants(t);
}

TEST_F(TreeMapFromStart, MoveKeepsDescendants) {
    t.insert(t.root(), path("d"), 1);
    t.insert(t.root(), path("d/x"), 2);
    t.insert(t.root(), path("d/x/y"), 3);
    t.insert(t.root(), path("z"), 4);
    // These pointers are taken before the move to show that the descendants stay the same nodes.
    // Nothing is claimed about a pointer to d itself; use the node that move returns.
    node* x = at("d/x");
    node* y = at("d/x/y");
    auto [moved, ok] = t.move(t.root(), path("e"), t, at("d"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(moved->value, 1);
    EXPECT_EQ(at("e/x"), x);
    EXPECT_EQ(at("e/x/y"), y);
    // The children of the moved node must point to the node that now stands at "e", or climbing
    // from them would go astray.
    EXPECT_EQ(x->parent, moved);
    EXPECT_EQ(moved->count, 3u);
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(order(), (std::vector<std::string>{"e", "e/x", "e/x/y", "z"}));
    check_invariants(t);
    // A taken name, a missing parent and a target inside the source move nothing.
    auto [other, ok2] = t.move(t.root(), path("z"), t, moved);
    EXPECT_FALSE(ok2);
    // When the name is taken, the node that holds it is returned, along with false.
    EXPECT_EQ(other, at("z"));
    EXPECT_FALSE(t.move(t.root(), path("no/where"), t, moved).second);
    // Here e would become a descendant of its own child x, which would cut the subtree off from
    // the root.
    EXPECT_FALSE(t.move(t.root(), path("e/x/inner"), t, moved).second);
    EXPECT_FALSE(t.move(t.root(), path("q"), t, t.root()).second);
    EXPECT_EQ(order(), (std::vector<std::string>{"e", "e/x", "e/x/y", "z"}));
    // Into another tree.
    tree u;
    ASSERT_TRUE(u.move(u.root(), path("q"), t, moved).second);
    EXPECT_EQ(u.size(), 3u);
    EXPECT_EQ(t.size(), 1u);
    // Nodes pass to the other tree without being copied: y is the same node, now found in u. The
    // sizes move with them, three to u and one, z, left in t.
    EXPECT_EQ(at(u, "q/x/y"), y);
    check_invariants(t);
    check_invariants(u);
}

TEST_F(TreeMapFromStart, RenamingAnOnlyChildInPlace) {
    t.insert(t.root(), path("p"), 1);
    t.insert(t.root(), path("p/only"), 2);
    t.insert(t.root(), path("p/only/leaf"), 3);
    // Source and target share one child container with a single entry, and a node drops that
    // container when its last child goes. The renamed node must still end up below p with its
    // leaf.
    auto [n, ok] = t.move(at("p"), path("renamed"), t, at("p/only"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(n->parent, at("p"));
    EXPECT_EQ(order(), (std::vector<std::string>{"p", "p/renamed", "p/renamed/leaf"}));
    check_invariants(t);
}

TEST_F(TreeMapFromStart, SwapContentsExchangesNodesAndRootValues) {
    t.root()->value = 10;
    t.insert(t.root(), path("a"), 1);
    t.insert(t.root(), path("a/b"), 2);
    tree u;
    u.root()->value = 20;
    // The nodes change trees by themselves, while the two root values are handed to the callback,
    // which decides what becomes of them. This one swaps them, so 10 and 20 trade places.
    t.swap_contents(u, [](int& l, int& r) { std::swap(l, r); });
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
    EXPECT_EQ(t.root()->value, 20);
    EXPECT_EQ(order(u), (std::vector<std::string>{"a", "a/b"}));
    EXPECT_EQ(u.root()->value, 10);
    // Top-level nodes must point to the root of the tree they are in now, since paths and counts
    // are followed upwards through parent.
    EXPECT_EQ(at(u, "a")->parent, u.root());
    check_invariants(u);
    u.clear();
    EXPECT_TRUE(u.empty());
    // clear removes the nodes but leaves the value of the root.
    EXPECT_EQ(u.root()->value, 10);
}

TEST_F(TreeMapFromStart, PathsOfAPreOrderWalk) {
    for (const char* p : {"a", "a/b", "a/b/c", "a/d", "e", "e/f"})
        t.insert(t.root(), path(p), 0);
    // One object serves the whole walk and must agree with full_path_text at each node. The paths
    // go deeper and come back up, from a/b/c to a/d and from there to e, so components have to be
    // dropped as well as added.
    tree::preorder_paths paths(t.root());
    for (const auto& n : t)
        EXPECT_EQ(paths.of(&n), tree::full_path_text(&n));
    EXPECT_EQ(paths.of(at("a/b/c")), "a/b/c"); // off the walk: climbs instead
}

} // namespace
} // namespace velbox::util
