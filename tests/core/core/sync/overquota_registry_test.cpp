// The registry of uploads refused for lack of space: one entry per path,
// entries walked by size in the order they came, removal by path.
#include "core/core/sync/overquota_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velbox::core::detail {
namespace {

std::vector<std::string> walk(const overquota_registry& r) {
    std::vector<std::string> out;
    for (auto e = r.by_size().begin(); e != r.by_size().end(); ++e)
        out.push_back(r.path_of(e).native() + "=" + std::to_string(e->first));
    return out;
}

TEST(OverquotaRegistry, APathHasOneEntryWithItsLastSize) {
    overquota_registry r;
    r.add(util::path("a/f"), 10);
    r.add(util::path("a/f"), 30);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.size_of(util::path("a/f")), 30u);
    EXPECT_EQ(walk(r), std::vector<std::string>{"a/f=30"});
}

TEST(OverquotaRegistry, EqualSizesKeepTheOrderTheyCameIn) {
    overquota_registry r;
    r.add(util::path("z"), 5);
    r.add(util::path("b/x"), 7);
    r.add(util::path("a"), 5);
    r.add(util::path("m"), 5);
    EXPECT_EQ(walk(r), (std::vector<std::string>{"z=5", "a=5", "m=5", "b/x=7"}));
    // A path registered again goes behind the others of its new size.
    r.add(util::path("z"), 5);
    EXPECT_EQ(walk(r), (std::vector<std::string>{"a=5", "m=5", "z=5", "b/x=7"}));
}

TEST(OverquotaRegistry, RemovalIsByPathOnly) {
    overquota_registry r;
    r.add(util::path("d/f"), 1);
    r.add(util::path("d/g"), 2);
    EXPECT_FALSE(r.remove(util::path("d")));
    EXPECT_TRUE(r.remove(util::path("d/f")));
    EXPECT_FALSE(r.remove(util::path("d/f")));
    EXPECT_FALSE(r.size_of(util::path("d/f")));
    EXPECT_EQ(walk(r), std::vector<std::string>{"d/g=2"});
    r.clear();
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.size_of(util::path("d/g")));
}

} // namespace
} // namespace velbox::core::detail
