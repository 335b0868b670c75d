#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_service.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/system_error.hpp>

#include "core/core/index/trinity_state.h"
#include "core/core/index/trinity_tagged_text.h"
#include "core/core/index/trinity_test_util.h"
#include "support/fuzz_corpus.h"

#include <thread>

namespace velbox::core {

using util::md5;
using util::path;
namespace {

using namespace testing;
namespace pt = boost::posix_time;
using bytes = std::vector<unsigned char>;

bytes to_bytes(const std::vector<char>& v) {
    return bytes(v.begin(), v.end());
}

bytes record_bytes(const std::string& p, const trinity_item& item) {
    std::vector<char> out;
    util::byte_output_vector<std::vector<char>> o(out);
    write_item_record(o, path(p), item, trinity_format::current);
    return to_bytes(out);
}

void append(bytes& b, const void* data, std::size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    b.insert(b.end(), p, p + n);
}
void append(bytes& b, std::initializer_list<unsigned char> l) {
    b.insert(b.end(), l);
}
void append_str(bytes& b, const std::string& s) {
    b.push_back(static_cast<unsigned char>(s.size()));
    append(b, s.data(), s.size());
}

const bytes nadt = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

TEST(TrinityState, EmptyImageIsEndMarkVersionAndCheck) {
    std::ostringstream log;
    trinity index(log);
    index.version = "etag-1";
    index.insert(path("local-only"), trinity_item(local_file(1, "x")));
    bytes img = to_bytes(serialize_image(index));
    bytes expected = {0x00};
    append_str(expected, "etag-1");
    md5 check = util::compute_md5(expected.data(), expected.size());
    append(expected, check.data(), 16);
    EXPECT_EQ(img, expected);
}

TEST(TrinityState, RecordsForEveryPresence) {
    remote_item r = remote_file("id", "abc", "v1");
    stable_item s = stable_from_local_remote(local_file(5, "abc", 77), r);
    md5 id = md5_of("id");
    content_hashes h{md5_of("abc"), sha_of("abc")};

    // 0: remote side only.
    trinity_item only_remote(r);
    bytes e0;
    append_str(e0, "a");
    append(e0, {0x00, 0x81, 0x10}); // presence, kind 1 with the file flag coded as 0x800
    append(e0, id.data(), 16);
    append(e0, {0x03});
    append(e0, h.md5_.data(), 16);
    append(e0, h.sha256_.data(), 32);
    append(e0, {0x00}); // no name
    append(e0, nadt.data(), nadt.size());
    EXPECT_EQ(record_bytes("a", only_remote), e0);

    // The stable part shared by presences 1-3: status, id, md5+sha256, name.
    bytes stable_part;
    append(stable_part, {0x89, 0x80, 0x80, 0x01}); // word 0x200009: kind 1, flags 0x8 and 0x10
    append(stable_part, {0x01, 0x05, 0x4d, 0x03}); // device, inode, mtime, size
    append(stable_part, id.data(), 16);
    append(stable_part, h.md5_.data(), 16);
    append(stable_part, h.sha256_.data(), 32);
    append(stable_part, {0x00});

    trinity_item red(s, true);
    bytes e1;
    append_str(e1, "a");
    append(e1, {0x01});
    // Recompute the stable status word the item really holds.
    std::vector<char> st;
    util::byte_output_vector<std::vector<char>> so(st);
    so << s.status.to_status();
    stable_part.erase(stable_part.begin(), stable_part.begin() + 8);
    bytes sp = to_bytes(st);
    sp.insert(sp.end(), stable_part.begin(), stable_part.end());
    append(e1, sp.data(), sp.size());
    append(e1, nadt.data(), nadt.size());
    EXPECT_EQ(record_bytes("a", red), e1);

    trinity_item stable_only(s);
    bytes e2 = e1;
    e2[2] = 0x02;
    EXPECT_EQ(record_bytes("a", stable_only), e2);

    trinity_item both(s);
    both.remote.reset(new remote_item(r));
    bytes e3;
    append_str(e3, "a");
    append(e3, {0x03});
    append(e3, sp.data(), sp.size());
    bytes remote_part(e0.begin() + 3, e0.end() - nadt.size());
    append(e3, remote_part.data(), remote_part.size());
    append(e3, nadt.data(), nadt.size());
    EXPECT_EQ(record_bytes("a", both), e3);

    // Nothing at all for an item without remote and stable side.
    EXPECT_TRUE(record_bytes("a", trinity_item(local_file(1, "x"))).empty());
}

TEST(TrinityState, FlagCodes) {
    struct {
        std::uint32_t word;
        std::uint32_t code;
    } rows[] = {
        {0x1 | 0x10, 0x801},  {0x2 | 0x20, 0x1002}, {0x3 | 0x8, 0x403}, {0x40, 0x4},
        {0x200, 0x20 | 0x10}, {0x400, 0x40 | 0x10}, {0x2000, 0x200},    {0x4000, 0x0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(encode_flag_code(r.word), r.code) << std::hex << r.word;
    EXPECT_EQ(decode_flag_code(0x4), 0x40u);
    EXPECT_EQ(decode_flag_code(0x4 << 11), 0x40u << 11);
    // 0x10 with 0x20 or 0x40 stands for the read-only pair, not for word bit 0x100.
    EXPECT_EQ(decode_flag_code(0x10 | 0x20), 0x200u);
    EXPECT_EQ(decode_flag_code(0x10 | 0x40), 0x400u);
    EXPECT_EQ(decode_flag_code(0x20 | 0x40), 0x200u);
}

TEST(TrinityState, SyncTimeEncodings) {
    struct {
        pt::ptime t;
        bytes b;
    } rows[] = {
        {pt::ptime(pt::not_a_date_time), nadt},
        {pt::ptime(pt::neg_infin), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
        {pt::ptime(pt::pos_infin), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
        {pt::ptime(boost::gregorian::date(1970, 1, 1), pt::seconds(1)), {0xc0, 0x84, 0x3d}},
    };
    for (const auto& r : rows) {
        std::vector<char> out;
        util::byte_output_vector<std::vector<char>> o(out);
        write_sync_time(o, r.t);
        EXPECT_EQ(to_bytes(out), r.b);
        std::deque<char> q(out.begin(), out.end());
        util::byte_input_vector<std::deque<char>> in(q);
        pt::ptime back;
        ASSERT_TRUE(read_sync_time(in, back));
        EXPECT_EQ(sync_time_to_saved(back), sync_time_to_saved(r.t));
    }
    // Saved values the time type cannot hold read as unset.
    const pt::ptime last(boost::gregorian::date(9999, 12, 31), pt::hours(24) - pt::microseconds(1));
    const std::int64_t last_saved = sync_time_to_saved(last);
    EXPECT_EQ(sync_time_from_saved(last_saved), last);
    const pt::ptime first(boost::gregorian::date(1400, 1, 1));
    EXPECT_EQ(sync_time_from_saved(sync_time_to_saved(first)), first);
    for (std::int64_t v :
         {last_saved + 1, sync_time_to_saved(first) - 1,
          std::numeric_limits<std::int64_t>::max() - 14, std::numeric_limits<std::int64_t>::min()})
        EXPECT_TRUE(sync_time_from_saved(v).is_not_a_date_time()) << v;
}

// An index with items of every presence, a directory, a link and a remote name.
void fill(trinity& index) {
    index.version = "etag-7";
    remote_item d = remote_dir("dir");
    auto* dn =
        index.insert(path("dir"), trinity_item(stable_from_local_remote(local_dir(2), d), true))
            .first;
    dn->value.sync_time = pt::ptime(boost::gregorian::date(2020, 5, 1), pt::seconds(3));
    index.insert(path("dir/remote-only"),
                 trinity_item(remote_file("r1", "one", "etag-7", "Remote Only")));
    index.insert(path("dir/stable-only"), trinity_item(stable_from_local_remote(
                                              local_file(4, "two"), remote_file("r2", "two"))));
    trinity_item both(stable_from_local_remote(local_file(5, "three"), remote_file("r3", "three")));
    both.remote.reset(new remote_item(remote_file("r3", "three v2", "etag-7")));
    index.insert(path("dir/both"), both);
    remote_item link = remote_file("l", "/target", "etag-7");
    link.kind_flags = 3 | 0x10 | 0x400;
    index.insert(path("link"), trinity_item(link));
    index.insert(path("local"), trinity_item(local_file(9, "local")));
}

std::shared_ptr<trinity> read_back(const std::vector<char>& data, std::ostream& log,
                                   std::shared_ptr<trinity_sink_data> sd = nullptr,
                                   std::size_t chunk = 7, trinity_sink::side_post side = {}) {
    auto index = std::make_shared<trinity>(log);
    trinity_sink sink(index, trinity_format::current, sd);
    if (side)
        sink.use_side_thread(std::move(side));
    for (std::size_t i = 0; i < data.size(); i += chunk)
        sink.write(data.data() + i, static_cast<std::streamsize>(std::min(chunk, data.size() - i)));
    return index;
}

TEST(TrinityState, ImageRoundTrip) {
    std::ostringstream log;
    trinity index(log);
    fill(index);
    std::vector<char> img = serialize_image(index);
    auto sd = std::make_shared<trinity_sink_data>();
    auto back = read_back(img, log, sd);
    EXPECT_EQ(serialize_image(*back), img);
    EXPECT_EQ(back->version, "etag-7");
    EXPECT_EQ(sd->frames, 1u);
    EXPECT_EQ(sd->valid_length, img.size());
    auto* dn = back->find(path("dir"));
    ASSERT_NE(dn, back->end());
    EXPECT_TRUE(dn->value.remote.redundant());
    EXPECT_EQ(dn->value.stable.record()->identity.version, "etag-7");
    auto* ro = back->find(path("dir/remote-only"));
    EXPECT_EQ(ro->value.remote.record()->identity.name, "Remote Only");
    EXPECT_EQ(ro->value.remote.record()->kind_flags, 1u | 0x10);
    auto* lk = back->find(path("link"));
    EXPECT_EQ(lk->value.remote.record()->kind_flags, 3u | 0x10 | 0x400);
    EXPECT_EQ(back->find(path("local")), back->end());
    // The secondary indexes are filled as records arrive.
    EXPECT_EQ(back->items_by_md5(md5_of("r3")).size(), 1u);
}

// An index that starts empty gets its first frame built in an index of its
// own and handed over; one that does not (here: marked as listed) takes the
// records one by one. Both must end alike: the same image, the frame's
// versions where they belong, and the aliases of the top level.
TEST(TrinityState, FirstFrameHandedOverEndsAsOneReadInPlace) {
    std::ostringstream log;
    trinity index(log);
    fill(index);
    index.insert(path("Top"), trinity_item(remote_file("t", "top", "etag-7", "Top Remote")));
    const std::vector<char> img = serialize_image(index);

    auto handed = read_back(img, log);
    auto in_place = std::make_shared<trinity>(log);
    in_place->set_listing_state(true, false);
    {
        trinity_sink sink(in_place, trinity_format::current);
        sink.write(img.data(), static_cast<std::streamsize>(img.size()));
    }
    for (trinity* back : {handed.get(), in_place.get()}) {
        EXPECT_EQ(serialize_image(*back), img);
        EXPECT_EQ(back->version, "etag-7");
        EXPECT_EQ(back->size(), index.size() - 1); // the local-only item is not saved
        EXPECT_EQ(back->item_index().size(), back->size());
        const trinity_item& dir = back->find(path("dir"))->value;
        EXPECT_EQ(dir.stable.record()->identity.version, "etag-7");
        const trinity_item& both = back->find(path("dir/both"))->value;
        EXPECT_EQ(both.remote.record()->identity.version, "etag-7");
        EXPECT_EQ(both.stable.record()->identity.version, "");
        EXPECT_EQ(back->find_remote("Top Remote"), back->find(path("Top")));
        EXPECT_EQ(back->items_by_md5(md5_of("t")).size(), 1u);
    }
}

// Pending records live in chunks that are emptied from the front while
// later records are added at the back.
TEST(TrinityStateQueue, ItemsLeaveInOrderAcrossChunks) {
    struct large {
        std::unique_ptr<int> value; // a leak or a double destruction shows
        char room[900 * 1024];
    };
    trinity_detail::chunk_queue<large> q;
    ASSERT_EQ(q.per_chunk, 2u);
    int added = 0, taken = 0;
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i)
            q.emplace_back(large{std::make_unique<int>(added++), {}});
    };
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_FALSE(q.empty());
            EXPECT_EQ(*q.front().value, taken++);
            q.pop_front();
        }
    };
    add(5);
    take(3);
    add(4);
    EXPECT_EQ(q.size(), 6u);
    take(6);
    EXPECT_TRUE(q.empty());
    add(3);
    take(1);
    q.clear();
    EXPECT_TRUE(q.empty());
    add(1);
    taken = added - 1;
    take(1);
}

TEST(TrinityState, IncrementalFramesAndDamage) {
    std::ostringstream log;
    auto live = std::make_shared<trinity>(log);
    fill(*live);
    std::vector<char> img = serialize_image(*live);
    // Adopt the read state so that frames may be written.
    auto read = read_back(img, log);
    trinity index(log);
    index.adopt_state(*read);
    ASSERT_TRUE(index.is_incremental_allowed());
    std::vector<char> frame;
    util::byte_output_vector<std::vector<char>> fo(frame);
    EXPECT_FALSE(index.write_incremental_frame(fo)); // nothing changed yet
    EXPECT_TRUE(frame.empty());

    auto* n = index.find(path("dir/stable-only"));
    n->value.remote.reset(new remote_item(remote_file("r2", "two v2", "etag-8")));
    index.mark_changed(n);
    n->value.remote.reset(new remote_item(remote_file("r2", "two v3", "etag-8")));
    index.mark_changed(n); // changed twice: one record with the latest sides
    index.insert(path("new"), trinity_item(remote_file("n", "new", "etag-8")));
    index.mark_changed(index.find(path("new")));
    index.version = "etag-8";
    ASSERT_TRUE(index.write_incremental_frame(fo));

    std::vector<char> file = img;
    file.insert(file.end(), frame.begin(), frame.end());
    auto sd = std::make_shared<trinity_sink_data>();
    auto back = read_back(file, log, sd);
    EXPECT_EQ(sd->frames, 2u);
    EXPECT_EQ(back->version, "etag-8");
    auto* bn = back->find(path("dir/stable-only"));
    ASSERT_NE(bn, back->end());
    EXPECT_EQ(bn->value.remote.record()->hashes->sha256_, sha_of("two v3"));
    EXPECT_NE(back->find(path("new")), back->end());

    // A truncated last frame leaves the first frame's state and length.
    std::vector<char> cut(file.begin(), file.end() - 5);
    auto sd2 = std::make_shared<trinity_sink_data>();
    auto partial = read_back(cut, log, sd2);
    EXPECT_EQ(sd2->frames, 1u);
    EXPECT_EQ(sd2->valid_length, img.size());
    EXPECT_EQ(partial->find(path("new")), partial->end());
    EXPECT_EQ(serialize_image(*partial), img);

    // A flipped byte in the second frame: detected by its md5, first frame kept.
    std::vector<char> flipped = file;
    flipped[img.size() + 3] ^= 0x20;
    auto sd3 = std::make_shared<trinity_sink_data>();
    auto kept = read_back(flipped, log, sd3);
    EXPECT_EQ(sd3->frames, 1u);
    EXPECT_EQ(kept->find(path("new")), kept->end());

    // A flipped byte in the first frame fails the read.
    std::vector<char> bad = img;
    bad[5] ^= 0x01;
    try {
        read_back(bad, log);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), 22);
    }
}

