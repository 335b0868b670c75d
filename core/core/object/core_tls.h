// The core's TLS policy for its HTTP connections: extra trusted authorities
// from a setting, certificate pins, and the set-up function that installs
// them on every new TLS stream before its handshake.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/function.hpp>

#include <memory>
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
};

// The verification callback: never accepts what OpenSSL rejected; with pins
// set, the leaf must be one of them (else error 27, not trusted).
bool verify_certificate(const tls_settings& settings, bool preverified,
                        boost::asio::ssl::verify_context& ctx);

// Sets peer verification on the stream and, while the settings exist, their
// authorities and the pinning callback. When they are gone every
// certificate is rejected.
void prepare_tls_stream(const std::weak_ptr<const tls_settings>& settings, tls_stream* stream);

tls_setup_function make_tls_setup(std::weak_ptr<const tls_settings> settings);

// Lower-case hex SHA-256 of a certificate's DER form.
std::string certificate_fingerprint(X509* certificate);

} // namespace velbox::core
