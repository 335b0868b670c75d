// Stand-in of the network service's driver side: a separate process that opens the
// callout driver's control device, keeps the wait request pended, maps the four shared
// regions, sends control codes and command-ring entries, reads the message ring - and,
// on request, turns hostile (rewrites indices and device bytes) or dies holding the
// rings. Driven line by line on standard input; answers one line per command.
#include <windows.h>

#include "flowcallout/cfe_interface.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

HANDLE g_device = INVALID_HANDLE_VALUE;
uint8_t* g_regions[5] = {};
const uint32_t kSizes[5] = {0, cfe::kRegion1Size, cfe::kRegion2Size, cfe::kRegion3Size,
                            cfe::kRegion4Size};
HANDLE g_event1 = nullptr, g_event2 = nullptr;
std::atomic<long> g_wait_status{1}; // 1: none sent; 0x103: pending; else the completion
std::thread g_wait_thread;

std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

void put32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, 4);
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

std::u16string event_name(const char* which) {
    std::string n = std::string("Global\\FlowPeer") + which + std::to_string(getpid());
    return std::u16string(n.begin(), n.end());
}

void ioctl(DWORD code, const std::vector<uint8_t>& in, DWORD out_len, std::ostream& out) {
    std::vector<uint8_t> buf(std::max<size_t>(in.size(), out_len) + 1);
    std::vector<uint8_t> input = in;
    DWORD returned = 0;
    DeviceIoControl(g_device, code, input.empty() ? nullptr : input.data(),
                    static_cast<DWORD>(input.size()), out_len ? buf.data() : nullptr, out_len,
                    &returned, nullptr);
    const long status = winplat::ext_test::last_device_status();
    out << "ok " << std::hex << static_cast<uint32_t>(status) << std::dec << " " << returned << " "
        << hex(buf.data(), std::min<size_t>(returned, out_len)) << "\n";
}

