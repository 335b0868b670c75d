// Host-name parsers; see hostparse.h. Offsets are size_t and every access is checked.
#include "flowcallout/hostparse.h"

#include <cstring>

namespace hostparse {

namespace {

size_t Find(const uint8_t* p, size_t n, size_t from, const char* what, size_t len) {
    if (len == 0 || n < len)
        return n;
    for (size_t i = from; i + len <= n; ++i)
        if (memcmp(p + i, what, len) == 0)
            return i;
    return n;
}

size_t Find(const uint8_t* p, size_t n, size_t from, const char* what) {
    return Find(p, n, from, what, strlen(what));
}

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool IsDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool IsHex(uint8_t c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool LooksIpv6(const uint8_t* p, size_t n) {
    size_t colons = 0, i = 0;
    if (n && p[0] == '[')
        ++i;
    for (; i < n && p[i] != ']' && p[i] != '/' &&
           !(p[i] == ':' && i + 1 < n && !IsHex(p[i + 1]) && p[i + 1] != ':');
         ++i) {
        if (p[i] == ':')
            ++colons;
        else if (!IsHex(p[i]) && p[i] != '.')
            return false;
    }
    return colons >= 2;
}

} // namespace

bool IsDottedIpv4(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part) {
            if (i >= n || p[i] != '.')
                return false;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        while (i < n && IsDigit(p[i]) && i - start < 3)
            value = value * 10 + (p[i++] - '0');
        if (i == start || value > 255 || (i - start > 1 && p[start] == '0'))
            return false;
    }
    return i == n || p[i] == ':' || p[i] == '/';
}

DnsResult ParseDns(const uint8_t* p, size_t n, DnsAnswer* out) {
    out->nameLength = 0;
    out->addressCount = 0;
    if (n < 3 || !(p[2] & 0x80) || (p[2] & 0x78))
        return DnsResult::kNotAnswer;
    if (n <= 12 || Be16(p + 4) == 0)
        return DnsResult::kFailure;
    out->id = Be16(p);
    size_t answers = Be16(p + 6);
    if (answers > 20)
        answers = 20;
    size_t off = 12;
    for (;;) {
        if (off >= n)
            return DnsResult::kTruncated;
        const uint8_t len = p[off];
        if (len == 0)
            break;
        if ((len & 0xC0) || len > n)
            return DnsResult::kFailure;
        ++off;
        for (size_t i = 0; i < len; ++i) {
            if (off >= n)
                return DnsResult::kTruncated;
            if (out->nameLength < 490)
                out->name[out->nameLength++] = static_cast<char>(p[off]);
            ++off;
        }
        if (off < n && p[off] != 0) {
            if (out->nameLength + 1 >= 490)
                return DnsResult::kFailure;
            out->name[out->nameLength++] = '.';
        }
    }
    off += 1 + 4; // the zero byte, type and class
    for (size_t a = 0; a < answers && off < n; ++a) {
        if (p[off] != 0xC0 || n - off < 12)
            break;
        const uint16_t type = Be16(p + off + 2);
        const uint16_t rdlen = Be16(p + off + 10);
        if (n - off - 12 < rdlen)
            break;
        const uint8_t* data = p + off + 12;
        if (type == 1 || type == 28) {
            const size_t want = type == 1 ? 4 : 16;
            if (rdlen != want)
                break;
            DnsAddress& d = out->addresses[out->addressCount++];
            memset(&d, 0, sizeof d);
            d.family = type == 1 ? 2 : 23;
            memcpy(d.bytes, data, want);
        }
        off += 12 + rdlen;
    }
    return DnsResult::kParsed;
}

bool TlsClientHelloName(const uint8_t* p, size_t n, Span* name) {
    if (n <= 46 || p[0] != 22 || p[5] != 1)
        return false;
    if (!((p[9] == 3 && p[10] == 3) || (p[9] == 4 && p[10] == 3)))
        return false;
    size_t off = 43;
    off += 1 + p[43]; // session id
    if (off + 2 > n)
        return false;
    off += 2 + Be16(p + off); // cipher suites
    if (off + 2 > n)
        return false;
    off += 2; // compression methods: a length byte and one method
    if (off + 2 > n)
        return false;
    off += 2; // the extensions length: the walk is bounded by the payload itself
    const size_t limit = n;
    for (int i = 0; i < 3 && off + 4 <= limit; ++i) {
        const uint16_t type = Be16(p + off);
        const size_t len = Be16(p + off + 2);
        if (type == 0) {
            if (off + 9 > limit)
                return false;
            const size_t name_len = Be16(p + off + 7);
            if (name_len >= 256 || off + 9 + name_len > limit)
                return false;
            name->data = p + off + 9;
            name->size = name_len;
            return name_len > 0;
        }
        off += 4 + len;
    }
    return false;
}

bool TlsCertificateName(const uint8_t* p, size_t n, Span* name) {
    static const char kCn[] = {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C};
    const size_t at = Find(p, n, 0, kCn, sizeof kCn);
    if (at + sizeof kCn + 1 > n)
        return false;
    const size_t len = p[at + sizeof kCn];
    const size_t start = at + sizeof kCn + 1;
    if (len == 0 || len > n - start)
        return false;
    name->data = p + start;
    name->size = len;
    return true;
}

int TlsRecordKind(const uint8_t* p, size_t n) {
    if (n >= 11 && p[0] == 22 && p[5] == 2 &&
        ((p[9] == 3 && p[10] == 3) || (p[9] == 4 && p[10] == 3)))
        return 1;
    if (n >= 1 && p[0] == 23)
        return 2;
    return 0;
}

bool HttpHostName(const uint8_t* p, size_t n, bool ipv6_flow, Span* name) {
    const size_t host = Find(p, n, 0, "Host: ");
    if (host == n)
        return false;
    const size_t start = host + 6;
    const size_t end = Find(p, n, start, "\r\n");
    if (end == n)
        return false;
    size_t len = end - start;
    if (len > 512)
        len = 512;
    const bool literal = ipv6_flow ? LooksIpv6(p + start, len) : IsDottedIpv4(p + start, len);
    if (!literal) {
        name->data = p + start;
        name->size = end - start;
        return name->size > 0;
    }
    const size_t ref = Find(p, n, 0, "Referer: http://");
    if (ref == n)
        return false;
    const size_t rs = ref + 16;
    const size_t slash = Find(p, n, rs, "/");
    if (slash == n)
        return false;
    name->data = p + rs;
    name->size = slash - rs;
    return name->size > 0;
}

bool WebSocketOrigin(const uint8_t* p, size_t n, Span* name) {
    const size_t get = Find(p, n, 0, "GET /");
    if (get == n || Find(p, n, get, "\r\n") == n)
        return false;
    const size_t origin = Find(p, n, get, "Origin: ");
    if (origin == n)
        return false;
    const size_t start = origin + 8;
    const size_t end = Find(p, n, start, "\r\n");
    if (end == n || end == start)
        return false;
    name->data = p + start;
    name->size = end - start;
    return true;
}

int QuicHelloName(const uint8_t* p, size_t n, Span* name) {
    name->data = nullptr;
    name->size = 0;
    auto search = [&](size_t from, const char* tag, size_t len, size_t stop_room) {
        for (size_t i = from; i + stop_room <= n && i + len <= n; ++i)
            if (memcmp(p + i, tag, len) == 0)
                return i;
        return n;
    };
    const size_t chlo = search(0, "CHLO", 4, 6);
    if (chlo == n)
        return 1;
    const size_t pad = search(chlo + 4, "PAD\0", 4, 6);
    if (pad == n || pad + 8 > n)
        return 0;
    uint32_t pad_end;
    memcpy(&pad_end, p + pad + 4, 4);
    const size_t sni = search(pad + 8, "SNI\0", 4, 6);
    if (sni == n || sni + 8 > n)
        return 3;
    uint32_t sni_end;
    memcpy(&sni_end, p + sni + 4, 4);
    const size_t dashes = search(sni + 4, "--", 2, 4);
    if (dashes == n)
        return 2;
    size_t i = dashes;
    while (i < n && p[i] == '-')
        ++i;
    if (i >= n)
        return 0;
    // The name's length is the difference of the two end offsets; it must lie wholly
    // inside the payload (a zero or oversized length gives no name).
    const size_t len = sni_end > pad_end ? sni_end - pad_end : 0;
    if (len == 0 || len > n - i)
        return 0;
    name->data = p + i;
    name->size = len;
    return 0;
}

} // namespace hostparse
