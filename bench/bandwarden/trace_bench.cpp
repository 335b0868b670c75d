// One route probe of a link over a chain of five router namespaces, each of the first four
// holding packets towards the target for 5 ms: the trace's duration and each hop's round
// trip, beside `traceroute -I -n` (one query per hop, as the probe sends) and `ping` in the
// same namespaces. The namespaces are made here and have no link to the machine's network.
// Needs root; without it the program says so and ends.
#include "bandwarden/logger.h"
#include "bandwarden/win_icmp.h"
#include "bench/bandwarden/quiet_run.h"
#include "bench/goal_table.h"
#include "support/netns_chain.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kHops = 5;
constexpr int kDelayMs = 5;
constexpr const char* kTarget = "192.0.2.1";
// The address that answers at each hop, from the test side outwards.
// Private routers all but the target: the probe traces every private router and stops at its
// first public ones, so it echoes each hop as traceroute does.
const std::array<const char*, kHops> kHopAddrs = {"10.0.1.1", "192.168.2.2", "172.16.3.2",
                                                  "10.0.4.2", kTarget};

// Holds every packet that a router forwards away from the test for a fixed time: the router
// routes what arrives on its upstream device into a tun device, this hands it back after the
// delay with the TTL the router took restored, and the router forwards it on. The kernel has
// no netem qdisc here, so the delay is made in user space.
class delay_forwarder {
public:
    delay_forwarder(const std::string& ns, const std::string& upstream, int delay_ms)
        : m_delay(std::chrono::milliseconds(delay_ms)) {
        const std::string in = "ip netns exec " + ns + " ";
        bool ok = bwtest::sh(in + "ip tuntap add dev dly mode tun") &&
                  bwtest::sh(in + "ip link set dly up") &&
                  bwtest::sh(in + "sysctl -w net.ipv4.conf.all.rp_filter=0") &&
                  bwtest::sh(in + "sysctl -w net.ipv4.conf.dly.rp_filter=0") &&
                  bwtest::sh(in + "ip route add default dev dly table 100") &&
                  bwtest::sh(in + "ip rule add iif " + upstream + " lookup 100 pref 100");
        if (!ok)
            return;
        std::atomic<int> opened{0};
        m_thread = std::thread([this, ns, &opened] {
            opened = attach(ns) ? 1 : -1;
            if (opened == 1)
                run();
        });
        while (opened == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_ok = opened == 1;
    }
    ~delay_forwarder() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    delay_forwarder(const delay_forwarder&) = delete;
    delay_forwarder& operator=(const delay_forwarder&) = delete;
    bool ok() const { return m_ok; }

private:
    // Joins the router's namespace (this thread only) and opens its tun device there.
    bool attach(const std::string& ns) {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return false;
        bool in_ns = setns(nsfd, CLONE_NEWNET) == 0;
        close(nsfd);
        if (!in_ns)
            return false;
        m_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "dly");
        return ioctl(m_fd, TUNSETIFF, &ifr) == 0;
    }

    static void restore_ttl(std::vector<unsigned char>& p) {
        if (p.size() < 20 || (p[0] >> 4) != 4)
            return;
        const size_t ihl = (p[0] & 0x0F) * 4u;
        if (ihl < 20 || ihl > p.size())
            return;
        ++p[8];
        p[10] = p[11] = 0;
        uint32_t sum = 0;
        for (size_t i = 0; i < ihl; i += 2)
            sum += (p[i] << 8) | p[i + 1];
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        const uint16_t c = static_cast<uint16_t>(~sum);
        p[10] = static_cast<unsigned char>(c >> 8);
        p[11] = static_cast<unsigned char>(c);
    }

    void run() {
        std::deque<std::pair<clock_type::time_point, std::vector<unsigned char>>> held;
        std::vector<unsigned char> buf(65536);
        while (!m_stop) {
            int wait = 20;
            if (!held.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                                held.front().first - clock_type::now())
                                .count();
                wait = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
            }
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, wait) > 0 && (pfd.revents & POLLIN))
                for (ssize_t n; (n = read(m_fd, buf.data(), buf.size())) > 0;)
                    held.emplace_back(clock_type::now() + m_delay,
                                      std::vector<unsigned char>(buf.begin(), buf.begin() + n));
            const auto now = clock_type::now();
            while (!held.empty() && held.front().first <= now) {
                restore_ttl(held.front().second);
                (void)!write(m_fd, held.front().second.data(), held.front().second.size());
                held.pop_front();
            }
        }
    }

    clock_type::duration m_delay;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    bool m_ok = false;
};

struct chain_with_delays {
    std::unique_ptr<bwtest::netns_chain> chain;
    std::vector<std::unique_ptr<delay_forwarder>> delays;
    bool ok = false;

    chain_with_delays() {
        chain = std::make_unique<bwtest::netns_chain>(
            std::vector<bwtest::chain_link>{{"10.0.1.2", "10.0.1.1", 24, {}, {}},
                                            {"192.168.2.1", "192.168.2.2", 24, {}, {}},
                                            {"172.16.3.1", "172.16.3.2", 24, {}, {}},
                                            {"10.0.4.1", "10.0.4.2", 24, {}, {}},
                                            {"10.0.5.1", "10.0.5.2", 24, {}, {}}},
            kTarget);
        ok = chain->ok();
        for (int r = 1; ok && r < kHops; ++r) {
            delays.push_back(std::make_unique<delay_forwarder>(
                chain->ns(r), "r" + std::to_string(r) + "u", kDelayMs));
            ok = delays.back()->ok();
        }
    }
    ~chain_with_delays() {
        delays.clear();
        chain.reset();
    }
};

