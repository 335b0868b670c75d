// The remote listing: the streaming tokenizer and the listing's sink, fed
// at every chunk split, and the listing job answered from the index and by
// the local test service.
#include "tests/core/core/webdav/webdav_fixture.h"

#include <condition_variable>
#include <mutex>

namespace velbox::core::detail::test {
namespace {

// Records what the tokenizer reports, one text an event.
class recording_sink : public xmpp_xml_sink {
public:
    // Text events are wrapped in double quotes and tags start with an angle bracket, so the first
    // character tells the two apart.
    std::vector<std::string> events;
    std::string raw_bytes;
    bool start_element(const std::string& name, const attribute_map& a) override {
        std::string e = "<" + name;
        // The expected events list encoding before version although the XML has them the other way
        // round: attributes come in the map's key order, not the document's. Equal keys stay in
        // document order.
        for (const auto& [k, v] : a)
            e += " " + k + "=" + v;
        events.push_back(e + ">");
        return true;
    }
    bool end_element(const std::string& name) override {
        events.push_back("</" + name + ">");
        return true;
    }
    // The return value tells the tokenizer how many bytes were taken, and less than n would stop
    // it. With the pieces "he" and "llo", the second is inserted before the closing quote, giving
    // one event "hello".
    std::size_t characters(const char* b, std::size_t n) override {
        // Pieces of one run are joined, so that every split reads alike.
        if (!events.empty() && events.back().front() == '"')
            events.back().insert(events.back().size() - 1, std::string(b, n));
        else
            events.push_back("\"" + std::string(b, n) + "\"");
        return n;
    }
    void error() override { events.push_back("error"); }
    // Collects the bytes as they came in, so a test can compare them with the consumed part of the
    // input.
    void raw(const char* b, std::size_t n) override { raw_bytes.append(b, n); }
};

// Writes the text in pieces of `piece` bytes; the bytes consumed.
template <class Sink>
std::size_t feed(Sink& sink, const std::string& text, std::size_t piece) {
    std::size_t consumed = 0;
    // The piece must be at least 1, or the loop would not advance. The last piece is cut to what
    // is left: 12 bytes in pieces of 5 go in as 5, 5 and 2.
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t n = std::min(piece, text.size() - at);
        const auto got = static_cast<std::size_t>(sink.write(text.data() + at, std::streamsize(n)));
        consumed += got;
        // A short count means that the sink has stopped. Its accepted bytes are already added, so
        // the sum is the offset of the first byte refused.
        if (got < n)
            break;
    }
    return consumed;
}

struct token_case {
    std::string name, xml;
    std::vector<std::string> events;
};

TEST(XmlTokenizer, ReadsAlikeAtEveryChunkSplit) {
    // The XML declaration is reported as an element named ?xml with an end of its own. Blanks
    // before a text are dropped while those inside it stay, even when a split falls between them.
    // In the stopping cases the events before the fault are kept and "error" comes last.
    const std::vector<token_case> cases = {
        {"declaration",
         "<?xml version=\"1.0\" encoding='utf-8'?><a/>",
         {"<?xml encoding=utf-8 version=1.0>", "</?xml>", "<a>", "</a>"}},
        {"text keeps inner blanks",
         "<s>  HTTP/1.1 200 OK</s>",
         {"<s>", "\"HTTP/1.1 200 OK\"", "</s>"}},
        {"repeated attribute kept in order",
         "<a x='1' x = \"2\">t</a>",
         {"<a x=1 x=2>", "\"t\"", "</a>"}},
        {"entities stay as written", "<a>&amp;</a>", {"<a>", "\"&amp;\"", "</a>"}},
        {"upper case stops", "<d:a><D:b>x</D:b></d:a>", {"<d:a>", "error"}},
        {"comment stops", "<a><!-- c --></a>", {"<a>", "error"}},
        {"space in end tag stops", "<a></a >", {"<a>", "error"}},
        {"attribute without quotes stops", "<a x=1>", {"error"}},
        {"lone ? in a tag stops", "<a?>", {"error"}},
    };
    for (const auto& c : cases)
        for (std::size_t piece = 1; piece <= c.xml.size(); ++piece) {
            // A new sink for each split, as a stopped one takes no more input and old events would
            // mix with new ones.
            recording_sink sink;
            feed(sink, c.xml, piece);
            EXPECT_EQ(sink.events, c.events) << c.name << " in pieces of " << piece;
        }
}

TEST(XmlTokenizer, SeesEveryConsumedByteOnceAndNothingAfterAStop) {
    // The upper-case C is the byte that stops the tokenizer. It is at offset 15, so 15 bytes are
    // consumed, the "<" before it included.
    const std::string xml = "<a><b>text</b><C>";
    for (std::size_t piece = 1; piece <= xml.size(); ++piece) {
        recording_sink sink;
        const std::size_t consumed = feed(sink, xml, piece);
        EXPECT_EQ(consumed, xml.find('C')) << piece;
        // Holds for each split, so no byte is passed on twice when a tag is spread over several
        // writes.
        EXPECT_EQ(sink.raw_bytes, xml.substr(0, consumed)) << piece;
        EXPECT_EQ(sink.state(), xmpp_xml_sink::stopped);
        // The stop is final: even well-formed input is refused afterwards.
        EXPECT_EQ(sink.write("<a>", 3), 0);
    }
}

TEST(XmlTokenizer, ASinkThatTakesLessStopsIt) {
    struct picky : recording_sink {
        // Takes at most two bytes of a text run, which the tokenizer must treat as a wish to stop.
        std::size_t characters(const char*, std::size_t n) override { return n > 2 ? 2 : n; }
    } sink;
    // Three bytes for <a> and two of "hello" make 5.
    EXPECT_EQ(sink.write("<a>hello</a>", 12), 5);
    EXPECT_EQ(sink.state(), xmpp_xml_sink::stopped);
}

// --- the listing's sink -------------------------------------------------------

std::string response(const std::string& href, const std::string& propstats) {
    // The href goes in as given, so a case writes its own percent escapes.
    return "<d:response><d:href>" + href + "</d:href>" + propstats + "</d:response>";
}
// The status stands before the prop because the sink judges a prop by the status already read. The
// case with the two swapped yields no entry.
std::string ok(const std::string& props) {
    return "<d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>" + props +
           "</d:prop></d:propstat>";
}
// These are the three properties a listed file has here; leaving out the entity tag drops the
// file. The length is a text so that cases can pass malformed ones.
std::string file_props(const std::string& length) {
    return "<d:getcontentlength>" + length + "</d:getcontentlength><d:getetag>e</d:getetag>" +
           "<o:sha256>s</o:sha256>";
}
// The line breaks between the elements also check that blank text outside the values does no harm.
std::string reply_of(const std::string& responses) {
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n" + responses +
           "</d:multistatus>";
}

struct sink_case {
    std::string name, body;
    std::vector<directory_entry> entries;
};

// The third field is 0 for a file and 1 for a folder, whose size is 0. The path is the bare name,
// without the listed folder.
directory_entry file_entry(const std::string& n, std::uint64_t size) {
    return directory_entry{n, util::path(n), 0, size};
}
directory_entry dir_entry(const std::string& n) {
    return directory_entry{n, util::path(n), 1, 0};
}

TEST(DirectoryContentsSink, MultistatusRules) {
    const std::string col = "<d:resourcetype><d:collection/></d:resourcetype>";
    // An entry that breaks a rule is dropped alone and its neighbours stay: "12 " loses f while
    // "+7" still gives g with size 7. Names are judged after decoding, so a%2Fb is refused for the
    // slash it turns into and n%00 for its zero byte. In the 404 case the empty entity tag of the
    // first propstat must not spoil the good one that follows.
    const std::vector<sink_case> cases = {
        {"files and folders, the folder itself left out",
         reply_of(response("/disk/Docs/", ok(col)) +
                  response("/disk/Docs/a%20b.txt", ok(file_props("12"))) +
                  response("/disk/Docs/Sub/", ok(col))),
         {file_entry("a b.txt", 12), dir_entry("Sub")}},
        {"the folder itself without its slash", reply_of(response("/disk/Docs", ok(col))), {}},
        {"a 404 propstat first hides nothing",
         reply_of(response("/disk/Docs/f",
                           "<d:propstat><d:status>HTTP/1.1 404 Not Found</d:status><d:prop>"
                           "<d:getetag/></d:prop></d:propstat>" +
                               ok(file_props("3")))),
         {file_entry("f", 3)}},
        {"a prop before its status is judged by none",
         reply_of(response("/disk/Docs/f", "<d:propstat><d:prop>" + file_props("3") +
                                               "</d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                                               "</d:propstat>")),
         {}},
        {"a file without an entity tag is left out",
         reply_of(response("/disk/Docs/f", ok("<d:getcontentlength>3</d:getcontentlength>"
                                              "<o:sha256>s</o:sha256>"))),
         {}},
        {"a length with a blank is left out",
         reply_of(response("/disk/Docs/f", ok(file_props("12 "))) +
                  response("/disk/Docs/g", ok(file_props("+7")))),
         {file_entry("g", 7)}},
        {"names that leave the folder are dropped",
         reply_of(response("/disk/Docs/..", ok(col)) + response("/disk/Docs/.", ok(col)) +
                  response("/disk/Docs/a%2Fb", ok(file_props("1"))) +
                  response("/disk/Docs/n%00", ok(file_props("1"))) +
                  response("/disk/Docs//", ok(col)) + response("/disk/Docs/ok", ok(col))),
         {dir_entry("ok")}},
        {"HTTP/2.0 counts, a lower-case line does not",
         reply_of(response("/disk/Docs/a", "<d:propstat><d:status>HTTP/2.0 200 OK</d:status>"
                                           "<d:prop>" +
                                               col + "</d:prop></d:propstat>") +
                  response("/disk/Docs/b", "<d:propstat><d:status>http/1.1 200 OK</d:status>"
                                           "<d:prop>" +
                                               col + "</d:prop></d:propstat>")),
         {dir_entry("a")}},
        {"an empty href gives nothing", reply_of(response("", ok(col))), {}},
    };
    for (const auto& c : cases)
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), c.body.size()}) {
            // Fresh contents for each run, since the sink appends to them and entries of an
            // earlier split would add up.
            auto out = std::make_shared<directory_contents>();
            // The base ends in a slash, yet an href of /disk/Docs without one must also be known
            // as the folder itself.
            directory_contents_sink sink("/disk/Docs/", out);
            feed(sink, c.body, piece);
            EXPECT_EQ(out->entries, c.entries) << c.name << " in pieces of " << piece;
            // Dropping an entry is not a fault in the XML, so the tokenizer must not have stopped.
            EXPECT_NE(sink.state(), xmpp_xml_sink::stopped) << c.name;
        }
}

