/*
 * Checks that a certificate passes only when OpenSSL accepted it and, if pins are set, its
 * fingerprint is among them.
 */
#include "core/core/object/core_tls.h"
#include "support/tls_test_ca.h"

#include <gtest/gtest.h>

using namespace velbox::core;

TEST(VerifyCertificate, PinsAddToOpensslVerdictAndNeverOverruleIt) {
    velbox::test::tls_test_ca ca;
    auto leaf = ca.leaf("localhost", {"localhost"}, ca.root());
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* raw = X509_STORE_CTX_new();
    X509_STORE_CTX_init(raw, store, leaf.cert, nullptr);
    // No verification runs here, so the certificate under check has to be set by hand.
    X509_STORE_CTX_set_current_cert(raw, leaf.cert);
    boost::asio::ssl::verify_context ctx(raw);

    tls_settings settings;
    EXPECT_FALSE(verify_certificate(settings, false, ctx));
    EXPECT_TRUE(verify_certificate(settings, true, ctx));

    // A pin of the right length that does not match turns OpenSSL's yes into a refusal.
    settings.pins = {std::string(64, 'a')};
    EXPECT_FALSE(verify_certificate(settings, true, ctx));
    EXPECT_EQ(X509_STORE_CTX_get_error(raw), X509_V_ERR_CERT_UNTRUSTED);

    // One matching pin is enough; the other stays in the set.
    settings.pins.insert(certificate_fingerprint(leaf.cert));
    EXPECT_TRUE(verify_certificate(settings, true, ctx));
    EXPECT_FALSE(verify_certificate(settings, false, ctx));
    EXPECT_EQ(certificate_fingerprint(leaf.cert).size(), 64u);

    X509_STORE_CTX_free(raw);
    X509_STORE_free(store);
}
