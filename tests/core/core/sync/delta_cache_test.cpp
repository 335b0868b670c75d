// The delta cache: look-up by the pair of contents, pruning by what the
// index still refers to, and emptying at the end of an idle pass.
#include "tests/core/core/sync/digest_fixture.h"

namespace velbox::core::detail::test {
namespace {

class DeltaCache : public digest_fixture {
protected:
    static util::sha256 sha(const std::string& s) { return util::compute_sha256(s); }
    std::shared_ptr<digest_diff> add(const std::string& from, const std::string& to) {
        auto diff = std::make_shared<digest_diff>();
        sync().add_delta(diff, sha(from), sha(to));
        return diff;
    }
};

TEST_F(DeltaCache, TheKeyIsTheHashOfBothContents) {
    const util::sha256 from = sha("old"), to = sha("new");
    std::string bytes(reinterpret_cast<const char*>(from.data()), 32);
    bytes.append(reinterpret_cast<const char*>(to.data()), 32);
    EXPECT_EQ(delta_key(from, to), util::compute_sha256(bytes));
    auto l = lock();
    auto diff = add("old", "new");
    EXPECT_EQ(sync().find_delta(delta_key(from, to)), diff);
    EXPECT_FALSE(sync().find_delta(delta_key(to, from)));
}

TEST_F(DeltaCache, PruningKeepsWhatTheIndexStillRefersTo) {
    auto l = lock();
    // "base" is the server's content of one item, "mine" the local content
    // of another; the pair twice over goes when neither is referred to.
    const remote_item ri = remote_file("r", "base");
    put("a", with(nullptr, &ri));
    const local_item li = local_file(1, "mine");
    put("b", with(&li, nullptr));
    add("base", "other");
    add("else", "mine");
    add("gone", "away");
    add("gone", "away");
    sync().prune_delta_cache();
    auto& cache = digest_test_access::cache(*core);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(sync().find_delta(delta_key(sha("base"), sha("other"))));
    EXPECT_TRUE(sync().find_delta(delta_key(sha("else"), sha("mine"))));
    EXPECT_FALSE(sync().find_delta(delta_key(sha("gone"), sha("away"))));
    l.unlock();
    const std::string line = "DIGEST delta from " + sha("gone").to_hex().substr(0, 8) + " to " +
                             sha("away").to_hex().substr(0, 8) + " removed";
    ASSERT_TRUE(logged(line));
    int lines = 0;
    for (const auto& x : log())
        lines += x == line;
    EXPECT_EQ(lines, 2);
}

TEST_F(DeltaCache, AnIdlePassEmptiesIt) {
    auto l = lock();
    add("a", "b");
    sync().clear_idle_tables();
    EXPECT_TRUE(digest_test_access::cache(*core).empty());
}

} // namespace
} // namespace velbox::core::detail::test