// A full image of `items` remote files and a frame of `changes` of them
// behind it, and the image of the index both make.
struct two_frames {
    std::vector<char> img, file, both;
};
two_frames make_two_frames(int items, int changes, std::ostream& log) {
    auto live = std::make_shared<trinity>(log);
    for (int i = 0; i < items; ++i)
        live->insert(
            path("f" + std::to_string(i)),
            trinity_item(remote_file("id" + std::to_string(i), "x" + std::to_string(i), "etag-1")));
    live->version = "etag-1";
    two_frames out;
    out.img = serialize_image(*live);
    trinity index(log);
    index.adopt_state(*read_back(out.img, log));
    int changed = 0;
    for (auto* n = index.begin(); n != index.end(); n = n->next)
        if (n->value.remote.record() && changed++ < changes) {
            n->value.remote.reset(new remote_item(remote_file("n", "changed", "etag-2")));
            index.mark_changed(n);
        }
    index.version = "etag-2";
    std::vector<char> frame;
    util::byte_output_vector<std::vector<char>> fo(frame);
    EXPECT_TRUE(index.write_incremental_frame(fo));
    out.file = out.img;
    out.file.insert(out.file.end(), frame.begin(), frame.end());
    out.both = serialize_image(index);
    return out;
}

// Reads the two frames with one byte flipped in the version text or the
// check value of either frame (or none), in writes of `step` bytes: the
// check value of each frame decides alone.
void expect_each_frame_decided_by_its_check_value(const two_frames& t, std::size_t step,
                                                  const trinity_sink::side_post& side,
                                                  const std::string& what) {
    std::ostringstream log;
    struct damage {
        std::size_t at; // byte flipped (the layout stays); past the end: none
        bool fails;     // the read fails
        std::uint64_t frames;
    };
    const damage cases[] = {
        {t.file.size(), false, 2},      // intact
        {t.img.size() - 17, true, 0},   // the first frame's version text
        {t.img.size() - 3, true, 0},    // its check value
        {t.file.size() - 17, false, 1}, // the second frame's version text
        {t.file.size() - 1, false, 1},  // its check value
    };
    for (const auto& c : cases) {
        const std::string at = what + " step " + std::to_string(step) + " at " + std::to_string(c.at);
        std::vector<char> data = t.file;
        if (c.at < data.size())
            data[c.at] ^= 0x04;
        auto sd = std::make_shared<trinity_sink_data>();
        std::shared_ptr<trinity> back;
        try {
            back = read_back(data, log, sd, step, side);
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(c.fails) << at;
            EXPECT_EQ(e.code().value(), 22) << at;
            continue;
        }
        ASSERT_FALSE(c.fails) << at;
        EXPECT_EQ(sd->frames, c.frames) << at;
        EXPECT_EQ(sd->valid_length, c.frames == 2 ? t.file.size() : t.img.size()) << at;
        EXPECT_EQ(serialize_image(*back), c.frames == 2 ? t.both : t.img) << at;
    }
}

