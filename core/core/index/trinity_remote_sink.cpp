/*
 * Turns the body of a remote index reply, arriving in chunks of any size, into a queue of events
 * that is then applied to the index in path order. write gathers bytes in a shared state, and
 * parse takes records off its front through parse_one until one is cut short or cannot be read.
 * Records become removals and single items, or in full mode entries in the listing of their parent
 * folder. close belongs after the last write, because it withdraws the complete flag when the body
 * ended badly.
 */
#include "core/core/index/trinity_remote_sink.h"

#include <algorithm>

#include <zlib.h>

#include "core/core/index/trinity_state.h"
#include "core/util/bytes.h"

namespace velbox::core {

bool is_clean_relative_path(const std::string& p) {
    // The empty path counts as clean and must be tested first: front() and back() are undefined on
    // an empty string.
    if (p.empty())
        return true;
    return p.front() != '/' && p.back() != '/' && p.find("//") == std::string::npos;
}

// Copies only the non-empty components and joins them with single slashes, so "/a//b/" becomes
// "a/b" and "///" becomes the empty path.
std::string normalize_relative_path(const std::string& p) {
    std::string out;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        if (j > i) {
            if (!out.empty())
                out += '/';
            out.append(p, i, j - i);
        }
        i = j + 1;
    }
    return out;
}

// "a/b/c" gives {"a/b", "c"}, while "c" gives an empty parent. With normalize false the text is
// split as it stands, so "a/" gives an empty name.
std::pair<std::string, std::string> split_parent_name(const std::string& p_in, bool normalize) {
    std::string p =
        (normalize && !is_clean_relative_path(p_in)) ? normalize_relative_path(p_in) : p_in;
    std::size_t i = p.rfind('/');
    if (i == std::string::npos)
        return {std::string(), p};
    return {p.substr(0, i), p.substr(i + 1)};
}

// ---- the event queue --------------------------------------------------------------------

namespace {
std::string clean(const std::string& p) {
    return is_clean_relative_path(p) ? p : normalize_relative_path(p);
}
} // namespace

// A removal, an item and a listing can share one path in the multimap, so the whole equal range is
// searched for kind 2.
trinity_remote_events::event* trinity_remote_events::find_listing(const std::string& p) {
    auto range = queue_.equal_range(p);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.kind == 2)
            return &it->second;
    return nullptr;
}

void trinity_remote_events::add_removal(const std::string& p, const std::string& version) {
    event e;
    e.path = clean(p);
    e.kind = 0;
    e.version = version;
    std::string key = e.path;
    queue_.emplace(std::move(key), std::move(e));
}

void trinity_remote_events::add_item(const std::string& p, const remote_item& item) {
    event e;
    e.path = clean(p);
    e.kind = 1;
    e.item = std::make_unique<remote_item>(item);
    std::string key = e.path;
    queue_.emplace(std::move(key), std::move(e));
}

void trinity_remote_events::add_to_listing(const std::string& p, remote_item&& item) {
    const bool clean_path = is_clean_relative_path(p);
    const std::string normal = clean_path ? std::string() : normalize_relative_path(p);
    // The parent and name views below point into this string, which is either the caller's or the
    // local copy; neither may change before the last use of the views.
    const std::string& whole = clean_path ? p : normal;
    const std::size_t slash = whole.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(whole).substr(0, slash);
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(whole)
                                      : std::string_view(whole).substr(slash + 1);
    // Inserting into a multimap does not move its nodes, so the pointer stays good while records
    // are added. pop_front resets it because it may erase that very node.
    event* listing = last_listing_ && last_listing_->path == parent ? last_listing_ : nullptr;
    if (!listing)
        listing = find_listing(std::string(parent));
    if (!listing) {
        event e;
        e.path = std::string(parent);
        e.kind = 2;
        e.version = item.identity.version;
        e.children = std::make_unique<std::map<std::string, remote_item>>();
        listing = &queue_.emplace(e.path, std::move(e))->second;
    }
    last_listing_ = listing;
    const bool collection = item.kind() == 2 || (item.kind_flags & 0x20);
    // Copied before the item is moved into the map below. The 0x20 test matters because parse_one
    // may store kind 0 for a kind 2 record but still sets that bit.
    const std::string version = collection ? std::string(item.identity.version) : std::string();
    // Names mostly arrive in order: the hint places them without a search.
    // A name already there keeps its first record.
    auto& children = *listing->children;
    children.emplace_hint(children.end(), std::string(name), std::move(item));
    if (collection)
        ensure_listing(whole, version);
}

