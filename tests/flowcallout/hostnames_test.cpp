// Host names from bytes that real tools made on loopback: DNS answers from dnsmasq,
// client hellos from openssl s_client (TLS 1.2 and 1.3), a certificate from
// openssl s_server, requests from curl and python3-websockets, and a hand-built legacy
// QUIC hello. Each capture is also cut at every length and mutated; the cache keeps its
// limits, and only answers to the flow's own queries are read.
#include "driver_fixture.h"
#include "packets.h"

#include "flowcallout/hostparse.h"
#include "flowcallout/packet.h"
#include "support/flowcallout_captures.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace flowtest {
namespace {

using flowtest::Captures;
using flowtest::dns_query;
using velbox::test::child_process;

std::string text(const hostparse::Span& s) {
    return std::string(reinterpret_cast<const char*>(s.data), s.size);
}

TEST(HostParse, NamesFromEveryCapture) {
    auto& c = Captures::get();
    for (auto& [k, v] : c.bytes)
        ASSERT_FALSE(v.empty()) << "no capture of " << k;
    hostparse::DnsAnswer a;
    ASSERT_EQ(hostparse::ParseDns(c.bytes["dns_a"].data(), c.bytes["dns_a"].size(), &a),
              hostparse::DnsResult::kParsed);
    EXPECT_EQ(std::string(a.name, a.nameLength), "www.flow.test");
    ASSERT_EQ(a.addressCount, 1u);
    EXPECT_EQ(a.addresses[0].family, 2);
    EXPECT_EQ(a.addresses[0].bytes[0], 10);
    ASSERT_EQ(hostparse::ParseDns(c.bytes["dns_aaaa"].data(), c.bytes["dns_aaaa"].size(), &a),
              hostparse::DnsResult::kParsed);
    ASSERT_EQ(a.addressCount, 1u);
    EXPECT_EQ(a.addresses[0].family, 23);
    EXPECT_EQ(a.addresses[0].bytes[15], 0x34);
    // The CNAME comes first; the A record behind it is still taken, under the question's name.
    ASSERT_EQ(hostparse::ParseDns(c.bytes["dns_cname"].data(), c.bytes["dns_cname"].size(), &a),
              hostparse::DnsResult::kParsed);
    EXPECT_EQ(std::string(a.name, a.nameLength), "alias.flow.test");
    ASSERT_EQ(a.addressCount, 1u);
    EXPECT_EQ(a.addresses[0].bytes[3], 40);
    hostparse::Span n;
    for (const char* h : {"hello-tls1_2", "hello-tls1_3"}) {
        ASSERT_TRUE(hostparse::TlsClientHelloName(c.bytes[h].data(), c.bytes[h].size(), &n)) << h;
        EXPECT_EQ(text(n), "sni.flow.test") << h;
    }
    ASSERT_TRUE(hostparse::TlsCertificateName(c.bytes["server-hello"].data(),
                                              c.bytes["server-hello"].size(), &n));
    EXPECT_EQ(text(n), "cert.flow.test");
    EXPECT_EQ(
        hostparse::TlsRecordKind(c.bytes["server-hello"].data(), c.bytes["server-hello"].size()),
        1);
    ASSERT_TRUE(hostparse::HttpHostName(c.bytes["http_host"].data(), c.bytes["http_host"].size(),
                                        false, &n));
    EXPECT_EQ(text(n).substr(0, 14), "web.flow.test:");
    ASSERT_TRUE(hostparse::HttpHostName(c.bytes["http_literal"].data(),
                                        c.bytes["http_literal"].size(), false, &n));
    EXPECT_EQ(text(n), "ref.flow.test");
    ASSERT_TRUE(
        hostparse::WebSocketOrigin(c.bytes["websocket"].data(), c.bytes["websocket"].size(), &n));
    EXPECT_EQ(text(n), "https://origin.flow.test");
    EXPECT_EQ(hostparse::QuicHelloName(c.bytes["quic"].data(), c.bytes["quic"].size(), &n), 0);
    EXPECT_EQ(text(n), "quic.flow.test");
}

// Every prefix and single-byte mutations: nothing is read outside the bytes (ASan
// builds check), and any name found lies inside them.
TEST(HostParse, CutAndMutatedCapturesStayInBounds) {
    auto& c = Captures::get();
    std::mt19937 rng(7);
    for (auto& [k, full] : c.bytes) {
        auto check = [&](const std::vector<uint8_t>& v) {
            std::vector<uint8_t> copy(v); // exactly sized: ASan sees any overread
            const uint8_t* p = copy.data();
            const size_t n = copy.size();
            hostparse::Span s;
            auto inside = [&](const hostparse::Span& x) {
                return x.data >= p && x.data + x.size <= p + n;
            };
            hostparse::DnsAnswer a;
            hostparse::ParseDns(p, n, &a);
            EXPECT_LE(a.nameLength, 490u);
            if (hostparse::TlsClientHelloName(p, n, &s)) {
                EXPECT_TRUE(inside(s));
            }
            if (hostparse::TlsCertificateName(p, n, &s)) {
                EXPECT_TRUE(inside(s));
            }
            if (hostparse::HttpHostName(p, n, false, &s)) {
                EXPECT_TRUE(inside(s));
            }
            if (hostparse::WebSocketOrigin(p, n, &s)) {
                EXPECT_TRUE(inside(s));
            }
            hostparse::QuicHelloName(p, n, &s);
            if (s.size) {
                EXPECT_TRUE(inside(s));
            }
        };
        for (size_t len = 0; len <= full.size(); ++len)
            check(std::vector<uint8_t>(full.begin(), full.begin() + len));
        const size_t rounds = std::min<size_t>(full.size() * 4, 4000);
        for (size_t r = 0; r < rounds; ++r) {
            std::vector<uint8_t> m = full;
            m[rng() % m.size()] = static_cast<uint8_t>(rng());
            if (r % 3 == 0)
                m[rng() % m.size()] = 0xFF;
            check(m);
        }
    }
}

TEST(HostParse, ClientHelloWithTheNameInTheFourthExtensionGivesNone) {
    // Record and handshake headers, version, random, no session id, one suite, one
    // compression method, then four extensions with the server name last.
    std::vector<uint8_t> h = {22, 3, 1, 0, 0, 1, 0, 0, 0, 3, 3};
    h.insert(h.end(), 32, 0xAB);
    h.push_back(0);                        // session id
    h.insert(h.end(), {0, 2, 0x13, 0x01}); // suites
    h.insert(h.end(), {1, 0});             // compression
    std::vector<uint8_t> ext;
    for (int i = 0; i < 3; ++i)
        ext.insert(ext.end(), {0, static_cast<uint8_t>(10 + i), 0, 1, 0});
    const std::string name = "late.flow.test";
    ext.insert(ext.end(),
               {0, 0, 0, static_cast<uint8_t>(name.size() + 5), 0,
                static_cast<uint8_t>(name.size() + 3), 0, 0, static_cast<uint8_t>(name.size())});
    ext.insert(ext.end(), name.begin(), name.end());
    h.push_back(static_cast<uint8_t>(ext.size() >> 8));
    h.push_back(static_cast<uint8_t>(ext.size()));
    h.insert(h.end(), ext.begin(), ext.end());
    hostparse::Span n;
    EXPECT_FALSE(hostparse::TlsClientHelloName(h.data(), h.size(), &n));
    // Moved to the first place it is found.
    std::vector<uint8_t> first(h.begin(), h.begin() + (h.size() - ext.size()));
    first.insert(first.end(), ext.end() - (name.size() + 9), ext.end());
    first.insert(first.end(), ext.begin(), ext.end() - (name.size() + 9));
    ASSERT_TRUE(hostparse::TlsClientHelloName(first.data(), first.size(), &n));
    EXPECT_EQ(text(n), "late.flow.test");
}

// The lengths that matter are the payload's: a declared extensions length that ends early,
// or a server-name extension shorter than its name, still gives the name inside the bytes.
TEST(HostParse, ClientHelloNamesAreBoundedByThePayload) {
    const std::string name = "bound.flow.test";
    auto hello = [&](size_t declared_ext_len, size_t sni_ext_len, size_t cut) {
        std::vector<uint8_t> h = {22, 3, 1, 0, 0, 1, 0, 0, 0, 3, 3};
        h.insert(h.end(), 32, 0xCD);
        h.push_back(0);
        h.insert(h.end(), {0, 2, 0x13, 0x02});
        h.insert(h.end(), {1, 0});
        std::vector<uint8_t> ext = {0, 10, 0, 1, 0}; // one extension before the name
        ext.insert(ext.end(),
                   {0, 0, static_cast<uint8_t>(sni_ext_len >> 8), static_cast<uint8_t>(sni_ext_len),
                    0, static_cast<uint8_t>(name.size() + 3), 0, 0,
                    static_cast<uint8_t>(name.size())});
        ext.insert(ext.end(), name.begin(), name.end());
        h.push_back(static_cast<uint8_t>(declared_ext_len >> 8));
        h.push_back(static_cast<uint8_t>(declared_ext_len));
        h.insert(h.end(), ext.begin(), ext.end());
        h.resize(h.size() - cut);
        return h;
    };
    const size_t full_ext = 5 + 9 + name.size();
    const size_t full_sni = 5 + name.size();
    struct Case {
        const char* what;
        size_t declared, sni, cut;
        bool found;
    } cases[] = {
        {"lengths as sent", full_ext, full_sni, 0, true},
        {"extensions length ends before the name", 5, full_sni, 0, true},
        {"extensions length zero", 0, full_sni, 0, true},
        {"server-name extension shorter than the name", full_ext, 4, 0, true},
        {"name cut by the payload's end", full_ext, full_sni, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> h = hello(c.declared, c.sni, c.cut);
        hostparse::Span n;
        ASSERT_EQ(hostparse::TlsClientHelloName(h.data(), h.size(), &n), c.found);
        if (c.found)
            EXPECT_EQ(text(n), name);
    }
}

TEST(HostParse, CrcsMatchZlibAndTheCheckValues) {
    const char digits[] = "123456789";
    EXPECT_EQ(Crc16Ccitt(digits, 9), 0x29B1);
    EXPECT_EQ(Crc32(digits, 9), 0xCBF43926u);
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> b(rng() % 300);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        EXPECT_EQ(Crc32(b.data(), b.size()),
                  static_cast<ULONG>(crc32(0, b.data(), static_cast<uInt>(b.size()))));
    }
}

// A packet of a flow handed straight to one parser: the TCP (or UDP) header, then the
// payload; inbound data starts behind the header, as the transport layers give it.
struct DirectPacket {
    std::vector<uint8_t> bytes;
    PMDL mdl = nullptr;
    NET_BUFFER_LIST* nbl = nullptr;
    CfePacket record{};
    DirectPacket(bool outbound, uint16_t local_port, uint16_t remote_port,
                 const std::vector<uint8_t>& payload, uint8_t protocol = 6, ULONG seq = 1,
                 ULONG ack = 0) {
        const size_t tl = protocol == 6 ? 20 : 8;
        bytes.assign(tl, 0);
        const uint16_t sport = outbound ? local_port : remote_port;
        const uint16_t dport = outbound ? remote_port : local_port;
        bytes[0] = static_cast<uint8_t>(sport >> 8);
        bytes[1] = static_cast<uint8_t>(sport);
        bytes[2] = static_cast<uint8_t>(dport >> 8);
        bytes[3] = static_cast<uint8_t>(dport);
        if (protocol == 6) {
            for (int i = 0; i < 4; ++i) {
                bytes[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
                bytes[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
            }
            bytes[12] = 0x50;
            bytes[13] = 0x18;
        }
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        mdl = IoAllocateMdl(bytes.data(), static_cast<ULONG>(bytes.size()), FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        const ULONG offset = outbound ? 0 : static_cast<ULONG>(tl);
        nbl = NdisAllocateNetBufferAndNetBufferList(nullptr, 0, 0, mdl, offset,
                                                    bytes.size() - offset);
        record.direction = outbound ? 0 : 1;
        record.protocol = protocol;
        record.transportHeaderSize = static_cast<ULONG>(tl);
        record.localPort = local_port;
        record.remotePort = remote_port;
    }
    ~DirectPacket() {
        NdisFreeNetBufferList(nbl);
        IoFreeMdl(mdl);
    }
};

// A TLS application-data record of 47 bytes.
std::vector<uint8_t> app_data() {
    std::vector<uint8_t> r = {23, 3, 3, 0, 42};
    r.resize(47, 0xA5);
    return r;
}

class HostNamesTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        load_ok();
        attached_peer();
        seed_device(0, 0, "192.168.7.10");
        seed_shaping_slot(0);
        start_engine();
        peer_->drain();
    }
    UINT64 dns_flow() {
        winkplat::test::flow_spec s;
        s.local = winkplat::test::ipv4("192.168.7.10");
        s.remote = winkplat::test::ipv4("9.9.9.10");
        s.local_port = 53000;
        s.remote_port = 53;
        s.protocol = 17;
        s.process_path = u"\\device\\x\\svchost.exe";
        return winkplat::test::establish_flow(s);
    }
    void query(UINT64 flow, const std::vector<uint8_t>& q) {
        winkplat::test::classify_transport(flow, ipv4_packet(winkplat::test::ipv4("192.168.7.10"),
                                                             winkplat::test::ipv4("9.9.9.10"),
                                                             53000, 53, q, 17));
    }
    void answer(UINT64 flow, const std::vector<uint8_t>& a) {
        winkplat::test::packet_options in;
        in.outbound = false;
        winkplat::test::classify_transport(flow,
                                           ipv4_packet(winkplat::test::ipv4("9.9.9.10"),
                                                       winkplat::test::ipv4("192.168.7.10"), 53,
                                                       53000, a, 17),
                                           in);
    }
    static std::string cached(const char* dotted) {
        CfeFlowContext probe{};
        auto a = winkplat::test::ipv4(dotted);
        const ULONG v = (ULONG(a.bytes[0]) << 24) | (ULONG(a.bytes[1]) << 16) |
                        (ULONG(a.bytes[2]) << 8) | a.bytes[3];
        memcpy(probe.remoteAddress.address, &v, 4);
        probe.remoteAddress.family = AF_INET;
        char name[512];
        ULONG len = 0;
        return LookupDnsName(&probe, name, &len) ? std::string(name, len) : std::string();
    }
};

TEST_F(HostNamesTest, AnswersToTheFlowsOwnQueriesFillTheCache) {
    auto& c = Captures::get();
    UINT64 flow = dns_flow();
    ASSERT_NE(winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4), 0u);
    // An answer nobody asked for on this flow is not read.
    answer(flow, c.bytes["dns_a"]);
    EXPECT_EQ(cached("10.20.30.40"), "");
    query(flow, dns_query(0x1111, "www.flow.test", 1));
    answer(flow, c.bytes["dns_a"]);
    EXPECT_EQ(cached("10.20.30.40"), "www.flow.test");
    // The same answer again: already answered, not read twice.
    query(flow, dns_query(0x3333, "alias.flow.test", 1));
    answer(flow, c.bytes["dns_cname"]);
    // A name of another length is an entry of its own; the address keeps its first name.
    EXPECT_EQ(cached("10.20.30.40"), "www.flow.test");
    EXPECT_EQ(DnsCacheCount(), 2u);
    // A name of the same length finds the first entry and leaves its name.
    const ULONG v = 0x0A141E28; // 10.20.30.40
    ASSERT_TRUE(StoreDnsName(AF_INET, reinterpret_cast<const UCHAR*>(&v), "new.flow.test", 13));
    EXPECT_EQ(cached("10.20.30.40"), "www.flow.test");
    EXPECT_EQ(DnsCacheCount(), 2u);
}

TEST_F(HostNamesTest, VideoCdnAddressesAreGuessed) {
    constexpr USHORT kDriverInet6 = 23; // the driver's AF_INET6 (the host's headers say 10 here)
    // IPv4: the CDN's address blocks; the guess is cached from then on.
    EXPECT_EQ(cached("173.194.55.6"), "googlevideo.com");
    EXPECT_EQ(DnsCacheCount(), 1u);
    EXPECT_EQ(cached("93.184.216.34"), "");
    // A CDN server named by an answer is known by its address even once the cache has
    // forgotten it.
    const ULONG server = 0x5DB8D825;
    ASSERT_TRUE(StoreDnsName(AF_INET, reinterpret_cast<const UCHAR*>(&server),
                             "r1.sn-abc.googlevideo.com", 25));
    UCHAR key[8] = {2, 0, 0, 0};
    memcpy(key + 4, &server, 4);
    const USHORT bucket = Crc16Ccitt(key, 8);
    int newer = 0;
    for (ULONG v = 0x0C000000; newer < 4; ++v) {
        memcpy(key + 4, &v, 4);
        if (Crc16Ccitt(key, 8) == bucket) {
            ASSERT_TRUE(StoreDnsName(AF_INET, reinterpret_cast<const UCHAR*>(&v), "n.test", 6));
            ++newer;
        }
    }
    EXPECT_EQ(cached("93.184.216.37"), "r1.sn-abc.googlevideo.com");
    // IPv6: addresses beside one remembered from a video-site name.
    auto v6 = [](std::vector<USHORT> w) {
        std::vector<UCHAR> a(16);
        for (int i = 0; i < 8; ++i) {
            a[2 * i] = static_cast<UCHAR>(w[i] >> 8);
            a[2 * i + 1] = static_cast<UCHAR>(w[i]);
        }
        return a;
    };
    auto guess6 = [](const std::vector<UCHAR>& a) {
        CfeFlowContext probe{};
        memcpy(probe.remoteAddress.address, a.data(), 16);
        probe.remoteAddress.family = kDriverInet6;
        char name[512];
        ULONG len = 0;
        return LookupDnsName(&probe, name, &len) ? std::string(name, len) : std::string();
    };
    const auto seen = v6({0x2a00, 0x1450, 0x4001, 0x0010, 0, 0, 0, 0x200e});
    EXPECT_EQ(guess6(v6({0x2a00, 0x1450, 0x4001, 0x0040, 0, 0, 0, 0x000a})), "");
    ASSERT_TRUE(StoreDnsName(kDriverInet6, seen.data(), "www.youtube.com", 15));
    struct Case {
        std::vector<USHORT> words;
        bool cdn;
    } cases[] = {
        {{0x2a00, 0x1450, 0x4001, 0x0040, 0, 0, 0, 0x000a}, true},  // same /48, small tail
        {{0x2a00, 0x1450, 0x4002, 0x0040, 0, 0, 0, 0x000a}, false}, // word 2 differs
        {{0x2a01, 0x1451, 0x4002, 0x0012, 0, 0, 0, 0x000c}, true},  // word 0 differs
        {{0x2a00, 0x1450, 0x4001, 0x0051, 0, 0, 0, 0x000a}, false}, // word 3 above 80
        {{0x2a00, 0x1450, 0x4001, 0x0040, 0, 0, 0, 0x000d}, false}, // word 7 above 12
        {{0x2a00, 0x1450, 0x4001, 0x0040, 0, 1, 0, 0x000a}, false}, // word 5 differs
    };
    for (const auto& k : cases)
        EXPECT_EQ(guess6(v6(k.words)), k.cdn ? "googlevideo.com" : "") << k.words[0];
}

TEST_F(HostNamesTest, CacheKeepsFourPerBucketAndSixteenThousandInAll) {
    std::map<USHORT, std::vector<ULONG>> by_bucket;
    for (ULONG v = 0x0A000001; by_bucket.empty() || by_bucket.begin()->second.size() < 6; ++v) {
        UCHAR key[8] = {2, 0, 0, 0};
        memcpy(key + 4, &v, 4);
        auto& list = by_bucket[Crc16Ccitt(key, 8)];
        list.push_back(v);
        if (list.size() >= 6) {
            auto keep = list;
            by_bucket.clear();
            by_bucket[0] = keep;
        }
    }
    const auto& same = by_bucket.begin()->second;
    for (ULONG v : same)
        ASSERT_TRUE(StoreDnsName(AF_INET, reinterpret_cast<const UCHAR*>(&v), "n.test", 6));
    EXPECT_EQ(DnsCacheCount(), 4u);
    for (ULONG v = 0x0B000000; v < 0x0B000000 + 17000; ++v)
        StoreDnsName(AF_INET, reinterpret_cast<const UCHAR*>(&v), "bulk.test", 9);
    EXPECT_EQ(DnsCacheCount(), 16384u);
    EXPECT_LE(winkplat::test::pool_count("DNam"), 16384u);
    const ULONG first = 0x0B000000;
    CfeFlowContext probe{};
    memcpy(probe.remoteAddress.address, &first, 4);
    probe.remoteAddress.family = AF_INET;
    char name[512];
    ULONG len;
    EXPECT_FALSE(LookupDnsName(&probe, name, &len)); // the oldest went first
}

TEST_F(HostNamesTest, ClientHelloNameReachesThePeer) {
    auto& c = Captures::get();
    winkplat::test::flow_spec s;
    s.local = winkplat::test::ipv4("192.168.7.10");
    s.remote = winkplat::test::ipv4("93.184.216.34");
    s.local_port = 50000;
    s.remote_port = 443;
    s.process_path = u"\\device\\x\\browser.exe";
    UINT64 flow = winkplat::test::establish_flow(s);
    peer_->drain();
    // Packets without payload are neither inspected nor counted against the first 19.
    for (int i = 0; i < 25; ++i)
        winkplat::test::classify_transport(
            flow, ipv4_packet(s.local, s.remote, 50000, 443, {}, 6, 0, 0x10));
    auto r = winkplat::test::classify_transport(
        flow, ipv4_packet(s.local, s.remote, 50000, 443, c.bytes["hello-tls1_3"]));
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 400 && msgs.empty(); ++i) {
        for (auto& m : peer_->read_messages())
            if (m[0] == cfe::kMsgHostName)
                msgs.push_back(m);
        if (msgs.empty())
            usleep(2000);
    }
    ASSERT_EQ(msgs.size(), 1u);
    const size_t len = msgs[0][8] | (msgs[0][9] << 8);
    EXPECT_EQ(std::string(msgs[0].begin() + 10, msgs[0].begin() + 10 + len), "sni.flow.test");
    EXPECT_EQ(cached("93.184.216.34"), "sni.flow.test");
}

