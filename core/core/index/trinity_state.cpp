#include "core/core/index/trinity_state.h"
#include "core/core/index/trinity_tagged_text.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include "core/util/file_status.h"
#include "core/util/varint.h"

namespace velbox::core {

using util::md5;
using util::path;
using util::sha256;

namespace {

struct flag_row {
    std::uint32_t word_bit;
    std::uint32_t code_bit;
};
constexpr flag_row flag_rows[] = {
    {0x8, 0x400},  {0x10, 0x800}, {0x20, 0x1000}, {0x40, 0x4},     {0x80, 0x8},     {0x100, 0x10},
    {0x200, 0x20}, {0x400, 0x40}, {0x800, 0x80},  {0x1000, 0x100}, {0x2000, 0x200},
};

[[noreturn]] void format_error() {
    throw boost::system::system_error(
        boost::system::error_code(22, boost::system::system_category()));
}

void write_optional_string(util::byte_output& out, const std::string& s) {
    if (s.empty()) {
        out.write_varint(0);
        return;
    }
    out.write_varint(1);
    out << s;
}

// A record's bytes read straight from the buffer that holds them, by the
// rules of a byte input: a read past the end, or a varint longer than ten
// bytes or past bit 63, fails the read (the record is read again once more
// bytes have come).
class span_input {
public:
    span_input(const char* data, std::size_t size, std::size_t start) noexcept
        : data_(reinterpret_cast<const unsigned char*>(data)), size_(size), offset_(start) {}

    bool failed = false;

    span_input& read_varint(std::uint64_t& value) noexcept {
        if (failed)
            return *this;
        // Most values of a record (lengths, presence, kinds) fit one byte.
        if (offset_ < size_ && data_[offset_] < 0x80) {
            value = data_[offset_++];
            return *this;
        }
        util::varint_decoder decoder;
        for (std::size_t i = offset_; i < size_; ++i) {
            const auto state = decoder.feed(data_[i]);
            if (state == util::varint_decoder::state::done) {
                value = decoder.value();
                offset_ = i + 1;
                return *this;
            }
        }
        failed = true;
        return *this;
    }
    span_input& read_bytes(void* data, std::size_t size) noexcept {
        if (failed)
            return *this;
        if (size_ - offset_ < size) {
            failed = true;
            return *this;
        }
        std::memcpy(data, data_ + offset_, size);
        offset_ += size;
        return *this;
    }
    template <class Digest>
    span_input& read_digest(Digest& d) noexcept {
        return read_bytes(d.data(), d.size());
    }
    std::size_t offset() const noexcept { return offset_; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t offset_;
};

// The byte form of a file status, as util's reader takes it from a byte input.
void read_status(span_input& in, util::file_status& st) {
    std::uint64_t word = st.kind.word();
    in.read_varint(word);
    if (in.failed)
        return;
    st.kind = util::file_kind_flags::from_word(static_cast<std::uint32_t>(word));
    in.read_varint(st.id.device).read_varint(st.id.inode);
    std::uint64_t mtime = static_cast<std::uint64_t>(st.mtime);
    in.read_varint(mtime);
    st.mtime = static_cast<std::int64_t>(mtime);
    in.read_varint(st.size);
    if (!in.failed)
        st.atime = st.mtime;
}

template <class In>
bool read_capped(In& in, std::string& s) {
    std::uint64_t len = 0;
    in.read_varint(len);
    if (in.failed)
        return false;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, max_state_string));
    s.resize(take);
    if (take)
        in.read_bytes(s.data(), take);
    // The rest of a longer string is passed over, never read as the fields
    // that follow it.
    char skipped[4096];
    for (std::uint64_t left = len - take; left > 0 && !in.failed;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof skipped));
        in.read_bytes(skipped, n);
        left -= n;
    }
    return !in.failed;
}

template <class In>
bool read_time(In& in, boost::posix_time::ptime& t) {
    std::uint64_t value = 0;
    unsigned shift = 0;
    for (;;) {
        unsigned char b = 0;
        in.read_bytes(&b, 1);
        if (in.failed)
            return false;
        value += static_cast<std::uint64_t>(b & 0x7f) << (shift % 64);
        if (b < 0x80)
            break;
        shift += 7;
    }
    t = sync_time_from_saved(static_cast<std::int64_t>(value));
    return true;
}