// Gives a folder a listing even when no child record ever arrives, so apply also reports empty
// folders. A listing that already exists keeps its version.
void trinity_remote_events::ensure_listing(const std::string& p_in, const std::string& version) {
    std::string p = normalize_relative_path(p_in);
    if (find_listing(p))
        return;
    event e;
    e.path = p;
    e.kind = 2;
    e.version = version;
    e.children = std::make_unique<std::map<std::string, remote_item>>();
    queue_.emplace(p, std::move(e));
}

void trinity_remote_events::apply(trinity& index, const trinity::event_handler& h) {
    while (!empty())
        apply_front(index, h);
}

// The event is popped last because e refers into the queue. A folder's path sorts before the paths
// below it, so the listing of "a" is applied before that of "a/b".
void trinity_remote_events::apply_front(trinity& index, const trinity::event_handler& h) {
    event& e = front();
    if (e.kind == 0)
        index.remove_remote_url(e.path, e.version, h);
    else if (e.kind == 1)
        index.insert_remote_url(e.path, *e.item, h);
    else
        index.list_remote(e.path, std::make_shared<trinity::remote_map>(std::move(*e.children)),
                          e.version, h);
    pop_front();
}

// ---- the sink ---------------------------------------------------------------------------

trinity_remote_sink::trinity_remote_sink(std::shared_ptr<trinity_remote_events> events,
                                         std::string version, bool full, std::uint64_t expected)
    : state_(std::make_shared<state>()) {
    // Copies of the sink share this state, so a stream that holds its own copy continues the same
    // parse.
    state_->events = std::move(events);
    state_->version = std::move(version);
    state_->record_version = state_->version;
    state_->full = full;
    state_->expected = expected;
    state_->events->complete = state_->expected == 0;
}

// Keeping the reason makes each later write throw again and makes close clear the complete flag.
void trinity_remote_sink::refuse(const std::string& why) {
    state& st = *state_;
    st.refused = why;
    st.stopped = true;
    st.unparsed.clear();
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::message_size));
}

std::streamsize trinity_remote_sink::write(const char* s, std::streamsize n) {
    state& st = *state_;
    if (!st.refused.empty())
        refuse(st.refused);
    // After a record that is not read, nothing more is kept: the body is
    // incomplete anyway, unless what follows is a short trailer after the
    // announced records. A body that goes on and on is refused.
    if (st.stopped) {
        st.skipped += static_cast<std::uint64_t>(n);
    } else {
        st.unparsed.insert(st.unparsed.end(), s, s + n);
        parse();
        // What is left is one record that has not fully arrived. Waiting for
        // the end of one that claims to be this long would let the server
        // fill our memory: the body is taken for damage instead.
        if (st.unparsed.size() > max_state_record)
            refuse("holds a record longer than " + std::to_string(max_state_record) + " bytes");
    }
    // Tested outside the branches because parse may stop within this same write and move the bytes
    // left over into skipped.
    if (st.skipped > max_state_record)
        refuse("goes on past an unreadable record");
    return n;
}

void trinity_remote_sink::close(bool clean_end) {
    state& st = *state_;
    // A record that is not read ends the body's records; after all the
    // announced ones it is a trailer that changes nothing.
    const bool all_arrived = st.expected == 0;
    if (!clean_end || (st.stopped && !all_arrived) || !st.unparsed.empty() ||
        !st.refused.empty())
        st.events->complete = false;
}

void trinity_remote_sink::parse() {
    state& st = *state_;
    while (!st.stopped && parse_one())
        ;
    if (!st.refused.empty())
        refuse(st.refused);
    if (st.stopped) {
        st.skipped += st.unparsed.size();
        st.unparsed.clear();
    }
}

