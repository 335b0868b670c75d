// The core's TLS policy for its HTTP connections: extra trusted authorities
// from a setting, certificate pins, and the set-up function that installs
// them on every new TLS stream before its handshake.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/function.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velbox::core {

using tls_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
using tls_setup_function = boost::function<void(tls_stream*)>;

struct tls_settings {
    // PEM file of authorities trusted besides the system's; empty for none.
    std::string ca_file;
    // SHA-256 of the DER form of accepted leaf certificates, lower-case hex.
    // Empty: any certificate that OpenSSL accepts.
    std::set<std::string> pins;
    // Receives a line when the CA file cannot be loaded; may be empty.
    std::function<void(const std::string&)> log;
};

// The trust store of a CA setting: the system's authorities and those of the
// CA file, loaded once and then shared by every connection. A file that does
// not load is logged (once for each file and reason) and fails every set-up
// until it loads.
class trust_store_cache {
public:
    // Makes the stream verify against the store of the settings' CA file
    // (the stream keeps its own reference to it). Throws
    // boost::system::system_error when the file does not load.
    void install(const tls_settings& settings, SSL* stream);

private:
    struct store_free {
        void operator()(X509_STORE* s) const { X509_STORE_free(s); }
    };
    std::mutex mutex_;
    std::string file_;
    std::unique_ptr<X509_STORE, store_free> store_;
    std::string logged_; // file and reason of the last failure logged
};

// The verification callback: never accepts what OpenSSL rejected; with pins
// set, the leaf must be one of them (else error 27, not trusted).
bool verify_certificate(const tls_settings& settings, bool preverified,
                        boost::asio::ssl::verify_context& ctx);

// Sets peer verification on the stream and, while the settings exist, their
// authorities (from the cache) and the pinning callback. When they are gone
// every certificate is rejected. Throws boost::system::system_error when the
// CA file does not load, which fails the connection with that error.
void prepare_tls_stream(const std::weak_ptr<const tls_settings>& settings, trust_store_cache& trust,
                        tls_stream* stream);

tls_setup_function make_tls_setup(std::weak_ptr<const tls_settings> settings);

// Lower-case hex SHA-256 of a certificate's DER form.
std::string certificate_fingerprint(X509* certificate);

// --- certificate pins ------------------------------------------------------
// SHA-256 of a certificate's DER SubjectPublicKeyInfo; empty when it cannot
// be computed.
using pin_fingerprint = std::vector<unsigned char>;
using pin_set = std::set<pin_fingerprint>;
pin_fingerprint spki_fingerprint(X509* certificate);
// "0a:bc:ff": two lower-case hex digits a byte, joined by ":".
std::string fingerprint_hex(const unsigned char* bytes, std::size_t size);
inline std::string fingerprint_hex(const pin_fingerprint& f) {
    return fingerprint_hex(f.data(), f.size());
}
// "SNum: ..., Subj: <common name>, FPrint: <first 4 bytes of the SHA-256>".
std::string describe_certificate(X509* certificate);

struct pin_tables {
    const pin_set& pinned;
    const pin_set& learned;
    const pin_fingerprint& leaf; // the one leaf key admitted directly; may be empty
    // No configured pin: the narrowing is off.
    bool empty() const { return pinned.empty() && leaf.empty(); }
};

// The pin check of one verify call that OpenSSL accepted (peer, chain and
// host name): true to accept. On a rejection `unknown` names the key the pin
// service may be asked about (empty when there is none to name).
bool pins_admit(const pin_tables& pins, X509_STORE_CTX* ctx, pin_fingerprint& unknown);

// A pin list of the pin service: base64 texts, each cut to 32 bytes; a
// malformed one throws std::invalid_argument.
pin_set decode_pin_list(const std::vector<std::string>& values);

} // namespace velbox::core