// Frames far longer than one write, fed in steps from single bytes to the
// whole file: the check value of each frame still decides.
TEST(TrinityState, LargeFramesHoldOrFailByTheirCheckValueWhateverTheSteps) {
    std::ostringstream log;
    const two_frames t = make_two_frames(600, 300, log);
    ASSERT_GT(t.img.size(), 16384u);
    ASSERT_GT(t.file.size() - t.img.size(), 16384u);
    for (std::size_t step :
         {std::size_t(1), std::size_t(4000), std::size_t(16384), t.file.size()})
        expect_each_frame_decided_by_its_check_value(t, step, {}, "alone");
}

// Frames of many blocks, their check sums hashed beside the parse: on a
// thread of their own; by the parse after a side thread that never runs its
// jobs (and so after more blocks wait than are let wait); and by the parse
// after a side thread that takes no job. Each decides as the parse alone.
TEST(TrinityState, FramesHashedBesideTheParseDecideAsHashedByIt) {
    std::ostringstream log;
    const two_frames t = make_two_frames(40000, 4000, log);
    ASSERT_GT(t.img.size(), std::size_t(5) << 19);
    ASSERT_GT(t.file.size() - t.img.size(), std::size_t(256) << 10);
    boost::asio::io_service side_io;
    auto side_work = std::make_unique<boost::asio::io_service::work>(side_io);
    std::thread side_thread([&] { side_io.run(); });
    std::vector<std::function<void()>> never_run;
    const std::pair<const char*, trinity_sink::side_post> sides[] = {
        {"thread", [&](std::function<void()> job) { side_io.post(std::move(job)); }},
        {"never", [&](std::function<void()> job) { never_run.push_back(std::move(job)); }},
        {"refusing", [](std::function<void()>) { throw std::bad_alloc(); }},
    };
    for (const auto& [side, post] : sides)
        for (std::size_t step : {std::size_t(16384), std::size_t(100000), t.file.size()})
            expect_each_frame_decided_by_its_check_value(t, step, post, side);
    // Jobs of sinks long gone find nothing to do.
    for (auto& job : never_run)
        job();
    side_work.reset();
    side_thread.join();
}