bool read_optional_string(span_input& in, std::string& s) {
    std::uint64_t presence = 0;
    in.read_varint(presence);
    if (in.failed)
        return false;
    s.clear();
    if (presence == 0)
        return true;
    return read_capped(in, s);
}

bool read_optional_string(span_input& in, util::shared_text& s) {
    std::string text;
    if (!read_optional_string(in, text))
        return false;
    s = text;
    return true;
}

void write_stable_part(util::byte_output& out, const stable_item& s) {
    out << s.status.to_status();
    out << s.identity.id;
    std::uint32_t k = s.status.kind_value();
    static const md5 zero_md5;
    static const sha256 zero_sha;
    if (k == 1) {
        out << (s.hashes ? s.hashes->md5_ : zero_md5);
        out << (s.hashes ? s.hashes->sha256_ : zero_sha);
    } else if (k == 3) {
        out << (s.hashes ? s.hashes->sha256_ : zero_sha);
    }
    write_optional_string(out, s.identity.name);
}

void write_remote_part(util::byte_output& out, const remote_item& r) {
    out.write_varint32(encode_flag_code(r.kind_flags));
    out << r.identity.id;
    std::uint32_t k = r.kind();
    static const md5 zero_md5;
    static const sha256 zero_sha;
    if (k == 1) {
        out.write_varint(r.size);
        out << (r.hashes ? r.hashes->md5_ : zero_md5);
        out << (r.hashes ? r.hashes->sha256_ : zero_sha);
    } else if (k == 3) {
        out.write_varint32((r.kind_flags >> 3) & 0x3fffffu);
        out << (r.hashes ? r.hashes->sha256_ : zero_sha);
    }
    write_optional_string(out, r.identity.name);
}

bool read_stable_part(span_input& in, stable_item& s) {
    util::file_status st;
    read_status(in, st);
    if (in.failed)
        return false;
    std::uint32_t k = st.kind.kind();
    if (k >= 4)
        format_error();
    st.copy_to_local(s.status); // into the file id the record already holds
    in.read_digest(s.identity.id);
    if (k == 1) {
        s.hashes.reset(new content_hashes);
        in.read_digest(s.hashes->md5_).read_digest(s.hashes->sha256_);
    } else if (k == 3) {
        s.hashes.reset(new content_hashes);
        in.read_digest(s.hashes->sha256_);
    }
    if (in.failed)
        return false;
    return read_optional_string(in, s.identity.name);
}

bool read_remote_part(span_input& in, remote_item& r) {
    std::uint64_t code = 0;
    in.read_varint(code);
    if (in.failed)
        return false;
    std::uint32_t c = static_cast<std::uint32_t>(code);
    std::uint32_t k = c & 3u;
    std::uint32_t word = k | decode_flag_code(c);
    in.read_digest(r.identity.id);
    if (k == 1) {
        in.read_varint(r.size);
        r.hashes.reset(new content_hashes);
        in.read_digest(r.hashes->md5_).read_digest(r.hashes->sha256_);
        word |= 0x10;
    } else if (k == 3) {
        std::uint64_t flags = 0;
        in.read_varint(flags);
        word = k | ((static_cast<std::uint32_t>(flags) & 0x3fffffu) << 3);
        r.hashes.reset(new content_hashes);
        in.read_digest(r.hashes->sha256_);
    } else if (k == 2) {
        word |= 0x20;
    }
    r.kind_flags = word;
    if (in.failed)
        return false;
    return read_optional_string(in, r.identity.name);
}

bool safe_relative_path(const std::string& p) {
    // A NUL ends the name for every system call, so "a\0b" would act on "a".
    if (p.empty() || p.front() == '/' || p.find('\0') != std::string::npos)
        return false;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        std::string_view c(p.data() + i, j - i);
        if (c.empty() || c == "." || c == "..")
            return false;
        i = j + 1;
    }
    return true;
}

// Where an item read from a frame takes the frame's version: the remote
// side's, or the stable side's when the remote side is the redundant marker.
util::shared_text* frame_version_slot(trinity_item& it) {
    if (remote_item* r = it.remote.record())
        return &r->identity.version;
    if (it.remote.redundant() && it.stable.record())
        return &it.stable.record()->identity.version;
    return nullptr;
}

