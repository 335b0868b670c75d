/*
 * Turns a digest into a byte stream and back. The stream holds the block size as a varint, 20
 * bytes per frame (md5, then weak checksum with the low byte first) and a trailer of whole-file
 * hashes. Frame offsets are not sent: the sink derives them from the order of arrival, so the
 * source has to emit frames in file order. The sink fills the caller's digest in place, needs its
 * size set beforehand, and has a complete result only after close.
 */
#include "core/core/digest/digest_stream.h"

#include <cerrno>
#include <cstring>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace velbox::core {

digest_stream_source::digest_stream_source(digest_ptr d)
    : digest_(std::move(d)), frames_(std::make_shared<frame_set>()) {
    // The set points into the digest's own frames, so these must stay unchanged until the last one
    // is read.
    for (const auto& e : digest_->frames)
        frames_->insert(&e);
    std::uint32_t v = digest_->block_size;
    // Seven bits per byte, lowest first, the high bit meaning more follow: 1024 becomes 0x80 0x08.
    while (v >= 0x80) {
        pending_.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    pending_.push_back(static_cast<char>(v));
}

std::streamsize digest_stream_source::read(char* s, std::streamsize n) {
    if (n <= 0)
        return 0;
    std::streamsize copied = 0;
    while (copied < n) {
        if (pending_at_ == pending_.size()) {
            pending_.clear();
            pending_at_ = 0;
            if (frames_->empty())
                break;
            auto it = frames_->begin();
            const auto& key = (*it)->key;
            auto crc = (*it)->value.crc.value;
            pending_.insert(pending_.end(), key.data(), key.data() + key.size());
            for (int i = 0; i < 4; ++i)
                pending_.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
            frames_->erase(it);
            if (frames_->empty()) {
                pending_.insert(pending_.end(), digest_->md5.data(), digest_->md5.data() + 16);
                pending_.insert(pending_.end(), digest_->sha256.data(),
                                digest_->sha256.data() + 32);
            }
        }
        std::size_t take = pending_.size() - pending_at_;
        if (static_cast<std::streamsize>(take) > n - copied)
            take = static_cast<std::size_t>(n - copied);
        std::memcpy(s + copied, pending_.data() + pending_at_, take);
        pending_at_ += take;
        copied += static_cast<std::streamsize>(take);
    }
    // -1 is the end-of-file mark of Boost.Iostreams; a short count is returned first if bytes were
    // copied.
    return copied == 0 ? -1 : copied;
}

digest_stream_sink::digest_stream_sink(digest_ptr d) : state_(std::make_shared<state>()) {
    state_->digest = std::move(d);
}

// Always throws. Dropping the digest makes later calls fail too, though the caller's digest may
// keep frames already parsed.
void digest_stream_sink::fail() {
    state_->digest.reset();
    state_->pending.clear();
    state_->pending_at = 0;
    throw boost::system::system_error(EINVAL, boost::system::system_category());
}

std::streamsize digest_stream_sink::write(const char* s, std::streamsize n) {
    auto& st = *state_;
    if (!st.digest)
        fail();
    if (n <= 0)
        return 0;
    digest& d = *st.digest;
    st.pending.insert(st.pending.end(), s, s + n);
    // trailer stays 0 until the block size is parsed. pending_at does not move before that, so a
    // split varint is read again from its first byte.
    if (st.trailer == 0) {
        std::uint32_t v = 0;
        std::size_t i = st.pending_at;
        for (unsigned k = 0;; ++k) {
            if (i == st.pending.size())
                return n; // the varint goes on in a later write
            unsigned char b = st.pending[i++];
            // A fifth byte may bring the top four bits only: a block size
            // that does not fit 32 bits is refused, never cut.
            if (k == 4 && (b & 0xf0))
                fail();
            v |= static_cast<std::uint32_t>(b & 0x7f) << (7 * k);
            if (!(b & 0x80))
                break;
        }
        st.pending_at = i;
        d.block_size = v;
        // A digest that already has a sha256 expects the md5 alone at the end.
        st.trailer = d.sha256.empty() ? 48 : 16;
        // A reply from the server, or a digest stored in a bucket file: it
        // must describe a file of the size we expect.
        if (v != digest::block_size_for(d.size))
            fail();
        // Rounds up: 2500 bytes in blocks of 1024 need 3 entries. Block size 0 stands for an empty
        // file, which has one.
        st.expected_entries = v == 0 ? 1 : d.size / v + (d.size % v != 0);
    }
    // An entry cannot be told from the trailer, so the last bytes are held back for close: with a
    // 48-byte trailer, parsing needs 68 bytes at hand.
    while (st.pending.size() - st.pending_at >= st.trailer + 20) {
        if (d.frames.size() >= st.expected_entries)
            fail();
        const unsigned char* p = st.pending.data() + st.pending_at;
        util::md5 key;
        std::memcpy(key.data(), p, 16);
        std::uint32_t crc = std::uint32_t(p[16]) | std::uint32_t(p[17]) << 8 |
                            std::uint32_t(p[18]) << 16 | std::uint32_t(p[19]) << 24;
        digest::frame f;
        // Taken before the insert, so the count equals this block's index: the third entry at
        // block size 1024 starts at 2048.
        f.offset = static_cast<std::uint64_t>(d.block_size) * d.frames.size();
        f.crc = rolling_crc(crc);
        d.frames.insert(key, f);
        d.crcs.insert(f.crc);
        st.pending_at += 20;
    }
    // Keep the unparsed bytes only.
    if (st.pending_at > 4096) {
        st.pending.erase(st.pending.begin(), st.pending.begin() + st.pending_at);
        st.pending_at = 0;
    }
    return n;
}

void digest_stream_sink::close() {
    auto& st = *state_;
    if (!st.digest)
        fail();
    digest& d = *st.digest;
    const std::size_t left = st.pending.size() - st.pending_at;
    if (st.trailer != 0) {
        // Too few bytes or entries mean the stream ended early.
        if (left < st.trailer)
            fail();
        if (d.frames.size() != st.expected_entries)
            fail();
        const unsigned char* p = st.pending.data() + st.pending_at;
        std::memcpy(d.md5.data(), p, 16);
        if (st.trailer == 48)
            std::memcpy(d.sha256.data(), p + 16, 32);
        st.pending.clear();
        st.pending_at = 0;
        return;
    }
    if (left == 0 && d.size == 0) {
        // No bytes at all stand for an empty file.
        d.block_size = 0;
        digest::frame f;
        d.frames.insert(util::compute_md5("", 0), f);
        d.md5 = util::compute_md5("", 0);
        d.sha256 = util::compute_sha256("", 0);
        return;
    }
    fail();
}

} // namespace velbox::core