// Every early return comes before the first change to the queue or the count, so a record that is
// cut short leaves no trace there and can be read anew when more bytes arrive.
bool trinity_remote_sink::parse_one() {
    state& st = *state_;
    {
        util::byte_input_vector<std::deque<char>> in(st.unparsed);
        std::uint64_t head = 0;
        in.read_varint(head);
        if (in.failed)
            return false;
        const std::uint32_t kind = static_cast<std::uint32_t>(head & 3u);
        if (kind == 3) {
            // Not read: parsing ends here for good.
            st.stopped = true;
            // The head is put back so that parse counts it among the skipped bytes.
            in.buffer->unread(in.total);
            return false;
        }
        std::string id, p;
        remote_item item;
        // Kind 1 carries id, both hashes, size and path; kind 2 carries id and path; kind 0
        // carries the path alone.
        if (kind == 1) {
            content_hashes h;
            if (!read_capped_string(in, id))
                return false;
            in >> h.md5_ >> h.sha256_;
            in.read_varint(item.size);
            if (in.failed || !read_capped_string(in, p))
                return false;
            item.hashes.reset(new content_hashes(h));
        } else if (kind == 2) {
            if (!read_capped_string(in, id) || !read_capped_string(in, p))
                return false;
        } else {
            if (!read_capped_string(in, p))
                return false;
        }
        if (kind == 0) {
            // In full mode a removal is read and counted but not queued.
            if (!st.full)
                st.events->add_removal(p, st.version);
        } else {
            std::uint32_t word = decode_flag_code(static_cast<std::uint32_t>(head));
            std::uint32_t stored = kind;
            // A head of 0x101 with size 0 gives kind_flags 0x1010: stored kind 0, 0x1000 from the
            // decoded 0x100, and 0x10 for kind 1. With size 5 it gives 0x1011.
            if ((head & 0x100) && (kind == 2 || item.size == 0))
                stored = 0;
            item.kind_flags = stored | word | (kind == 1 ? 0x10u : 0x20u);
            item.identity.id = util::compute_md5(id);
            item.identity.version = st.record_version;
            if (st.full)
                st.events->add_to_listing(p, std::move(item));
            else
                st.events->add_item(p, item);
        }
        // The test keeps the unsigned count from wrapping when more records come than were
        // announced.
        if (st.expected != 0) {
            if (--st.expected == 0)
                st.events->complete = true;
        }
    }
    return true;
}

bool feed_gzip_body(trinity_remote_sink& sink, const std::string& body) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        sink.close(false);
        return false;
    }
    // zlib counts its input in 32 bits: a larger body is handed over in
    // pieces, the next one whenever the previous one is used up.
    constexpr std::size_t piece = std::size_t(1) << 30;
    std::size_t left = body.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = 0;
    char out[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        // inflate advances next_in itself, so only the count is renewed. A body of 2.5 GiB goes in
        // as 1, 1 and 0.5 GiB.
        if (zs.avail_in == 0 && left != 0) {
            zs.avail_in = static_cast<uInt>(std::min(left, piece));
            left -= zs.avail_in;
        }
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = sizeof out;
        rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t got = sizeof out - zs.avail_out;
        // Output produced before an error is delivered too, so records ahead of the damage are
        // still queued; close(false) then marks the events incomplete.
        if (got) {
            try {
                sink.write(out, static_cast<std::streamsize>(got));
            } catch (...) {
                // write throws when the body is refused, and zlib's memory must be released before
                // the exception leaves.
                inflateEnd(&zs);
                throw;
            }
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0)
            break; // input used up before the stream ended
    }
    // inflate stops at the end of the first gzip member, so even one byte behind it, or a second
    // member, makes the result false. An empty body never reaches Z_STREAM_END and is false as
    // well.
    bool clean = rc == Z_STREAM_END && zs.avail_in == 0 && left == 0;
    inflateEnd(&zs);
    sink.close(clean);
    return clean;
}

} // namespace velbox::core
