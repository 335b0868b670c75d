// md5, sha1 and sha256 digest values with their text forms, and incremental
// hashers over OpenSSL that can be copied in the middle of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace velbox::util {

namespace detail {

std::string digest_to_hex(const unsigned char* bytes, std::size_t size);
std::string digest_to_base32(const unsigned char* bytes, std::size_t size);
bool digest_from_hex(const std::string& text, unsigned char* bytes, std::size_t size);

// The bytes of a digest in the order the algorithm emits them; all zero
// means "no digest".
template <std::size_t N>
class digest_value {
public:
    static constexpr std::size_t byte_count = N;

    digest_value() noexcept { std::memset(bytes_, 0, N); }

    unsigned char* data() noexcept { return bytes_; }
    const unsigned char* data() const noexcept { return bytes_; }
    static constexpr std::size_t size() noexcept { return N; }

    bool empty() const noexcept {
        for (unsigned char b : bytes_)
            if (b)
                return false;
        return true;
    }
    int compare(const digest_value& o) const noexcept {
        int r = std::memcmp(bytes_, o.bytes_, N); // unsigned bytes
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    std::string to_hex() const { return digest_to_hex(bytes_, N); }
    std::string to_base32() const { return digest_to_base32(bytes_, N); }

    friend bool operator==(const digest_value& a, const digest_value& b) noexcept {
        return a.compare(b) == 0;
    }
    friend bool operator!=(const digest_value& a, const digest_value& b) noexcept {
        return a.compare(b) != 0;
    }
    friend bool operator<(const digest_value& a, const digest_value& b) noexcept {
        return a.compare(b) < 0;
    }
    friend bool operator>(const digest_value& a, const digest_value& b) noexcept {
        return a.compare(b) > 0;
    }
    friend bool operator<=(const digest_value& a, const digest_value& b) noexcept {
        return a.compare(b) <= 0;
    }
    friend bool operator>=(const digest_value& a, const digest_value& b) noexcept {
        return a.compare(b) >= 0;
    }

protected:
    unsigned char bytes_[N];
};

} // namespace detail

class md5 : public detail::digest_value<16> {
public:
    void assign(const md5& o) noexcept { *this = o; }

    // Parses 32 hexadecimal digits of either case; false (with the bytes
    // parsed so far) when the text is shorter or holds another character.
    static std::pair<md5, bool> from_hex(const std::string& text) {
        std::pair<md5, bool> r;
        r.second = detail::digest_from_hex(text, r.first.bytes_, byte_count);
        return r;
    }

    // For unordered containers; the digest is already well mixed.
    struct hash {
        std::size_t operator()(const md5& m) const noexcept {
            std::size_t h;
            std::memcpy(&h, m.data(), sizeof h);
            return h;
        }
    };
};

class sha256 : public detail::digest_value<32> {
public:
    void assign(const sha256& o) noexcept { *this = o; }

    static std::pair<sha256, bool> from_hex(const std::string& text) {
        std::pair<sha256, bool> r;
        r.second = detail::digest_from_hex(text, r.first.bytes_, byte_count);
        return r;
    }

    struct hash {
        std::size_t operator()(const sha256& m) const noexcept {
            std::size_t h;
            std::memcpy(&h, m.data(), sizeof h);
            return h;
        }
    };
};

// Names derived from texts (a daemon's folder, an options fingerprint); not
// for anything that must resist collisions.
class sha1 : public detail::digest_value<20> {};

// Plain bytes: the packed records store them as they are in memory.
static_assert(sizeof(md5) == 16 && sizeof(sha256) == 32);

namespace detail {

// A running digest over an EVP context. A copy continues from the same point
// with a zeroed result, so a caller can finish the copy and keep feeding the
// original.
template <class Digest>
class basic_hasher {
public:
    basic_hasher();
    basic_hasher(const basic_hasher& o);
    basic_hasher& operator=(const basic_hasher& o);
    ~basic_hasher();

    void reset();
    void update(const void* data, std::size_t size);
    const Digest& finish();
    const Digest& hash(const void* data, std::size_t size);

    const Digest& result() const noexcept { return result_; }

private:
    static const EVP_MD* algorithm();
    void ensure_started();

    EVP_MD_CTX* ctx_;
    bool started_ = false;
    Digest result_;
};

extern template class basic_hasher<md5>;
extern template class basic_hasher<sha1>;
extern template class basic_hasher<sha256>;

} // namespace detail

using md5_hasher = detail::basic_hasher<md5>;
using sha1_hasher = detail::basic_hasher<sha1>;
using sha256_hasher = detail::basic_hasher<sha256>;

md5 compute_md5(const void* data, std::size_t size);
// The digest of the first bytes followed by the second.
md5 compute_md5(const void* first, std::size_t first_size, const void* second,
                std::size_t second_size);
inline md5 compute_md5(const std::string& text) {
    return compute_md5(text.data(), text.size());
}
sha1 compute_sha1(const void* data, std::size_t size);
inline sha1 compute_sha1(const std::string& text) {
    return compute_sha1(text.data(), text.size());
}
sha256 compute_sha256(const void* data, std::size_t size);
inline sha256 compute_sha256(const std::string& text) {
    return compute_sha256(text.data(), text.size());
}

} // namespace velbox::util
