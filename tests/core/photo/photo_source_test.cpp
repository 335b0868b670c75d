/*
 * Checks that a photo is streamed byte for byte from a start offset, either through the source's
 * own reads or straight from a local file, and that photo names become percent-encoded URLs. The
 * fixture runs an I/O service on a second thread and hands it to each stream, while the test
 * thread pulls the bytes out. The fake source notes the offset and length of each read, so a test
 * can compare the requests as well as the content. Entries must be filled in before the stream
 * that uses them is read.
 */
#include "core/photo/photo_source.h"

#include "photo_test_util.h"

#include <boost/iostreams/stream.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace velbox;
using core::detail::photo_source_thunk;
using core::detail::photo_stream_source;
using core::detail::weak_photo_source;

namespace {

// A photo source over entries held in memory or in local files; it records
// every read it serves. Called on the event thread only, read by the test
// after the stream is done.
class test_photo_source : public photo_source_thunk {
public:
    // A test sets either bytes or local: with a local path the content comes from that file and
    // bytes stays empty, so size() reports 0 for such an entry.
    struct entry {
        std::string name, bytes, local;
        // Serves at most this many bytes in all (a source that ends early).
        std::uint64_t serve_limit = ~std::uint64_t(0);
    };
    std::map<std::string, entry> entries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads; // offset, length
    // Taken by read() alone; it guards reads, not entries.
    std::mutex mutex;

    std::string first(const std::string&) override {
        return entries.empty() ? std::string() : entries.begin()->first;
    }
    std::string next(const std::string&, const std::string& e) override {
        // upper_bound finds the first key after e, so the walk goes on even if e itself is not in
        // the map; an empty string marks the end.
        auto it = entries.upper_bound(e);
        return it == entries.end() ? std::string() : it->first;
    }
    std::string local_path(const std::string&, const std::string& e) override {
        return entries.at(e).local;
    }
    std::string name(const std::string&, const std::string& e) override {
        return entries.at(e).name;
    }
    std::uint64_t size(const std::string&, const std::string& e) override {
        // Ignores serve_limit, so a cut entry still claims its full size. An unknown key makes
        // at() throw std::out_of_range.
        return entries.at(e).bytes.size();
    }
    std::uint64_t read(const std::string&, const std::string& e, char* buffer,
                       std::uint64_t length, std::uint64_t offset) override {
        std::lock_guard<std::mutex> lock(mutex);
        reads.emplace_back(offset, length);
        const auto& en = entries.at(e);
        // This check must come before the subtraction below, which is unsigned and would wrap.
        // With a limit of 1000, a read at offset 0 gives at most 1000 bytes and one at offset 1000
        // gives 0.
        if (offset >= std::min<std::uint64_t>(en.bytes.size(), en.serve_limit))
            return 0;
        std::uint64_t n = std::min<std::uint64_t>(
            length, std::min<std::uint64_t>(en.bytes.size(), en.serve_limit) - offset);
        std::memcpy(buffer, en.bytes.data() + offset, n);
        return n;
    }
};

// The i / 7 term keeps neighbouring 256-byte blocks from being equal. The pattern repeats only
// every 1792 bytes, which does not divide 262144, so a piece taken from the wrong place shows up
// as a mismatch.
std::string photo_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

class PhotoStreamSourceTest : public ::testing::Test {
protected:
    // The work object exists before the thread starts; without it run() could find nothing to do
    // and return before a stream posts anything.
    PhotoStreamSourceTest()
        : work_(std::make_unique<boost::asio::io_service::work>(event_io)),
          event_thread_([this] { event_io.run(); }) {
        source = std::make_shared<test_photo_source>();
    }
    ~PhotoStreamSourceTest() override {
        // Dropping the work lets run() return once the queue is empty. The join must follow, since
        // event_io has to outlive the thread.
        work_.reset();
        event_thread_.join();
    }

    photo_stream_source device(const std::string& entry, std::uint64_t offset,
                               std::uint64_t total) {
        // The stream gets only a weak reference, so the fixture's source pointer decides how long
        // the source lives.
        return core::detail::make_photo_stream_source(
            std::make_shared<weak_photo_source>(source), "root", entry, offset, total, event_io);
    }
    // Everything the stream yields, read as the upload body reads it.
    std::string read_all(const std::string& entry, std::uint64_t offset, std::uint64_t total) {
        boost::iostreams::stream<photo_stream_source> in(device(entry, offset, total), 4096);
        std::string out;
        char buf[10000];
        // The last read may set the fail state and still deliver bytes, hence the gcount() test:
        // 1000 bytes arrive in one failed read, and the next yields 0 and ends the loop.
        while (in.read(buf, sizeof buf) || in.gcount() > 0)
            out.append(buf, static_cast<std::size_t>(in.gcount()));
        return out;
    }