void command(const std::string& line, std::ostream& out) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
        g_device = CreateFileW(reinterpret_cast<LPCWSTR>(cfe::kUserPath),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        out << "ok " << (g_device == INVALID_HANDLE_VALUE ? GetLastError() : 0) << "\n";
    } else if (cmd == "wait") {
        // The wait request stays pended while the peer is attached; a thread holds it.
        std::string guard_text;
        in >> guard_text;
        uint32_t guard = guard_text.empty()
                             ? cfe::kGuardA
                             : static_cast<uint32_t>(std::stoul(guard_text, nullptr, 16));
        g_wait_status = 0x103;
        if (g_wait_thread.joinable())
            g_wait_thread.join();
        g_wait_thread = std::thread([guard] {
            std::vector<uint8_t> b(12, 0);
            put32(b.data() + 4, guard);
            DWORD r = 0;
            DeviceIoControl(g_device, cfe::IOCTL_CFE_WAIT_PEER, b.data(), 12, nullptr, 0, &r,
                            nullptr);
            g_wait_status = winplat::ext_test::last_device_status();
        });
        // Answer once the driver holds the request: its device query stops saying -4.
        for (int i = 0; i < 2000 && g_wait_status == 0x103; ++i) {
            std::vector<uint8_t> q(32, 0);
            put32(q.data() + 8, cfe::kGuardE);
            q[22] = cfe::kPeerMinor;
            q[23] = cfe::kPeerMajor;
            std::vector<uint8_t> o(1232, 0);
            DWORD r = 0;
            DeviceIoControl(g_device, cfe::IOCTL_CFE_QUERY_DEVICE, q.data(), 32, o.data(), 1232, &r,
                            nullptr);
            if (static_cast<int32_t>(get32(o.data())) != -4)
                break;
            usleep(1000);
        }
        out << "ok\n";
    } else if (cmd == "waitstatus") {
        out << "ok " << std::hex << static_cast<uint32_t>(g_wait_status.load()) << std::dec << "\n";
    } else if (cmd == "alloc") {
        for (int i = 1; i <= 4; ++i)
            if (!g_regions[i])
                g_regions[i] = static_cast<uint8_t*>(
                    VirtualAlloc(nullptr, kSizes[i], MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        put32(g_regions[1], 0x0B050000); // peer library 11.5
        put32(g_regions[2] + cfe::kR2Count, cfe::kRingCount);
        put32(g_regions[3] + cfe::kR3Count, cfe::kRingCount);
        for (size_t d = 0; d < cfe::kDeviceCount; ++d)
            g_regions[1][cfe::kR1Devices + d * cfe::kDeviceEntrySize + cfe::kDevIndex] = 0xFF;
        g_event1 = CreateEventW(nullptr, FALSE, FALSE,
                                reinterpret_cast<LPCWSTR>(event_name("Msg").c_str()));
        g_event2 = CreateEventW(nullptr, FALSE, FALSE,
                                reinterpret_cast<LPCWSTR>(event_name("Cmd").c_str()));
        out << "ok\n";
    } else if (cmd == "map") {
        // map [field=value ...]: the descriptor, with fields overridden for bad cases.
        cfe::RingDescriptor d{};
        d.region1Size = cfe::kRegion1Size;
        d.region2Size = cfe::kRegion2Size;
        d.region3Size = cfe::kRegion3Size;
        d.region4Size = cfe::kRegion4Size;
        d.region1 = reinterpret_cast<uint64_t>(g_regions[1]);
        d.region2 = reinterpret_cast<uint64_t>(g_regions[2]);
        d.region3 = reinterpret_cast<uint64_t>(g_regions[3]);
        d.region4 = reinterpret_cast<uint64_t>(g_regions[4]);
        d.version[3] = cfe::kPeerMajor;
        d.version[2] = cfe::kPeerMinor;
        d.guard = cfe::kGuardA;
        d.event1 = reinterpret_cast<uint64_t>(g_event1);
        d.event2 = reinterpret_cast<uint64_t>(g_event2);
        std::string kv;
        while (in >> kv) {
            auto eq = kv.find('=');
            std::string k = kv.substr(0, eq);
            uint64_t v = std::stoull(kv.substr(eq + 1), nullptr, 0);
            if (k == "r3size")
                d.region3Size = static_cast<uint32_t>(v);
            else if (k == "r1")
                d.region1 = v;
            else if (k == "event2")
                d.event2 = v;
            else if (k == "minor")
                d.version[2] = static_cast<uint8_t>(v);
            else if (k == "r2")
                d.region2 = v;
        }
        std::vector<uint8_t> b(sizeof d);
        memcpy(b.data(), &d, sizeof d);
        ioctl(cfe::IOCTL_CFE_MAP_COMM_RINGS, b, 80, out);
    } else if (cmd == "ioctl") {
        std::string code, data;
        DWORD out_len = 0;
        in >> code >> data >> out_len;
        ioctl(static_cast<DWORD>(std::stoul(code, nullptr, 16)),
              data == "-" ? std::vector<uint8_t>{} : unhex(data), out_len, out);
    } else if (cmd == "read") {
        // Drains the message ring up to the driver's write index.
        uint8_t* r2 = g_regions[2];
        uint32_t write =
            __atomic_load_n(reinterpret_cast<uint32_t*>(r2 + cfe::kR2Write), __ATOMIC_ACQUIRE);
        uint32_t read = get32(r2 + cfe::kR2Read);
        std::vector<std::string> msgs;
        while (read != write && read < cfe::kRingCount) {
            msgs.push_back(
                hex(r2 + static_cast<size_t>(read) * cfe::kMessageSize, cfe::kMessageSize));
            read = (read + 1) & (cfe::kRingCount - 1);
        }
        __atomic_store_n(reinterpret_cast<uint32_t*>(r2 + cfe::kR2Read), read, __ATOMIC_RELEASE);
        out << "ok " << msgs.size();
        for (auto& m : msgs)
            out << " " << m;
        out << "\n";
    } else if (cmd == "drain") {
        uint8_t* r2 = g_regions[2];
        uint32_t write =
            __atomic_load_n(reinterpret_cast<uint32_t*>(r2 + cfe::kR2Write), __ATOMIC_ACQUIRE);
        uint32_t read = get32(r2 + cfe::kR2Read);
        size_t n = read < cfe::kRingCount ? (write + cfe::kRingCount - read) % cfe::kRingCount : 0;
        __atomic_store_n(reinterpret_cast<uint32_t*>(r2 + cfe::kR2Read), write, __ATOMIC_RELEASE);
        out << "ok " << n << "\n";
    } else if (cmd == "poke") {
        int region;
        size_t offset;
        std::string data;
        in >> region >> offset >> data;
        std::vector<uint8_t> b = unhex(data);
        memcpy(g_regions[region] + offset, b.data(), b.size());
        out << "ok\n";
    } else if (cmd == "peek") {
        int region;
        size_t offset, n;
        in >> region >> offset >> n;
        out << "ok " << hex(g_regions[region] + offset, n) << "\n";
    } else if (cmd == "cmd") {
        // cmd <device> <flag> <pid>: one command-ring entry, then the peer's second event.
        int32_t device, flag;
        uint32_t pid;
        in >> device >> flag >> pid;
        uint8_t* r3 = g_regions[3];
        uint32_t write = get32(r3 + cfe::kR3Write);
        uint8_t* e = r3 + static_cast<size_t>(write & (cfe::kRingCount - 1)) * cfe::kCommandSize;
        memcpy(e + 4, &device, 4);
        memcpy(e + 8, &flag, 4);
        memcpy(e + 12, &pid, 4);
        __atomic_store_n(reinterpret_cast<uint32_t*>(r3 + cfe::kR3Write),
                         (write + 1) & (cfe::kRingCount - 1), __ATOMIC_RELEASE);
        SetEvent(g_event2);
        out << "ok\n";
    } else if (cmd == "signal") {
        SetEvent(g_event2); // the command event alone, whatever the ring holds
        out << "ok\n";
    } else if (cmd == "close") {
        CloseHandle(g_device);
        g_device = INVALID_HANDLE_VALUE;
        if (g_wait_thread.joinable())
            g_wait_thread.join();
        out << "ok\n";
    } else if (cmd == "die") {
        out << "ok" << std::endl;
        _exit(3); // the rings stay mapped by the driver; nothing is cleaned up here
    } else {
        out << "error unknown command\n";
    }
}

} // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        command(line, std::cout);
        std::cout.flush();
    }
    if (g_device != INVALID_HANDLE_VALUE)
        CloseHandle(g_device);
    if (g_wait_thread.joinable())
        g_wait_thread.join();
    return 0;
}
