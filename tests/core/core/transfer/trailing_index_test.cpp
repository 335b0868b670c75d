// The indexing read that follows a download's writes: it hashes only what
// was reported written, and every way it ends completes once.
#include "core/core/transfer/download_files.h"

#include "core/util/hashes.h"
#include "support/eventually.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using velbox::core::detail::trailing_index;
using velbox::test::eventually;
namespace fs = std::filesystem;
namespace util = velbox::util;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(random());
    return s;
}

void write_at(const std::string& path, std::uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TrailingIndex : public ::testing::Test {
protected:
    TrailingIndex() {
        dir = fs::temp_directory_path() /
              ("trail-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        path = (dir / "f").string();
    }
    ~TrailingIndex() override { fs::remove_all(dir); }

    // The completions of a finish, counted.
    struct ends {
        std::atomic<int> count{0};
        boost::system::error_code last;
        std::mutex mutex;
    };
    static trailing_index::completion counted(const std::shared_ptr<ends>& e) {
        return [e](const boost::system::error_code& ec) {
            {
                std::lock_guard<std::mutex> g(e->mutex);
                e->last = ec;
            }
            ++e->count;
        };
    }
    // Lets the index go and waits until nothing of it is left, so that every
    // completion it would give has been posted.
    static void drop(std::shared_ptr<trailing_index>& t) {
        std::weak_ptr<trailing_index> w = t;
        t.reset();
        EXPECT_TRUE(eventually([&] { return w.expired(); }));
    }

    util::thread_pool pool;
    fs::path dir;
    std::string path;
};

// Bytes past the written mark may still change: the read waits at the mark,
// so the digest holds what the file finally holds there.
TEST_F(TrailingIndex, ReadsOnlyWhatWasReportedWritten) {
    const std::string content = random_bytes((3 << 20) + 100, 1);
    const std::uint64_t mark = std::uint64_t{2} << 20;
    std::ofstream(path, std::ios::binary)
        << content.substr(0, mark) << std::string(content.size() - mark, 'x');
    auto t = std::make_shared<trailing_index>(pool, path, content.size(), 0, nullptr);
    t->written(mark);
    ASSERT_TRUE(eventually([&] { return t->read_through() == mark; }));
    write_at(path, mark, content.substr(mark));
    auto e = std::make_shared<ends>();
    ASSERT_TRUE(t->finish(content.size(), counted(e)));
    ASSERT_TRUE(eventually([&] { return e->count == 1; }));
    EXPECT_FALSE(e->last);
    EXPECT_EQ(t->target()->md5, util::compute_md5(content));
    EXPECT_EQ(t->target()->sha256, util::compute_sha256(content));
    EXPECT_EQ(t->target()->size, content.size());
    drop(t);
    EXPECT_EQ(e->count, 1);
}

// A continued download: the bytes already there are read too.
TEST_F(TrailingIndex, ReadsTheStartThatWasThereBefore) {
    const std::string content = random_bytes((2 << 20) + 7, 2);
    std::ofstream(path, std::ios::binary) << content;
    auto t = std::make_shared<trailing_index>(pool, path, content.size(), 1 << 20, nullptr);
    auto e = std::make_shared<ends>();
    ASSERT_TRUE(t->finish(content.size(), counted(e)));
    ASSERT_TRUE(eventually([&] { return e->count == 1; }));
    EXPECT_FALSE(e->last);
    EXPECT_EQ(t->target()->sha256, util::compute_sha256(content));
    drop(t);
}

TEST_F(TrailingIndex, EveryEndCompletesOnce) {
    const std::string content = random_bytes((3 << 20) + 1, 3);
    std::ofstream(path, std::ios::binary) << content;
    enum class step { cancel_first, cancel_while_finishing, other_size, file_gone };
    const std::pair<const char*, step> cases[] = {
        {"cancelled before the body ended", step::cancel_first},
        {"cancelled while it reads the tail", step::cancel_while_finishing},
        {"the file is not of the size indexed", step::other_size},
        {"the file was gone before the read", step::file_gone},
    };
    for (const auto& [name, how] : cases) {
        SCOPED_TRACE(name);
        if (how == step::file_gone)
            fs::remove(path);
        auto t = std::make_shared<trailing_index>(pool, path, content.size(), 0, nullptr);
        if (how == step::file_gone)
            std::ofstream(path, std::ios::binary) << content;
        t->written(content.size() / 2);
        auto e = std::make_shared<ends>();
        switch (how) {
        case step::cancel_first:
            t->cancel();
            ASSERT_TRUE(t->finish(content.size(), counted(e)));
            ASSERT_TRUE(eventually([&] { return e->count == 1; }));
            EXPECT_EQ(e->last, boost::asio::error::operation_aborted);
            break;
        case step::cancel_while_finishing:
            ASSERT_TRUE(t->finish(content.size(), counted(e)));
            t->cancel();
            // Either it had read all before the cancel, or it stops.
            ASSERT_TRUE(eventually([&] { return e->count == 1; }));
            if (e->last)
                EXPECT_EQ(e->last, boost::asio::error::operation_aborted);
            else
                EXPECT_EQ(t->target()->sha256, util::compute_sha256(content));
            break;
        case step::other_size:
            EXPECT_FALSE(t->finish(content.size() - 1, counted(e)));
            t->cancel();
            break;
        case step::file_gone:
            ASSERT_TRUE(t->finish(content.size(), counted(e)));
            ASSERT_TRUE(eventually([&] { return e->count == 1; }));
            EXPECT_EQ(e->last, boost::system::errc::no_such_file_or_directory);
            break;
        }
        drop(t);
        EXPECT_EQ(e->count, how == step::other_size ? 0 : 1);
    }
}

} // namespace