void set_frame_version(trinity_item& it, const util::shared_text& v) {
    if (util::shared_text* slot = frame_version_slot(it))
        *slot = v;
}

} // namespace

namespace trinity_detail {

class frame_hasher : public std::enable_shared_from_this<frame_hasher> {
public:
    // Small enough that the tail left at a frame's end is hashed in moments
    // (a fifth of a millisecond), large enough that the posts and wake-ups
    // of the side thread cost the parse little.
    static constexpr std::size_t block_bytes = std::size_t(128) << 10;
    // Blocks waiting beyond this many are hashed by the feeder: a side thread
    // that is busy or gone must not make the whole frame wait in memory.
    static constexpr std::size_t most_waiting = 16;
    static constexpr std::size_t spares_kept = 4;

    void set_post(trinity_sink::side_post post) { post_ = std::move(post); }

    void update(const char* data, std::size_t n) {
        if (!post_) {
            hasher_.update(data, n);
            return;
        }
        while (n > 0) {
            if (current_.capacity() == 0)
                current_ = take_spare();
            const std::size_t take = std::min(n, block_bytes - current_.size());
            current_.insert(current_.end(), data, data + take);
            data += take;
            n -= take;
            if (current_.size() == block_bytes)
                hand_over();
        }
    }

    // The sum of everything fed since the last reset.
    const md5& finish() {
        if (post_) {
            catch_up();
            hasher_.update(current_.data(), current_.size());
            current_.clear();
        }
        return hasher_.finish();
    }

    // Only after finish: nothing waits then.
    void reset() { hasher_.reset(); }

private:
    using block = std::vector<char>;

    block take_spare() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!spare_.empty()) {
                block b = std::move(spare_.back());
                spare_.pop_back();
                return b;
            }
        }
        block b;
        b.reserve(block_bytes);
        return b;
    }
    // Called with the mutex held.
    void keep_spare(block& b) {
        b.clear();
        if (spare_.size() < spares_kept)
            spare_.push_back(std::move(b));
    }

    void hand_over() {
        bool post_now = false;
        bool too_many = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            waiting_.push_back(std::move(current_));
            post_now = !job_queued_;
            job_queued_ = true;
            too_many = waiting_.size() > most_waiting;
        }
        current_ = block();
        if (post_now) {
            try {
                post_([weak = weak_from_this()] {
                    if (auto self = weak.lock())
                        self->run_side();
                });
            } catch (...) {
                // The feeder hashes what waits, at the latest at the frame's end.
                std::lock_guard<std::mutex> hold(mutex_);
                job_queued_ = false;
            }
        }
        if (too_many)
            catch_up();
    }

    // On the side thread: hashes the waiting blocks in order until none is
    // left or the feeder takes over.
    void run_side() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!feeder_owns_ && !waiting_.empty()) {
            block b = std::move(waiting_.front());
            waiting_.pop_front();
            side_hashing_ = true;
            hold.unlock();
            hasher_.update(b.data(), b.size());
            hold.lock();
            side_hashing_ = false;
            keep_spare(b);
            if (feeder_owns_)
                side_done_.notify_all();
        }
        job_queued_ = false;
    }

    // The feeder hashes whatever still waits, once the side thread has let
    // go of the block it holds.
    void catch_up() {
        std::deque<block> left;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (waiting_.empty() && !side_hashing_)
                return;
            feeder_owns_ = true;
            side_done_.wait(hold, [&] { return !side_hashing_; });
            left.swap(waiting_);
        }
        for (const block& b : left)
            hasher_.update(b.data(), b.size());
        std::lock_guard<std::mutex> hold(mutex_);
        for (block& b : left)
            keep_spare(b);
        feeder_owns_ = false;
    }

    trinity_sink::side_post post_;
    // Fed by the side thread while it holds a block, else by the feeder.
    util::md5_hasher hasher_;
    block current_; // the feeder's, being filled

    std::mutex mutex_;
    std::condition_variable side_done_;
    std::deque<block> waiting_;
    std::vector<block> spare_;
    bool job_queued_ = false;   // a side job is posted and has not ended
    bool side_hashing_ = false; // the side thread hashes a block it took
    bool feeder_owns_ = false;  // the feeder hashes: the side thread takes nothing
};

} // namespace trinity_detail

