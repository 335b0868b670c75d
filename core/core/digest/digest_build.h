// Builds a digest in one pass while a file's bytes flow through a stream.
#pragma once

#include <functional>
#include <ios>
#include <memory>
#include <vector>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/read.hpp>

#include "core/core/digest/digest.h"

namespace velbox::core {

// Runs after every chunk a device has handled; the core's hook may pause the
// calling thread while the CPU-load limiter says so.
using chunk_callback = std::shared_ptr<std::function<void()>>;

namespace detail {
class build_lanes;
} // namespace detail

// Output device: everything written goes into the whole-file md5 and sha256
// and into the current block's md5 and weak checksum; each full block
// becomes a frame. Close finishes the digest and lets it go.
class digest_build_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    explicit digest_build_sink(digest_ptr d, chunk_callback callback = {});
    // A copy carries the hash states reached so far; bytes still with the
    // helper threads are hashed into both first.
    digest_build_sink(const digest_build_sink& o);
    digest_build_sink& operator=(const digest_build_sink& o);
    digest_build_sink(digest_build_sink&&) noexcept;
    digest_build_sink& operator=(digest_build_sink&&) noexcept;
    ~digest_build_sink();

    // Takes all n bytes and returns n; n == 0 marks the end of the data.
    // After close nothing is taken and 0 is returned.
    std::streamsize write(const char* s, std::streamsize n);
    void close();
    // A close for input alone does nothing.
    void close(std::ios_base::openmode which);

    const digest_ptr& target() const { return digest_; }

    // Inputs announced at least this large are hashed on helper threads.
    static constexpr std::uint64_t parallel_threshold = std::uint64_t(8) << 20;

private:
    friend class detail::build_lanes;

    void start_block();
    void complete_block();
    void run_callback() const;
    void hash_serially(const unsigned char* p, std::uint64_t n);
    // Hands the bytes to the helper threads when they run: false when the
    // bytes are to be hashed here.
    bool hash_in_parallel(const unsigned char* p, std::uint64_t n);
    // Waits for the helper threads, takes their hash states back and adds
    // the blocks they completed; from then on this sink hashes on its own.
    void leave_parallel();

    digest_ptr digest_;
    chunk_callback callback_;
    util::md5_hasher file_md5_;
    util::sha256_hasher file_sha256_;
    util::md5_hasher block_md5_;
    // In the first block block_md5_ is not fed: file_md5_ holds its state.
    bool block_md5_is_file_ = false;
    rolling_checksum block_crc_;
    std::uint32_t in_block_ = 0;
    std::uint64_t total_ = 0;
    // Present while the helper threads hash for this sink.
    std::unique_ptr<detail::build_lanes> lanes_;
    bool parallel_tried_ = false;
};

// Input filter: passes the bytes read through it unchanged and builds the
// digest of them on the way.
class digest_build_filter {
public:
    using char_type = char;
    struct category : boost::iostreams::multichar_input_filter_tag,
                      boost::iostreams::closable_tag {};

    explicit digest_build_filter(digest_ptr d, chunk_callback callback = {})
        : sink_(std::move(d), std::move(callback)) {}

    template <class Source>
    std::streamsize read(Source& src, char* s, std::streamsize n) {
        std::streamsize got = boost::iostreams::read(src, s, n);
        if (got > 0)
            sink_.write(s, got);
        return got;
    }

    template <class Source>
    void close(Source&) {
        sink_.close();
    }
    template <class Source>
    void close(Source&, std::ios_base::openmode) {
        sink_.close();
    }

private:
    digest_build_sink sink_;
};

} // namespace velbox::core
