/*
 * Finds old blocks inside new data. Written bytes pass through a ring buffer holding one window; a
 * bitmap, the set of weak checksums and finally an md5 decide whether that window equals an old
 * block, and matches and the gaps between them are appended as ranges. Closing also tries the old
 * file's short last block and adds the final literal range, so the ranges are complete only after
 * close. digest_patch_sink runs the same matching with a source file as the new data, then
 * reorders the ranges by target offset when it closes.
 */
#include "core/core/digest/digest_diff.h"

#include <cstring>
#include <map>
#include <unordered_map>

namespace velbox::core {

namespace {

// A bitmap over the old blocks' weak checksums, so that most windows are
// rejected without a probe of the hashed set.
class crc_filter {
public:
    // Without checksums the table stays empty and maybe answers false. Several checksums can share
    // a bit, so a hit still needs the exact set, while a clear bit proves absence.
    explicit crc_filter(const digest::crc_set& crcs) : bits_(crcs.empty() ? 0 : words) {
        for (auto c : crcs) {
            auto h = slot(c);
            bits_[h >> 6] |= std::uint64_t(1) << (h & 63);
        }
    }
    bool maybe(rolling_crc c) const {
        if (bits_.empty())
            return false;
        return test(bits_.data(), c.value);
    }
    // For loops that keep the table in a register; null when no crc can match.
    const std::uint64_t* table() const { return bits_.empty() ? nullptr : bits_.data(); }
    static bool test(const std::uint64_t* table, std::uint32_t value) {
        auto h = slot(rolling_crc(value));
        return (table[h >> 6] >> (h & 63)) & 1;
    }

private:
    static constexpr unsigned bits = 20;
    static constexpr std::size_t words = (std::size_t(1) << bits) / 64;
    // The product wraps at 32 bits and the shift keeps its top 20, so a slot fits the table.
    // Filling and testing must share this mapping, or real matches would be missed.
    static std::uint32_t slot(rolling_crc c) {
        return static_cast<std::uint32_t>((c.value * 0x9e3779b1u) >> (32 - bits));
    }
    std::vector<std::uint64_t> bits_;
};

} // namespace

struct digest_diff_sink::state {
    std::shared_ptr<digest_diff> result;
    digest_ptr old;
    std::shared_ptr<digest_build_sink> inner;
    chunk_callback callback;
    std::vector<unsigned char> ring;
    // start is the ring index of the window's oldest byte and fill the number of bytes held.
    // position is that oldest byte's offset in the new data, described the offset up to which
    // ranges exist; bytes between the two are literal.
    std::uint64_t start = 0;
    std::uint64_t fill = 0;
    std::uint64_t described = 0;
    std::uint64_t position = 0;
    rolling_checksum crc;
    crc_filter filter;
    struct cursor {
        std::uint32_t index;
        rolling_crc crc;
    };
    std::unordered_map<util::md5, cursor, util::md5::hash> cursors;

    // ring and filter read the member old, so old must stay declared ahead of them.
    state(std::shared_ptr<digest_diff> r, digest_ptr o)
        : result(std::move(r)), old(std::move(o)), ring(old->block_size, 0), filter(old->crcs) {}

    void run_callback() const {
        if (callback && *callback)
            (*callback)();
    }

    // Md5 of `length` window bytes from ring index `from`, in window order.
    util::md5 window_md5(std::uint64_t from, std::uint64_t length) const {
        util::md5_hasher h;
        h.reset();
        const std::uint64_t bs = ring.size();
        // The window may wrap: with an 8-byte ring, from = 6 and length = 5, 2 bytes are hashed at
        // index 6 and then 3 at index 0.
        std::uint64_t first = bs - from < length ? bs - from : length;
        h.update(ring.data() + from, first);
        if (first < length)
            h.update(ring.data(), length - first);
        return h.finish();
    }

