// The upload's compression test on real files: the sample rule, the 95
// percent threshold at the 1024-byte floor, the screenshot marker split
// across writes, a patch as input, and a cancelled test that never answers.
#include "core/core/transfer/upload_compression.h"

#include "core/util/thread_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace velbox::core::detail::test {
namespace {

namespace fs = std::filesystem;

struct put_outcome {
    bool ok = false;
    bool found = false;
    double ratio = 0;
};

class CompressionTest : public ::testing::Test {
protected:
    CompressionTest() {
        char templ[] = "/tmp/velbox-gzip-XXXXXX";
        dir_ = ::mkdtemp(templ);
    }
    ~CompressionTest() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const std::string& name, const std::string& content) {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string noise(std::size_t n) {
        std::mt19937 g(7);
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(g());
        return s;
    }
    put_outcome run(const std::string& path, std::uint64_t offset, std::uint64_t length,
                const std::string& pattern = std::string()) {
        auto test = upload_gzip_test::create(pool_);
        std::promise<put_outcome> p;
        upload_gzip_test::async_run(test, path, offset, length, pattern, nullptr,
                                    [&p](bool ok, bool found, double ratio) {
                                        p.set_value(put_outcome{ok, found, ratio});
                                    });
        return p.get_future().get();
    }

    util::thread_pool pool_;
    std::string dir_;
};

TEST(GzipSample, TakesAllOfASmallInputAndOnePercentFromTheMiddleOfALargeOne) {
    struct row {
        std::uint64_t n, offset, length;
    };
    const row rows[] = {
        {1000, 0, 1000},
        {1024, 0, 1024},
        {102400, 50688, 1024},
        {50000, 24488, 1024},
        {300000000, 148976000, 2048000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        const gzip_sample s = gzip_sample_of(r.n);
        EXPECT_EQ(s.offset, r.offset);
        EXPECT_EQ(s.length, r.length);
    }
}

TEST_F(CompressionTest, OnlyASampleOfAtLeast1024BytesThatShrinksTo95PercentIsWorthGzip) {
    struct row {
        const char* name;
        std::string content;
        bool ok;
    };
    const row rows[] = {
        {"small text", std::string(1000, 'a'), false},
        {"text at the floor", std::string(1024, 'a'), true},
        {"noise", noise(1024), false},
        {"large text", std::string(200000, 'b'), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string p = file("f", r.content);
        const gzip_sample s = gzip_sample_of(r.content.size());
        const put_outcome o = run(p, s.offset, s.length);
        EXPECT_EQ(o.ok, r.ok);
        if (r.ok) {
            EXPECT_GT(o.ratio, 0.0);
            EXPECT_LE(o.ratio, 0.95);
        } else {
            EXPECT_EQ(o.ratio, 1.0);
        }
        EXPECT_FALSE(o.found);
    }
}

TEST_F(CompressionTest, AMissingFileIsNotWorthGzip) {
    const put_outcome o = run(dir_ + "/none", 0, 4096);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.ratio, 1.0);
}

TEST(SearchFilter, FindsThePatternSplitAcrossWritesAndRestartsAtAMismatch) {
    const std::string pattern("Software\0Velbox", 15);
    struct row {
        const char* name;
        std::vector<std::string> writes;
        bool found;
    };
    const row rows[] = {
        {"whole", {"xx" + pattern + "yy"}, true},
        {"split", {"xxSoft", std::string("ware\0Vel", 8), "box"}, true},
        {"restart at the mismatch", {"SoftSoftware", std::string("\0Velbox", 7)}, true},
        {"broken", {"Software", "Velbox"}, false},
        {"prefix only", {"Software"}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int calls = 0;
        search_filter f([&calls] { ++calls; }, pattern);
        for (const auto& w : r.writes)
            f.inspect(w.data(), w.size());
        EXPECT_EQ(f.found(), r.found);
        f.inspect(pattern.data(), pattern.size()); // a later match calls nothing more
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(CompressionTest, TheScreenshotMarkerIsFoundAcrossTheCopiersBlocks) {
    const std::string pattern("Software\0Velbox", 15);
    // The marker straddles the copier's 16384-byte blocks.
    std::string content = noise(40000);
    content.replace(16384 - 7, pattern.size(), pattern);
    const std::string p = file("shot.png", content);
    EXPECT_TRUE(run(p, 0, content.size(), pattern).found);
    const std::string plain = file("plain.png", noise(40000));
    EXPECT_FALSE(run(plain, 0, 40000, pattern).found);
}

TEST_F(CompressionTest, ACancelledTestNeverAnswers) {
    const std::string p = file("big", std::string(1 << 20, 'c'));
    // The pool's only thread is held until the test is cancelled, so the
    // copy cannot have run before.
    std::promise<void> release;
    auto held = release.get_future().share();
    pool_.get_io_service().post([held] { held.wait(); });
    auto test = upload_gzip_test::create(pool_);
    std::atomic<int> answers{0};
    upload_gzip_test::async_run(test, p, 0, 1 << 20, std::string(), nullptr,
                                [&answers](bool, bool, double) { ++answers; });
    test->cancel();
    std::weak_ptr<upload_gzip_test> gone = test;
    test.reset();
    release.set_value();
    // The test goes once its copy has stopped.
    while (!gone.expired())
        std::this_thread::yield();
    EXPECT_EQ(answers.load(), 0);
}

} // namespace
} // namespace velbox::core::detail::test
