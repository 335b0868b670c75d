/*
 * Writes recent-item lists into a private temporary folder and reads them back, then damages the
 * stored file or plants a marker and checks what is left on disk and in memory. The cases pin one
 * protocol between the two files: a read that fails on a damaged list leaves the marker behind, a
 * later read that finds a marker throws away both marker and list file, and a successful write
 * clears the marker. Because the marker outlives the call that left it, the order of reads and
 * writes inside a test matters.
 */
#include "core/core/index/recent_items.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

using velbox::core::recent_item;
using velbox::core::recent_item_list;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

struct recent_folder : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / fs::unique_path("vb-recent-%%%%-%%%%");
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    velbox::util::path folder() const { return velbox::util::path(dir.string()); }
    fs::path list_file() const { return dir / recent_item_list::file_name; }
    fs::path marker() const { return dir / recent_item_list::marker_name; }

    recent_item_list three() const {
        recent_item_list list;
        // 123456789 microseconds is 00:02:03.456789, so a format that kept whole seconds would
        // fail the round trip.
        const pt::ptime t(boost::gregorian::date(2026, 3, 4), pt::microseconds(123456789));
        list.emplace_back(velbox::util::path("a/b.txt"), velbox::util::path("/root/a/b.txt"), false, t,
                          std::string(64, 'a'));
        list.emplace_back(velbox::util::path("a"), velbox::util::path("/root/a"), true,
                          t + pt::seconds(1), "");
        // The name is two UTF-8 bytes outside ASCII. Its time is one microsecond after the first
        // item and so before the second, which means the list is not in time order and a reader or
        // writer that sorted it would be noticed.
        list.emplace_back(velbox::util::path("\xd0\xb6.bin"), velbox::util::path("/root/\xd0\xb6.bin"),
                          false, t + pt::microseconds(1), std::string(64, '0'));
        return list;
    }
};

using RecentItems = recent_folder;

void expect_same(const recent_item_list& a, const recent_item_list& b) {
    // ASSERT leaves this helper at once on a size mismatch, which keeps the loop from running `j`
    // past the end of `b`; the calling test itself goes on.
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        EXPECT_EQ(i->relative_path().string(), j->relative_path().string());
        EXPECT_EQ(i->local_path().string(), j->local_path().string());
        EXPECT_EQ(i->is_directory(), j->is_directory());
        EXPECT_EQ(i->time(), j->time());
        EXPECT_EQ(i->digest(), j->digest());
    }
}

} // namespace

TEST_F(RecentItems, WriteThenReadGivesTheSameItemsInOrder) {
    const recent_item_list list = three();
    recent_item_list::write(list, folder());
    ASSERT_TRUE(fs::exists(list_file()));
    recent_item_list back;
    recent_item_list::read(back, folder());
    expect_same(list, back);
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RecentItems, CopiesDoNotShareTheirItems) {
    recent_item_list list = three();
    recent_item_list copy;
    copy.assign(list);
    list.front() = recent_item();
    EXPECT_EQ(copy.front().relative_path().string(), "a/b.txt");
    EXPECT_TRUE(list.front().relative_path().string().empty());
}

TEST_F(RecentItems, AMissingFileLeavesTheListAndNoMarker) {
    // Starting with three items tells an untouched list from one that was cleared.
    recent_item_list list = three();
    recent_item_list::read(list, folder());
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RecentItems, ALeftOverMarkerDiscardsTheListFile) {
    recent_item_list::write(three(), folder());
    // The list file is intact here, so the marker alone must cause it to be discarded.
    std::ofstream(marker().string()).close();
    recent_item_list list;
    recent_item_list::read(list, folder());
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(fs::exists(list_file()));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RecentItems, ATruncatedFileLeavesTheMarkerAndTheNextWriteStartsFresh) {
    recent_item_list::write(three(), folder());
    const auto size = fs::file_size(list_file());
    fs::resize_file(list_file(), size / 2);
    recent_item_list list;
    EXPECT_NO_THROW(recent_item_list::read(list, folder()));
    EXPECT_TRUE(fs::exists(marker()));
    recent_item_list one;
    one.push_back(three().back());
    // The marker from the failed read is still there. If this write left it in place, the next
    // read would discard the new file.
    recent_item_list::write(one, folder());
    EXPECT_FALSE(fs::exists(marker()));
    recent_item_list back;
    recent_item_list::read(back, folder());
    expect_same(one, back);
}

// One flipped bit in a count or a length: the read is refused before it
// makes room for what the file cannot hold, the list stays as it was, and the
// next write replaces the damaged file.
TEST_F(RecentItems, AFlippedBitInACountOrLengthIsADamagedFile) {
    // Flipping bit 20 turns the count 3 into 1048579 and the length 7 into 1048583; bit 40 turns
    // 64 into 1099511627840.
    const struct {
        const char* name;
        std::uint64_t value; // as the file holds it, 8 bytes little-endian
        int bit;
    } rows[] = {
        {"item count", 3, 20},
        {"path length", 7, 20}, // "a/b.txt"
        {"digest length", 64, 40},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        recent_item_list::write(three(), folder());
        std::string bytes;
        {
            std::ifstream in(list_file().string(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string field(8, '\0');
        for (int i = 0; i < 8; ++i)
            field[i] = char((r.value >> (8 * i)) & 0xff);
        // The first match is taken, so the value must not occur earlier in the file as the same
        // eight bytes.
        const auto at = bytes.find(field);
        ASSERT_NE(at, std::string::npos);
        // Bit 20 is mask 0x10 in byte 2 of the field, and bit 40 is mask 0x01 in byte 5.
        bytes[at + r.bit / 8] = char(bytes[at + r.bit / 8] ^ (1 << (r.bit % 8)));
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the read opens it.
        std::ofstream(list_file().string(), std::ios::binary | std::ios::trunc) << bytes;

        recent_item_list list;
        list.push_back(three().front());
        EXPECT_FALSE(recent_item_list::read(list, folder()));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.front().relative_path().string(), "a/b.txt");
        EXPECT_TRUE(fs::exists(marker()));

        recent_item_list::write(three(), folder());
        EXPECT_FALSE(fs::exists(marker()));
        recent_item_list back;
        EXPECT_TRUE(recent_item_list::read(back, folder()));
        expect_same(three(), back);
    }
}

TEST_F(RecentItems, AWriteIntoAMissingFolderLosesNothingAndThrowsNothing) {
    EXPECT_NO_THROW(recent_item_list::write(three(), velbox::util::path((dir / "absent").string())));
    EXPECT_FALSE(fs::exists(dir / "absent"));
}