// Records of a full image come in pre-order: the folder of the last new node
// is kept, so that its further children need no descent from the root. Only
// a fresh insert keeps every node in place; anything else drops the hint.
class trinity_state_access {
public:
    struct folder_hint {
        trinity::node*& parent;
        std::string& parent_text;
    };

    // Nothing of the index would show a difference between records applied
    // to it and records applied elsewhere and handed over.
    static bool starts_empty(const trinity& t) {
        const trinity_item& r = t.tree_.root()->value;
        return t.tree_.empty() && t.item_index_.empty() && !t.local_listed && !t.remote_listed &&
               r.local.null() && r.remote.null() && r.stable.null() && !r.alias_map &&
               !r.record && r.flags == 0 && r.sync_time.is_not_a_date_time();
    }
    // Gives an index that starts empty the nodes, entries and root item
    // (with the aliases of the top level) of another.
    static void hand_over(trinity& into, trinity& from) {
        into.tree_.swap_contents(from.tree_, [](trinity_item& a, trinity_item& b) { a.swap(b); });
        into.item_index_.swap(from.item_index_);
    }

    // Room for this many more entries, so that a full image does not grow
    // the index's node map step by step.
    static void reserve(trinity& t, std::size_t more) {
        t.item_index_.reserve(t.item_index_.size() + more);
    }

    // Answers the new node when the record made one in place, else null (the
    // record took the ordinary way, which may have changed other nodes).
    static trinity::node* apply_in_order(trinity& t, std::string_view text, trinity_item&& rec,
                                         folder_hint& hint) {
        // The reader passes only safe relative texts (no empty, "." or ".."
        // component): the text before the last slash names the folder.
        // Removals take the ordinary way.
        const bool plain = rec.has_remote() || rec.has_stable();
        std::size_t slash = text.rfind('/');
        std::string_view parent_text =
            slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
        trinity::node* parent = nullptr;
        std::string_view name;
        if (plain && hint.parent && hint.parent_text == parent_text) {
            parent = hint.parent;
            name = text.substr(slash == std::string_view::npos ? 0 : slash + 1);
        }
        // Built only when the folder must be looked up: `name` may point into it.
        path p;
        if (plain && !parent) {
            p = path(std::string(text));
            parent = trinity_tree::parent_for(t.root(), p, name);
        }
        hint.parent = nullptr;
        // A node already at the path takes the record the ordinary way; the
        // insert leaves the record alone then.
        trinity::node* n = nullptr;
        if (parent) {
            auto [at, fresh] = t.tree_.insert_child(parent, path(std::string(name)), std::move(rec));
            if (fresh)
                n = at;
        }
        if (!n) {
            if (p.empty())
                p = path(std::string(text));
            t.apply_state_record(p, std::move(rec));
            return nullptr;
        }
        t.reindex(n, false, false);
        hint.parent = parent;
        hint.parent_text.assign(parent_text);
        return n;
    }
};

bool read_capped_string(util::byte_input& in, std::string& s) {
    return read_capped(in, s);
}

bool read_tagged_text(util::byte_input& in, std::string* text) {
    std::string field;
    for (;;) {
        std::uint64_t tag = 0;
        in.read_varint(tag);
        if (in.failed)
            return true;
        if (tag == 0)
            return false;
        if (!read_capped_string(in, field))
            return true;
        if (tag == 1 && text)
            text->swap(field);
    }
}

std::uint32_t encode_flag_code(std::uint32_t word) {
    std::uint32_t code = word & 3u;
    for (const flag_row& r : flag_rows)
        if (word & r.word_bit)
            code |= r.code_bit;
    if (word & (0x200u | 0x400u))
        code |= 0x10;
    return code;
}

std::uint32_t decode_flag_code(std::uint32_t code) {
    std::uint32_t word = 0;
    for (const flag_row& r : flag_rows) {
        if (code & r.code_bit)
            word |= r.word_bit;
        if (code & (r.code_bit << 11))
            word |= r.word_bit << 11;
    }
    if (((code & 0x10) && (code & 0x20)) || ((code & 0x10) && (code & 0x40)))
        word &= ~0x100u;
    else if ((code & 0x20) && (code & 0x40))
        word &= ~0x400u;
    return word;
}

