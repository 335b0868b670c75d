// Host-name parsers over packet payloads: DNS answers, TLS client hellos and server
// certificates, HTTP requests, WebSocket requests and legacy QUIC client hellos. Every
// read is checked against the bytes that remain; they depend on nothing but the bytes,
// so they also build alone for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostparse {

struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// DNS: the first question's name (at most 490 bytes, labels joined by ".") and the
// A/AAAA answers behind it (at most 20 answers).
struct DnsAddress {
    uint16_t family; // 2 or 23
    uint8_t bytes[16];
};
enum class DnsResult { kNotAnswer, kFailure, kTruncated, kParsed };
struct DnsAnswer {
    uint16_t id = 0;
    char name[512] = {};
    size_t nameLength = 0;
    DnsAddress addresses[20] = {};
    size_t addressCount = 0;
};
DnsResult ParseDns(const uint8_t* p, size_t n, DnsAnswer* out);

// TLS: the server name of a client hello (first three extensions only, < 256 bytes).
bool TlsClientHelloName(const uint8_t* p, size_t n, Span* name);
// The common name of a certificate (DER attribute 2.5.4.3 as a UTF8String).
bool TlsCertificateName(const uint8_t* p, size_t n, Span* name);
// 1: server hello, 2: application data, 0: other.
int TlsRecordKind(const uint8_t* p, size_t n);

// HTTP: the "Host" header; when it is an address literal of the flow's family, the
// host of "Referer: http://" instead.
bool HttpHostName(const uint8_t* p, size_t n, bool ipv6_flow, Span* name);
// WebSocket: the "Origin" header of a "GET /" request.
bool WebSocketOrigin(const uint8_t* p, size_t n, Span* name);
// Legacy QUIC client hello: 0 name found or no name, 1 no "CHLO", 2 no "--" run,
// 3 no "SNI" tag.
int QuicHelloName(const uint8_t* p, size_t n, Span* name);

bool IsDottedIpv4(const uint8_t* p, size_t n);

} // namespace hostparse
