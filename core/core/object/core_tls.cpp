#include "core/core/object/core_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void trust_store_cache::install(const tls_settings& settings, SSL* stream) {
    const std::string& file = settings.ca_file;
    if (file.empty())
        return; // the context's own store: the system's authorities
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_ || file_ != file) {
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
        ERR_clear_error();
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
            if (logged_ != text && settings.log)
                settings.log(text + ": TLS connections fail until it loads");
            logged_ = text;
            throw boost::system::system_error(ec, text);
        }
        store_ = std::move(store);
        file_ = file;
        logged_.clear();
    }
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
    trust.install(*settings, stream->native_handle());
    stream->set_verify_callback([settings](bool preverified, ssl::verify_context& ctx) {
        return verify_certificate(*settings, preverified, ctx);
    });
}

tls_setup_function make_tls_setup(std::weak_ptr<const tls_settings> settings) {
    // One cache per set-up function: a client's connections share one store.
    auto trust = std::make_shared<trust_store_cache>();
    return [settings, trust](tls_stream* stream) { prepare_tls_stream(settings, *trust, stream); };
}

} // namespace velbox::core