    boost::asio::io_service event_io;
    test::photo_temp_dir dir;
    std::shared_ptr<test_photo_source> source;

private:
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::thread event_thread_;
};

TEST_F(PhotoStreamSourceTest, APhotoOfTheSourceIsFetchedInPieces) {
    const std::string bytes = photo_bytes(600000);
    source->entries["e1"] = {"a.jpg", bytes, ""};
    EXPECT_EQ(read_all("e1", 0, bytes.size()), bytes);
    using piece = std::pair<std::uint64_t, std::uint64_t>;
    // The last request is trimmed to the 75712 bytes left of the total, and no further read
    // follows it.
    EXPECT_EQ(source->reads,
              (std::vector<piece>{{0, 262144}, {262144, 262144}, {524288, 600000 - 524288}}));
}

TEST_F(PhotoStreamSourceTest, AStartOffsetSkipsTheBytesBeforeIt) {
    const std::string bytes = photo_bytes(300000);
    source->entries["e1"] = {"a.jpg", bytes, ""};
    // The total stays the whole photo's size, not the length after the offset: 200000 bytes are
    // expected here.
    EXPECT_EQ(read_all("e1", 100000, bytes.size()), bytes.substr(100000));
    const std::string file = dir / "local.jpg";
    test::photo_write_file(file, bytes);
    source->entries["e2"] = {"b.jpg", "", file};
    EXPECT_EQ(read_all("e2", 299999, bytes.size()), bytes.substr(299999));
}

TEST_F(PhotoStreamSourceTest, ALocalFileIsReadWithoutTheSourcesReads) {
    const std::string bytes = photo_bytes(700001);
    const std::string file = dir / "local.jpg";
    test::photo_write_file(file, bytes);
    source->entries["e1"] = {"a.jpg", "", file};
    EXPECT_EQ(read_all("e1", 0, bytes.size()), bytes);
    EXPECT_TRUE(source->reads.empty());
}

TEST_F(PhotoStreamSourceTest, ShortSourcesEndTheStreamEarly) {
    const std::string bytes = photo_bytes(400000);
    // The stream is promised 400000 bytes but gets 1000; it must end there without padding.
    source->entries["cut"] = {"a.jpg", bytes, "", 1000};
    EXPECT_EQ(read_all("cut", 0, bytes.size()), bytes.substr(0, 1000));
    // A local file shorter than the photo's size ends the stream too.
    const std::string file = dir / "short.jpg";
    test::photo_write_file(file, bytes.substr(0, 5000));
    source->entries["file"] = {"b.jpg", "", file};
    EXPECT_EQ(read_all("file", 0, bytes.size()), bytes.substr(0, 5000));
}

TEST_F(PhotoStreamSourceTest, ASourceThatIsGoneFailsWithInvalidArgument) {
    source->entries["e1"] = {"a.jpg", photo_bytes(10), ""};
    auto d = device("e1", 0, 10);
    // Releases the only strong reference after the stream was made, so the failure has to surface
    // in read().
    source.reset();
    char buf[16];
    try {
        d.read(buf, sizeof buf);
        ADD_FAILURE() << "read did not fail";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
    }
    // A reference that was empty from the start must fail by exception too, not return an empty
    // name.
    weak_photo_source gone{std::weak_ptr<photo_source_thunk>()};
    EXPECT_THROW(gone.first("root"), boost::system::system_error);
}

TEST(PhotostreamUrl, NamesArePercentEncodedButKeepTheirSlashes) {
    // Encoding works byte by byte: the two UTF-8 bytes C3 BC become %C3%BC, and a literal percent
    // sign becomes %25 so that it cannot pass for an escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {"a b#c%d.jpg", "a%20b%23c%25d.jpg"},
        {"dir/x?y&z.jpg", "dir/x%3Fy%26z.jpg"},
        {"\xc3\xbc\x01.jpg", "%C3%BC%01.jpg"},
        {"\"'*+,:;<>[]^`{|}", "%22%27%2A%2B%2C%3A%3B%3C%3E%5B%5D%5E%60%7B%7C%7D"},
        {"keep-_.~!$()=@", "keep-_.~!$()=@"},
    };
    for (const auto& [name, encoded] : cases)
        EXPECT_EQ(core::detail::photostream_url("https://disk.example", name),
                  "https://disk.example/photostream/" + encoded)
            << name;
    // A base that already ends in a slash must not produce a double one.
    EXPECT_EQ(core::detail::photostream_url("https://disk.example/", "a.jpg"),
              "https://disk.example/photostream/a.jpg");
}

} // namespace
