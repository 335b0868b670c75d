/*
 * Decides which TLS peers are accepted, on top of OpenSSL's own check of the chain. One part
 * prepares streams: the function from make_tls_setup turns verification on, installs a cached
 * trust store if a CA file is set, and adds a callback that compares the leaf with the configured
 * pins. The other part judges a chain by tables of key digests in pins_admit, with decode_pin_list
 * turning base64 text into such digests. The two kinds of pin do not mix: the first is hex text
 * over the whole certificate, the second raw bytes over the public key alone.
 */
#include "core/core/object/core_tls.h"

#include "core/util/unicode.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace velbox::core {

// SHA-256 over the whole certificate as 64 lowercase hex digits without separators: the byte 0xA5
// becomes "a5". Pins are compared as text, so they have to be written in the same form. A missing
// certificate or a failed digest gives an empty string.
std::string certificate_fingerprint(X509* certificate) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), md, &n) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// OpenSSL calls this for the certificates of the chain one by one. Pins can only narrow the
// result: a chain that failed the normal check stays refused, whatever is pinned.
bool verify_certificate(const tls_settings& settings, bool preverified,
                        boost::asio::ssl::verify_context& ctx) {
    if (!preverified)
        return false;
    // Depth 0 is the peer's own certificate, the only one held against the pins. Without this test
    // an authority further up would have to be pinned too.
    X509_STORE_CTX* store = ctx.native_handle();
    if (settings.pins.empty() || X509_STORE_CTX_get_error_depth(store) != 0)
        return true;
    if (settings.pins.count(certificate_fingerprint(X509_STORE_CTX_get_current_cert(store))))
        return true;
    // Sets the reason that the handshake reports, since the chain itself had no error.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return false;
}

// Loads the store once and shares it between streams. It is loaded again only for another file
// name or after a failure, so new content under the same name is not noticed. Throws if the store
// cannot be loaded or set.
void trust_store_cache::install(const tls_settings& settings, SSL* stream) {
    const std::string& file = settings.ca_file;
    if (file.empty())
        return; // the context's own store: the system's authorities
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_ || file_ != file) {
        // Dropped before loading, so that a failure leaves no store of the former file behind and
        // the next call tries again.
        store_.reset();
        std::unique_ptr<X509_STORE, store_free> store(X509_STORE_new());
        boost::system::error_code ec;
        // Opened first, so that a missing or unreadable file is named by its
        // errno rather than by an OpenSSL reason.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd < 0)
            ec.assign(errno, boost::system::system_category());
        else if (::fstat(fd, &st) != 0)
            ec.assign(errno, boost::system::system_category());
        else if (!S_ISREG(st.st_mode))
            ec.assign(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, boost::system::system_category());
        if (fd >= 0)
            ::close(fd);
        // The error queue belongs to the thread and may hold older entries. Clearing it makes the
        // error read below one from this load.
        ERR_clear_error();
        // The system's authorities are loaded first and the file adds to them; it does not replace
        // them.
        if (!ec && (!store || X509_STORE_set_default_paths(store.get()) != 1 ||
                    X509_STORE_load_file(store.get(), file.c_str()) != 1)) {
            const unsigned long e = ERR_peek_last_error();
            ec.assign(e ? static_cast<int>(e) : EINVAL, e ? boost::asio::error::get_ssl_category()
                                                          : boost::system::system_category());
        }
        ERR_clear_error();
        if (ec) {
            const std::string text =
                "CA file \"" + file + "\" could not be loaded (" + ec.message() + ")";
            // Logs a failure once and stays quiet while the text is the same, but throws each
            // time. A successful load clears the text, so that a later failure is logged again.
            if (logged_ != text && settings.log)
                settings.log(text + ": TLS connections fail until it loads");
            logged_ = text;
            throw boost::system::system_error(ec, text);
        }
        // OpenSSL works out a certificate's extensions on first use, and
        // handshakes that share the store would race to do it: it is done
        // here, while the store is ours alone.
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
                X509_check_purpose(certificate, -1, 0);
        store_ = std::move(store);
        file_ = file;
        logged_.clear();
    }
    // The stream takes a reference of its own, so it keeps this store even when the cache moves on
    // to another. The lock is held until then.
    if (SSL_set1_verify_cert_store(stream, store_.get()) != 1)
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(ERR_get_error()),
                                      boost::asio::error::get_ssl_category()),
            "verify store");
}

void prepare_tls_stream(const std::weak_ptr<const tls_settings>& weak, trust_store_cache& trust,
                        tls_stream* stream) {
    namespace ssl = boost::asio::ssl;
    stream->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    auto settings = weak.lock();
    if (!settings) {
        // Without the core there is no certificate policy to check against:
        // the connection fails rather than trusting whatever OpenSSL would.
        stream->set_verify_callback([](bool, ssl::verify_context& ctx) {
            X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_CERT_UNTRUSTED);
            return false;
        });
        return;
    }
    // If this throws, the stream has no callback yet, and the exception goes to the caller of the
    // set-up function.
    trust.install(*settings, stream->native_handle());
    // The callback holds the settings strongly, so they outlive the core for as long as this
    // stream may still verify.
    stream->set_verify_callback([settings](bool preverified, ssl::verify_context& ctx) {
        return verify_certificate(*settings, preverified, ctx);
    });
}

