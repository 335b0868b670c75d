// One bucket file of the digest bank: item records (file status -> whole-file
// sha256 and md5) guarded by a trailer checksum, followed by a digest area
// that holds the byte form of each distinct digest once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include "core/core/digest/digest.h"
#include "core/util/file_status.h"

namespace velbox::core {

// The fixed text that starts every record checksum; 14 bytes.
extern const char bucket_version_tag[15];
inline constexpr std::size_t bucket_version_tag_length = 14;
inline constexpr const char* bucket_file_prefix = "~digest-";

// "~digest-" and at least three digits.
std::string format_bucket_number(std::uint32_t number);
// "~digest-" in any case followed by one or more decimal digits.
bool is_bucket_name(const std::string& name);
// 0x00, the varint of the limit and 32 checksum bytes.
std::uint64_t bucket_trailer_length(std::uint64_t size_limit);
// The trailer for the given running checksum state (tag and records so far).
std::vector<unsigned char> bucket_trailer(const util::sha256_hasher& running,
                                          std::uint64_t size_limit);

struct bucket_stats {
    std::uint64_t items = 0;
    std::uint64_t used = 0;
    std::uint64_t size_limit = 0;

    bucket_stats& operator+=(const bucket_stats& o) {
        items += o.items;
        used += o.used;
        size_limit += o.size_limit;
        return *this;
    }
    bucket_stats& operator-=(const bucket_stats& o) {
        items -= o.items;
        used -= o.used;
        size_limit -= o.size_limit;
        return *this;
    }
    friend bucket_stats operator+(bucket_stats a, const bucket_stats& b) { return a += b; }
    friend bucket_stats operator-(bucket_stats a, const bucket_stats& b) { return a -= b; }
    friend bool operator==(const bucket_stats&, const bucket_stats&) = default;
};

// Two statuses name the same stored file version: kind, file id, mtime and size.
bool same_file_version(const util::file_status& a, const util::file_status& b);

class digest_bucket {
public:
    // The bank's key: whole-file sha256, then md5; all zero means none.
    struct hash_pair {
        util::sha256 sha256;
        util::md5 md5;

        bool is_set() const { return !sha256.empty() || !md5.empty(); }
        friend bool operator==(const hash_pair& a, const hash_pair& b) {
            return a.sha256 == b.sha256 && a.md5 == b.md5;
        }
    };

    using handler = std::function<void(const boost::system::error_code&)>;
    using read_handler = std::function<void(const boost::system::error_code&, digest_ptr)>;
    using item_function = std::function<void(const util::file_status&, const hash_pair&)>;

    class implementation;

    // Every completion and every handler runs on `io` (the bank's own service).
    digest_bucket(boost::asio::io_service& io, std::ostream* log);
    ~digest_bucket();
    digest_bucket(const digest_bucket&) = delete;
    digest_bucket& operator=(const digest_bucket&) = delete;

    // Opens and validates an existing file. EINVAL: the file is not a valid
    // bucket (bad checksum, cut short); any other error is the file layer's.
    void async_open(const std::string& path, handler h);
    // Creates a new file (never an existing one) holding only the trailer.
    void async_create(const std::string& path, std::uint64_t size_limit, handler h);
    void async_read(const util::sha256& key, read_handler h);

    // False when the bucket cannot take the record (closed, full, or for
    // add_item: it holds no digest of that content); the handler is then untouched.
    bool add_item(const util::file_status& status, const util::sha256& key, handler h);
    bool add(const util::file_status& status, const digest_ptr& d, handler h);
    bool add(const digest_ptr& d, handler h);

    void commit();
    void close();
    bucket_stats stats() const;
    // In sha256 order; throws boost::bad_function_call for an empty function.
    void for_each_item(const item_function& f) const;

private:
    boost::asio::io_service& io_;
    std::ostream* log_;
    std::shared_ptr<implementation> impl_;
};

} // namespace velbox::core
