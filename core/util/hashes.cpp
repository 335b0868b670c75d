#include "core/util/hashes.h"

#include <new>

#include <openssl/evp.h>
#include <openssl/md5.h>

namespace velbox::util {

namespace detail {

std::string digest_to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

// Little-endian bit string, five bits per digit, least significant bit
// first; bits past the end count as zero.
std::string digest_to_base32(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out((size * 8 + 4) / 5, '0');
    // Bytes enter a bit buffer at its top end, digits leave at its bottom.
    std::uint32_t buffer = 0;
    unsigned held = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < size; ++i) {
        buffer |= static_cast<std::uint32_t>(bytes[i]) << held;
        held += 8;
        for (; held >= 5; held -= 5, buffer >>= 5)
            out[o++] = digits[buffer & 31u];
    }
    if (held)
        out[o] = digits[buffer & 31u];
    return out;
}

bool digest_from_hex(const std::string& text, unsigned char* bytes, std::size_t size) {
    std::memset(bytes, 0, size);
    const std::size_t wanted = size * 2;
    for (std::size_t i = 0; i < wanted; ++i) {
        if (i >= text.size())
            return false;
        char c = text[i];
        unsigned v;
        if (c >= '0' && c <= '9')
            v = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        bytes[i / 2] |= static_cast<unsigned char>(i % 2 ? v : v << 4);
    }
    return true;
}

template <class Digest>
const EVP_MD* basic_hasher<Digest>::algorithm() {
    // Fetched once: an implicit fetch on every initialisation is slow.
    static const EVP_MD* md = [] {
        constexpr std::size_t n = Digest::byte_count;
        const char* name = n == 16 ? "MD5" : n == 20 ? "SHA1" : "SHA256";
        const EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
        if (!m)
            m = n == 16 ? EVP_md5() : n == 20 ? EVP_sha1() : EVP_sha256();
        return m;
    }();
    return md;
}

template <class Digest>
basic_hasher<Digest>::basic_hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_)
        throw std::bad_alloc();
}

template <class Digest>
basic_hasher<Digest>::basic_hasher(const basic_hasher& o) : basic_hasher() {
    if (o.started_ && EVP_MD_CTX_copy_ex(ctx_, o.ctx_) == 1)
        started_ = true;
}

template <class Digest>
basic_hasher<Digest>& basic_hasher<Digest>::operator=(const basic_hasher& o) {
    if (this != &o) {
        started_ = o.started_ && EVP_MD_CTX_copy_ex(ctx_, o.ctx_) == 1;
        result_ = Digest();
    }
    return *this;
}

template <class Digest>
basic_hasher<Digest>::~basic_hasher() {
    EVP_MD_CTX_free(ctx_);
}

template <class Digest>
void basic_hasher<Digest>::reset() {
    started_ = EVP_DigestInit_ex(ctx_, algorithm(), nullptr) == 1;
}

template <class Digest>
void basic_hasher<Digest>::ensure_started() {
    if (!started_)
        reset();
}

template <class Digest>
void basic_hasher<Digest>::update(const void* data, std::size_t size) {
    ensure_started();
    if (size)
        EVP_DigestUpdate(ctx_, data, size);
}

template <class Digest>
const Digest& basic_hasher<Digest>::finish() {
    ensure_started();
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, result_.data(), &n);
    started_ = false;
    return result_;
}

template <class Digest>
const Digest& basic_hasher<Digest>::hash(const void* data, std::size_t size) {
    result_ = Digest();
    reset();
    update(data, size);
    return finish();
}

template class basic_hasher<md5>;
template class basic_hasher<sha1>;
template class basic_hasher<sha256>;

} // namespace detail

// One context per thread and algorithm, kept from call to call: a fresh one
// costs its allocations on every digest.
template <class Hasher>
Hasher& thread_hasher() {
    thread_local Hasher h;
    return h;
}

// The md5 of a short text is a few block rounds; the envelope's set-up (its
// provider and context checks) costs as much again on every call, so the
// one-call digests go to the md5 routines directly. Same digests either way.
md5 compute_md5(const void* data, std::size_t size) {
    return compute_md5(data, size, nullptr, 0);
}

// OpenSSL 3 marks the md5 routines deprecated in favour of the envelope.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
md5 compute_md5(const void* first, std::size_t first_size, const void* second,
                std::size_t second_size) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    if (first_size)
        MD5_Update(&ctx, first, first_size);
    if (second_size)
        MD5_Update(&ctx, second, second_size);
    md5 out;
    MD5_Final(out.data(), &ctx);
    return out;
}
#pragma GCC diagnostic pop

sha1 compute_sha1(const void* data, std::size_t size) {
    return thread_hasher<sha1_hasher>().hash(data, size);
}

sha256 compute_sha256(const void* data, std::size_t size) {
    return thread_hasher<sha256_hasher>().hash(data, size);
}

} // namespace velbox::util
