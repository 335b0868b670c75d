// The special folders: the bytes of "~special" and what a damaged file
// gives, the debounced write, binding a top-level directory and dropping it
// after a rename, the server's default folders and the relocation of a
// folder that the server moved.
#include "tests/core/core/local/local_events_fixture.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <filesystem>
#include <future>

namespace velbox::core::detail::test {
namespace {

namespace fs = std::filesystem;

// Only these four fields are set; whatever else the record holds keeps its default. In flags, 1 is
// customized and 2 is safe, so 3 stands for both.
local_special_url entry(int kind, const std::string& url, util::file_id id, unsigned char flags) {
    local_special_url e;
    e.type_ = kind;
    e.url_ = url;
    e.inode_ = id;
    e.flags_ = flags;
    return e;
}

// Goes through the production serializer, so a test compares or damages the very bytes that the
// core would write.
std::string image_of(const local_special_table& t) {
    std::vector<char> bytes;
    util::byte_output_vector<std::vector<char>> out(bytes);
    serialize_special_items(t, out);
    return std::string(bytes.begin(), bytes.end());
}

// The table a sink makes of the bytes, fed in pieces of `step` bytes; a
// write that throws ends the feeding.
std::pair<local_special_table, bool> parse(const std::string& bytes, std::size_t step) {
    // The sink shares ownership of the table and fills it in place, which is why the result is
    // copied out only after close(). Empty input never enters the loop, so the sink is closed
    // without a single write.
    auto target = std::make_shared<local_special_table>();
    special_sink sink(target);
    try {
        for (std::size_t i = 0; i < bytes.size(); i += step)
            sink.write(bytes.data() + i, std::min(step, bytes.size() - i));
    } catch (const boost::system::system_error&) {
    }
    // close() gives an error code that is set when no complete, matching table was read. This is
    // how a short file is noticed, since it need not make a write throw.
    const bool ok = !sink.close();
    return {*target, ok};
}

// The digest is the last 16 bytes. The image must be at least that long: for a shorter one the
// unsigned subtraction wraps and substr throws std::out_of_range.
std::string tail_checksum(const std::string& image) {
    return image.substr(image.size() - 16);
}

TEST(SpecialFile, OneEntryIsWrittenAsTheDocumentedBytes) {
    const local_special_table t{entry(1, "Downloads", util::file_id(1, 2), 3)};
    const std::string image = image_of(t);
    // The head holds the kind in its low bits, flag 1 as 0x40 and flag 2 as 0x20, so kind 1 with
    // flags 3 gives 0x61. Then come the name's length 9, the name, and the two numbers of the file
    // id. That is 2 + 9 + 2 = 13 bytes, and 30 with the end marker and the digest.
    const std::string body = std::string("\x61\x09", 2) + "Downloads" + std::string("\x01\x02", 2);
    ASSERT_EQ(image.size(), body.size() + 1 + 16);
    EXPECT_EQ(image.substr(0, body.size()), body);
    EXPECT_EQ(image[body.size()], '\0');
    // The end marker is not hashed; the trailer covers the entry bytes only.
    const std::string other = image_of({entry(1, "Downloadz", util::file_id(1, 2), 3)});
    EXPECT_NE(tail_checksum(image), tail_checksum(other));
    // Steps of 1 and 5 split the name and the digest across writes, so the sink has to carry its
    // state from one call to the next.
    for (std::size_t step : {std::size_t(1), std::size_t(5), image.size()}) {
        auto [back, ok] = parse(image, step);
        EXPECT_TRUE(ok);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].url_, "Downloads");
        EXPECT_EQ(back[0].inode_, util::file_id(1, 2));
        EXPECT_EQ(back[0].flags_, 3);
    }
}

