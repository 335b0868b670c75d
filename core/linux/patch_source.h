// Blocking Boost.Iostreams source that produces the patch stream of a delta
// upload from a local file and its digest_diff: one record per range, a copy
// record (0x00, varint length, varint offset) or a data record (0x01, varint
// length, the bytes of the local file). It can start at any stream offset.
#pragma once

#include "core/linux/file_reader.h"
#include "core/linux/stream_buffer.h"

#include <boost/iostreams/categories.hpp>
#include <boost/thread/mutex.hpp>

#include <list>
#include <memory>

namespace velbox::core {

class posted_call;
struct digest_diff;

class patch_source {
public:
    using char_type = char;
    using category = boost::iostreams::source_tag;
    static constexpr std::size_t buffer_size = 16384;

    struct buffer_type : stream_buffer {
        buffer_type() : stream_buffer(buffer_size) {}
        boost::system::error_code error;
        std::shared_ptr<posted_call> waiter;
    };

    struct task_type {
        boost::mutex mutex;
        std::shared_ptr<const digest_diff> diff;
        std::uint64_t position = 0;
        std::uint64_t index = 0;
        std::uint64_t sent = 0;
        std::shared_ptr<file_reader> reader;
    };

    static std::uint64_t encoded_ranges_size(const digest_diff& diff);
    static void append_varint(std::vector<unsigned char>& out, std::uint64_t value);

    // Guarded: the local file's reads fail with EILSEQ once a block no longer
    // matches its digest.
    patch_source(const std::string& path, std::shared_ptr<const digest_diff> diff,
                 std::shared_ptr<const block_guard> file_digest, std::uint64_t start,
                 boost::asio::io_service& io);
    patch_source(const std::string& path, std::shared_ptr<const digest_diff> diff,
                 std::uint64_t start, boost::asio::io_service& io);
    patch_source(const patch_source& other);
    patch_source& operator=(const patch_source&) = delete;

    std::streamsize read(char* s, std::streamsize n);

private:
    void initial_fill(std::uint64_t start);
    void fill();
    void request(const std::shared_ptr<buffer_type>& buffer, std::uint64_t r);
    static std::vector<unsigned char> header(std::uint64_t length, std::uint64_t offset);

    std::unique_ptr<boost::mutex> mutex_;
    std::list<std::shared_ptr<buffer_type>> buffers_;
    std::shared_ptr<task_type> task_;
};

} // namespace velbox::core