TEST_F(HostNamesTest, SpeedTestNamesMakeTheFlowExempt) {
    const char req[] = "GET / HTTP/1.1\r\nHost: www.speedtest.net\r\n\r\n";
    winkplat::test::flow_spec s;
    s.local = winkplat::test::ipv4("192.168.7.10");
    s.remote = winkplat::test::ipv4("93.184.216.35");
    s.local_port = 50001;
    s.remote_port = 80;
    s.process_path = u"\\device\\x\\browser.exe";
    UINT64 flow = winkplat::test::establish_flow(s);
    winkplat::test::classify_transport(
        flow,
        ipv4_packet(s.local, s.remote, 50001, 80, std::vector<uint8_t>(req, req + sizeof req - 1)));
    EXPECT_EQ(read_word(SpeedTestFlowCount), 1);
    winkplat::test::end_flow(flow);
    EXPECT_EQ(read_word(SpeedTestFlowCount), 0);
}

// However a flow is recognised as a speed-test flow, it is counted once and its end
// takes the count back; later flows to port 8080 rely on the count being true.
TEST_F(HostNamesTest, SpeedTestFlowsAreCountedOnceAndUncountedAtTheirEnd) {
    const char req[] = "GET / HTTP/1.1\r\nHost: www.speedtest.net\r\n\r\n";
    const std::vector<uint8_t> request(req, req + sizeof req - 1);
    struct Case {
        const char* what;
        const char* remote;
        uint16_t remote_port;
        bool cached_name;  // the remote address is known under a speed-test name
        bool ack_first;    // a pure acknowledgement passes (and the port rule) first
        bool send_request; // then the request names the speed-test host
    } cases[] = {
        {"cached name at creation", "93.184.216.36", 443, true, false, false},
        {"cached name, then the request", "93.184.216.37", 80, true, false, true},
        {"port rule before the request", "93.184.216.38", 8080, false, true, true},
    };
    uint16_t local_port = 50100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        winkplat::test::flow_spec s;
        s.local = winkplat::test::ipv4("192.168.7.10");
        s.remote = winkplat::test::ipv4(c.remote);
        s.local_port = ++local_port;
        s.remote_port = c.remote_port;
        s.process_path = u"\\device\\x\\browser.exe";
        if (c.cached_name) {
            const ULONG v = (ULONG(s.remote.bytes[0]) << 24) | (ULONG(s.remote.bytes[1]) << 16) |
                            (ULONG(s.remote.bytes[2]) << 8) | s.remote.bytes[3];
            ASSERT_TRUE(
                StoreDnsName(AF_INET, reinterpret_cast<const UCHAR*>(&v), "www.speedtest.net", 17));
        }
        UINT64 flow = winkplat::test::establish_flow(s);
        if (c.ack_first)
            winkplat::test::classify_transport(
                flow, ipv4_packet(s.local, s.remote, s.local_port, c.remote_port, {}, 6, 0, 0x10));
        if (c.send_request)
            winkplat::test::classify_transport(
                flow, ipv4_packet(s.local, s.remote, s.local_port, c.remote_port, request));
        EXPECT_EQ(read_word(SpeedTestFlowCount), 1);
        winkplat::test::end_flow(flow);
        EXPECT_EQ(read_word(SpeedTestFlowCount), 0);
    }
}

