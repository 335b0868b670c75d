/*
 * Exercises photo_history, which keeps name, size and digest records in numbered files of a
 * folder, through its public calls and its log. The expected file bytes come from an encoder
 * written here, so a mistake in the class's own encoding cannot confirm itself. The fixture opens
 * a folder and runs the io_service until a result or a log text appears, and timers are set to an
 * hour unless a test needs one to fire. An open history starts with one lock; releasing the last
 * lock writes the waiting batch, while a flush writes it and closes the history. The tests cover
 * loading, batching, rotation over ten files, locking and recovery after a failed write.
 */
#include "core/photo/photo_history.h"

#include "photo_test_util.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <utime.h>

#include <memory>
#include <optional>

using namespace velbox;
using core::detail::history_file_name;
using core::detail::photo_history;

namespace {

// The bytes count up from the seed and wrap at 256, so two different seeds give digests that
// differ in every byte.
util::sha256 digest_of(unsigned char seed) {
    util::sha256 d;
    for (std::size_t i = 0; i < d.size(); ++i)
        d.data()[i] = static_cast<unsigned char>(seed + i);
    return d;
}

// A record as the files hold it, encoded here on its own: LEB128 length,
// name, LEB128 size, the 32 digest bytes.
std::string leb128(std::uint64_t v) {
    std::string out;
    // Seven bits go out at a time, lowest first, with the high bit set while more follow. For 300
    // the low bits are 0x2c and 2 remains, giving the bytes 0xac 0x02. The do-while makes a value
    // of 0 still produce one byte.
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
    return out;
}
// For "IMG_0001.JPG" with size 300 this gives 1 + 12 + 2 + 32 = 47 bytes; for "b" with size 5 it
// gives 1 + 1 + 1 + 32 = 35.
std::string record(const std::string& name, std::uint64_t size, unsigned char seed) {
    util::sha256 d = digest_of(seed);
    return leb128(name.size()) + name + leb128(size) +
           std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Long enough that a timer set to it does not fire during a test, so that whatever gets written or
// closed was caused by a call.
const auto hour = boost::posix_time::hours(1);

class PhotoHistoryTest : public ::testing::Test {
protected:
    // The first duration belongs to the buffer timer that writes a batch, the second to the
    // release timer that closes an unlocked history.
    PhotoHistoryTest() { history->set_timer_durations(hour, hour); }
    ~PhotoHistoryTest() override {
        // Destroyed first, while the io_service and the log it refers to still exist; the loop
        // then serves what it left queued.
        history.reset();
        // Lets the completions of the last writes run before the service goes.
        for (;;) {
            // A service that has run out of work stays stopped until it is restarted. The loop
            // ends once 200 ms pass without a handler to run.
            io.restart();
            if (io.run_one_for(std::chrono::milliseconds(200)) == 0)
                break;
        }
    }

    std::string file(unsigned n) const { return dir / history_file_name(n); }

    // Shared between the test and the handler, so a completion that arrives after the test has
    // returned still writes to live memory.
    struct open_result {
        std::optional<boost::system::error_code> ec;
    };
    std::shared_ptr<open_result> start_open(const std::string& folder) {
        auto r = std::make_shared<open_result>();
        history->open(folder, [r](const boost::system::error_code& ec) { r->ec = ec; });
        return r;
    }
    void wait(const std::shared_ptr<open_result>& r) {
        ASSERT_TRUE(test::photo_run_until(io, [&] { return r->ec.has_value(); }));
    }
    boost::system::error_code open(const std::string& folder) {
        auto r = start_open(folder);
        wait(r);
        // The optional is empty only if wait() has given up, and that has already been recorded as
        // a failure; value_or avoids reading an empty optional.
        return r->ec.value_or(boost::system::error_code());
    }
    // Counts over the whole log, not from the moment of the call. Waiting for a repeated message
    // therefore needs the total number, as with the second "bytes written" in the batch test.
    void wait_log(const std::string& piece, std::size_t times = 1) {
        ASSERT_TRUE(test::photo_run_until(io, [&] { return log.count(piece) >= times; }))
            << "missing: " << piece << "\nlog:\n"
            << log.text();
    }

    boost::asio::io_service io;
    test::photo_test_log log;
    test::photo_temp_dir dir;
    // Declared last because its initialiser uses the io_service and the log.
    std::unique_ptr<photo_history> history = std::make_unique<photo_history>(io, log);
};

TEST_F(PhotoHistoryTest, AddedPhotosAreWrittenAsRecordsAndReadBack) {
    ASSERT_FALSE(open(dir.path()));
    EXPECT_TRUE(log.has("HISTORY empty"));
    history->add("IMG_0001.JPG", 300, digest_of(1));
    history->add("b", 5, digest_of(2));
    EXPECT_TRUE(history->contains_name_size("IMG_0001.JPG", 300));
    EXPECT_FALSE(history->contains_name_size("IMG_0001.JPG", 301));
    EXPECT_TRUE(history->contains_sha256(digest_of(2)));
    EXPECT_FALSE(history->contains_sha256(digest_of(3)));

    // Writes the batch and closes the history although the lock from the open has not been
    // released. The closed history then answers false even for a digest it has just saved.
    history->flush();
    wait_log("HISTORY closed");
    const std::string expected = record("IMG_0001.JPG", 300, 1) + record("b", 5, 2);
    EXPECT_EQ(test::photo_read_file(file(0)), expected);
    // The first batch of an empty folder starts its first file.
    EXPECT_TRUE(log.has("HISTORY file is full"));
    EXPECT_TRUE(log.has("HISTORY writing " + std::to_string(expected.size()) + " bytes"));
    EXPECT_TRUE(log.has("HISTORY " + std::to_string(expected.size()) + " bytes written"));
    EXPECT_FALSE(history->is_open());
    EXPECT_FALSE(history->contains_sha256(digest_of(2)));

    ASSERT_FALSE(open(dir.path()));
    EXPECT_TRUE(log.has("HISTORY 2 items read"));
    EXPECT_TRUE(history->contains_name_size("IMG_0001.JPG", 300));
    EXPECT_TRUE(history->contains_sha256(digest_of(1)));
}

TEST_F(PhotoHistoryTest, ABatchIsWrittenOnceWhenItsTimerExpires) {
    // Both photos are added before the service runs again, so even a timer of 1 ms cannot fire
    // between them. They share one timer and one write.
    history->set_timer_durations(boost::posix_time::milliseconds(1), hour);
    ASSERT_FALSE(open(dir.path()));
    history->add("one.jpg", 1, digest_of(1));
    history->add("two.jpg", 2, digest_of(2));
    wait_log("bytes written");
    EXPECT_EQ(log.count("HISTORY setting buffer timer"), 1u);
    EXPECT_TRUE(log.has("HISTORY buffer timer signaled"));
    EXPECT_EQ(log.count("HISTORY writing "), 1u);
    EXPECT_EQ(test::photo_read_file(file(0)), record("one.jpg", 1, 1) + record("two.jpg", 2, 2));
    // Still locked: the history stays open and keeps adding to the same file.
    EXPECT_TRUE(history->is_open());
    history->add("three.jpg", 3, digest_of(3));
    // The third photo starts a batch of its own, and its record must be appended behind the first
    // two.
    wait_log("bytes written", 2);
    EXPECT_EQ(test::photo_read_file(file(0)),
              record("one.jpg", 1, 1) + record("two.jpg", 2, 2) + record("three.jpg", 3, 3));
}

// One folder to load: the files by number with their bytes, the photos that must and must not be
// known afterwards, and the log line with the number of items read.
struct load_case {
    const char* what;
    std::vector<std::pair<unsigned, std::string>> files;
    std::vector<std::pair<std::string, std::uint64_t>> found, missing;
    const char* count_line;
};

TEST_F(PhotoHistoryTest, FilesLoadRecordByRecord) {
    const std::string long_1000(1000, 'n'), long_1001(1001, 'm');
    // The whole record takes 1 + 7 + 1 + 32 = 41 bytes. Its first 12 contain the length, the name,
    // the size and three digest bytes, so the cut falls inside the digest and the name must not be
    // accepted.
    const std::string cut = record("cut.jpg", 9, 9);
    // In the damage case every byte has its continuation bit set, so the length runs on past the
    // ten bytes that a 64-bit LEB128 number can take. The file yields no records, yet the file
    // after it must still be read.
    const std::vector<load_case> cases = {
        {"a partial record at the end is left out",
         {{0, record("a.jpg", 1, 1) + cut.substr(0, 12)}},
         {{"a.jpg", 1}},
         {{"cut.jpg", 9}},
         "HISTORY 1 items read"},
        {"long names are read whole and the next record stays aligned",
         {{0, record(long_1000, 7, 1) + record(long_1001, 8, 2) + record("after", 3, 3)}},
         {{long_1000, 7}, {long_1001, 8}, {"after", 3}},
         {},
         "HISTORY 3 items read"},
        {"equal records are kept twice",
         {{0, record("same", 2, 4) + record("same", 2, 4)}},
         {{"same", 2}},
         {},
         "HISTORY 2 items read"},
        {"a missing number does not end the files",
         {{0, record("zero", 1, 1)}, {1, record("one", 1, 2)}, {3, record("three", 1, 3)}},
         {{"zero", 1}, {"one", 1}, {"three", 1}},
         {},
         "HISTORY 3 items read"},
        {"a damaged file keeps what came before the damage",
         {{0, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)},
          {1, record("next", 4, 5)}},
         {{"next", 4}},
         {},
         "HISTORY 1 items read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::photo_temp_dir folder;
        for (const auto& [n, bytes] : c.files)
            test::photo_write_file(folder / history_file_name(n), bytes);
        // The log keeps growing over the cases, and some share the same count line. Searching from
        // this position prevents a match with an earlier case.
        const std::size_t mark = log.text().size();
        ASSERT_FALSE(open(folder.path()));
        EXPECT_NE(log.text().find(c.count_line, mark), std::string::npos) << log.text();
        for (const auto& [name, size] : c.found)
            EXPECT_TRUE(history->contains_name_size(name, size)) << name.substr(0, 20);
        for (const auto& [name, size] : c.missing)
            EXPECT_FALSE(history->contains_name_size(name, size)) << name;
        // Drops the lock taken by the open. The flush then closes the history, which must be done
        // before the next case can start on another folder.
        history->release();
        history->flush();
        ASSERT_TRUE(test::photo_run_until(io, [&] { return !history->is_open(); }));
    }
}

// The files are created in the order 3, 0, 1, so reading them in creation order would fail. Number
// 2 is left out to show that a gap is passed over without an attempt to read it.
TEST_F(PhotoHistoryTest, FilesAreReadInTheirNumberOrder) {
    test::photo_write_file(file(3), record("three", 1, 3));
    test::photo_write_file(file(0), record("zero", 1, 1));
    test::photo_write_file(file(1), record("one", 1, 2));
    ASSERT_FALSE(open(dir.path()));
    auto at0 = log.where("HISTORY reading file \"~history-000\"");
    auto at1 = log.where("HISTORY reading file \"~history-001\"");
    auto at3 = log.where("HISTORY reading file \"~history-003\"");
    // Checking the last position is enough: if either of the others were missing, its npos could
    // not be less than the next one.
    ASSERT_NE(at3, std::string::npos);
    EXPECT_LT(at0, at1);
    EXPECT_LT(at1, at3);
    EXPECT_FALSE(log.has("~history-002"));
    EXPECT_TRUE(log.has("HISTORY file \"~history-001\" " +
                        std::to_string(record("one", 1, 2).size()) + " bytes read"));
}

TEST_F(PhotoHistoryTest, LongNamesAreAddedAndWrittenWhole) {
    ASSERT_FALSE(open(dir.path()));
    // The lengths differ in their encoding too: 1000 and 1001 need two LEB128 bytes, while 20000
    // lies above 2^14 and needs three.
    const std::string names[] = {std::string(1000, 'y'), std::string(1001, 'x'),
                                 std::string(20000, 'z')};
    std::string written;
    for (unsigned char n = 0; n < 3; ++n) {
        history->add(names[n], 10 + n, digest_of(n));
        EXPECT_TRUE(history->contains_name_size(names[n], 10 + n));
        EXPECT_TRUE(history->contains_sha256(digest_of(n)));
        written += record(names[n], 10 + n, n);
    }
    history->flush();
    wait_log("HISTORY closed");
    EXPECT_EQ(test::photo_read_file(file(0)), written);
}

// A file of `size` bytes (over 2^14, under 2^21) holding one record: a
// three-byte length, the name, a one-byte size and the digest.
std::string filler(std::size_t size, unsigned char seed) {
    // The name takes what the other parts leave. For 262100 bytes it has 262064 characters, a
    // length that does encode in three bytes.
    return record(std::string(size - 3 - 1 - 32, 'f'), 1, seed);
}

TEST_F(PhotoHistoryTest, TenFilesRotateOutTheOldest) {
    std::vector<std::string> old(10);
    for (unsigned n = 0; n < 10; ++n) {
        // Only the last file is large, because it is the one that new records continue.
        old[n] = n == 9 ? filler(262100, 9) : record("p" + std::to_string(n), n, n);
        test::photo_write_file(file(n), old[n]);
    }
    ASSERT_FALSE(open(dir.path()));
    ASSERT_TRUE(log.has("HISTORY 10 items read"));
    // The first record continues the last file whatever its size; the next
    // one would take that batch past the limit and starts a new file.
    history->add("first.jpg", 100, digest_of(20));
    history->add("second.jpg", 200, digest_of(21));
    history->flush();
    wait_log("HISTORY closed");

    EXPECT_TRUE(log.has("HISTORY removing file \"~history-000\""));
    EXPECT_TRUE(log.has("HISTORY renaming file \"~history-001\" to \"~history-000\""));
    EXPECT_TRUE(log.has("HISTORY renaming file \"~history-009\" to \"~history-008\""));
    // Every file has moved down by one number, so file n holds what was in n + 1. The old file 9
    // is now file 8 and carries the first new record, which leaves number 9 for the second.
    for (unsigned n = 0; n < 8; ++n)
        EXPECT_EQ(test::photo_read_file(file(n)), old[n + 1]) << n;
    EXPECT_EQ(test::photo_read_file(file(8)), old[9] + record("first.jpg", 100, 20));
    EXPECT_EQ(test::photo_read_file(file(9)), record("second.jpg", 200, 21));
}

// The first record continues the file with the highest number, 3. The new file then fills the gap
// at 2 instead of taking 4, and because a number was free, nothing is removed or renamed.
TEST_F(PhotoHistoryTest, RotationTakesTheFirstFreeNumber) {
    test::photo_write_file(file(0), record("zero", 1, 1));
    test::photo_write_file(file(1), record("one", 1, 2));
    const std::string big = filler(262100, 3);
    test::photo_write_file(file(3), big);
    ASSERT_FALSE(open(dir.path()));
    history->add("first.jpg", 100, digest_of(20));
    history->add("second.jpg", 200, digest_of(21));
    history->flush();
    wait_log("HISTORY closed");
    EXPECT_EQ(test::photo_read_file(file(3)), big + record("first.jpg", 100, 20));
    EXPECT_EQ(test::photo_read_file(file(2)), record("second.jpg", 200, 21));
    EXPECT_FALSE(log.has("HISTORY renaming"));
    EXPECT_FALSE(log.has("HISTORY removing"));
}

TEST_F(PhotoHistoryTest, LocksFollowTheOpenHistory) {
    // With no folder open there is nothing to hold, so the lock is refused.
    EXPECT_FALSE(history->lock());
    EXPECT_TRUE(log.has("HISTORY lock failed"));
    ASSERT_FALSE(open(dir.path()));
    // The open already holds one lock and this is the second. The log shows the count before each
    // change: 1 when locking, then 2 at the first release.
    EXPECT_TRUE(history->lock());
    EXPECT_TRUE(log.has("HISTORY locking, locks = 1"));
    history->add("kept.jpg", 3, digest_of(5));
    history->release();
    EXPECT_TRUE(log.has("HISTORY releasing, locks = 2"));
    history->release();
    // The last release writes the batch at once, then the release timer runs.
    wait_log("HISTORY setting release timer");
    EXPECT_EQ(test::photo_read_file(file(0)), record("kept.jpg", 3, 5));

    // A lock within the release time keeps the history open.
    EXPECT_TRUE(history->lock());
    // The cancelled timer had an hour left; what matters is that the batch is already on disk and
    // the history remains usable without a new load.
    wait_log("HISTORY release timer cancelled");
    EXPECT_TRUE(history->is_open());

    // Set while no release timer is running, so the next release starts one with the new duration
    // of 1 ms.
    history->set_timer_durations(hour, boost::posix_time::milliseconds(1));
    history->release();
    wait_log("HISTORY release timer signaled");
    EXPECT_FALSE(history->is_open());
    EXPECT_FALSE(history->lock());
    EXPECT_FALSE(history->contains_sha256(digest_of(5)));

    // An open reads the folder again.
    ASSERT_FALSE(open(dir.path()));
    EXPECT_TRUE(log.has("HISTORY 1 items read"));
    EXPECT_TRUE(history->contains_sha256(digest_of(5)));
}

TEST_F(PhotoHistoryTest, AnotherFolderWaitsForTheLocksToGo) {
    test::photo_temp_dir other;
    test::photo_write_file(other / history_file_name(0), record("other.jpg", 1, 7));
    ASSERT_FALSE(open(dir.path()));
    // The lock from the first open is still held, so a different folder is refused at once and the
    // first one stays open.
    EXPECT_EQ(open(other.path()), boost::asio::error::operation_aborted);
    EXPECT_TRUE(history->is_open());

    history->release();
    // The release timer still has an hour to go, so this open has to close the first folder itself
    // instead of waiting for the timer.
    ASSERT_FALSE(open(other.path()));
    EXPECT_TRUE(log.has("HISTORY closed"));
    EXPECT_TRUE(history->contains_name_size("other.jpg", 1));
}

TEST_F(PhotoHistoryTest, ANewerOpenSupersedesALoadInProgress) {
    test::photo_temp_dir first, second;
    test::photo_write_file(first / history_file_name(0), record("first.jpg", 1, 1));
    test::photo_write_file(second / history_file_name(0), record("second.jpg", 2, 2));
    // Nothing runs between the two calls, so the first load is still reading.
    auto a = start_open(first.path());
    auto b = start_open(second.path());
    wait(a);
    wait(b);
    // The superseded open must still complete, with an error, so that its caller is not left
    // waiting.
    EXPECT_EQ(*a->ec, boost::asio::error::operation_aborted);
    EXPECT_FALSE(*b->ec);
    EXPECT_TRUE(log.has("HISTORY file \"~history-000\" read cancelled"));
    // Both folders use the same file name, so the log cannot tell which one was loaded. The
    // different photo names can.
    EXPECT_TRUE(history->contains_name_size("second.jpg", 2));
    EXPECT_FALSE(history->contains_name_size("first.jpg", 1));
}

TEST_F(PhotoHistoryTest, AMissingFolderFailsTheOpen) {
    // The caller sees operation_aborted here too, not an error that names the missing folder; the
    // log line marks the failed start.
    EXPECT_EQ(open(dir / "missing"), boost::asio::error::operation_aborted);
    EXPECT_TRUE(log.has("HISTORY initialization failed"));
    EXPECT_FALSE(history->is_open());
}

TEST_F(PhotoHistoryTest, AnOpenWhileClosingIsServedByAFreshLoad) {
    ASSERT_FALSE(open(dir.path()));
    history->add("new.jpg", 4, digest_of(3));
    history->flush();
    // Requested before the service runs again, so the flush has not finished closing. The open
    // must wait for that instead of joining the history that is going away.
    auto again = start_open(dir.path());
    wait(again);
    EXPECT_FALSE(*again->ec);
    // The folder was empty at the first open, so an item count of 1 can come only from a load made
    // after the flushed record reached the file.
    EXPECT_LT(log.where("HISTORY closed"), log.where("HISTORY 1 items read"));
    EXPECT_TRUE(history->contains_name_size("new.jpg", 4));
}

TEST_F(PhotoHistoryTest, AFailedWriteIsRetriedAtItsOffsetWhenReleased) {
    const std::string before = record("old.jpg", 1, 1);
    test::photo_write_file(file(0), before);
    ASSERT_FALSE(open(dir.path()));
    history->add("new.jpg", 2, digest_of(2));
    // The file's place is taken by a directory while the batch waits.
    boost::filesystem::rename(file(0), dir / "aside");
    // A directory under the file's name makes opening it for writing fail, whatever the
    // permissions of the user running the test.
    boost::filesystem::create_directory(file(0));
    history->release();
    wait_log("HISTORY write error \x07 (\"");
    // A failed write must not lose the batch: the photo stays known in memory and remains due to
    // be written.
    EXPECT_TRUE(history->contains_name_size("new.jpg", 2));

    boost::filesystem::remove(file(0));
    boost::filesystem::rename(dir / "aside", file(0));
    // The retry waits an hour here; the next last release writes it at once.
    ASSERT_TRUE(history->lock());
    history->release();
    wait_log("bytes written");
    // The old record takes 1 + 7 + 1 + 32 = 41 bytes, so the retried batch belongs at offset 41.
    // Any other place would overwrite the old record or leave a gap.
    EXPECT_EQ(test::photo_read_file(file(0)), before + record("new.jpg", 2, 2));
    history->flush();
    wait_log("HISTORY closed");
}

TEST_F(PhotoHistoryTest, LatestWriteTimeIsTheNewestFile) {
    using boost::posix_time::ptime;
    // An empty path and a folder without history files both give negative infinity, which compares
    // as earlier than any real time.
    EXPECT_TRUE(photo_history::latest_write_time("").is_neg_infinity());
    EXPECT_TRUE(photo_history::latest_write_time(dir.path()).is_neg_infinity());
    test::photo_write_file(file(0), "x");
    test::photo_write_file(file(4), "y");
    // The newer time goes to the lower number, so taking the time of the last file instead of the
    // latest time would give 1000 and fail.
    struct utimbuf older{1000, 1000}, newer{5000, 5000};
    ASSERT_EQ(::utime(file(0).c_str(), &newer), 0);
    ASSERT_EQ(::utime(file(4).c_str(), &older), 0);
    EXPECT_EQ(photo_history::latest_write_time(dir.path()), boost::posix_time::from_time_t(5000));
}

} // namespace