TEST(TrinityState, RemovalThenReaddKeepsOrderInFrame) {
    std::ostringstream log;
    trinity index(log);
    index.allow_incremental();
    auto* a = index.insert(path("a"), trinity_item(remote_dir("a"))).first;
    index.insert(path("a/x"), trinity_item(remote_file("x", "x")));
    index.mark_changed(index.find(path("a/x")));
    index.mark_changed(a); // the directory comes first in the frame anyway
    auto* x = index.find(path("a/x"));
    x->value.drop_remote();
    index.mark_changed(x);
    x->value.remote.reset(new remote_item(remote_file("x2", "x2")));
    index.mark_changed(x);
    std::vector<char> frame;
    util::byte_output_vector<std::vector<char>> fo(frame);
    ASSERT_TRUE(index.write_incremental_frame(fo));
    bytes b = to_bytes(frame);
    bytes removal;
    append_str(removal, "a/x");
    append(removal, {0x04});
    auto pos_a = std::search(b.begin(), b.end(), removal.begin(), removal.end());
    ASSERT_NE(pos_a, b.end());
    bytes dir_head;
    append_str(dir_head, "a");
    EXPECT_TRUE(std::equal(dir_head.begin(), dir_head.end(), b.begin()));
    // The full record of a/x follows its removal record.
    bytes full_head;
    append_str(full_head, "a/x");
    append(full_head, {0x00});
    EXPECT_TRUE(std::equal(full_head.begin(), full_head.end(), pos_a + removal.size()));
    frame.clear();
    EXPECT_FALSE(index.write_incremental_frame(fo));
    index.clear();
    index.insert(path("b"), trinity_item(remote_dir("b")));
    index.mark_changed(index.find(path("b")));
    EXPECT_FALSE(index.write_incremental_frame(fo)); // no frames after clear
}

