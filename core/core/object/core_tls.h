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

} // namespace velbox::core