void write_sync_time(util::byte_output& out, const boost::posix_time::ptime& t) {
    std::int64_t v = sync_time_to_saved(t);
    unsigned char buf[10];
    std::size_t n = 0;
    for (;;) {
        bool last = n == 9 || (v >= 0 && v < 0x80);
        if (last) {
            buf[n++] = static_cast<unsigned char>(v & 0x7f);
            break;
        }
        buf[n++] = static_cast<unsigned char>((v & 0x7f) | 0x80);
        v >>= 7; // arithmetic: a negative value fills up to ten bytes
    }
    out.write_bytes(buf, n);
}

bool read_sync_time(util::byte_input& in, boost::posix_time::ptime& t) {
    return read_time(in, t);
}

void write_item_record(util::byte_output& out, const path& p, const trinity_item& item,
                       trinity_format format) {
    const remote_item* r = item.remote.record();
    const stable_item* s = item.stable.record();
    std::uint64_t presence;
    if (item.remote.redundant() && s)
        presence = 1;
    else if (r && !s)
        presence = 0;
    else if (!r && s)
        presence = 2;
    else if (r && s)
        presence = 3;
    else
        return;
    out << p.string();
    out.write_varint(presence);
    if (s)
        write_stable_part(out, *s);
    if (r)
        write_remote_part(out, *r);
    if (format == trinity_format::current)
        write_sync_time(out, item.sync_time);
}

// ---- change records and frames ---------------------------------------------------------

void change_record::encode(const path& p, const trinity_item& item) {
    if (item.has_remote() || item.has_stable()) {
        // Encoded apart, so that the record takes just its own length: grown
        // piece by piece it would take up to twice that, and the change set
        // can hold a record of every item.
        boost::container::small_vector<char, 512> record;
        util::byte_output_vector<decltype(record)> o2(record);
        write_item_record(o2, p, item, trinity_format::current);
        std::vector<char> exact;
        exact.reserve(mark + record.size());
        exact.insert(exact.end(), bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(mark, bytes.size())));
        exact.resize(mark);
        exact.insert(exact.end(), record.begin(), record.end());
        bytes.swap(exact);
        return;
    }
    bytes.clear();
    util::byte_output_vector<std::vector<char>> o3(bytes);
    o3 << p.string();
    o3.write_varint(4);
    mark = bytes.size();
}

incremental_frame::incremental_frame(change_tree& changes, std::uint64_t bytes,
                                     const std::string& version)
    : size_(bytes) {
    changes_.swap_contents(changes, [](change_record&, change_record&) {});
    at_ = changes_.root()->next;
    util::byte_output_vector<std::vector<char>> t(tail_);
    t.write_varint(0);
    t << version;
    size_ += tail_.size() + util::md5::size();
    hasher_.reset();
}

std::int64_t incremental_frame::read(char* out, std::size_t n) {
    if (n == 0)
        return 0;
    std::size_t done = 0;
    const auto take = [&](const char* from, std::size_t available) {
        const std::size_t m = std::min(n - done, available);
        if (m)
            std::memcpy(out + done, from, m);
        done += m;
        offset_ += m;
    };
    while (done < n && at_ != changes_.root()) {
        auto& b = at_->value.bytes;
        take(b.data() + offset_, b.size() - offset_);
        if (offset_ == b.size()) {
            std::vector<char>().swap(b);
            at_ = at_->next;
            offset_ = 0;
            if (at_ == changes_.root())
                changes_.clear(); // the nodes, their records already gone
        }
    }
    if (!summed_) {
        if (at_ == changes_.root())
            take(tail_.data() + offset_, tail_.size() - offset_);
        // Everything of the frame before its check sum is hashed.
        hasher_.update(out, done);
        if (at_ == changes_.root() && offset_ == tail_.size()) {
            const util::md5& sum = hasher_.finish();
            tail_.insert(tail_.end(), sum.data(), sum.data() + sum.size());
            summed_ = true;
        }
    }
    if (summed_)
        take(tail_.data() + offset_, tail_.size() - offset_);
    return done ? static_cast<std::int64_t>(done) : -1;
}