// A frame taken out of the index knows its length before it is read, reads
// out the same bytes whatever the steps, and leaves the changes made after
// it was taken to the next frame.
TEST(TrinityState, ATakenFrameReadsTheSameInAnyStepsAndLaterChangesWaitForTheNext) {
    for (std::size_t step : {std::size_t(1), std::size_t(5), std::size_t(4096), std::size_t(1) << 20}) {
        SCOPED_TRACE(step);
        std::ostringstream log;
        trinity index(log);
        index.allow_incremental();
        index.version = "v1";
        // A folder whose changed children leave the change set with its
        // sides, and an item removed and added again.
        auto* d = index.insert(path("d"), trinity_item(remote_dir("d"))).first;
        index.mark_changed(d);
        for (const char* c : {"d/a", "d/b"})
            index.mark_changed(index.insert(path(c), trinity_item(remote_file(c, c))).first);
        d->value.drop_remote();
        index.mark_changed(d);
        bytes expected;
        append_str(expected, "d");
        append(expected, {0x04});
        for (int i = 0; i < 200; ++i) {
            const std::string p = "f" + std::to_string(100 + i); // path order as inserted
            auto* n = index.insert(path(p), trinity_item(remote_file("id" + p, "x" + p))).first;
            index.mark_changed(n);
            if (i == 50) {
                n->value.drop_remote();
                index.mark_changed(n);
                append_str(expected, p);
                append(expected, {0x04});
                n->value.remote.reset(new remote_item(remote_file("again", "again")));
                index.mark_changed(n);
            }
            const bytes r = record_bytes(p, n->value);
            append(expected, r.data(), r.size());
        }
        append(expected, {0x00});
        append_str(expected, "v1");
        const md5 check = util::compute_md5(expected.data(), expected.size());
        append(expected, check.data(), 16);

        auto frame = index.take_incremental_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size(), expected.size());
        EXPECT_FALSE(index.take_incremental_frame()); // the change set went with it
        auto* late = index.find(path("f100"));
        late->value.remote.reset(new remote_item(remote_file("late", "late")));
        index.mark_changed(late);
        index.version = "v2";

        bytes got;
        std::vector<char> buf(step);
        for (std::int64_t k; (k = frame->read(buf.data(), step)) > 0;)
            got.insert(got.end(), buf.data(), buf.data() + k);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(frame->read(buf.data(), step), -1);

        std::vector<char> next;
        util::byte_output_vector<std::vector<char>> fo(next);
        ASSERT_TRUE(index.write_incremental_frame(fo));
        bytes want = record_bytes("f100", late->value);
        append(want, {0x00});
        append_str(want, "v2");
        const md5 sum = util::compute_md5(want.data(), want.size());
        append(want, sum.data(), 16);
        EXPECT_EQ(to_bytes(next), want);
    }
}

TEST(TrinityState, FailedFrameForcesFullImage) {
    std::ostringstream log;
    trinity index(log);
    index.allow_incremental();
    index.insert(path("a"), trinity_item(remote_file("a", "a")));
    index.mark_changed(index.find(path("a")));
    char small[8];
    util::byte_output_array tiny(small, sizeof small);
    EXPECT_TRUE(index.write_incremental_frame(tiny));
    EXPECT_TRUE(tiny.failed);
    // The next change does not go out as a frame: only a full image keeps both.
    index.insert(path("b"), trinity_item(remote_file("b", "b")));
    index.mark_changed(index.find(path("b")));
    std::vector<char> frame;
    util::byte_output_vector<std::vector<char>> fo(frame);
    EXPECT_FALSE(index.write_incremental_frame(fo));
    EXPECT_TRUE(frame.empty());
    std::vector<char> img = serialize_image(index);
    auto back = read_back(img, log);
    EXPECT_NE(back->find(path("a")), back->end());
    EXPECT_NE(back->find(path("b")), back->end());
    // Once the image is built, frames go out again; a write the caller could
    // not finish is reported the same way.
    index.mark_changed(index.find(path("b")));
    EXPECT_TRUE(index.write_incremental_frame(fo));
    index.incremental_write_failed();
    index.mark_changed(index.find(path("a")));
    EXPECT_FALSE(index.write_incremental_frame(fo));
}

TEST(TrinityState, BadRecordsInFirstFrame) {
    std::ostringstream log;
    for (unsigned char presence : {0x04, 0x05}) {
        std::vector<char> data;
        util::byte_output_vector<std::vector<char>> o(data);
        o << std::string("a");
        o.write_varint(presence);
        auto index = std::make_shared<trinity>(log);
        trinity_sink sink(index, trinity_format::current);
        EXPECT_THROW(sink.write(data.data(), static_cast<std::streamsize>(data.size())),
                     boost::system::system_error);
    }
}

TEST(TrinityState, InvalidUtf8PathAndFormatZero) {
    std::ostringstream log;
    trinity index(log);
    // Names are kept byte for byte, as the listings make them: reading "?"
    // in place of a bad byte would rename the item at every restart.
    index.insert(path("a\xff"), trinity_item(remote_file("x", "x")));
    index.insert(path("a?"), trinity_item(remote_file("y", "y")));
    std::vector<char> img = serialize_image(index);
    auto back = read_back(img, log);
    EXPECT_EQ(back->size(), 2u);
    ASSERT_NE(back->find(path("a\xff")), back->end());
    EXPECT_EQ(back->find(path("a\xff"))->value.remote_id(), md5_of("x"));
    EXPECT_EQ(back->find(path("a?"))->value.remote_id(), md5_of("y"));
    EXPECT_EQ(serialize_image(*back), img);

    // Format 0: no sync time per record; items come back at minus infinity.
    trinity old(log);
    old.insert(path("f"), trinity_item(remote_file("x", "x")));
    std::vector<char> img0 = serialize_image(old, trinity_format::previous);
    auto b0 = std::make_shared<trinity>(log);
    trinity_sink sink(b0, trinity_format::previous);
    sink.write(img0.data(), static_cast<std::streamsize>(img0.size()));
    auto* f = b0->find(path("f"));
    ASSERT_NE(f, b0->end());
    EXPECT_TRUE(f->value.sync_time.is_neg_infinity());
}

TEST(TrinityState, RecordsNamingPlacesOutsideTheFolderAreDropped) {
    std::ostringstream log;
    trinity planted(log);
    planted.insert(path(".."), trinity_item(remote_dir("up")));
    planted.insert(path("../x"), trinity_item(remote_file("x", "x")));
    planted.insert(path("ok"), trinity_item(remote_file("ok", "ok")));
    // A NUL ends the name for every system call: "a\0b" would act on "a".
    planted.insert(path(std::string("a\0b", 3)), trinity_item(remote_file("n", "n")));
    planted.insert(path(std::string("\0", 1)), trinity_item(remote_file("z", "z")));
    auto sd = std::make_shared<trinity_sink_data>();
    auto back = read_back(serialize_image(planted), log, sd);
    EXPECT_EQ(sd->frames, 1u);
    EXPECT_EQ(back->size(), 1u);
    EXPECT_NE(back->find(path("ok")), back->end());
}