// --- the job --------------------------------------------------------------------

class Listing : public webdav_fixture {
protected:
    struct result {
        // Stays -1 if no result arrives in time, which none of the tests expects as a code.
        int code = -1;
        std::vector<directory_entry> entries;
    };
    // Runs a listing job and waits for its one result.
    result list(const std::string& p, bool index_only = false) {
        // The callback shares ownership of the lock and the result, so it can still run without
        // touching dead stack memory after list() has timed out and returned.
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto got = std::make_shared<std::optional<result>>();
        auto callback = std::make_shared<directory_contents_callback>(
            [done, got](int code, const std::shared_ptr<directory_contents>& c) {
                std::lock_guard lock(done->first);
                // A listing must answer once; a second call is reported as a failure and
                // overwrites the first result.
                EXPECT_FALSE(got->has_value()) << "a second result";
                *got = result{code, c ? c->entries : std::vector<directory_entry>()};
                done->second.notify_all();
            });
        dav().add_directory_contents_job(callback, util::path(p), index_only);
        std::unique_lock lock(done->first);
        // The predicate covers a callback that ran before the wait began, whose notification would
        // otherwise be missed. The 30 seconds are real time, not the test clock.
        EXPECT_TRUE(done->second.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return got->has_value(); }));
        return got->value_or(result{});
    }
    // Chooses the source of the answer: with the index ready the job reads it, otherwise it asks
    // the service, unless the caller wants the index alone.
    void index_loaded(bool loaded) {
        locked([&](core_impl& c) {
            core_test_access::set_remote_index_ready(c, loaded);
            return 0;
        });
    }
    // Polls because list() returns as soon as the callback has run, and nothing here orders the
    // log line before that.
    bool logged(const std::string& text) {
        return velbox::test::eventually([&] { return has_line_containing(text); });
    }
    // Sorts a copy by name, so that tests don't depend on the order in which entries arrive.
    static std::vector<directory_entry> sorted(std::vector<directory_entry> v) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return v;
    }
    // Writes to the service's disk, while put() fills the index, so the two sources can be set up
    // apart.
    void put_file(const std::string& p, const std::string& content) {
        service.put_file(p, content);
    }
};

