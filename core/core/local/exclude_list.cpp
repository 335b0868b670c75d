/*
 * Looks entries up in the exclude list, trims and merges lists, and turns a list into its file
 * image and back. A writer serialises the entries, and exclude_source then hands the bytes out
 * piece by piece. On the way in, exclude_sink queues each chunk, builds a private list record by
 * record and hashes what it consumes. Only a list that ends properly is swapped into the shared
 * target, so a reader of the target never sees half a list. A loaded list can then be merged with
 * the entries made since start.
 */
#include "core/core/local/exclude_list.h"

#include <algorithm>
#include <cstring>

namespace velbox::core::detail {

using util::md5;
using util::path;

exclude_by_path::iterator find_exclude_path(const exclude_items& items, const path& p) {
    auto& index = items.get<exclude_path_tag>();
    auto it = index.lower_bound(p);
    // lower_bound stops at the first key not less than p, which may be a different path, so the
    // equality test decides.
    return it != index.end() && it->path_ == p ? it : index.end();
}

exclude_by_url::iterator find_exclude_url(const exclude_items& items, const std::string& url) {
    auto& index = items.get<exclude_url_tag>();
    auto it = index.lower_bound(url);
    return it != index.end() && it->url_ == url ? it : index.end();
}

exclude_by_id::iterator find_exclude_id(const exclude_items& items, const md5& id) {
    return items.get<exclude_id_tag>().find(id);
}

bool is_excluded_in(const exclude_items& items, const path& p, bool check_parents) {
    if (p.empty())
        return false;
    auto& index = items.get<exclude_path_tag>();
    if (!check_parents)
        return find_exclude_path(items, p) != index.end();
    path prefix;
    // Prefixes grow from the top and include p itself: for a/b/c the lookups are a, a/b and a/b/c.
    for (auto component : p) {
        prefix /= path(std::string(component));
        if (find_exclude_path(items, prefix) != index.end())
            return true;
    }
    return false;
}

exclude_items excludes_by_url_only(const exclude_items& items) {
    exclude_items kept;
    // Walking in URL order and looking in `kept` before each insert makes the first entry of a URL
    // win, along with its flag.
    for (const exclude_item& e : items.get<exclude_url_tag>())
        if (!e.url_.empty() && find_exclude_url(kept, e.url_) == kept.get<exclude_url_tag>().end())
            kept.insert(exclude_item(util::path(), e.url_, md5(), e.forced_));
    return kept;
}

exclude_items merge_loaded_excludes(exclude_items loaded, const exclude_items& added) {
    for (auto& m : added.get<exclude_url_tag>())
        if (!m.url_.empty() &&
            find_exclude_url(loaded, m.url_) == loaded.get<exclude_url_tag>().end())
            loaded.insert(exclude_item(m.path_, m.url_, md5(), m.forced_));
    // Runs second so that entries without a URL get in too. An entry the URL pass has just
    // inserted is found here by its path and not added twice.
    for (auto& m : added.get<exclude_path_tag>())
        if (!m.path_.empty() &&
            find_exclude_path(loaded, m.path_) == loaded.get<exclude_path_tag>().end())
            loaded.insert(exclude_item(m.path_, m.url_, md5(), m.forced_));

    auto& by_path = loaded.get<exclude_path_tag>();
    for (auto it = by_path.begin(); it != by_path.end();) {
        const exclude_item* match = nullptr;
        // The URL decides first; the path is tried only when the URL is empty or finds nothing.
        if (!it->url_.empty())
            if (auto m = find_exclude_url(added, it->url_); m != added.get<exclude_url_tag>().end())
                match = &*m;
        if (!match && !it->path_.empty())
            if (auto m = find_exclude_path(added, it->path_);
                m != added.get<exclude_path_tag>().end())
                match = &*m;
        if (!match) {
            it = by_path.erase(it);
            continue;
        }
        // The file stores no flag: what the owner said since start holds.
        if (match->forced_ != it->forced_)
            by_path.modify(it, [f = match->forced_](exclude_item& e) { e.forced_ = f; });
        ++it;
    }
    return loaded;
}

void serialize_exclude_items(const exclude_items& items,
                             util::byte_output_vector<std::vector<char>>& out) {
    std::vector<char> image;
    {
        util::byte_output_vector<std::vector<char>> body(image);
        for (auto& e : items.get<exclude_path_tag>()) {
            if (e.path_.empty() && e.url_.empty())
                continue;
            body << e.path_.native() << e.url_;
            if (e.id_.empty())
                body.write_varint(0);
            else
                body.write_varint(16).write_bytes(e.id_.data(), 16);
        }
        // The end marker is a record whose path and URL both have length zero, with no id field
        // after it.
        body.write_varint(0).write_varint(0);
        // Nothing has gone to `out` yet, so a failed image leaves it as it was.
        if (body.failed)
            return;
    }
    const md5 check = util::compute_md5(image.data(), image.size());
    out.write_bytes(image.data(), image.size());
    out.write_bytes(check.data(), check.size());
}

namespace {

// Reads a length and then at most `limit` of the bytes it declares.
bool read_field(util::byte_input& in, std::string& text, std::size_t limit) {
    std::uint64_t n = 0;
    if (in.read_varint(n).failed)
        return false;
    // The minimum is taken in 64 bits before narrowing, so a huge declared length can neither wrap
    // nor allocate more than `limit` bytes.
    text.assign(static_cast<std::size_t>(std::min<std::uint64_t>(n, limit)), '\0');
    return !in.read_bytes(text.data(), text.size()).failed;
}

} // namespace

std::size_t exclude_sink::write(const char* data, std::size_t n) {
    if (!target_ && !error_)
        return n; // parsed already: what follows the trailer is ignored
    if (error_)
        return 0;
    queue_.insert(queue_.end(), data, data + n);
    parse();
    return error_ ? 0 : n;
}

void exclude_sink::parse() {
    enum class step { more, wait, done, bad };
    // One record or the end of the list; the input erases what it consumed
    // from the queue when it goes.
    auto one = [this]() {
        util::byte_input_vector<std::deque<char>> in(queue_);
        auto hash_consumed = [&](std::size_t n) {
            // Must run while `in` is alive, because the consumed bytes leave the queue with it.
            // The deque is not contiguous, hence the copy.
            std::vector<char> bytes(queue_.begin(),
                                    queue_.begin() + static_cast<std::ptrdiff_t>(n));
            hasher_.update(bytes.data(), bytes.size());
        };
        std::string p, url;
        // A record cut off by the end of a chunk is no error: the fields are locals, and parsing
        // starts over at the record when more bytes arrive.
        if (!read_field(in, p, max_text) || !read_field(in, url, max_text))
            return step::wait;
        if (!p.empty() || !url.empty()) {
            md5 id;
            // A legacy record ends after its URL and stays out of the hash.
            if (!legacy_) {
                std::string raw;
                if (!read_field(in, raw, max_id))
                    return step::wait;
                // Sixteen bytes are the id itself; an id of another length is reduced to its MD5,
                // and an empty one leaves the id unknown.
                if (raw.size() == 16)
                    std::memcpy(id.data(), raw.data(), 16);
                else if (!raw.empty())
                    id = util::compute_md5(raw.data(), raw.size());
                hash_consumed(in.offset());
            }
            // The file holds no forced flag, so it starts as false; merge_loaded_excludes sets it
            // from memory.
            building_.insert(exclude_item(path(std::move(p)), std::move(url), id, false));
            return step::more;
        }
        // Taken before the trailer is read, so that the hash covers the marker but not the digest
        // it is compared with.
        const std::size_t marker = in.offset();
        md5 trailer;
        if (in.read_bytes(trailer.data(), trailer.size()).failed)
            return step::wait; // the marker stays queued, not hashed yet
        hash_consumed(marker);
        return hasher_.finish() == trailer ? step::done : step::bad;
    };
    for (;;) {
        switch (one()) {
        case step::more:
            continue;
        case step::wait:
            return;
        case step::done:
            complete();
            return;
        case step::bad:
            fail();
            return;
        }
    }
}

// target_ stays set and its list untouched, so completed() remains false and later writes return
// 0.
void exclude_sink::fail() {
    error_ = boost::system::error_code(EINVAL, boost::system::system_category());
    queue_.clear();
}

void exclude_sink::complete() {
    // The reset after the swap is what marks success: completed() and write() both test target_.
    target_->swap(building_);
    target_.reset();
    queue_.clear();
}

boost::system::error_code exclude_sink::close() {
    if (completed() || error_)
        return error_;
    // A legacy stream may end without marker and trailer, provided it gave at least one record and
    // no partial one is left over. Any other stream that stops before its trailer, even an empty
    // one, fails with EINVAL.
    if (legacy_ && !building_.empty() && queue_.empty()) {
        complete();
        return {};
    }
    fail();
    return error_;
}

std::int64_t exclude_source::read(char* buffer, std::size_t n) {
    // position_ never passes the size, so the subtraction cannot wrap. Ten bytes read four at a
    // time give 4, 4, 2 and then 0 for the end.
    const std::size_t k = std::min(n, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, k);
    position_ += k;
    return static_cast<std::int64_t>(k);
}

} // namespace velbox::core::detail