    // The offset of an old block that the window's `length` bytes from ring
    // index `from` equal, or -1.
    std::int64_t lookup(std::uint64_t from, std::uint64_t length) {
        // The md5 reads the whole window, so it is computed only for a weak checksum that an old
        // block really has.
        if (old->crcs.empty() || !filter.maybe(crc.value) || !old->crcs.count(crc.value))
            return -1;
        const util::md5 key = window_md5(from, length);
        // nearest stops early on the strength of ascending offsets; a key whose frames lack that
        // order goes to find_frame.
        if (!old->frames.ascending(key))
            return old->find_frame(key, crc.value, &position);
        return nearest(key, crc.value);
    }

    // The frame nearest to the window position, the earlier on a tie, as
    // find_frame gives it. Frames under one key lie in ascending order and the
    // position only grows, so the search goes on from the last answer instead
    // of walking all equal blocks again (all-zero files have thousands).
    std::int64_t nearest(const util::md5& key, rolling_crc want) {
        const auto& frames = old->frames;
        constexpr auto npos = digest::frame_map::npos;
        auto distance = [this](std::uint64_t offset) {
            return offset > position ? offset - position : position - offset;
        };
        std::uint32_t best = npos;
        auto c = cursors.find(key);
        std::uint32_t i = frames.first(key);
        // A cursor left by a different weak checksum under the same md5 could skip frames, so the
        // walk then starts at the first one.
        if (c != cursors.end() && c->second.crc == want)
            i = c->second.index;
        for (; i != npos; i = frames.at(i).next) {
            const auto& f = frames.at(i).value;
            if (f.crc != want)
                continue;
            // With equal blocks at 0, 1024 and 2048 and position 1500 the distances are 1500, 476
            // and 548: the walk stops at the third and answers 1024.
            if (best != npos && distance(f.offset) >= distance(frames.at(best).value.offset))
                break; // ascending offsets: every later frame is farther
            best = i;
        }
        if (best == npos)
            return -1;
        cursors[key] = cursor{best, want};
        return static_cast<std::int64_t>(frames.at(best).value.offset);
    }

    void note_match(std::uint64_t length, std::uint64_t old_offset) {
        auto& ranges = result->ranges;
        // Ranges carry no offset in the new data, only their order tells it, so the gap before a
        // match has to be appended first.
        if (described < position)
            ranges.push_back({position - described, digest_diff::range::literal});
        // Two 1024-byte matches in a row at old offsets 0 and 1024 become one range of 2048 bytes
        // at offset 0.
        if (!ranges.empty() && !ranges.back().is_literal() &&
            old_offset == ranges.back().offset + ranges.back().length)
            ranges.back().length += length;
        else
            ranges.push_back({length, old_offset});
        position += length;
        described = position;
        crc.reset();
    }