// Averages in ms, by hop, of what each tool measured.
struct hop_rtts {
    std::array<double, kHops> sum{};
    std::array<int, kHops> count{};
    void add(int hop, double ms) {
        sum[hop] += ms;
        ++count[hop];
    }
    double avg(int hop) const { return count[hop] ? sum[hop] / count[hop] : 0; }
};

hop_rtts g_probe_rtts, g_traceroute_rtts, g_ping_rtts;
double g_probe_s = 0, g_traceroute_s = 0;

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char b[512];
        while (fgets(b, sizeof b, f))
            out += b;
        pclose(f);
    }
    return out;
}

void BM_ProbeTrace(benchmark::State& state) {
    CWinICMP probe;
    sockaddr_in t{};
    t.sin_family = AF_INET;
    inet_pton(AF_INET, kTarget, &t.sin_addr);
    if (!probe.SetTargetInterface(static_cast<LONG>(if_nametoindex(bwtest::netns_chain::device())),
                                  6, &t, nullptr, nullptr, false)) {
        state.SkipWithError("the probe found no route to its target");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        probe.TraceAllIPRouters(0.1, 0.1, true);
        total += std::chrono::duration<double>(clock_type::now() - start).count();
        for (int h = 0; h < kHops; ++h)
            if (probe.m_Hops.size() > static_cast<size_t>(h + 1) && !probe.m_Hops[h + 1].NoReply)
                g_probe_rtts.add(h, probe.m_Hops[h + 1].LastRTT);
    }
    g_probe_s = total / static_cast<double>(state.iterations());
    state.counters["hops"] = probe.m_HopsToTarget;
}
BENCHMARK(BM_ProbeTrace)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Traceroute(benchmark::State& state) {
    double total = 0;
    int answered = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        const std::string out = run(std::string("traceroute -I -n -q 1 ") + kTarget);
        total += std::chrono::duration<double>(clock_type::now() - start).count();
        std::istringstream lines(out);
        answered = 0;
        for (std::string line; std::getline(lines, line);) {
            int hop = 0;
            char addr[64];
            double ms = 0;
            if (std::sscanf(line.c_str(), "%d %63s %lf ms", &hop, addr, &ms) == 3 && hop >= 1 &&
                hop <= kHops) {
                g_traceroute_rtts.add(hop - 1, ms);
                ++answered;
            }
        }
    }
    g_traceroute_s = total / static_cast<double>(state.iterations());
    state.counters["hops"] = answered;
    if (answered == 0)
        state.SkipWithError("traceroute is missing or answered nothing (scripts/install-deps)");
}
BENCHMARK(BM_Traceroute)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten echoes to each hop's address; the average that ping reports.
void BM_PingEachHop(benchmark::State& state) {
    for (auto _ : state)
        for (int h = 0; h < kHops; ++h) {
            const std::string out =
                run(std::string("ping -n -q -c 10 -i 0.05 ") + kHopAddrs[static_cast<size_t>(h)]);
            const size_t at = out.find(" = ");
            double mn = 0, avg = 0;
            if (at != std::string::npos &&
                std::sscanf(out.c_str() + at, " = %lf/%lf", &mn, &avg) == 2)
                g_ping_rtts.add(h, avg);
        }
    if (g_ping_rtts.count[0] == 0)
        state.SkipWithError("ping is missing or answered nothing (scripts/install-deps)");
}
BENCHMARK(BM_PingEachHop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || !bwtest::enter_own_netns()) {
        std::printf("trace_bench: skipped, it needs root for its network namespaces\n");
        return 0;
    }
    chain_with_delays chain;
    if (!chain.ok) {
        std::printf("trace_bench: skipped, the namespace chain or its tun devices could not be "
                    "made\n");
        return 0;
    }
    bwbench::run_benchmarks_quietly(&argc, argv);

    std::printf("\nRound trip by hop (ms; %d ms held per router away from the test)\n", kDelayMs);
    std::printf("| hop | address        | probe  | traceroute -I | ping   |\n");
    std::printf("|-----|----------------|--------|---------------|--------|\n");
    for (int h = 0; h < kHops; ++h)
        std::printf("| %3d | %-14s | %6.2f | %13.2f | %6.2f |\n", h + 1,
                    kHopAddrs[static_cast<size_t>(h)], g_probe_rtts.avg(h),
                    g_traceroute_rtts.avg(h), g_ping_rtts.avg(h));

    velbox::bench::goal_table table("bandwarden: route probe over a 5-hop namespace chain");
    table.add_time("trace of 5 hops, one echo per hop", "traceroute -I -n -q 1", g_probe_s,
                   g_traceroute_s, velbox::bench::goal_table::no_goal);
    table.add_bound("trace duration (ms) within the 2 s round", g_probe_s * 1000, "ms", 2000);
    for (int h = 0; h < kHops; ++h) {
        // The probe counts whole milliseconds: within one of ping's average and the delay
        // the forwarder's poll may add. The first hop answers at once (0 ms): the table above.
        if (g_ping_rtts.avg(h) < 1)
            continue;
        char what[96];
        std::snprintf(what, sizeof what, "hop %d RTT (ms) at most ping's %.2f + 2", h + 1,
                      g_ping_rtts.avg(h));
        table.add_bound(what, g_probe_rtts.avg(h), "ms", g_ping_rtts.avg(h) + 2);
    }
    table.print();
    return 0;
}