// An image whose frames are checked before anything of them is used.
TEST(TrinityState, FirstFrameEntersTheIndexOnlyWhole) {
    std::ostringstream log;
    trinity index(log);
    fill(index);
    const std::vector<char> img = serialize_image(index);
    ASSERT_GT(index.size(), 4u);

    // Cut anywhere in the first frame: an empty index, and the log says why.
    for (std::size_t cut : {img.size() / 3, img.size() - 17, img.size() - 1}) {
        std::ostringstream cut_log;
        auto sd = std::make_shared<trinity_sink_data>();
        auto back = std::make_shared<trinity>(cut_log);
        {
            boost::iostreams::filtering_ostream out;
            out.push(trinity_sink(back, trinity_format::current, sd));
            out.write(img.data(), static_cast<std::streamsize>(cut));
            out.flush();
            EXPECT_EQ(back->size(), 0u) << cut;
        } // closing the stream ends the input
        EXPECT_EQ(back->size(), 0u) << cut;
        EXPECT_EQ(back->version, "");
        EXPECT_EQ(sd->frames, 0u);
        EXPECT_EQ(sd->valid_length, 0u);
        EXPECT_NE(cut_log.str().find("STATE first frame incomplete after " + std::to_string(cut) +
                                     " bytes: the index reads as empty\n"),
                  std::string::npos)
            << cut_log.str();
    }

    // A flipped byte fails the read, and nothing of the frame was applied.
    std::vector<char> bad = img;
    bad[img.size() / 2] ^= 0x01;
    auto back = std::make_shared<trinity>(log);
    trinity_sink sink(back, trinity_format::current);
    EXPECT_THROW(sink.write(bad.data(), static_cast<std::streamsize>(bad.size())),
                 boost::system::system_error);
    EXPECT_EQ(back->size(), 0u);
}

// The bytes of one state record around a path of the given length: remote
// side only, no name, unset sync time.
std::vector<char> record_with_path(const std::string& p) {
    std::vector<char> out;
    util::byte_output_vector<std::vector<char>> o(out);
    o << p;
    o.write_varint(0);
    o.write_varint(2 | 0x1000); // a collection
    o << md5_of("id");
    o.write_varint(0);
    write_sync_time(o, pt::ptime(pt::not_a_date_time));
    return out;
}

std::vector<char> frame_of(const std::vector<std::vector<char>>& records,
                           const std::string& version) {
    std::vector<char> out;
    for (const auto& r : records)
        out.insert(out.end(), r.begin(), r.end());
    util::byte_output_vector<std::vector<char>> o(out);
    o.write_varint(0);
    o << version;
    md5 check = util::compute_md5(out.data(), out.size());
    out.insert(out.end(), check.data(), check.data() + check.size());
    return out;
}

// A full image read places each record below its own folder, also when
// records repeat a path, leave pre-order, or name a folder that is missing.
TEST(TrinityState, FirstFrameRecordsOutOfOrderFindTheirFolders) {
    std::ostringstream log;
    const std::vector<std::string> paths = {"a", "a/x", "a/x/deep", "a",   "a/y",      "b/q",
                                            "c", "a/z", "c/w",      "a/x", "a/x/more", "b"};
    std::vector<std::vector<char>> records;
    for (const auto& p : paths)
        records.push_back(record_with_path(p));
    auto sd = std::make_shared<trinity_sink_data>();
    auto back = read_back(frame_of(records, "v1"), log, sd);
    EXPECT_EQ(sd->frames, 1u);
    std::vector<std::string> got;
    for (auto* n = back->begin(); n != back->end(); n = n->next)
        got.push_back(trinity::full_path(n));
    // "b/q" came before its folder and is dropped.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "a/x", "a/x/deep", "a/x/more", "a/y", "a/z", "b",
                                             "c", "c/w"}));
    EXPECT_EQ(back->size(), got.size());
    EXPECT_EQ(back->item_index().size(), got.size());

    // The repeated paths replaced records already placed: every item still
    // ends with the frame's version, as when the records are applied one by
    // one to an index that does not start empty.
    auto in_place = std::make_shared<trinity>(log);
    in_place->set_listing_state(true, false);
    {
        const std::vector<char> frame = frame_of(records, "v1");
        trinity_sink sink(in_place, trinity_format::current);
        sink.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
    EXPECT_EQ(serialize_image(*back), serialize_image(*in_place));
    for (trinity* t : {back.get(), in_place.get()})
        for (auto* n = t->begin(); n != t->end(); n = n->next)
            EXPECT_EQ(n->value.remote.record()->identity.version, "v1") << trinity::full_path(n);
}

