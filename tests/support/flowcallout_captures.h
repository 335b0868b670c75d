// Bytes that real tools make on loopback, captured once per program: DNS answers from
// dnsmasq, client hellos from openssl s_client, a server certificate from
// openssl s_server, HTTP requests from curl, a WebSocket request from
// python3-websockets, and a hand-built legacy QUIC hello.
#pragma once

#include "support/tool_capture.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace flowtest {

using velbox::test::child_process;

inline std::vector<uint8_t> dns_query(uint16_t id, const std::string& name, uint16_t type) {
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    q.push_back(0);
    q.push_back(static_cast<uint8_t>(type >> 8));
    q.push_back(static_cast<uint8_t>(type));
    q.push_back(0);
    q.push_back(1);
    return q;
}

// Captured once per test program.
struct Captures {
    std::map<std::string, std::vector<uint8_t>> bytes;
    std::string dir;

    static Captures& get() {
        static Captures* c = [] {
            auto* x = new Captures;
            x->make();
            return x;
        }();
        return *c;
    }

    void make() {
        char tmpl[] = "/tmp/flowcapXXXXXX";
        dir = mkdtemp(tmpl);
        // DNS answers from dnsmasq: A, AAAA and an A behind a CNAME. A port found free
        // can be taken by another test before dnsmasq binds it; dnsmasq then ends at
        // once, and the capture starts again on another port.
        for (int attempt = 0; attempt < 5 && bytes["dns_a"].empty(); ++attempt) {
            const uint16_t dns_port = velbox::test::free_port(SOCK_DGRAM);
            child_process dnsmasq(
                {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                 "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1",
                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                 "--pid-file=", "--host-record=www.flow.test,10.20.30.40,fd00::1234",
                 "--cname=alias.flow.test,www.flow.test"});
            for (int waited = 0; waited < 30000 && bytes["dns_a"].empty() && dnsmasq.running();
                 waited += 1000)
                bytes["dns_a"] = velbox::test::udp_exchange(
                    dns_port, dns_query(0x1111, "www.flow.test", 1), 1000);
            if (bytes["dns_a"].empty())
                continue;
            bytes["dns_aaaa"] =
                velbox::test::udp_exchange(dns_port, dns_query(0x2222, "www.flow.test", 28));
            bytes["dns_cname"] =
                velbox::test::udp_exchange(dns_port, dns_query(0x3333, "alias.flow.test", 1));
        }
        // Client hellos from s_client.
        for (const char* v : {"-tls1_2", "-tls1_3"}) {
            velbox::test::first_bytes_listener l;
            child_process client({"/usr/bin/openssl", "s_client", "-connect",
                                  "127.0.0.1:" + std::to_string(l.port()), "-servername",
                                  "sni.flow.test", v});
            bytes[std::string("hello") + v] = l.take();
        }
        // A certificate with a test common name from s_server (TLS 1.2).
        const std::string key = dir + "/k.pem", cert = dir + "/c.pem";
        child_process req({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                           "-subj", "/CN=cert.flow.test", "-days", "1"});
        req.wait_exit(20000);
        const uint16_t tls_port = velbox::test::free_port();
        {
            child_process server({"/usr/bin/openssl", "s_server", "-tls1_2", "-accept",
                                  std::to_string(tls_port), "-cert", cert, "-key", key, "-quiet"});
            bytes["server-hello"] = velbox::test::tcp_exchange(tls_port, bytes["hello-tls1_2"]);
        }
        // HTTP requests from curl: a name, and an address literal with a Referer.
        {
            velbox::test::first_bytes_listener l;
            const std::string port = std::to_string(l.port());
            child_process c({"/usr/bin/curl", "-s", "-m", "3", "--resolve",
                             "web.flow.test:" + port + ":127.0.0.1",
                             "http://web.flow.test:" + port + "/index.html"});
            bytes["http_host"] = l.take();
        }
        {
            velbox::test::first_bytes_listener l;
            const std::string port = std::to_string(l.port());
            child_process c({"/usr/bin/curl", "-s", "-m", "3", "-H",
                             "Referer: http://ref.flow.test/page",
                             "http://127.0.0.1:" + port + "/video"});
            bytes["http_literal"] = l.take();
        }
        // A WebSocket request with an Origin from python3-websockets.
        {
            velbox::test::first_bytes_listener l;
            const std::string script =
                "import asyncio, websockets\n"
                "async def main():\n"
                "    try:\n"
                "        await asyncio.wait_for(websockets.connect('ws://127.0.0.1:" +
                std::to_string(l.port()) +
                "/chat', origin='https://origin.flow.test'), 3)\n"
                "    except Exception:\n"
                "        pass\n"
                "asyncio.run(main())\n";
            child_process py({"/usr/bin/python3", "-c", script});
            bytes["websocket"] = l.take();
        }
        // A legacy QUIC client hello (no Debian tool speaks it): tags, then the values,
        // a run of "-" padding in front of the server name.
        {
            std::vector<uint8_t> q(12, 0x0D);
            const std::string name = "quic.flow.test";
            const uint32_t pad_end = 40, sni_end = pad_end + static_cast<uint32_t>(name.size());
            auto put = [&](const char* tag, uint32_t end) {
                q.insert(q.end(), tag, tag + 4);
                for (int i = 0; i < 4; ++i)
                    q.push_back(static_cast<uint8_t>(end >> (8 * i)));
            };
            const char chlo[] = "CHLO";
            q.insert(q.end(), chlo, chlo + 4);
            q.push_back(2);
            q.push_back(0);
            q.push_back(0);
            q.push_back(0);
            put("PAD\0", pad_end);
            put("SNI\0", sni_end);
            q.insert(q.end(), pad_end, '-');
            q.insert(q.end(), name.begin(), name.end());
            bytes["quic"] = q;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

} // namespace flowtest