TEST_F(HostNamesTest, ServerHelloSeenTwiceTurnsTheFlowsMarkingOff) {
    auto& c = Captures::get();
    enable_traces();
    CfeFlowContext flow{};
    flow.protocol = 6;
    flow.family = AF_INET;
    flow.responderPort = 443;
    flow.remoteAddress.family = AF_INET;
    flow.qosState = 0x10000001;
    const auto& hello = c.bytes["hello-tls1_2"];
    DirectPacket out(true, 50000, 443, hello, 6, 1000, 7000);
    ParseTlsName(&flow, &out.record, out.nbl);
    ASSERT_EQ(std::string(flow.hostName, flow.hostNameLength), "sni.flow.test");
    EXPECT_EQ(flow.tcpSequence[0], 1000u + hello.size());
    EXPECT_EQ(flow.tcpSequence[1], 7000u);

    // The server's hello answers that client hello: noted with its numbers.
    const ULONG ack = 1000 + static_cast<ULONG>(hello.size());
    DirectPacket sh(false, 50000, 443, c.bytes["server-hello"], 6, 7000, ack);
    ParseTlsName(&flow, &sh.record, sh.nbl);
    EXPECT_EQ(read_word(flow.hostNameFlags) & 2, 2);
    EXPECT_EQ(flow.tcpSequence[0], ack);
    EXPECT_EQ(flow.tcpSequence[1], 7000u);
    EXPECT_TRUE(events_named("HPPTs HandShake Error").empty());

    // The same server hello again: the handshake failed, the flow is not marked.
    DirectPacket again(false, 50000, 443, c.bytes["server-hello"], 6, 7000, ack);
    ParseTlsName(&flow, &again.record, again.nbl);
    EXPECT_EQ(read_word(flow.qosState), 2);
    auto ev = events_named("HPPTs HandShake Error");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(counted_text(ev[0].field("Msg Type")), " Disable DSCP on Flow");

    // Anything else after the server hello ends the check.
    DirectPacket data(false, 50000, 443, app_data(), 6, 9000, ack);
    ParseTlsName(&flow, &data.record, data.nbl);
    EXPECT_EQ(read_word(flow.hostNameFlags), 4);
}