    void write(const unsigned char* p, std::size_t n) {
        const std::uint64_t bs = ring.size();
        unsigned char* r = ring.data();
        for (std::size_t i = 0; i < n; ++i) {
            if (fill < bs) {
                // Filling: copy and sum the bytes in bulk up to a full window.
                std::uint64_t take = bs - fill;
                if (take > n - i)
                    take = n - i;
                std::uint64_t at = start + fill;
                if (at >= bs)
                    at -= bs;
                const std::uint64_t first = take < bs - at ? take : bs - at;
                std::memcpy(r + at, p + i, first);
                std::memcpy(r, p + i + first, take - first);
                crc.update(p + i, take);
                fill += take;
                i += take - 1;
                if (fill < bs)
                    continue;
            } else {
                // Slide the full window until the weak checksum may be one of
                // the old blocks'; locals only, as stores through the byte ring
                // could alias the members.
                std::uint32_t s1 = crc.sum1(), s2 = crc.sum2();
                const std::uint32_t length = static_cast<std::uint32_t>(bs);
                const std::uint64_t* table = filter.table();
                if (!table) {
                    // No old block has a weak checksum: nothing can match.
                    for (; i < n; ++i) {
                        const std::uint32_t out = r[start] + 37u;
                        s1 = (s1 - out + p[i] + 37u) & 0xffff;
                        s2 = (s2 - out * length + s1) & 0xffff;
                        r[start] = p[i];
                        if (++start == bs)
                            start = 0;
                        // position has to advance even here, as finish derives the length of the
                        // literal range from it.
                        ++position;
                    }
                    crc.assign(bs, static_cast<std::uint16_t>(s1), static_cast<std::uint16_t>(s2));
                    return;
                }
                std::uint64_t at = start;
                std::uint64_t pos = position;
                bool candidate = false;
                for (;;) {
                    const std::uint32_t out = r[at] + 37u;
                    const unsigned char in = p[i];
                    // s1 comes first because s2 adds the new s1. For a 2-byte window holding 0 and
                    // 1 the sums are 75 and 112; taking in 2 gives s1 = 75 - 37 + 39 = 77 and s2 =
                    // 112 - 2 * 37 + 77 = 115. Unsigned wraparound does no harm, as only the low
                    // 16 bits are kept.
                    s1 = (s1 - out + in + 37u) & 0xffff;
                    s2 = (s2 - out * length + s1) & 0xffff;
                    r[at] = in;
                    if (++at == bs)
                        at = 0;
                    ++pos;
                    if (crc_filter::test(table, (s2 << 16) | s1)) {
                        candidate = true;
                        break;
                    }
                    // A candidate leaves the loop before this step, so the outer loop's ++i moves
                    // past the byte just taken in.
                    if (++i == n)
                        break;
                }
                // lookup reads the members, so the local copies must be stored back before it
                // runs.
                position = pos;
                start = at;
                crc.assign(bs, static_cast<std::uint16_t>(s1), static_cast<std::uint16_t>(s2));
                if (!candidate)
                    return;
            }
            std::int64_t u = lookup(start, bs);
            if (u >= 0) {
                note_match(bs, static_cast<std::uint64_t>(u));
                // The matched window is dropped whole: matches never overlap, and the next window
                // fills from index 0.
                start = 0;
                fill = 0;
            }
        }
    }

