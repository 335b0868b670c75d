// Host-name parsers over captured bytes: DNS answers beside libresolv's ns_initparse and
// ns_parserr, TLS client hellos beside OpenSSL's client-hello callback.
#include "flowcallout/hostparse.h"
#include "support/flowcallout_captures.h"

#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <resolv.h>

namespace {

// Measures how fast two pairs of parsers get through the same captured bytes, one pair for DNS
// answers and one for TLS client hellos. The capture is looked up before the timed loop starts, so
// the loop holds just the parsing and the setup a parser needs per message. What a parser finds is
// summed in names and reported as a rate, beside the bytes processed.
const std::vector<uint8_t>& capture(const char* name) {
    return flowtest::Captures::get().bytes[name];
}

void BM_Dns_Driver(benchmark::State& state) {
    const auto& b = capture("dns_cname");
    size_t names = 0;
    for (auto _ : state) {
        hostparse::DnsAnswer a;
        hostparse::ParseDns(b.data(), b.size(), &a);
        names += a.addressCount;
        benchmark::DoNotOptimize(a.nameLength);
    }
    state.counters["names/s"] =
        benchmark::Counter(static_cast<double>(names), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_Dns_Libresolv(benchmark::State& state) {
    const auto& b = capture("dns_cname");
    size_t names = 0;
    for (auto _ : state) {
        ns_msg msg;
        if (ns_initparse(b.data(), static_cast<int>(b.size()), &msg) != 0)
            state.SkipWithError("ns_initparse");
        char qname[NS_MAXDNAME];
        ns_rr rr;
        ns_parserr(&msg, ns_s_qd, 0, &rr);
        // ns_rr_name points into rr, which the answer loop below overwrites, so the name is copied
        // out first. The root name comes out as a single dot.
        snprintf(qname, sizeof qname, "%s", ns_rr_name(rr));
        // Only A and AAAA records count; a CNAME record in the answer section adds nothing to
        // names.
        for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i)
            if (ns_parserr(&msg, ns_s_an, i, &rr) == 0 &&
                (ns_rr_type(rr) == ns_t_a || ns_rr_type(rr) == ns_t_aaaa))
                ++names;
        benchmark::DoNotOptimize(qname[0]);
    }
    state.counters["names/s"] =
        benchmark::Counter(static_cast<double>(names), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_Tls_Driver(benchmark::State& state) {
    const auto& b = capture("hello-tls1_3");
    size_t names = 0;
    for (auto _ : state) {
        hostparse::Span s;
        names += hostparse::TlsClientHelloName(b.data(), b.size(), &s);
        benchmark::DoNotOptimize(s.size);
    }
    state.counters["names/s"] =
        benchmark::Counter(static_cast<double>(names), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

int HelloCallback(SSL* ssl, int*, void* arg) {
    const unsigned char* ext = nullptr;
    size_t len = 0;
    // The server_name extension has five bytes before the host name: list length (2), name type
    // (1) and name length (2). An 11-byte host therefore gives len 16, and a len of 5 or less
    // holds no name.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) && len > 5)
        ++*static_cast<size_t*>(arg);
    return SSL_CLIENT_HELLO_RETRY; // stop the handshake here: only the hello is parsed
}

void BM_Tls_OpenSSL(benchmark::State& state) {
    const auto& b = capture("hello-tls1_3");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    size_t names = 0;
    // The callback gets the address of names as its arg, so names has to outlive the handshakes
    // made from ctx.
    SSL_CTX_set_client_hello_cb(ctx, HelloCallback, &names);
    for (auto _ : state) {
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new_mem_buf(b.data(), static_cast<int>(b.size()));
        BIO* out = BIO_new(BIO_s_mem());
        // SSL_set_bio hands both BIOs to ssl, so SSL_free below releases them too.
        SSL_set_bio(ssl, in, out);
        // This returns an error by design, since the callback suspends the handshake; the result
        // is read from names instead.
        SSL_accept(ssl);
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    state.counters["names/s"] =
        benchmark::Counter(static_cast<double>(names), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

BENCHMARK(BM_Dns_Driver);
BENCHMARK(BM_Dns_Libresolv);
BENCHMARK(BM_Tls_Driver);
BENCHMARK(BM_Tls_OpenSSL);

} // namespace

BENCHMARK_MAIN();