TEST_F(Listing, FromTheIndex) {
    locked([&](core_impl&) {
        const remote_item d = remote_dir("d"), f = remote_file("f", "hello");
        put("Docs", with(nullptr, &d));
        put("Docs/a.txt", with(nullptr, &f));
        put("Docs/Sub", with(nullptr, &d));
        // This node has no remote record. It must be missing from the listing of Docs, and listing
        // it directly gives code 2, just like a path that isn't there.
        put("Docs/only-local", with(nullptr, nullptr));
        put("Top", with(nullptr, &d));
        return 0;
    });
    index_loaded(true);
    const auto docs = list("Docs");
    EXPECT_EQ(docs.code, 0);
    // The size 5 is the length of "hello". Entries from the index are expected with their full
    // path, Docs/Sub and not Sub.
    EXPECT_EQ(sorted(docs.entries), (std::vector<directory_entry>{
                                        {"Docs/Sub", util::path("Docs/Sub"), 1, 0},
                                        {"Docs/a.txt", util::path("Docs/a.txt"), 0, 5},
                                    }));
    const auto root = list("");
    EXPECT_EQ(root.code, 0);
    // Docs and Top: the root listing holds direct children and not what lies inside Docs.
    ASSERT_EQ(root.entries.size(), 2u);
    EXPECT_EQ(root.entries[0].name, "Docs");
    EXPECT_EQ(list("Docs/only-local").code, 2);
    EXPECT_EQ(list("missing").code, 2);
    // Checked last, so it covers all the listings above, the two failed ones included.
    EXPECT_TRUE(requests_of("PROPFIND").empty());
}

