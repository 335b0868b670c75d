// The byte form of a digest: block-size varint, 20 bytes per block (md5 and
// little-endian weak checksum) in offset order, then the whole-file md5 and,
// in the full form, the whole-file sha256.
#pragma once

#include <cstdint>
#include <ios>
#include <memory>
#include <set>
#include <vector>

#include <boost/iostreams/categories.hpp>

#include "core/core/digest/digest.h"

namespace velbox::core {

// Input device that reads a digest out in its full byte form. The digest
// must not change while the source lives.
class digest_stream_source {
public:
    using char_type = char;
    using category = boost::iostreams::source_tag;

    struct by_offset {
        bool operator()(const digest::frame_map::entry* a,
                        const digest::frame_map::entry* b) const {
            return a->value.offset < b->value.offset;
        }
    };
    using frame_set = std::set<const digest::frame_map::entry*, by_offset>;

    explicit digest_stream_source(digest_ptr d);

    // Up to n bytes of the form; -1 once it is exhausted.
    std::streamsize read(char* s, std::streamsize n);

private:
    digest_ptr digest_;
    std::shared_ptr<frame_set> frames_;
    std::vector<char> pending_;
    std::size_t pending_at_ = 0;
};

// Output device that fills a digest from its byte form. A digest that holds
// a sha256 already is filled from the short form (no sha256 trailer).
// Failures throw a system_error of EINVAL, and the sink then fails for good.
class digest_stream_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    // Either form must carry the block size of the digest's file size and
    // the entry count of such a file.
    explicit digest_stream_sink(digest_ptr d);

    std::streamsize write(const char* s, std::streamsize n);
    void close();

    const digest_ptr& target() const { return state_->digest; }

private:
    struct state {
        digest_ptr digest;
        std::vector<unsigned char> pending;
        std::size_t pending_at = 0;
        std::uint64_t trailer = 0;
        std::uint64_t expected_entries = 0;
    };
    [[noreturn]] void fail();
    std::shared_ptr<state> state_;
};

} // namespace velbox::core
