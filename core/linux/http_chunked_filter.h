// Input filter that frames the bytes it reads in the HTTP/1.1 chunked
// transfer coding: hex size line, data, CR LF, and a final "0" chunk.
#pragma once

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/operations.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velbox::core::http {

// Each read drains pending_ first, then the data in chunk_, and takes a new chunk only when both
// are used up; that order puts the size line before its data. With a chunk size of 16, a 20-byte
// source gives "10", 16 bytes, "4", 4 bytes and the final "0" chunk.
class http_chunked_filter {
public:
    using char_type = char;
    struct category : boost::iostreams::input_filter_tag, boost::iostreams::multichar_tag {};

    // Marks fill_ once the source is drained; a real fill never exceeds the size of chunk_.
    static constexpr std::uint64_t ended = ~std::uint64_t(0);

    // Starting with taken_ equal to fill_ makes the chunk look used up, so the first read fetches
    // one.
    explicit http_chunked_filter(std::size_t chunk_size = 16384)
        : chunk_(chunk_size), fill_(chunk_size), taken_(chunk_size) {}

    template <typename Source>
    std::streamsize read(Source& src, char* s, std::streamsize n) {
        std::streamsize produced = 0;
        while (produced < n) {
            const std::size_t room = static_cast<std::size_t>(n - produced);
            std::size_t moved = 0;
            if (!pending_.empty()) {
                moved = std::min(room, pending_.size() - pending_pos_);
                std::memcpy(s + produced, pending_.data() + pending_pos_, moved);
                pending_pos_ += moved;
                if (pending_pos_ == pending_.size()) {
                    pending_.clear();
                    pending_pos_ = 0;
                }
            } else if (fill_ != ended && taken_ < fill_) {
                moved = static_cast<std::size_t>(std::min<std::uint64_t>(fill_ - taken_, room));
                std::memcpy(s + produced, chunk_.data() + taken_, moved);
                taken_ += moved;
                if (taken_ == fill_)
                    pending_ += "\r\n";
            }
            if (moved > 0) {
                produced += static_cast<std::streamsize>(moved);
                continue;
            }
            // Bytes already produced are returned first; the next call then reports the end with
            // -1.
            if (fill_ == ended)
                return produced > 0 ? produced : -1;
            next_chunk(src);
        }
        return produced;
    }

private:
    template <typename Source>
    void next_chunk(Source& src) {
        taken_ = 0;
        fill_ = 0;
        // Gathers short reads into one full chunk. After a partly filled last chunk the source is
        // read again, so it must keep reporting its end.
        while (fill_ < chunk_.size()) {
            std::streamsize k = boost::iostreams::read(
                src, chunk_.data() + fill_, static_cast<std::streamsize>(chunk_.size() - fill_));
            if (k <= 0)
                break;
            fill_ += static_cast<std::uint64_t>(k);
        }
        if (fill_ == 0) {
            fill_ = ended;
            pending_ += "0\r\n\r\n";
        } else {
            pending_ += hex(fill_);
            pending_ += "\r\n";
        }
    }

    static std::string hex(std::uint64_t v) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        // Runs at least once, so 0 would give "0"; 16384 gives "4000".
        do {
            out.insert(out.begin(), digits[v & 15]);
            v >>= 4;
        } while (v != 0);
        return out;
    }

    std::string pending_;
    std::size_t pending_pos_ = 0;
    std::vector<char> chunk_;
    std::uint64_t fill_;
    std::uint64_t taken_;
};

} // namespace velbox::core::http
