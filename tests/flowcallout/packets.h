// IP packets made byte by byte for the simulator, and a check of their IPv4 checksum.
#pragma once

#include "winkplat_test.h"

#include <cstdint>
#include <string>
#include <vector>

namespace flowtest {

inline uint16_t ip_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// IPv4 + TCP (or UDP) with `payload` bytes; src and dst in network order.
inline std::vector<uint8_t> ipv4_packet(const winkplat::test::address& src,
                                        const winkplat::test::address& dst, uint16_t sport,
                                        uint16_t dport, const std::vector<uint8_t>& payload,
                                        uint8_t protocol = 6, uint8_t tos = 0,
                                        uint8_t tcp_flags = 0x18) {
    const size_t tl = protocol == 6 ? 20 : 8;
    std::vector<uint8_t> p(20 + tl + payload.size(), 0);
    p[0] = 0x45;
    p[1] = tos;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = protocol;
    memcpy(&p[12], src.bytes, 4);
    memcpy(&p[16], dst.bytes, 4);
    uint16_t c = ip_checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    uint8_t* t = &p[20];
    t[0] = static_cast<uint8_t>(sport >> 8);
    t[1] = static_cast<uint8_t>(sport);
    t[2] = static_cast<uint8_t>(dport >> 8);
    t[3] = static_cast<uint8_t>(dport);
    if (protocol == 6) {
        t[7] = 1;     // sequence
        t[12] = 0x50; // header length 20
        t[13] = tcp_flags;
        t[14] = 0xFF;
    } else {
        t[4] = static_cast<uint8_t>((8 + payload.size()) >> 8);
        t[5] = static_cast<uint8_t>(8 + payload.size());
    }
    if (!payload.empty())
        memcpy(&p[20 + tl], payload.data(), payload.size());
    return p;
}

// Writes raw IP packets to a pcap file (link type 101, raw IP).
inline bool write_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 101};
    fwrite(header, sizeof header, 1, f);
    uint32_t t = 0;
    for (const auto& p : packets) {
        const uint32_t rec[4] = {t++, 0, static_cast<uint32_t>(p.size()),
                                 static_cast<uint32_t>(p.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(p.data(), 1, p.size(), f);
    }
    return fclose(f) == 0;
}

// tshark's reading of each packet: "<dscp> <ip checksum status>" (status 1 = good).
inline std::vector<std::string> tshark_dscp_and_checksum(const std::string& path) {
    const std::string cmd =
        "/usr/bin/tshark -r " + path +
        " -o ip.check_checksum:TRUE -T fields -e ip.dsfield.dscp -e ip.checksum.status 2>/dev/null";
    std::vector<std::string> lines;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            for (auto& c : l)
                if (c == '\t')
                    c = ' ';
            lines.push_back(l);
        }
        pclose(p);
    }
    return lines;
}

} // namespace flowtest