TEST_F(Listing, IndexOnlyWithoutTheIndexAsksNothing) {
    index_loaded(false);
    // Code 3 sets an index that isn't ready apart from a path missing in a ready one, which gives
    // code 2.
    EXPECT_EQ(list("Docs", true).code, 3);
    EXPECT_TRUE(requests_of("PROPFIND").empty());
}

TEST_F(Listing, FromTheServiceAtEveryChunkSplit) {
    index_loaded(false);
    put_file("Docs/a b.txt", "hello");
    // Creates the folder Sub as well. Its file x must not show up, since the request asks for one
    // level.
    put_file("Docs/Sub/x", "x");
    // Upper-case letters sort before lower-case ones, so Sub comes first. Unlike in FromTheIndex,
    // the expected paths are bare names.
    const std::vector<directory_entry> want = {dir_entry("Sub"), file_entry("a b.txt", 5)};
    const auto plain = list("Docs");
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(sorted(plain.entries), want);
    EXPECT_TRUE(logged("/disk/Docs\" list PROPFIND OK / 2 item(s) found"));
    // Counted before the loop below, whose listings send further requests.
    const auto sent = requests_of("PROPFIND");
    ASSERT_EQ(sent.size(), 1u);
    bool depth = false;
    // The headers are pairs of name and value; the flag stays set once a pair matches.
    for (const auto& h : sent[0]["headers"])
        depth |= h[0].asString() == "Depth" && h[1].asString() == "1";
    EXPECT_TRUE(depth);
    // The same reply in pieces of every size up to its whole length, plain
    // and compressed.
    for (const bool gzip : {false, true})
        for (int piece = 1; piece <= 64; piece = piece < 8 ? piece + 1 : piece * 2) {
            // The script gives no status or body, so the service's own answer is sent, cut into
            // pieces. The sizes run from 1 to 8 and then 16, 32 and 64, which makes 11 listings
            // plain and 11 compressed.
            reply("PROPFIND", "/disk/Docs",
                  R"({"pass": true, "drip": {"bytes": )" + std::to_string(piece) +
                      R"(, "delay_ms": 0}, "chunked": true, "gzip": )" + (gzip ? "true" : "false") +
                      "}");
            const auto r = list("Docs");
            EXPECT_EQ(r.code, 0) << piece << " gzip " << gzip;
            EXPECT_EQ(sorted(r.entries), want) << piece << " gzip " << gzip;
        }
}

