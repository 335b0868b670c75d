// The order-independent digest of a folder tree and the hasher that walks a
// tree to compute it. Each entry adds one SHA-256 digest by XOR, so an entry
// is added to or taken out of a kept value without a new walk.
#pragma once

#include "core/util/dir_walker.h"
#include "core/util/file_status.h"
#include "core/util/path.h"

#include <boost/asio/io_service.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/regex.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <ios>
#include <memory>
#include <string>

namespace velbox::util {

class byte_output;

// 64 bytes: `content` (directory names, file names with modification time
// and size), then `access` (file names with access time). All zero is the
// empty tree and stands for "no value".
struct file_tree_hash {
    struct half_type {
        static constexpr std::size_t size = 32;
        std::array<unsigned char, size> bytes{};

        bool operator==(const half_type& o) const { return bytes == o.bytes; }
        bool operator!=(const half_type& o) const { return bytes != o.bytes; }
        half_type& operator^=(const unsigned char* digest);
        void clear() { bytes.fill(0); }
    };

    half_type content;
    half_type access;

    void clear();
    bool empty() const;
    bool operator==(const file_tree_hash& o) const {
        return content == o.content && access == o.access;
    }
    bool operator!=(const file_tree_hash& o) const { return !(*this == o); }

    // Yields the 64 stored bytes, `content` first, then the end (0).
    class source {
    public:
        using char_type = char;
        using category = boost::iostreams::source_tag;
        explicit source(const file_tree_hash& h);
        std::streamsize read(char* data, std::streamsize n);
        // The same for the core's file writers, which pull by size_t.
        std::size_t read(char* data, std::size_t n);

    private:
        std::deque<char> queue_;
    };

    // Fills a caller's value from its stored bytes: the first 32 make
    // `content`, the next 32 `access`; later bytes are accepted and dropped,
    // and a stream shorter than 32 bytes leaves the value as it was.
    class sink {
    public:
        using char_type = char;
        using category = boost::iostreams::sink_tag;
        explicit sink(file_tree_hash* target) : target_(target) {}
        std::streamsize write(const char* data, std::streamsize n);
        std::size_t write(const char* data, std::size_t n);

    private:
        std::deque<char> queue_;
        file_tree_hash* target_;
        int placed_ = 0;
    };
};

// `content`, then `access`, as two raw records.
byte_output& operator<<(byte_output& out, const file_tree_hash& h);

class file_tree_hasher {
public:
    using completion = std::function<void(const boost::system::error_code&, const file_tree_hash&)>;

    // One walk; it holds itself through its walker until the walk has ended.
    class hasher : public std::enable_shared_from_this<hasher> {
    public:
        hasher(boost::asio::io_service& io, path root, std::unique_ptr<boost::regex> filter,
               completion done);
        void start();
        void cancel() { walker_.cancel(); }

    private:
        bool on_entry(const boost::filesystem::path& relative);

        directory_walker_impl walker_;
        path root_;
        std::unique_ptr<boost::regex> filter_;
        completion done_;
        file_tree_hash accumulator_;
    };

    explicit file_tree_hasher(boost::asio::io_service& io) : io_(io) {}
    ~file_tree_hasher() { cancel(); }
    file_tree_hasher(const file_tree_hasher&) = delete;
    file_tree_hasher& operator=(const file_tree_hasher&) = delete;

    // Starts a walk of `root`; `done` gets the result once, on a thread of
    // the I/O service. A walk already running goes on to its own end.
    void hash_tree(const path& root, completion done);
    // The same, leaving out what `filter` matches whole: the lower-cased
    // relative path, with "/" after a directory's (which drops its subtree).
    void hash_tree_filtered(const path& root, const boost::regex& filter, completion done);
    // Ends the current walk at its next step; its completion gets what was
    // summed so far.
    void cancel();

    // A directory's entry: the name's digest into `content`.
    static void xor_name_digest(file_tree_hash& h, const std::string& name);
    static void xor_name_digest_2(file_tree_hash& h, const std::string& name) {
        xor_name_digest(h, name);
    }
    // Another entry's: name, modification time and size into `content`,
    // name and access time into `access`. Calling it again with the same
    // name and status takes the entry out.
    static void xor_file_digest(file_tree_hash& h, const std::string& name,
                                const file_status& st);
    static void xor_file_digest_2(file_tree_hash& h, const std::string& name,
                                  const file_status& st) {
        xor_file_digest(h, name, st);
    }

private:
    void start(const path& root, std::unique_ptr<boost::regex> filter, completion done);

    boost::asio::io_service& io_;
    std::shared_ptr<hasher> current_;
};

} // namespace velbox::util