std::unique_ptr<incremental_frame> trinity::take_incremental_frame() {
    if (!incremental_allowed || changes_.empty())
        return nullptr;
    if (full_image_needed_) {
        // The full image the caller writes instead covers these changes.
        changes_.clear();
        change_bytes_ = 0;
        return nullptr;
    }
    auto frame = std::make_unique<incremental_frame>(changes_, change_bytes_, version);
    change_bytes_ = 0;
    return frame;
}

bool trinity::write_incremental_frame(util::byte_output& out) {
    auto frame = take_incremental_frame();
    if (!frame)
        return false;
    std::vector<char> block(65536);
    for (std::int64_t k; (k = frame->read(block.data(), block.size())) > 0;)
        out.write_bytes(block.data(), static_cast<std::size_t>(k));
    if (out.failed)
        full_image_needed_ = true;
    return true;
}

void trinity::adopt_state(trinity& other) {
    std::swap(version, other.version);
    tree_.swap_contents(other.tree_, [](trinity_item& a, trinity_item& b) { a.swap(b); });
    item_index_.swap(other.item_index_);
    changes_.clear();
    other.changes_.clear();
    change_bytes_ = other.change_bytes_ = 0;
    incremental_allowed = true;
}

void trinity::clear() {
    version.clear();
    item_index_.clear();
    tree_.clear();
    changed = false;
    incremental_allowed = false;
    changes_.clear();
    change_bytes_ = 0;
    root()->value.clear();
}

// ---- the full image ------------------------------------------------------------------------

std::size_t trinity_source::buffer_type::write(const void* data, std::size_t size) {
    if (length_ + size > capacity_) {
        std::size_t cap = capacity_ ? capacity_ : 1024;
        while (cap < length_ + size)
            cap *= 2;
        std::unique_ptr<char[]> grown(new char[cap]);
        if (length_)
            std::memcpy(grown.get(), data_.get(), length_);
        data_ = std::move(grown);
        capacity_ = cap;
    }
    if (size)
        std::memcpy(data_.get() + length_, data, size);
    length_ += size;
    return size;
}

void trinity_source::buffer_type::rollback(std::uint64_t size) {
    length_ -= static_cast<std::size_t>(std::min<std::uint64_t>(size, length_));
}

trinity_source::trinity_source(trinity& index, const std::string& version, trinity_format format)
    : buffer_(std::make_shared<buffer_type>()), format_(format) {
    util::byte_output out(buffer_.get());
    trinity_tree::preorder_paths paths(index.root());
    for (auto* n = index.begin(); n != index.end(); n = n->next)
        write_item_record(out, path(paths.of(n)), n->value, format_);
    out.write_varint(0);
    out << version;
    image_length_ = buffer_->size();
    index.full_image_built();
}

std::streamsize trinity_source::read(char* s, std::streamsize n) {
    if (position_ == 0)
        hasher_.reset();
    std::streamsize delivered = 0;
    while (delivered < n) {
        if (position_ >= buffer_->size()) {
            if (!check_appended_ && position_ >= image_length_) {
                const md5& m = hasher_.finish();
                buffer_->append(m.data(), m.size());
                check_appended_ = true;
                continue;
            }
            break;
        }
        std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n - delivered),
                                                 buffer_->size() - position_);
        if (position_ < image_length_) {
            std::size_t img = std::min(take, image_length_ - position_);
            hasher_.update(buffer_->data() + position_, img);
        }
        std::memcpy(s + delivered, buffer_->data() + position_, take);
        position_ += take;
        delivered += static_cast<std::streamsize>(take);
    }
    return delivered == 0 && n > 0 ? -1 : delivered;
}

