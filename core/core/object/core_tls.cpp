#include "core/core/object/core_tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace velbox::core {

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

bool verify_certificate(const tls_settings& settings, bool preverified,
                        boost::asio::ssl::verify_context& ctx) {
    if (!preverified)
        return false;
    X509_STORE_CTX* store = ctx.native_handle();
    if (settings.pins.empty() || X509_STORE_CTX_get_error_depth(store) != 0)
        return true;
    if (settings.pins.count(certificate_fingerprint(X509_STORE_CTX_get_current_cert(store))))
        return true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return false;
}

void prepare_tls_stream(const std::weak_ptr<const tls_settings>& weak, tls_stream* stream) {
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
    if (!settings->ca_file.empty()) {
        SSL_CTX* ctx = SSL_get_SSL_CTX(stream->native_handle());
        X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), settings->ca_file.c_str());
    }
    stream->set_verify_callback([settings](bool preverified, ssl::verify_context& ctx) {
        return verify_certificate(*settings, preverified, ctx);
    });
}

tls_setup_function make_tls_setup(std::weak_ptr<const tls_settings> settings) {
    return [settings](tls_stream* stream) { prepare_tls_stream(settings, stream); };
}

} // namespace velbox::core