TEST_F(Listing, EmptyFolderAndRoot) {
    index_loaded(false);
    // Made on the disk directly, because put_file would leave a file in the folder.
    std::filesystem::create_directories(service.disk_path("Empty"));
    const auto r = list("Empty");
    EXPECT_EQ(r.code, 0);
    // The service's reply names the folder itself, which is left out, so success with no entries
    // is the right result.
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(logged("/disk/Empty\" list PROPFIND OK / 0 item(s) found"));
    put_file("top.txt", "t");
    const auto root = list("");
    EXPECT_EQ(root.code, 0);
    // Looks for one entry instead of comparing the whole list, as the folder Empty made above is
    // in the root too.
    EXPECT_NE(std::find(root.entries.begin(), root.entries.end(), file_entry("top.txt", 1)),
              root.entries.end());
}

TEST_F(Listing, FailuresGiveCodeFive) {
    index_loaded(false);
    struct row {
        std::string name, script, log;
        // Code 5 does not mean an empty list: entries completed before the fault are handed over
        // with it.
        std::vector<directory_entry> found; // read before the failure
    };
    // The declaration is fine, but the upper-case prefix in the next tag stops the tokenizer
    // before any entry is read.
    const std::string upper =
        "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/disk/X/a"
        "</D:href></D:response></D:multistatus>";
    // The comment start comes after the whole reply, so the entry for a is complete when the
    // tokenizer stops on it.
    const std::string cut_late = reply_of(response("/disk/X/a", ok(file_props("1")))) + "<!--";
    // The last row sends the same body cut at 40. The declaration, its line break and the opening
    // multistatus tag take 52 characters, so the cut falls inside that tag and no entry can have
    // been read.
    const std::vector<row> rows = {
        {"a status other than 207", R"({"status": 404})", "\" list PROPFIND 404", {}},
        {"a reply the tokenizer stops on", R"({"status": 207, "body": )" + json_text(upper) + "}",
         "\" list PROPFIND receive error", {}},
        {"a fault after an entry keeps the entry with the failure",
         R"({"status": 207, "body": )" + json_text(cut_late) + "}",
         "\" list PROPFIND receive error",
         {file_entry("a", 1)}},
        {"a body cut short",
         R"({"status": 207, "body": )" + json_text(cut_late) + R"(, "cut_after": 40})",
         "\" list PROPFIND receive error", {}},
    };
    for (const auto& r : rows) {
        // The rows share one path, so each script must be used up by its own listing before the
        // next is set.
        reply("PROPFIND", "/disk/X", r.script);
        const auto got = list("X");
        EXPECT_EQ(got.code, 5) << r.name;
        EXPECT_EQ(got.entries, r.found) << r.name;
        EXPECT_TRUE(logged(r.log)) << r.name;
    }
}

} // namespace
} // namespace velbox::core::detail::test