TEST_F(HostNamesTest, ApplicationDataBeforeAServerHelloIsNoted) {
    CfeFlowContext flow{};
    flow.protocol = 6;
    flow.remoteAddress.family = AF_INET;
    memcpy(flow.hostName, "a.test", 6);
    flow.hostNameLength = 6;
    flow.hostNameFlags = 1;
    // Records of 46 bytes or fewer are not looked at.
    DirectPacket small(false, 50000, 443, {23, 3, 3, 0, 1, 0}, 6, 9000, 1);
    ParseTlsName(&flow, &small.record, small.nbl);
    EXPECT_EQ(read_word(flow.hostNameFlags), 1);
    DirectPacket data(false, 50000, 443, app_data(), 6, 9000, 1);
    ParseTlsName(&flow, &data.record, data.nbl);
    EXPECT_EQ(read_word(flow.hostNameFlags), 1 | 4);
}

TEST_F(HostNamesTest, RedirectedQuicFlowsKeepTheirNameForTheirAnswers) {
    auto& c = Captures::get();
    CfeFlowContext flow{};
    flow.protocol = 17;
    flow.family = AF_INET;
    flow.responderPort = 443;
    flow.redirectMode = 1;
    flow.remoteAddress.family = AF_INET;
    const ULONG remote = 0x5DB8D822, redirected = 0x0A140005;
    memcpy(flow.remoteAddress.address, &remote, 4);
    memcpy(flow.redirectAddress.address, &redirected, 4);
    DirectPacket hello(true, 50500, 443, c.bytes["quic"], 17);
    EXPECT_EQ(ParseQuicName(&flow, &hello.record, hello.nbl), 0u);
    EXPECT_EQ(std::string(flow.hostName, flow.hostNameLength), "quic.flow.test");
    EXPECT_EQ(read_word(flow.hostNameFlags), 1);       // posted once more with the next packet
    EXPECT_EQ(winkplat::test::pool_count("QRer"), 2u); // the slot table and one slot

    // A second connection on the same 4-tuple whose hello carries no name, once the cache
    // has let the address go (four newer entries in its bucket): its slot still knows it.
    UCHAR key[8] = {2, 0, 0, 0};
    memcpy(key + 4, &remote, 4);
    const USHORT bucket = Crc16Ccitt(key, 8);
    int newer = 0;
    for (ULONG v = 0x0C000000; newer < 4; ++v) {
        memcpy(key + 4, &v, 4);
        if (v != remote && Crc16Ccitt(key, 8) == bucket) {
            ASSERT_TRUE(StoreDnsName(AF_INET, reinterpret_cast<const UCHAR*>(&v), "n.test", 6));
            ++newer;
        }
    }
    char cachedName[512];
    ULONG cachedLen = 0;
    ASSERT_FALSE(LookupDnsName(&flow, cachedName, &cachedLen));
    peer_->poke(1, cfe::kR1PeerState, {2, 0, 0, 0});
    const LONG prior = InterlockedOr(&FilteringState, 2);
    CfeFlowContext next = flow;
    next.hostNameLength = 0;
    next.hostNameFlags = 0;
    const ULONG other = 0x5DB8D823;
    memcpy(next.remoteAddress.address, &other, 4);
    DirectPacket none(true, 50500, 443, {'x', 'y'}, 17);
    EXPECT_EQ(ParseQuicName(&next, &none.record, none.nbl), 1u);
    EXPECT_EQ(next.hostNameLength, 0u); // another 4-tuple: no slot of its own
    memcpy(next.remoteAddress.address, &remote, 4);
    EXPECT_EQ(ParseQuicName(&next, &none.record, none.nbl), 1u);
    EXPECT_EQ(std::string(next.hostName, next.hostNameLength), "quic.flow.test");
    InterlockedExchange(&FilteringState, prior);
}