    void finish() {
        const std::uint64_t bs = ring.size();
        // Length of the old file's short last block: 2500 bytes in blocks of 1024 leave 452. With
        // 600 bytes still in the window, a 452-byte window is tried at up to 149 places.
        const std::uint64_t t = bs ? old->size % bs : 0;
        if (bs && t) {
            crc.reset();
            bool fresh = true;
            while (fill >= t) {
                if (fresh) {
                    crc.reset();
                    for (std::uint64_t k = 0; k < t; ++k)
                        crc.roll(&ring[(start + k) % bs], nullptr);
                    fresh = false;
                }
                std::int64_t u = lookup(start, t);
                if (u >= 0) {
                    note_match(t, static_cast<std::uint64_t>(u));
                    start = (start + t) % bs;
                    fill -= t;
                    fresh = true;
                    continue;
                }
                // Rolling on would take in a stale ring byte from beyond the data that is left.
                if (fill == t)
                    break;
                crc.roll(&ring[(start + t) % bs], &ring[start]);
                start = (start + 1) % bs;
                ++position;
                --fill;
            }
        }
        position += fill;
        fill = 0;
        if (described < position)
            result->ranges.push_back({position - described, digest_diff::range::literal});
        described = position;
    }
};

// old must not be null, as the state reads its block size at once. Copies of the sink share one
// state, so a close through one copy ends them all.
digest_diff_sink::digest_diff_sink(std::shared_ptr<digest_diff> result, digest_ptr new_digest,
                                   digest_ptr old, chunk_callback callback)
    : state_(std::make_shared<state>(std::move(result), std::move(old))) {
    state_->callback = callback;
    if (new_digest)
        state_->inner = std::make_shared<digest_build_sink>(std::move(new_digest), callback);
}

std::streamsize digest_diff_sink::write(const char* s, std::streamsize n) {
    if (!state_ || !state_->result)
        return 0;
    // The digest builder is called before the size check because n == 0 is its end-of-data mark.
    if (state_->inner)
        state_->inner->write(s, n);
    if (n <= 0)
        return 0;
    // A block size of 0 gives no window to compare, so the bytes are merely counted and finish
    // reports them as one literal range.
    if (state_->ring.empty()) {
        state_->position += static_cast<std::uint64_t>(n);
        return n;
    }
    state_->write(reinterpret_cast<const unsigned char*>(s), static_cast<std::size_t>(n));
    state_->run_callback();
    return n;
}

void digest_diff_sink::close() {
    if (!state_ || !state_->result)
        return;
    if (state_->inner) {
        state_->inner->write(nullptr, 0);
        state_->inner->close();
        state_->inner.reset();
    }
    state_->run_callback();
    state_->finish();
    // Dropping the result comes last, since finish appends to it; afterwards write returns 0 and
    // another close does nothing.
    state_->result.reset();
}

void digest_diff_sink::close(std::ios_base::openmode which) {
    if (which & std::ios_base::out)
        close();
}

digest_patch_sink::digest_patch_sink(std::shared_ptr<digest_patch> result, digest_ptr target,
                                     chunk_callback callback)
    : digest_patch_sink(std::move(result), std::move(target), digest_ptr(), std::move(callback)) {}

// target_ is copied into the differ, not moved, because close still needs its size.
digest_patch_sink::digest_patch_sink(std::shared_ptr<digest_patch> result, digest_ptr target,
                                     digest_ptr new_digest, chunk_callback callback)
    : result_(std::move(result)), target_(std::move(target)),
      diff_(std::make_shared<digest_diff>()),
      differ_(std::make_shared<digest_diff_sink>(diff_, std::move(new_digest), target_,
                                                 std::move(callback))) {}

std::streamsize digest_patch_sink::write(const char* s, std::streamsize n) {
    if (!result_)
        return 0;
    return differ_->write(s, n);
}

void digest_patch_sink::close() {
    if (!result_)
        return;
    differ_->close();
    build(*diff_, target_->size, *result_);
    result_.reset();
}

void digest_patch_sink::close(std::ios_base::openmode which) {
    if (which & std::ios_base::out)
        close();
}

void digest_patch_sink::build(const digest_diff& diff, std::uint64_t target_size,
                              digest_patch& out) {
    struct copy {
        std::uint64_t source;
        std::uint64_t length;
    };
    // Target offset -> where in the source those bytes stand; the first
    // match in source order keeps a target offset.
    std::map<std::uint64_t, copy> copies;
    std::uint64_t p = 0;
    for (const auto& r : diff.ranges) {
        if (!r.is_literal())
            copies.emplace(r.offset, copy{p, r.length});
        p += r.length;
    }
    // Every target byte comes from one copy: trim overlaps, merge continuations.
    auto x = copies.begin();
    while (x != copies.end()) {
        auto y = std::next(x);
        if (y == copies.end())
            break;
        const std::uint64_t x_end = x->first + x->second.length;
        if (y->first < x_end) {
            const std::uint64_t y_end = y->first + y->second.length;
            // Say x covers target 0 to 2048 and y starts at 1024 with 2048 bytes from source 5000:
            // rest is 1024 bytes from source 6024, put back at target 2048. If y ends inside x the
            // subtraction wraps, but rest is then not used. It is built before the erase, which
            // invalidates y.
            copy rest{y->second.source + (x_end - y->first), y_end - x_end};
            copies.erase(y);
            if (y_end > x_end)
                copies.emplace(x_end, rest);
        } else if (y->first == x_end && y->second.source == x->second.source + x->second.length) {
            // Joined only when the bytes also follow each other in the source; x stays put, as the
            // next copy may continue it too.
            x->second.length += y->second.length;
            copies.erase(y);
        } else {
            x = y;
        }
    }
    out.parts.clear();
    std::uint64_t covered = 0;
    for (const auto& [target, c] : copies) {
        // Flag 1 marks a gap, whose offset is in the target; flag 0 marks a copy, whose offset is
        // in the source. A 3000-byte target with 1024 bytes at 1024 copied from source 0 gives
        // {1024, 0, 1}, {1024, 0, 0}, {952, 2048, 1}.
        if (covered < target)
            out.parts.push_back({target - covered, covered, 1});
        out.parts.push_back({c.length, c.source, 0});
        covered = target + c.length;
    }
    if (covered < target_size)
        out.parts.push_back({target_size - covered, covered, 1});
    // An empty target still gets one part, of length zero, so the plan is never without parts.
    if (out.parts.empty())
        out.parts.push_back({0, 0, 0});
}

} // namespace velbox::core
