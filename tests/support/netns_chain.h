// A chain of router namespaces behind the test's own network namespace, linked by veth
// pairs; every address is one the test assigns, and none of the namespaces has a link to
// the machine's network. Needs root (CLONE_NEWNET); the tests skip themselves otherwise.
#pragma once

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bwtest {

// Runs a shell command; true when it exited 0.
inline bool sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Brings both ends of the veth pair `name`/`peer` up and waits until the near end's
// operstate says so: the kernel's link watch reports a carrier change up to a second
// later, and a snapshot taken before that sees the device down.
inline bool veth_up(const std::string& name, const std::string& peer) {
    if (!sh("ip link set " + peer + " up && ip link set " + name + " up"))
        return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::ifstream f("/sys/class/net/" + name + "/operstate");
        std::string state;
        f >> state;
        if (state == "up")
            return true;
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Moves the calling process (its main thread, before other threads exist) into a network
// namespace of its own with only a loopback device, and a mount namespace whose /sys shows
// that network namespace's devices. Once per process.
inline bool enter_own_netns() {
    static int state = -1;
    if (state < 0) {
        state = geteuid() == 0 && unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0
                    ? 1
                    : 0;
        if (state)
            sh("ip link set lo up");
    }
    return state == 1;
}

// One link of the chain: the near side's address, the far side's, the prefix length.
struct chain_link {
    std::string near_addr, far_addr;
    int prefix;
    std::string near6, far6; // optional IPv6 pair (/64)
};

class netns_chain {
public:
    // links[0] joins the test namespace to router 1, links[i] router i to router i + 1; the
    // last router also holds `target` (and `target6`) on its loopback device.
    netns_chain(std::vector<chain_link> links, std::string target, std::string target6 = {})
        : m_links(std::move(links)), m_target(std::move(target)), m_target6(std::move(target6)) {
        m_prefix = "bw19t" + std::to_string(getpid()) + "r";
        m_ok = build();
    }
    ~netns_chain() {
        for (size_t i = 1; i <= m_links.size(); ++i)
            sh("ip netns del " + ns(i));
        sh("ip link del h0");
    }
    bool ok() const { return m_ok; }
    std::string ns(size_t router) const { return m_prefix + std::to_string(router); }
    // Runs a command inside router i (1-based).
    bool in(size_t router, const std::string& cmd) const {
        return sh("ip netns exec " + ns(router) + " " + cmd);
    }
    // The test side's device of the first link.
    static const char* device() { return "h0"; }

private:
    bool build() {
        const size_t n = m_links.size();
        for (size_t i = 1; i <= n; ++i)
            if (!sh("ip netns add " + ns(i)))
                return false;
        const std::string self = std::to_string(getpid());
        for (size_t i = 0; i < n; ++i) {
            const chain_link& l = m_links[i];
            std::string a = i == 0 ? "h0" : "r" + std::to_string(i) + "d";
            std::string b = "r" + std::to_string(i + 1) + "u";
            if (!sh("ip link add " + a + " type veth peer name " + b + " netns " + ns(i + 1)))
                return false;
            if (i > 0 && !sh("ip link set " + a + " netns " + ns(i)))
                return false;
            std::string near_exec = i == 0 ? "" : "ip netns exec " + ns(i) + " ";
            std::string far_exec = "ip netns exec " + ns(i + 1) + " ";
            sh(near_exec + "ip addr add " + l.near_addr + "/" + std::to_string(l.prefix) + " dev " +
               a);
            sh(far_exec + "ip addr add " + l.far_addr + "/" + std::to_string(l.prefix) + " dev " +
               b);
            if (!l.near6.empty()) {
                sh(near_exec + "ip -6 addr add " + l.near6 + "/64 nodad dev " + a);
                sh(far_exec + "ip -6 addr add " + l.far6 + "/64 nodad dev " + b);
            }
            sh(near_exec + "ip link set " + a + " up");
            sh(far_exec + "ip link set " + b + " up");
        }
        for (size_t r = 1; r <= n; ++r) {
            in(r, "ip link set lo up");
            in(r, "sysctl -w net.ipv4.ip_forward=1");
            in(r, "sysctl -w net.ipv6.conf.all.forwarding=1");
            in(r, "sysctl -w net.ipv4.icmp_ratelimit=0");
            in(r, "sysctl -w net.ipv6.icmp.ratelimit=0");
            // Towards the test: everything behind the previous link.
            const chain_link& up = m_links[r - 1];
            for (size_t k = 0; k + 1 < r; ++k)
                in(r, "ip route add " + net_of(m_links[k]) + " via " + up.near_addr);
            if (!up.near6.empty())
                in(r, "ip -6 route add default via " + up.near6);
            // Away from the test: the next router is the default.
            if (r < n) {
                in(r, "ip route add default via " + m_links[r].far_addr);
            }
        }
        // IPv6 away from the test: each router routes the farther /64s onwards.
        for (size_t r = 1; r < n; ++r)
            for (size_t k = r + 1; k < n; ++k)
                if (!m_links[k].near6.empty())
                    in(r, "ip -6 route add " + net6_of(m_links[k]) + " via " + m_links[r].far6);
        in(n, "ip addr add " + m_target + "/32 dev lo");
        if (!m_target6.empty()) {
            in(n, "ip -6 addr add " + m_target6 + "/128 nodad dev lo");
            for (size_t r = 1; r < n; ++r)
                in(r, "ip -6 route add " + m_target6 + "/128 via " + m_links[r].far6);
            if (n >= 1 && !m_links[0].far6.empty())
                sh("ip -6 route add " + m_target6 + "/128 via " + m_links[0].far6);
        }
        for (size_t r = 1; r < n; ++r)
            in(r, "ip route add " + m_target + "/32 via " + m_links[r].far_addr);
        return sh("ip route add default via " + m_links[0].far_addr + " dev h0");
    }
    static std::string net_of(const chain_link& l) {
        in_addr a{};
        inet_pton(AF_INET, l.near_addr.c_str(), &a);
        uint32_t mask = l.prefix == 0 ? 0 : htonl(~0u << (32 - l.prefix));
        a.s_addr &= mask;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, buf, sizeof buf);
        return std::string(buf) + "/" + std::to_string(l.prefix);
    }
    static std::string net6_of(const chain_link& l) { return l.near6 + "/64"; }

    std::vector<chain_link> m_links;
    std::string m_target, m_target6;
    std::string m_prefix;
    bool m_ok = false;
};

} // namespace bwtest