// The set-up function holds the settings only weakly and so does not keep them alive between
// connections.
tls_setup_function make_tls_setup(std::weak_ptr<const tls_settings> settings) {
    // One cache per set-up function: a client's connections share one store.
    auto trust = std::make_shared<trust_store_cache>();
    return [settings, trust](tls_stream* stream) { prepare_tls_stream(settings, *trust, stream); };
}

} // namespace velbox::core

namespace velbox::core {

// Covers the key and its algorithm but not the rest of the certificate, so a certificate renewed
// with the same key keeps its fingerprint. Failure gives an empty result, which must not count as
// a match.
pin_fingerprint spki_fingerprint(X509* certificate) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_PUBKEY* key = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
    if (!key || ASN1_item_digest(ASN1_ITEM_rptr(X509_PUBKEY), EVP_sha256(), key, md, &n) != 1)
        return {};
    return pin_fingerprint(md, md + n);
}

// The bytes 0x0A and 0xFF become "0a:ff", and no bytes give an empty text.
std::string fingerprint_hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (i)
            text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

namespace {

// Reads the first entry of that type, at most 255 characters. A missing entry and an empty one
// look the same to the caller.
std::string name_entry(X509_NAME* name, int nid) {
    char buffer[256] = {};
    if (!name || X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer) < 0)
        return {};
    return buffer;
}

// An empty fingerprint means that the digest failed, so it is refused before the tables are asked.
bool pinned(const pin_tables& pins, const pin_fingerprint& f) {
    return !f.empty() && (pins.pinned.count(f) || pins.learned.count(f));
}

// The organisation of a server certificate under a pinned issuer must hold
// the word "orvenna".
bool organisation_admitted(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject)
        return false;
    const std::string text = util::utf8_to_lower(name_entry(subject, NID_organizationName));
    std::size_t start = 0;
    for (;;) {
        // Words are compared whole, so a longer word that merely contains the wanted one is not
        // enough. Two separators in a row give an empty word, which does not match.
        const std::size_t end = text.find_first_of(" ,-\"'", start);
        if (text.compare(start, end == std::string::npos ? std::string::npos : end - start,
                         "orvenna") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Padding is decoded as 'A', which is zero bits, and the surplus bytes are cut off afterwards.
// "TWE=" is read as "TWEA", giving the bytes 0x4D 0x61 0x00, and one padding sign removes the last
// of them.
pin_fingerprint decode_pin(std::string text) {
    std::size_t padding = 0;
    for (char& c : text)
        if (c == '=') {
            ++padding;
            c = 'A';
        }
    pin_fingerprint out;
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t characters = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            continue;
        const int v = base64_value(c);
        if (v < 0)
            throw std::invalid_argument("invalid character in a pin");
        ++characters;
        bits = (bits << 6) | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<unsigned char>(bits >> count));
            // Keeps only the bits not yet given out, fewer than eight, so the shift for the next
            // character cannot overflow.
            bits &= (1u << count) - 1;
        }
    }
    // A single character left over carries six bits, too few for a byte. Two or three are
    // accepted, so padding may be left out.
    if (characters % 4 == 1)
        throw std::invalid_argument("truncated pin");
    // Never more than was decoded.
    out.resize(out.size() - std::min(padding, out.size()));
    if (out.size() > 32)
        out.resize(32);
    return out;
}

} // namespace

// Puts a short text together from the parts that can be read; `certificate` must not be null. Only
// the first four digest bytes are shown, enough to recognise a certificate but not to identify it
// for certain.
std::string describe_certificate(X509* certificate) {
    std::string text;
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate))
        text += "SNum: " +
                fingerprint_hex(ASN1_STRING_get0_data(serial),
                                std::size_t(ASN1_STRING_length(serial))) +
                ", ";
    const std::string name = name_entry(X509_get_subject_name(certificate), NID_commonName);
    if (!name.empty())
        text += "Subj: " + name + ", ";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(certificate, EVP_sha256(), md, &n) == 1 && n >= 4)
        text += "FPrint: " + fingerprint_hex(md, 4);
    return text;
}

// Judges only the pins, not the chain's own validity. The issuer's key at depth 1 must be pinned,
// and certificates further up pass. When an issuer's key is not pinned, `unknown` receives its
// fingerprint; otherwise it is left as it was.
bool pins_admit(const pin_tables& pins, X509_STORE_CTX* ctx, pin_fingerprint& unknown) {
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (depth != 0 && depth != 1)
        return true;
    X509* current = X509_STORE_CTX_get_current_cert(ctx);
    if (depth == 1) {
        if (!current)
            return false;
        const pin_fingerprint f = spki_fingerprint(current);
        if (pinned(pins, f))
            return true;
        unknown = f;
        return false;
    }
    X509* issuer = X509_STORE_CTX_get0_current_issuer(ctx);
    // Under a pinned issuer the organisation alone decides, and the leaf pin is not consulted.
    if (issuer && pinned(pins, spki_fingerprint(issuer)))
        return current && organisation_admitted(current);
    if (issuer)
        unknown = spki_fingerprint(issuer);
    const pin_fingerprint own = spki_fingerprint(current);
    // The leaf pin counts only if one is set and the digest is a full 32 bytes, so two empty
    // values cannot pass as equal.
    return !pins.leaf.empty() && own.size() == 32 && own == pins.leaf;
}

// One malformed value makes decode_pin throw, and the caller then gets no list at all rather than
// one that lacks a pin.
pin_set decode_pin_list(const std::vector<std::string>& values) {
    pin_set out;
    for (const auto& v : values)
        out.insert(decode_pin(v));
    return out;
}

} // namespace velbox::core