std::vector<char> serialize_image(trinity& index, trinity_format format) {
    trinity_source src(index, index.version, format);
    std::vector<char> out;
    out.reserve(src.image_length() + md5::size());
    char buf[16384];
    for (;;) {
        std::streamsize got = src.read(buf, sizeof buf);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// ---- reading a state stream ------------------------------------------------------------------

trinity_sink::trinity_sink(std::shared_ptr<trinity> index, trinity_format format,
                           std::shared_ptr<trinity_sink_data> data)
    : state_(std::make_shared<state>()) {
    state_->index = std::move(index);
    state_->data = std::move(data);
    state_->format = format;
    state_->hasher = std::make_shared<trinity_detail::frame_hasher>();
    if (trinity_state_access::starts_empty(*state_->index))
        state_->staging = std::make_unique<trinity>(state_->index->log());
}

void trinity_sink::use_side_thread(side_post post) {
    state_->hasher->set_post(std::move(post));
}

std::streamsize trinity_sink::write(const char* s, std::streamsize n) {
    state& st = *state_;
    if (!st.index)
        return n;
    try {
        parse(s, static_cast<std::size_t>(n));
        // What is left is one record that has not fully arrived. No record
        // comes near this size; waiting for the end of one that claims to
        // would keep the rest of the file in memory.
        if (st.unparsed.size() > max_state_record)
            format_error();
    } catch (const boost::system::system_error&) {
        if (!st.first_frame_done)
            throw;
        // A later frame is damaged: keep what the complete frames built.
        st.index.reset();
        st.pending.clear();
        st.pending_text.clear();
        st.unparsed.clear();
    }
    return n;
}

void trinity_sink::close() {
    state& st = *state_;
    if (!st.index || st.first_frame_done)
        return;
    // Nothing of a frame is used before its check value holds.
    st.index->log() << "STATE first frame incomplete after " << st.consumed + st.unparsed.size()
                    << " bytes: the index reads as empty" << std::endl;
    st.pending.clear();
    st.pending_text.clear();
    decltype(st.staging_slots)().swap(st.staging_slots);
    st.staging.reset();
    st.unparsed.clear();
}

void trinity_sink::parse(const char* s, std::size_t n) {
    state& st = *state_;
    // The records are read where the caller's bytes lie; only the record
    // that a write cuts is carried over, and joined with the start of the
    // next write. Whatever happens, the bytes not taken end up in
    // `unparsed`, from its start.
    struct settle {
        state& st;
        const char* s;
        std::size_t n;
        std::size_t joined = 0; // bytes of s already in `unparsed`
        bool direct = false;    // reading s itself
        ~settle() {
            if (direct) {
                st.unparsed.assign(s + st.parsed, s + n);
            } else {
                st.unparsed.erase(st.unparsed.begin(),
                                  st.unparsed.begin() + static_cast<std::ptrdiff_t>(st.parsed));
                st.unparsed.insert(st.unparsed.end(), s + joined, s + n);
            }
            st.parsed = 0;
            st.hashed = 0;
            st.view = nullptr;
            st.view_size = 0;
        }
    } done{st, s, n};
    // Room for all that can be left, so that settling never allocates.
    st.unparsed.reserve(st.unparsed.size() + n);
    if (!st.unparsed.empty()) {
        // The cut record mostly ends within the first bytes of this write.
        constexpr std::size_t join_first = 1024;
        const std::size_t carried = st.unparsed.size();
        done.joined = std::min(n, join_first);
        st.unparsed.insert(st.unparsed.end(), s, s + done.joined);
        parse_view(st.unparsed.data(), st.unparsed.size());
        if (st.parsed < carried) {
            // Not yet: the whole write joins it.
            st.unparsed.insert(st.unparsed.end(), s + done.joined, s + n);
            done.joined = n;
            parse_view(st.unparsed.data(), st.unparsed.size());
            return;
        }
        // Taken and hashed up to here; the rest is read from s.
        const std::size_t at = st.parsed - carried;
        st.unparsed.clear();
        st.parsed = st.hashed = at;
    }
    done.direct = true;
    parse_view(s, n);
}

void trinity_sink::parse_view(const char* data, std::size_t size) {
    state& st = *state_;
    st.view = data;
    st.view_size = size;
    parse_records();
    hash_taken();
}

void trinity_sink::hash_taken() {
    state& st = *state_;
    if (st.parsed > st.hashed)
        st.hasher->update(st.view + st.hashed, st.parsed - st.hashed);
    st.hashed = st.parsed;
}

void trinity_sink::parse_records() {
    state& st = *state_;
    std::string p;
    for (;;) {
        if (!st.index)
            return;
        {
            span_input in(st.view, st.view_size, st.parsed);
            if (!read_capped(in, p))
                return;
            if (p.empty()) {
                std::string v;
                if (!read_capped(in, v))
                    return;
                std::size_t head = in.offset();
                md5 check;
                in.read_digest(check);
                if (in.failed)
                    return;
                hash_taken();
                st.hasher->update(st.view + st.parsed, head - st.parsed);
                st.consumed += in.offset() - st.parsed;
                st.parsed = in.offset();
                st.hashed = st.parsed;
                if (st.hasher->finish() != check)
                    format_error();
                // Only now that the check value holds may the frame's
                // records enter the index.
                trinity& index = *st.index;
                // Interned once for all the frame's items.
                const util::shared_text frame_version(v);
                if (!st.first_frame_done && st.staging) {
                    if (st.staging_slots_whole) {
                        // The slots lie in the order their items were made;
                        // fetched ahead, their cache misses overlap.
                        auto& slots = st.staging_slots;
                        constexpr std::size_t ahead = 16;
                        for (std::size_t i = 0; i < slots.size(); ++i) {
                            if (i + ahead < slots.size())
                                __builtin_prefetch(slots[i + ahead], 1);
                            *slots[i] = frame_version;
                        }
                    } else {
                        for (auto* n = st.staging->begin(); n != st.staging->end(); n = n->next)
                            set_frame_version(n->value, frame_version);
                    }
                    decltype(st.staging_slots)().swap(st.staging_slots);
                    trinity_state_access::hand_over(index, *st.staging);
                    st.staging.reset();
                }
                trinity::node* folder = nullptr;
                std::string folder_text;
                trinity_state_access::folder_hint hint{folder, folder_text};
                trinity_state_access::reserve(index, st.pending.size());
                while (!st.pending.empty()) {
                    pending_record& r = st.pending.front();
                    std::string_view text(st.pending_text.data() + r.text_at, r.text_length);
                    set_frame_version(r.item, frame_version);
                    trinity_state_access::apply_in_order(index, text, std::move(r.item), hint);
                    st.pending.pop_front();
                }
                decltype(st.pending_text)().swap(st.pending_text);
                st.first_frame_done = true;
                if (!index.update_locked())
                    index.version = v;
                st.hasher->reset();
                if (st.data) {
                    st.data->valid_length = st.consumed;
                    st.data->frames += 1;
                }
                continue;
            }
            std::uint64_t presence = 0;
            in.read_varint(presence);
            if (in.failed)
                return;
            trinity_item item;
            switch (presence) {
            case 0: {
                item.remote.reset(new remote_item);
                if (!read_remote_part(in, *item.remote.record()))
                    return;
                break;
            }
            case 1:
            case 2:
            case 3: {
                item.stable.reset(new stable_item);
                if (!read_stable_part(in, *item.stable.record()))
                    return;
                if (presence == 1) {
                    item.remote.make_redundant();
                } else if (presence == 3) {
                    item.remote.reset(new remote_item);
                    if (!read_remote_part(in, *item.remote.record()))
                        return;
                }
                break;
            }
            case 4:
                if (!st.first_frame_done)
                    format_error();
                break;
            default:
                format_error();
            }
            if (presence <= 3) {
                if (st.format == trinity_format::current) {
                    if (!read_time(in, item.sync_time))
                        return;
                } else {
                    item.sync_time = boost::posix_time::ptime(boost::posix_time::neg_infin);
                }
            }
            st.consumed += in.offset() - st.parsed;
            st.parsed = in.offset();
            // Names keep their bytes, valid UTF-8 or not, as the local and
            // remote listings give them: anything else would rename the item.
            // A damaged or planted record must not name a place outside the
            // sync folder: such a record is dropped like one without parent.
            if (!safe_relative_path(p))
                continue;
            if (st.staging && !st.first_frame_done) {
                // Versions are given once the frame's version is known.
                trinity_state_access::folder_hint hint{st.staging_folder, st.staging_folder_text};
                trinity::node* n =
                    trinity_state_access::apply_in_order(*st.staging, p, std::move(item), hint);
                if (!n) {
                    // An ordinary apply may replace or erase the sides of
                    // other nodes: the versions are then given by a walk.
                    st.staging_slots_whole = false;
                    decltype(st.staging_slots)().swap(st.staging_slots);
                } else if (st.staging_slots_whole) {
                    if (util::shared_text* slot = frame_version_slot(n->value))
                        st.staging_slots.push_back(slot);
                }
                continue;
            }
            st.pending.emplace_back(pending_record{st.pending_text.size(), p.size(), std::move(item)});
            st.pending_text.insert(st.pending_text.end(), p.begin(), p.end());
        }
    }
}

} // namespace velbox::core