// Records in pre-order, read into an index that starts empty, against the
// same records applied one by one: the same nodes, versions and entries;
// and a damaged copy of the frame leaves nothing behind.
TEST(TrinityState, FirstFrameInOrderReadsAsAppliedOneByOne) {
    std::ostringstream log;
    std::vector<std::vector<char>> records;
    for (int d = 0; d < 40; ++d) {
        const std::string dir = "d" + std::to_string(100 + d);
        records.push_back(record_with_path(dir));
        for (int f = 0; f < 30; ++f)
            records.push_back(record_with_path(dir + "/f" + std::to_string(100 + f)));
    }
    const std::vector<char> frame = frame_of(records, "v2");
    auto handed = read_back(frame, log);
    auto in_place = std::make_shared<trinity>(log);
    in_place->set_listing_state(true, false);
    {
        trinity_sink sink(in_place, trinity_format::current);
        sink.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
    ASSERT_EQ(handed->size(), records.size());
    EXPECT_EQ(serialize_image(*handed), serialize_image(*in_place));
    for (trinity* t : {handed.get(), in_place.get()}) {
        EXPECT_EQ(t->item_index().size(), records.size());
        for (auto* n = t->begin(); n != t->end(); n = n->next)
            ASSERT_EQ(n->value.remote.record()->identity.version, "v2") << trinity::full_path(n);
    }

    for (std::size_t at : {std::size_t(0), frame.size() / 2, frame.size() - 1}) {
        std::vector<char> bad = frame;
        bad[at] ^= 0x01;
        auto back = std::make_shared<trinity>(log);
        trinity_sink sink(back, trinity_format::current);
        EXPECT_THROW(sink.write(bad.data(), static_cast<std::streamsize>(bad.size())),
                     boost::system::system_error)
            << at;
        EXPECT_EQ(back->size(), 0u) << at;
    }
}

TEST(TrinityState, AnOverlongStringIsSkippedWhole) {
    std::ostringstream log;
    // A name far over the cap: kept cut, and the record's other fields are
    // read after the whole string, not from its middle.
    const std::string long_name(max_state_string + 5000, 'x');
    const auto img = frame_of({record_with_path(long_name), record_with_path("ok")}, "v1");
    auto sd = std::make_shared<trinity_sink_data>();
    auto back = read_back(img, log, sd, 4096);
    EXPECT_EQ(sd->frames, 1u);
    EXPECT_EQ(sd->valid_length, img.size());
    EXPECT_NE(back->find(path("ok")), back->end());
    EXPECT_NE(back->find(path(long_name.substr(0, max_state_string))), back->end());

    // A length no record comes near: the read fails instead of keeping the
    // rest of the file in memory while it waits for the string's end.
    std::vector<char> huge;
    util::byte_output_vector<std::vector<char>> o(huge);
    o.write_varint(std::uint64_t(1) << 40);
    huge.resize(huge.size() + (4u << 20), 'y');
    auto index = std::make_shared<trinity>(log);
    trinity_sink sink(index, trinity_format::current);
    try {
        for (std::size_t i = 0; i < huge.size(); i += 16384)
            sink.write(huge.data() + i,
                       static_cast<std::streamsize>(std::min<std::size_t>(16384, huge.size() - i)));
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), 22);
    }
}

// Inputs that once broke the sync-time field, read as saved times one after
// another: each reads as unset, an infinity, or the very time it stands for.
TEST(TrinityState, SyncTimeFuzzInputs) {
    const pt::ptime first(boost::gregorian::date(1400, 1, 1));
    const pt::ptime last(boost::gregorian::date(9999, 12, 31), pt::hours(24) - pt::microseconds(1));
    for (const auto& [name, bytes] : test::fuzz_corpus("sync_time")) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // The saved value as the format defines it: groups added modulo 2^64.
            std::uint64_t v = 0;
            std::size_t end = at;
            for (unsigned shift = 0; end < bytes.size(); shift += 7) {
                const auto b = static_cast<unsigned char>(bytes[end++]);
                v += static_cast<std::uint64_t>(b & 0x7f) << (shift % 64);
                if (b < 0x80)
                    break;
            }
            std::deque<char> q(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(end));
            util::byte_input_vector<std::deque<char>> in(q);
            pt::ptime t;
            if (!read_sync_time(in, t))
                break; // a value cut by the end of the input
            const auto saved = static_cast<std::int64_t>(v);
            if (t.is_special()) {
                EXPECT_TRUE(t.is_not_a_date_time() || saved == -1 ||
                            saved == std::numeric_limits<std::int64_t>::max())
                    << name << " " << saved;
            } else {
                EXPECT_TRUE(t >= first && t <= last) << name << " " << saved;
                EXPECT_EQ(sync_time_to_saved(t), saved) << name;
            }
            at = end;
        }
    }
}

TEST(TrinityStateStream, ImageBufferGrowsGeometrically) {
    trinity_source::buffer_type buffer;
    EXPECT_EQ(buffer.capacity(), 0u);
    struct growth_step {
        std::size_t write;
        std::size_t size;
        std::size_t capacity;
    };
    const growth_step steps[] = {
        {1, 1, 1024}, {3000, 3001, 4096}, {1095, 4096, 4096}, {1, 4097, 8192}};
    std::string written;
    for (const auto& step : steps) {
        const std::string chunk(step.write, static_cast<char>('a' + written.size() % 26));
        EXPECT_EQ(buffer.write(chunk.data(), chunk.size()), step.write);
        written += chunk;
        EXPECT_EQ(buffer.size(), step.size);
        EXPECT_EQ(buffer.capacity(), step.capacity);
    }
    // Growth keeps what was written; a rollback forgets the last bytes only.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), written);
    buffer.rollback(97);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), written.substr(0, written.size() - 97));
}

TEST(TrinityStateStream, ImageReadsOutWithItsChecksumWhateverTheChunk) {
    std::ostringstream log;
    trinity index(log);
    for (int i = 0; i < 40; ++i)
        index.insert(path("f" + std::to_string(i)),
                     trinity_item(remote_file("id" + std::to_string(i), "x")));
    std::size_t image = 0;
    std::vector<char> expected;
    {
        trinity_source src(index, "v7");
        image = src.image_length();
        expected.resize(image + 16);
        ASSERT_EQ(src.read(expected.data(), static_cast<std::streamsize>(expected.size())),
                  static_cast<std::streamsize>(expected.size()));
    }
    const md5 check = util::compute_md5(expected.data(), image);
    EXPECT_EQ(std::memcmp(expected.data() + image, check.data(), 16), 0);

    for (std::size_t chunk : {std::size_t(1), std::size_t(7), image, image + 16, image + 1000}) {
        trinity_source src(index, "v7");
        std::vector<char> got;
        std::vector<char> buf(chunk);
        for (;;) {
            const std::streamsize n = src.read(buf.data(), static_cast<std::streamsize>(chunk));
            if (n < 0)
                break;
            ASSERT_GT(n, 0);
            got.insert(got.end(), buf.data(), buf.data() + n);
        }
        // One read larger than the image gives the image and 16 bytes, never more.
        EXPECT_EQ(got, expected) << chunk;
        EXPECT_EQ(src.read(buf.data(), static_cast<std::streamsize>(chunk)), -1);
    }
}

std::vector<char> tagged_fields(const std::vector<std::pair<std::uint64_t, std::string>>& fields,
                                bool end = true) {
    std::vector<char> out;
    util::byte_output_vector<std::vector<char>> o(out);
    for (const auto& [tag, text] : fields) {
        o.write_varint(tag);
        o << text;
    }
    if (end)
        o.write_varint(0);
    return out;
}