// Packet records: an owned copy of the data, and a record that carries only addressing.
TEST_F(HostNamesTest, PacketCopiesOwnTheirBytesAndGoAwayWhole) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
    DirectPacket d(true, 50000, 443, payload);
    d.record.stackNbl = d.nbl;
    d.record.trafficClass = -1;
    memcpy(d.record.localAddress, "\xC0\xA8\x07\x0A", 4);
    const auto buffers = winkplat::test::pool_count("PBuf");
    ASSERT_EQ(DeepCopyPacket(&d.record), STATUS_SUCCESS);
    EXPECT_EQ(DeepCopyPacket(&d.record), STATUS_NDIS_INVALID_PACKET); // one working copy
    ASSERT_NE(d.record.clone, nullptr);
    d.bytes[25] = 0xEE; // the stack's bytes change; the copy keeps what it took
    NET_BUFFER* nb = d.record.clone->FirstNetBuffer;
    ASSERT_EQ(nb->DataLength, d.bytes.size());
    std::vector<uint8_t> got(nb->DataLength);
    auto* at = static_cast<uint8_t*>(NdisGetDataBuffer(nb, nb->DataLength, got.data(), 1, 0));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at[25], 6);
    EXPECT_EQ(winkplat::test::pool_count("PBuf"), buffers + 1);

    CfePacket* c = CopyCfePacket(&d.record);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->trafficClass, 2048);
    EXPECT_EQ(c->clone, nullptr);
    EXPECT_EQ(c->stackNbl, nullptr);
    EXPECT_EQ(c->localPort, 50000);
    EXPECT_EQ(memcmp(c->localAddress, d.record.localAddress, 16), 0);
    EXPECT_EQ(c->hdr.self, c);
    FreeCfePacket(c);
    d.record.stackNbl = nullptr; // the fixture owns the stack's list
    FreePacketClone(&d.record);
    EXPECT_EQ(d.record.clone, nullptr);
    EXPECT_EQ(winkplat::test::pool_count("PBuf"), buffers);
}

} // namespace
} // namespace flowtest
