/*
 * Exercises patch_copier, which builds a file from an old copy and a list of parts, some copied
 * over and some left as holes. The copy helper runs one operation to its end and checks that its
 * handler is called exactly once, and not from within async_copy. The result is built in a
 * temporary file that takes the destination's place at the end, so after a failure the tests look
 * for an untouched destination and for no names starting with a tilde.
 */
#include "core/linux/patch_copier.h"

#include "core/core/digest/digest.h"
#include "file_io_fixture.h"
#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <optional>

using namespace velbox;
using boost::system::error_code;
using core::digest_patch;
using core::patch_copier;

namespace {

class PatchCopierTest : public ::testing::Test {
protected:
    // A part is given as length, offset and a third number. With 0 there, the bytes come from the
    // old file at that offset; with 1, the part is a hole.
    std::shared_ptr<digest_patch> patch_of(std::vector<digest_patch::part> parts) {
        auto p = std::make_shared<digest_patch>();
        p->parts = std::move(parts);
        return p;
    }
    error_code copy(const std::string& dst, const std::string& old,
                    std::shared_ptr<digest_patch> patch) {
        patch_copier copier(io);
        std::optional<error_code> result;
        int calls = 0;
        copier.async_copy(dst, old, patch, [&](const error_code& ec) {
            result = ec;
            ++calls;
        });
        EXPECT_EQ(calls, 0) << "posted, never inline";
        test::run_until(io, [&] { return result.has_value(); });
        // Keeps the service going after the result is in, so that a second call of the handler
        // would raise the count.
        test::drain(io);
        EXPECT_EQ(calls, 1);
        return *result;
    }
    std::vector<std::string> leftovers() {
        std::vector<std::string> t;
        for (auto& n : dir.list())
            if (n.front() == '~')
                t.push_back(n);
        return t;
    }

    // Declared first and so destroyed last, after the service and the folder.
    test::io_recorder ios;
    boost::asio::io_service io;
    test::temp_dir dir;
};

TEST_F(PatchCopierTest, SuppliedPartsMoveDownloadedPartsStayHoles) {
    const std::string old = test::pattern(300);
    test::write_file(dir / "old", old);
    auto patch = patch_of({{100, 0, 0}, {50, 100, 1}, {30, 200, 0}});
    EXPECT_FALSE(copy(dir / "new", dir / "old", patch));
    // A hole causes no reads or writes but takes up room in the result: the third part is read at
    // 200 and written at 100 + 50 = 150.
    EXPECT_EQ(ios.records(), (std::vector<test::io_record>{
                                 {'r', 0, 100}, {'w', 0, 100}, {'r', 200, 30}, {'w', 150, 30}}));
    EXPECT_EQ(test::read_file(dir / "new"),
              old.substr(0, 100) + std::string(50, '\0') + old.substr(200, 30));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(PatchCopierTest, ResultSizes) {
    const std::string old = test::pattern(300);
    test::write_file(dir / "old", old);
    struct {
        std::vector<digest_patch::part> parts;
        std::string expected;
    } cases[] = {
        {{{10, 5, 0}, {20, 10, 1}}, old.substr(5, 10)},
        {{{20, 0, 1}, {30, 20, 1}}, ""},
        {{{0, 0, 0}}, ""},
    };
    // A hole at the end adds nothing to the size: 10 copied bytes and a hole of 20 give a file of
    // 10, and holes alone give an empty file. The rounds share one destination, so bytes left from
    // the round before would show.
    for (auto& c : cases) {
        EXPECT_FALSE(copy(dir / "new", dir / "old", patch_of(c.parts)));
        EXPECT_EQ(test::read_file(dir / "new"), c.expected);
    }
}

TEST_F(PatchCopierTest, LongPartInBufferSizedSteps) {
    const std::string old = test::pattern(50000);
    test::write_file(dir / "old", old);
    EXPECT_FALSE(copy(dir / "new", dir / "old", patch_of({{40000, 1000, 0}})));
    // 40000 bytes go in steps of 16384, 16384 and 7232, each written before the next is read.
    // Reading starts at 1000 and writing at 0, so the two offsets stay 1000 apart.
    EXPECT_EQ(ios.records(), (std::vector<test::io_record>{{'r', 1000, 16384},
                                                           {'w', 0, 16384},
                                                           {'r', 17384, 16384},
                                                           {'w', 16384, 16384},
                                                           {'r', 33768, 7232},
                                                           {'w', 32768, 7232}}));
    EXPECT_EQ(test::read_file(dir / "new"), old.substr(1000, 40000));
}

TEST_F(PatchCopierTest, RebuildsInPlace) {
    const std::string old = test::pattern(200);
    test::write_file(dir / "f", old);
    // Old copy and destination are the same file, so it must stay readable until the new content
    // is complete.
    EXPECT_FALSE(copy(dir / "f", dir / "f", patch_of({{100, 50, 0}, {50, 100, 1}})));
    EXPECT_EQ(test::read_file(dir / "f"), old.substr(50, 100));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(PatchCopierTest, FailuresLeaveTheDestination) {
    test::write_file(dir / "dst", "keep");
    // With 120 bytes, the first part of the second copy below fits, but the next wants bytes 50 to
    // 150 and runs out after 70. The failure thus comes when part of the result has already been
    // written.
    test::write_file(dir / "short", test::pattern(120));
    EXPECT_EQ(copy(dir / "dst", dir / "missing", patch_of({{10, 0, 0}})),
              error_code(ENOENT, boost::system::generic_category()));
    // An old copy that ends before a supplied part does: no commit.
    EXPECT_EQ(copy(dir / "dst", dir / "short", patch_of({{100, 0, 0}, {100, 50, 0}})),
              boost::asio::error::eof);
    EXPECT_EQ(test::read_file(dir / "dst"), "keep");
    EXPECT_TRUE(leftovers().empty());

    // The subfolder makes the destination a folder with content, so its survival shows that
    // nothing was removed to make room.
    boost::filesystem::create_directories(dir / "folder/sub");
    EXPECT_EQ(copy(dir / "folder", dir / "short", patch_of({{10, 0, 0}})),
              error_code(EISDIR, boost::system::system_category()));
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "folder/sub"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(PatchCopierTest, CloseWhileReadingCancels) {
    // Large enough for seven steps, so the copy is still under way when the first block has been
    // written.
    test::write_file(dir / "old", test::pattern(100000));
    test::write_file(dir / "dst", "keep");
    patch_copier copier(io);
    // A list instead of a single value, so that a second call would be noticed.
    std::vector<error_code> results;
    copier.async_copy(dir / "dst", dir / "old", patch_of({{100000, 0, 0}}),
                      [&](const error_code& ec) { results.push_back(ec); });
    test::run_until(io, [&] {
        return ios.records().size() >=
               2; // the first block has been written: a temporary file exists
    });
    // The handler still runs after this, once, with operation_aborted.
    copier.close();
    test::run_until(io, [&] { return !results.empty(); });
    test::drain(io);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], boost::asio::error::operation_aborted);
    EXPECT_EQ(test::read_file(dir / "dst"), "keep");
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