TEST(TrinityStateStream, TaggedTextFields) {
    const std::string big(max_state_string + 3000, 'b');
    struct tagged_case {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::string>> fields;
        bool end;
        bool failed;
        std::string text;
    };
    const tagged_case cases[] = {
        {"the last tag-1 field wins",
         {{2, "two"}, {1, "first"}, {1, "second"}},
         true,
         false,
         "second"},
        {"no fields", {}, true, false, "before"},
        {"unknown tags only", {{5, "x"}, {300, "y"}}, true, false, "before"},
        // The rest of an over-long field is passed over, never read as a tag.
        {"over-long field", {{1, big}, {7, "z"}}, true, false, big.substr(0, max_state_string)},
        {"over-long unknown field", {{9, big}, {1, "after"}}, true, false, "after"},
        {"cut before the end tag", {{1, "kept"}}, false, true, "kept"},
    };
    for (const auto& c : cases) {
        std::vector<char> bytes = tagged_fields(c.fields, c.end);
        if (c.end)
            bytes.push_back('!'); // what follows the sequence stays unread
        util::byte_input_vector<std::vector<char>> in(bytes);
        std::string text = "before";
        const bool failed = read_tagged_text(in, &text);
        EXPECT_EQ(failed, c.failed) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        if (!failed) {
            EXPECT_EQ(in.total, bytes.size() - 1) << c.what;
        }
    }
    // A field cut inside its bytes fails and leaves the text as it was.
    std::vector<char> cut = tagged_fields({{1, "complete"}});
    cut.pop_back();
    cut.pop_back();
    util::byte_input_vector<std::vector<char>> in(cut);
    std::string text = "before";
    EXPECT_TRUE(read_tagged_text(in, &text));
    EXPECT_EQ(text, "before");
    // Without a text to fill the fields are still read through.
    std::vector<char> plain = tagged_fields({{1, "x"}, {2, "y"}});
    util::byte_input_vector<std::vector<char>> in2(plain);
    EXPECT_FALSE(read_tagged_text(in2, nullptr));
    EXPECT_EQ(in2.total, plain.size());
}


// What a restart reads back: the image written once, then every frame
// written after it. It must hold what the live index holds, item for item,
// after moves of folders however they come about.
struct saved_index {
    std::ostringstream log;
    trinity index{log};
    std::vector<char> saved;
    std::uint64_t inode = 100;

    void synced_dir(const std::string& p) {
        index.insert(path(p), trinity_item(stable_from_local_remote(local_dir(++inode),
                                                                    remote_dir(p)),
                                           true));
    }
    void synced_file(const std::string& p) {
        index.insert(path(p), trinity_item(stable_from_local_remote(local_file(++inode, p),
                                                                    remote_file(p, p)),
                                           true));
    }
    // A folder that the listing found under a new name: local sides only.
    void listed(const std::string& p, bool dir) {
        index.insert(path(p), trinity_item(dir ? local_dir(++inode) : local_file(++inode, p)));
    }
    saved_index() {
        index.version = "v1";
        for (const char* d : {"p", "p/q", "p/q/r", "p/q/r/sub", "a", "b"})
            synced_dir(d);
        for (const char* f : {"p/q/r/one.txt", "p/q/r/sub/two.txt", "a/x.txt", "b/y.txt"})
            synced_file(f);
        index.allow_incremental();
        saved = serialize_image(index);
    }
    void write_frame() {
        util::byte_output_vector<std::vector<char>> out(saved);
        index.write_incremental_frame(out);
    }
    std::vector<std::string> saved_paths(trinity& t) {
        std::vector<std::string> out;
        for (auto* n = t.root()->next; n != t.root(); n = n->next)
            if (n->value.has_remote() || n->value.has_stable())
                out.push_back(trinity::full_path(n));
        return out;
    }
};

TEST(TrinityState, MovedFoldersReadBackAsTheIndexHeldThem) {
    struct step_case {
        const char* name;
        std::function<void(saved_index&)> steps;
    };
    const std::vector<step_case> cases = {
        {"a collection moved to a free name",
         [](saved_index& s) { s.index.move_alias(path("p/q/r"), path("p/r2")); }},
        {"a local folder rename, moved on the server",
         [](saved_index& s) {
             for (const char* d : {"p/r2", "p/r2/sub"})
                 s.listed(d, true);
             for (const char* f : {"p/r2/one.txt", "p/r2/sub/two.txt"})
                 s.listed(f, false);
             s.index.move_alias(path("p/q/r"), path("p/r2"));
         }},
        {"a folder renamed twice, a frame between",
         [](saved_index& s) {
             s.index.move_alias(path("p/q/r"), path("p/r2"));
             s.write_frame();
             s.index.move_alias(path("p/r2"), path("p/q/r3"));
         }},
        {"a folder renamed twice within one frame",
         [](saved_index& s) {
             s.index.move_alias(path("p/q/r"), path("p/r2"));
             s.index.move_alias(path("p/r2"), path("r3"));
         }},
        {"two folders swapping names",
         [](saved_index& s) {
             s.index.move_alias(path("a"), path("t"));
             s.index.move_alias(path("b"), path("a"));
             s.index.move_alias(path("t"), path("b"));
         }},
        {"stable sides handed to a moved folder's new name",
         [](saved_index& s) {
             s.listed("c", true);
             s.listed("c/x.txt", false);
             s.index.transfer_stable(path("a"), path("c"));
         }},
        {"a folder erased",
         [](saved_index& s) { s.index.erase(path("p/q")); }},
    };
    for (const auto& c : cases) {
        saved_index s;
        c.steps(s);
        s.write_frame();
        std::ostringstream log;
        auto back = read_back(s.saved, log);
        EXPECT_EQ(s.saved_paths(*back), s.saved_paths(s.index)) << c.name;
        EXPECT_EQ(serialize_image(*back), serialize_image(s.index)) << c.name;
    }
}

} // namespace
} // namespace velbox::core
