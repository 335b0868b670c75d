// A certificate authority made by a test: EC keys and X.509 certificates
// (root, intermediate, leaves with chosen names, organisations and validity)
// written as PEM files into a directory of the test's own, and the digests
// that certificate pins are made of.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velbox::test {

// Every certificate comes out of one private routine that generates a P-256 key, fills in the
// names, validity and extensions, signs with the issuer's key and records the pair for later
// release. The root is made during construction, so an intermediate can be requested at once, and
// a leaf then takes whichever issued pair should sign it. Callers hold plain copies of pointers
// that this object owns, so it must outlive every use of them.
class tls_test_ca {
public:
    // A non-owning pair: copying it copies the pointers only, and callers must not free them.
    struct issued {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
    };

    tls_test_ca() : root_(make("velbox test root", {}, true, -3600, 86400 * 30, nullptr, "")) {}
    ~tls_test_ca() {
        // Each pair is recorded once in all_, so it is freed once here, however many copies exist;
        // root_ is one such copy and needs no release of its own.
        for (auto& i : all_) {
            X509_free(i.cert);
            EVP_PKEY_free(i.key);
        }
    }
    tls_test_ca(const tls_test_ca&) = delete;
    tls_test_ca& operator=(const tls_test_ca&) = delete;

    const issued& root() const { return root_; }
    // `organisation` becomes the subject's O when not empty.
    issued intermediate(const std::string& name, const std::string& organisation = "") {
        return make(name, {}, true, -3600, 86400 * 30, &root_, organisation);
    }
    // A server certificate for DNS names or IP addresses ("IP:127.0.0.1"),
    // valid from `not_before` to `not_after` seconds from now.
    issued leaf(const std::string& name, const std::vector<std::string>& alt_names,
                const issued& issuer, long not_before = -3600, long not_after = 86400,
                const std::string& organisation = "") {
        // Both offsets may be negative: -7200 and -3600 give a leaf that expired an hour ago.
        return make(name, alt_names, false, not_before, not_after, &issuer, organisation);
    }

    // SHA-256 of the DER SubjectPublicKeyInfo: the 32 bytes a key pin holds.
    static std::string spki_sha256(X509* cert) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (ASN1_item_digest(ASN1_ITEM_rptr(X509_PUBKEY), EVP_sha256(), X509_get_X509_PUBKEY(cert),
                             md, &n) != 1)
            throw std::runtime_error("cannot digest a public key");
        return std::string(reinterpret_cast<const char*>(md), n);
    }
    // Standard base64 with "=" padding, as pin lists carry their digests.
    static std::string base64(const std::string& bytes) {
        // Four characters for each started group of three bytes: a 32-byte digest gives 4 * (34 /
        // 3) = 44. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
        // terminator.
        std::string out(4 * ((bytes.size() + 2) / 3), '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    static void write_cert(const std::string& path, const std::vector<const issued*>& chain) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f)
            throw std::runtime_error("cannot write " + path);
        // Certificates are written in the order given; a TLS server's chain file needs the leaf
        // first, then its issuer.
        for (const issued* i : chain)
            PEM_write_X509(f, i->cert);
        std::fclose(f);
    }
    static void write_key(const std::string& path, const issued& i) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f)
            throw std::runtime_error("cannot write " + path);
        // No cipher is given, so the key is stored unencrypted and a server can load it without a
        // passphrase.
        PEM_write_PrivateKey(f, i.key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

private:
    issued make(const std::string& cn, const std::vector<std::string>& alt_names, bool ca,
                long not_before, long not_after, const issued* issuer,
                const std::string& organisation) {
        issued r;
        r.key = EVP_EC_gen("P-256");
        r.cert = X509_new();
        // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
        X509_set_version(r.cert, 2);
        // Incremented before use: the root gets 1, the next certificate 2, so no two from this
        // object share a serial.
        ASN1_INTEGER_set(X509_get_serialNumber(r.cert), ++serial_);
        X509_gmtime_adj(X509_getm_notBefore(r.cert), not_before);
        X509_gmtime_adj(X509_getm_notAfter(r.cert), not_after);
        X509_set_pubkey(r.cert, r.key);
        X509_NAME* name = X509_get_subject_name(r.cert);
        if (!organisation.empty())
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(organisation.c_str()),
                                       -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        // Without an issuer the certificate signs itself. Its subject must already be complete
        // here, because the next line copies it as the issuer name.
        const issued& signer = issuer ? *issuer : r;
        X509_set_issuer_name(r.cert, X509_get_subject_name(signer.cert));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, signer.cert, r.cert, nullptr, nullptr, 0);
        add_ext(ctx, r.cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        add_ext(ctx, r.cert, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
        // The hash is taken from the subject's public key, so the key has to be set before this.
        // Certificates issued later copy this identifier as their authority key identifier.
        add_ext(ctx, r.cert, NID_subject_key_identifier, "hash");
        if (issuer)
            add_ext(ctx, r.cert, NID_authority_key_identifier, "keyid:always");
        if (!alt_names.empty()) {
            std::string san;
            for (const auto& n : alt_names)
                san += (san.empty() ? "" : ",") + (n.rfind("IP:", 0) == 0 ? n : "DNS:" + n);
            add_ext(ctx, r.cert, NID_subject_alt_name, san);
        }
        if (!ca)
            add_ext(ctx, r.cert, NID_ext_key_usage, "serverAuth");
        // Signing comes last because the signature covers the names, dates and extensions; a later
        // change would invalidate it.
        X509_sign(r.cert, signer.key, EVP_sha256());
        all_.push_back(r);
        return r;
    }
    static void add_ext(X509V3_CTX& ctx, X509* cert, int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext)
            throw std::runtime_error("bad certificate extension " + value);
        // X509_add_ext appends a copy (-1 means at the end), so the local extension is still ours
        // to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    // serial_ and all_ must stay declared before root_: members are initialised in this order, and
    // root_'s initialiser calls make(), which uses both.
    long serial_ = 0;
    std::vector<issued> all_;
    issued root_;
};

} // namespace velbox::test