TEST(SpecialFile, DamagedOrOddRecordsAreHandled) {
    // One ordinary entry, one of kind 4, and one with neither name, file id nor flags. Only
    // "Photos" may come back, yet the digest must still match over all that was written.
    const std::string good =
        image_of({entry(2, "Photos", util::file_id(3, 4), 2),
                  entry(4, "Odd", util::file_id(5, 6), 0), entry(3, "", util::file_id(), 0)});
    struct parse_case {
        const char* name;
        std::string bytes;
        std::size_t entries;
        bool ok;
    };
    std::string flipped = good;
    // Bytes 0 and 1 are the head and the length, so byte 3 is the "h" of "Photos", which becomes
    // "i". The record stays well formed and only the digest can tell.
    flipped[3] ^= 1;
    const parse_case cases[] = {
        {"kind 4 and empty records are skipped but hashed", good, 1, true},
        {"bytes after the trailer are ignored", good + "junk", 1, true},
        {"a changed byte fails the checksum", flipped, 0, false},
        {"a short file gives nothing", good.substr(0, good.size() - 3), 0, false},
        {"an empty file gives nothing", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [t, ok] = parse(c.bytes, 7);
        EXPECT_EQ(t.size(), c.entries);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(SpecialFile, TheReaderTakesATableOnlyWhenItsDigestMatches) {
    // A target that already holds an entry shows whether a read replaced the table or left it
    // alone; an empty one could not tell a refusal from an empty result.
    const local_special_table before{entry(2, "Old", util::file_id(7, 7), 0)};
    // Heads 0x43 and 0x21: customised without safe, and safe alone.
    const local_special_table t{entry(3, "Shots", util::file_id(1, 2), 1),
                                entry(1, std::string(300, 'd'), util::file_id(3, 400), 2),
                                entry(2, "", util::file_id(5, 6), 3)};
    const std::string image = image_of(t);
    // The kind 1 entry stands second in the table but is written first: 0x21 is kind 1 with flag
    // 2.
    ASSERT_EQ(std::uint8_t(image[0]), 0x21);
    // Entries come back by kind; each split point gives what one write gives.
    for (std::size_t cut = 0; cut <= image.size(); ++cut) {
        auto target = std::make_shared<local_special_table>(before);
        special_sink sink(target);
        // write() returns how many bytes it took. At cut 0 the first write is empty and must
        // neither fail nor end the reading; at the last cut the second one is.
        EXPECT_EQ(sink.write(image.data(), cut), cut);
        EXPECT_EQ(sink.write(image.data() + cut, image.size() - cut), image.size() - cut);
        ASSERT_TRUE(sink.completed()) << cut;
        ASSERT_EQ(target->size(), 3u) << cut;
        EXPECT_EQ((*target)[0].type_, 1);
        EXPECT_EQ((*target)[0].flags_, 2);
        EXPECT_EQ((*target)[0].inode_, util::file_id(3, 400));
        // This nameless entry is kept because it carries a file id and flags, unlike the wholly
        // empty record of the test before.
        EXPECT_EQ((*target)[1].url_, "");
        EXPECT_EQ((*target)[2].type_, 3);
        EXPECT_EQ((*target)[2].url_, "Shots");
        EXPECT_EQ((*target)[2].flags_, 1);
        // Nothing after the end record is taken.
        EXPECT_EQ(sink.write("x", 1), 0u);
    }
    // A changed byte never reaches the target; one in a name, a file id or
    // the digest is refused as invalid.
    const std::size_t digest_at = image.size() - 16;
    // Each byte is damaged in turn, in one bit. Whatever it belongs to, the target must keep its
    // old entry and close() must report a failure, even where write() did not throw.
    for (std::size_t at = 0; at < image.size(); ++at) {
        std::string damaged = image;
        damaged[at] = char(damaged[at] ^ 1);
        auto target = std::make_shared<local_special_table>(before);
        special_sink sink(target);
        int thrown = 0;
        try {
            sink.write(damaged.data(), damaged.size());
        } catch (const boost::system::system_error& e) {
            thrown = e.code().value();
        }
        ASSERT_EQ(target->size(), 1u) << at;
        EXPECT_EQ((*target)[0].url_, "Old") << at;
        EXPECT_TRUE(sink.close()) << at;
        // The first entry's name is 300 bytes long, so its length takes two bytes after the head:
        // the name fills bytes 3 to 302. Only there and in the digest is the exact error demanded,
        // since a change to a head or a length can shift how the following bytes are read.
        const bool name_byte = at >= 3 && at < 303;
        if (name_byte || at >= digest_at)
            EXPECT_EQ(thrown, EINVAL) << at;
        // A sink that has thrown is finished: it takes no further bytes and so cannot pick up
        // again in the middle of a record.
        if (thrown)
            EXPECT_EQ(sink.write("x", 1), 0u);
    }
    // A name longer than any table holds fails at its length, before its
    // bytes are read; the longest allowed one reads back.
    for (const std::size_t length : {special_sink::max_url, special_sink::max_url + 1}) {
        const std::string big = image_of({entry(1, std::string(length, 'u'), util::file_id(1, 1), 0)});
        auto target = std::make_shared<local_special_table>(before);
        special_sink sink(target);
        int thrown = 0;
        try {
            // Eight bytes cover the head, the length and only the start of the name, so an error
            // here can come from nothing but the length.
            sink.write(big.data(), 8);
        } catch (const boost::system::system_error& e) {
            thrown = e.code().value();
        }
        if (length > special_sink::max_url) {
            EXPECT_EQ(thrown, EINVAL);
            EXPECT_EQ((*target)[0].url_, "Old");
            EXPECT_TRUE(sink.close());
        } else {
            EXPECT_EQ(thrown, 0);
            sink.write(big.data() + 8, big.size() - 8);
            ASSERT_TRUE(sink.completed());
            EXPECT_EQ((*target)[0].url_.size(), length);
        }
    }
    // An empty table is only its end record.
    auto target = std::make_shared<local_special_table>(before);
    special_sink sink(target);
    const std::string empty = image_of({});
    // One end marker and 16 digest bytes. Such a file is valid and replaces the old entry with
    // nothing, which differs from a damaged file that leaves the target as it was.
    ASSERT_EQ(empty.size(), 17u);
    sink.write(empty.data(), empty.size());
    EXPECT_TRUE(sink.completed());
    EXPECT_TRUE(target->empty());
}

TEST(SpecialFile, DefaultFolderValuesAreTakenOnlyBelowDisk) {
    struct value_case {
        std::vector<default_folder_element> x;
        std::vector<std::string> urls;
    };
    // The keys match with or without "d:" and in either case, and the slash before "disk" may be
    // missing. Escapes are decoded before the name is judged, so "%2e%2e" is refused as "..",
    // while the lone "%" of "100%" stays as it is. A folder named twice counts once, and an
    // unknown key gives nothing.
    const value_case cases[] = {
        {{{"d:downloads", "/disk/Downloads/"}, {"Screenshots", "disk/Shots"}},
         {"Downloads", "Shots"}},
        {{{"downloads", "/files/Downloads"}, {"photostream", "Photos"}}, {}},
        {{{"downloads", "/disk/My%20Files"}, {"photostream", "/disk/100%"}}, {"My Files", "100%"}},
        // Hostile names never reach the disk.
        {{{"downloads", "/disk/.."}, {"photostream", "/disk/a/b"}, {"screenshots", "/disk/%2e%2e"}},
         {}},
        {{{"downloads", "/disk/A"}, {"photostream", "/disk/A"}, {"other", "/disk/B"}}, {"A"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> urls;
        for (const auto& d : parse_default_folders(c.x, nullptr))
            urls.push_back(d.url_);
        EXPECT_EQ(urls, c.urls);
    }
    const auto f = parse_default_folders({{"photostream", "/disk/P"}}, nullptr);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].classify_);
}

TEST(SpecialFile, ADirectoryIsNotCopiedAcrossDevices) {
    struct statfs shm {
    }, work{};
    // The test needs two file systems. Equal types are taken as a reason to skip, because a plain
    // rename might then succeed and show nothing about crossing.
    if (::statfs("/dev/shm", &shm) != 0 || ::statfs("/tmp", &work) != 0 ||
        shm.f_type == work.f_type)
        GTEST_SKIP() << "no second file system";
    velbox::test::scratch_root root;
    char templ[] = "/dev/shm/velbox-special-XXXXXX";
    const std::string other = ::mkdtemp(templ);
    fs::create_directory(other + "/dir");
    boost::system::error_code ec;
    EXPECT_FALSE(rename_or_copy(util::path(other + "/dir"), util::path(root.path() + "/dir"), ec));
    // The caller gets the plain rename error for a directory and must deal with it; no partial
    // copy may be left at the destination.
    EXPECT_EQ(ec, boost::system::errc::cross_device_link);
    EXPECT_FALSE(fs::exists(root.path() + "/dir"));
    // A file crosses: copied, then removed at the source.
    std::ofstream(other + "/f") << "x";
    EXPECT_TRUE(rename_or_copy(util::path(other + "/f"), util::path(root.path() + "/f"), ec));
    EXPECT_TRUE(fs::exists(root.path() + "/f"));
    EXPECT_FALSE(fs::exists(other + "/f"));
    // This directory lies outside the scratch root, so it has to be removed by hand.
    fs::remove_all(other);
}

class SpecialFolders : public event_fixture {
protected:
    // The table's file lives in this directory, and the damaged-file test writes into it directly,
    // so it must exist before a test body runs.
    SpecialFolders() { fs::create_directory(at(".sync")); }
    std::string file() { return at(".sync/~special"); }
    // A reference to the core's live table, not a copy: hold the lock for as long as it is used.
    local_special_table& table() { return core_test_access::special_folders(*core); }
    util::file_status status(const std::string& rel) {
        util::file_status s;
        util::get_file_status_nothrow(s, util::path(at(rel)), true);
        return s;
    }
    // Reads the file and returns once the core reports completion. The lock is let go before the
    // wait, so a completion that needs it is not held up by this thread. The wait also keeps the
    // promise, a local, alive until the callback has set it.
    void read() {
        std::promise<void> done;
        {
            auto l = lock();
            core_test_access::read_special(*core, [&] { done.set_value(); });
        }
        done.get_future().wait();
    }
};

TEST_F(SpecialFolders, TheTableGoesThroughItsFile) {
    {
        auto l = lock();
        table().push_back(entry(1, "Downloads", util::file_id(1, 2), 3));
        // Without the second argument set, the write is only scheduled; nothing needs to be on
        // disk yet.
        core_test_access::write_special(*core, false);
        EXPECT_TRUE(core_test_access::special_write_armed(*core));
        core_test_access::write_special(*core, true); // takes the pending write's place
        EXPECT_FALSE(core_test_access::special_write_armed(*core));
    }
    // Waited for without the lock, as the file may appear after the call has returned.
    ASSERT_TRUE(velbox::test::eventually([&] { return fs::exists(file()); }));
    const std::string bytes = velbox::test::read_file(file());
    EXPECT_EQ(bytes, image_of({entry(1, "Downloads", util::file_id(1, 2), 3)}));
    {
        auto l = lock();
        // Emptied first, so that the entry found after the read can only have come from the file.
        table().clear();
    }
    read();
    {
        auto l = lock();
        ASSERT_EQ(table().size(), 1u);
        EXPECT_EQ(table()[0].url_, "Downloads");
    }
    EXPECT_TRUE(logged("SPEC Read 1 / Downloads / customized / safe"));
    auto l = lock();
    table().clear();
    core_test_access::write_special(*core, true);
    EXPECT_FALSE(fs::exists(file())); // an empty table removes the file
}

TEST_F(SpecialFolders, ADamagedFileReadsEmpty) {
    std::string bytes = image_of({entry(1, "Downloads", util::file_id(1, 2), 3)});
    // Byte 4 is the "w" of "Downloads", which becomes "W": still a plausible name, so the entry is
    // dropped because of the digest alone.
    bytes[4] ^= 0x20;
    std::ofstream(file(), std::ios::binary) << bytes;
    read();
    auto l = lock();
    EXPECT_TRUE(table().empty());
    EXPECT_TRUE(logged("SPEC Read empty"));
}

TEST_F(SpecialFolders, ATopLevelDefaultFolderIsBoundAndResetWhenRenamed) {
    make_dir("Downloads");
    {
        auto l = lock();
        // Set directly instead of through set_default_folders, so that the binding comes from the
        // directory check alone.
        core_test_access::default_folders(*core) = {default_special_url{1, "Downloads", false}};
        EXPECT_TRUE(
            core_test_access::check_special_folder(*core, "Downloads", status("Downloads")));
        ASSERT_EQ(table().size(), 1u);
        EXPECT_EQ(table()[0].url_, "Downloads");
        EXPECT_EQ(table()[0].flags_, 3); // customized: a listener is attached
        EXPECT_TRUE(core_test_access::special_write_armed(*core));
        // Seen again where it belongs: nothing changes.
        EXPECT_TRUE(
            core_test_access::check_special_folder(*core, "Downloads", status("Downloads")));
        EXPECT_EQ(table().size(), 1u);
    }
    // One event although the folder was checked twice: the second check must not announce it
    // again.
    EXPECT_EQ(events(1), std::vector<std::string>{"22 Downloads 1"});
    fs::rename(at("Downloads"), at("Elsewhere"));
    {
        auto l = lock();
        // With no default folders left, the directory cannot be bound anew under its new name. A
        // rename keeps the file id, which is how the entry for "Downloads" is still found from
        // "Elsewhere" and dropped. The event then names the folder as it is called now.
        core_test_access::default_folders(*core).clear();
        EXPECT_FALSE(
            core_test_access::check_special_folder(*core, "Elsewhere", status("Elsewhere")));
        EXPECT_TRUE(table().empty());
    }
    EXPECT_EQ(events(2), (std::vector<std::string>{"22 Downloads 1", "23 Elsewhere 1"}));
    EXPECT_TRUE(logged("SPEC Customizing 1 / \"Downloads\" / safe"));
    EXPECT_TRUE(logged("SPEC Resetting 1 / \"Elsewhere\""));
}

TEST_F(SpecialFolders, AFolderMovedByTheServerIsRelocated) {
    make_dir("Old");
    write_file("Old/photo.jpg");
    // A plain file holds the name that the folder must move to. It may not be lost or overwritten,
    // so it has to step aside.
    write_file("Downloads", "in the way");
    {
        auto l = lock();
        // The entry carries the directory's real file id, as a bound folder would; the new
        // location comes from the server's value in the next call.
        table().push_back(entry(1, "Old", status("Old").id, 3));
        core_test_access::set_default_folders(*core, {{"downloads", "/disk/Downloads/"}});
        ASSERT_EQ(table().size(), 1u);
        EXPECT_EQ(table()[0].url_, "Downloads");
        EXPECT_EQ(table()[0].flags_, 3);
    }
    EXPECT_TRUE(fs::is_directory(at("Downloads")));
    EXPECT_TRUE(fs::exists(at("Downloads/photo.jpg")));
    EXPECT_FALSE(fs::exists(at("Old")));
    int numbered = 0;
    // The file that stood in the way is looked for by prefix, so the test does not depend on how
    // the new name is formed, only that there is exactly one and its content is intact.
    for (const auto& e : fs::directory_iterator(root_.path()))
        if (e.path().filename().string().rfind("Downloads", 0) == 0 &&
            e.path().filename() != "Downloads") {
            EXPECT_EQ(velbox::test::read_file(e.path().string()), "in the way");
            ++numbered;
        }
    EXPECT_EQ(numbered, 1);
}

TEST_F(SpecialFolders, UnboundEntriesAreDroppedAndVerifyRebinds) {
    make_dir("Shots");
    auto l = lock();
    // Without a URL the entry names no folder, so it goes even though it has a file id and a flag.
    table().push_back(entry(3, "", util::file_id(9, 9), 1));
    core_test_access::drop_unbound_specials(*core);
    EXPECT_TRUE(table().empty());
    // A table apart from the core's own. "Shots" exists on disk but not under id 9/9, as if it had
    // been replaced, and "Missing" does not exist at all.
    local_special_table t{entry(3, "Shots", util::file_id(9, 9), 3),
                          entry(1, "Missing", util::file_id(8, 8), 2)};
    EXPECT_TRUE(core_test_access::verify_special_folders(*core, t));
    std::vector<std::string> got;
    // Each entry becomes kind, URL, "0" for no file id or "i" for some id, and flags. The kind 3
    // entry with flags 3 splits in two: "3Shotsi2" keeps the safe part and "3i1" the customized
    // part. Sorting makes the comparison independent of the table's order.
    for (const auto& e : t)
        got.push_back(std::to_string(e.type_) + e.url_ + (e.inode_ == util::file_id() ? "0" : "i") +
                      std::to_string(e.flags_));
    std::sort(got.begin(), got.end());
    // The moved directory gets its new id, the customized binding keeps
    // its old id without URL, the missing safe folder keeps its URL.
    EXPECT_EQ(got, (std::vector<std::string>{"1Missing02", "3Shotsi2", "3i1"}));
}

} // namespace
} // namespace velbox::core::detail::test
