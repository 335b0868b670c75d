// Equal texts are kept once and freed with their last holder, also while
// other threads take and drop the same texts.
#include "core/util/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using velbox::util::shared_text;

TEST(SharedText, EqualTextsShareOneBlockUntilTheLastHolderGoes) {
    const std::size_t before = shared_text::distinct_count();
    {
        shared_text a = std::string("etag-shared-1");
        shared_text b("etag-shared-1");
        shared_text c = a;
        EXPECT_EQ(shared_text::distinct_count(), before + 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(c.str(), "etag-shared-1");
        b = "etag-shared-2";
        EXPECT_EQ(shared_text::distinct_count(), before + 2);
        EXPECT_NE(a, b);
        EXPECT_LT(a, b); // byte order of the texts, as std::string orders them
        a.clear();
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(a, "");
        EXPECT_EQ(shared_text::distinct_count(), before + 2); // c still holds the first
        c = b;
        EXPECT_EQ(shared_text::distinct_count(), before + 1);
    }
    EXPECT_EQ(shared_text::distinct_count(), before);
    shared_text empty = std::string();
    EXPECT_EQ(shared_text::distinct_count(), before); // the empty text takes no block
}

TEST(SharedText, TextsTakenAndDroppedOnManyThreadsStayIntact) {
    const std::size_t before = shared_text::distinct_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::vector<shared_text> held;
            for (int i = 0; i < 20000; ++i) {
                shared_text s = "v" + std::to_string(i % 7);
                if (s != "v" + std::to_string(i % 7))
                    ADD_FAILURE() << "thread " << t << " read another text";
                held.push_back(s);
                if (held.size() > 3)
                    held.erase(held.begin());
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared_text::distinct_count(), before);
}

} // namespace
