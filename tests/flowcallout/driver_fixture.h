// Loads the driver into the test process on the kernel-mode stand-in, with the
// registry parameters a test seeds, and checks after unload that no pool is left.
#pragma once

#include "flowcallout/driver.h"
#include "support/flowcallout_peer.h"

#include "ext_test.h"
#include "winkplat_test.h"
#include "winplat_test.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace flowtest {

// The local address of the seeded device and a remote peer of the test flows.
constexpr const char* kLocal = "192.168.7.10";
constexpr const char* kRemote = "93.184.216.34";

inline std::u16string params_key() {
    return winkplat::test::registry_parameters_path(u"flowcallout");
}

inline void set_param(const std::u16string& name, DWORD value) {
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, params_key(), name, value);
}

inline void enable_traces(UCHAR level = 0) {
    winplat::ext_test::trace_enable(BrisantProviderGuid, level);
    winplat::ext_test::trace_enable(BrisantTraceProviderGuid, level);
}

inline std::vector<winplat::ext_test::trace_event> events_named(const std::string& name) {
    std::vector<winplat::ext_test::trace_event> out;
    for (auto& e : winplat::ext_test::trace_events())
        if (e.name == name)
            out.push_back(e);
    return out;
}

// The text of a counted string field (16-bit byte count, then the bytes).
inline std::string counted_text(const winplat::ext_test::trace_field* f) {
    if (!f || f->data.size() < 2)
        return {};
    return std::string(f->data.begin() + 2, f->data.end());
}

// The same for a UTF-16 counted string.
inline std::u16string counted_wtext(const winplat::ext_test::trace_field* f) {
    if (!f || f->data.size() < 2)
        return {};
    std::u16string out((f->data.size() - 2) / 2, u'\0');
    memcpy(out.data(), f->data.data() + 2, out.size() * 2);
    return out;
}

// The debug texts the driver wrote ("GM" events), in order.
inline std::vector<std::string> gm_texts() {
    std::vector<std::string> out;
    for (auto& e : events_named("GM"))
        out.push_back(counted_text(e.field("Msg")));
    return out;
}
inline bool has_gm(const std::string& text) {
    for (auto& t : gm_texts())
        if (t == text)
            return true;
    return false;
}

// Driver words read from the test thread while the driver's threads write them.
template <class T>
T read_word(const volatile T& v) {
    return __atomic_load_n(&v, __ATOMIC_SEQ_CST);
}

class DriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { winplat::test::use_private_namespace(); }

    void SetUp() override {
        winplat::test::reg_clear();
        winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, params_key(), u"EtwTraceEnable", 64);
        winplat::test::reg_delete_key(HKEY_LOCAL_MACHINE, params_key());
        winplat::test::clear_failures();
        winplat::ext_test::trace_clear();
        winkplat::test::clear_delivered();
    }

    void TearDown() override {
        peer_.reset();
        if (winkplat::test::driver_loaded())
            winkplat::test::unload_driver();
        winkplat::test::drain();
        EXPECT_EQ(winkplat::test::pool_outstanding(), (std::map<std::string, size_t>{}));
        winplat::ext_test::trace_disable(BrisantProviderGuid);
        winplat::ext_test::trace_disable(BrisantTraceProviderGuid);
    }

    NTSTATUS load() { return winkplat::test::load_driver(DriverEntry, u"flowcallout"); }
    void load_ok() { ASSERT_EQ(load(), STATUS_SUCCESS); }

    // A peer that opened the device, pended its wait and mapped the rings.
    peer_process& attached_peer() {
        peer_ = std::make_unique<peer_process>();
        ioctl_result r = peer_->attach();
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.info, 80u);
        return *peer_;
    }
    // A filled, usable device entry in region 1: its IPv4 address and /24 mask.
    void seed_device(int index, uint8_t aperture, const char* ipv4, uint32_t word28 = 0,
                     uint8_t flags = 1) {
        std::vector<uint8_t> e(cfe::kDeviceEntrySize, 0);
        e[cfe::kDevIndex] = static_cast<uint8_t>(index);
        e[cfe::kDevFlags] = flags;
        e[cfe::kDevAperture] = aperture;
        memcpy(&e[cfe::kDevWord28], &word28, 4);
        auto a = winkplat::test::ipv4(ipv4);
        memcpy(&e[cfe::kDevIpv4], a.bytes, 4);
        const uint8_t mask[4] = {255, 255, 255, 0};
        memcpy(&e[cfe::kDevMask], mask, 4);
        peer_->poke(1, cfe::kR1Devices + cfe::kDeviceEntrySize * index, e);
    }
    // The aperture's shaping slot in region 1, in the state the peer wants it shaped.
    void seed_shaping_slot(int aperture) {
        std::vector<uint8_t> slot(cfe::kShapingSlotSize, 0);
        slot[0] = 2;
        for (int k = 0; k < 6; ++k)
            slot[40 + 4 * k] = slot[41 + 4 * k] = 100;
        peer_->poke(1, cfe::kR1ShapingSlots + cfe::kShapingSlotSize * aperture, slot);
    }
    void start_engine() {
        std::vector<uint8_t> b(12, 0);
        put32(b, 4, cfe::kGuardA);
        ASSERT_EQ(peer_->ioctl(cfe::IOCTL_CFE_START_BWC, b).status, 0u);
        winkplat::test::drain();
    }

    // Per-device shaping (mode 1 start, 2 stop, 3 new rates) and per-application shares,
    // as the peer asks for them.
    uint32_t aperture_mode(uint32_t ap, uint32_t mode, uint32_t send, uint32_t recv) {
        return shaping_request(cfe::IOCTL_CFE_SET_APERTURE_MODE, ap, mode, 0, send, recv);
    }
    uint32_t app_shaping(uint32_t slot, uint32_t op, uint32_t cls, uint32_t sp, uint32_t rp) {
        return shaping_request(cfe::IOCTL_CFE_SET_APP_SHAPING, slot, op, cls, sp, rp);
    }
    // The 28-byte shaping requests: three words, guard A, two rates or shares, the size.
    uint32_t shaping_request(uint32_t code, uint32_t w0, uint32_t w4, uint32_t w8, uint32_t w16,
                             uint32_t w20) {
        std::vector<uint8_t> b(28, 0);
        put32(b, 0, w0);
        put32(b, 4, w4);
        put32(b, 8, w8);
        put32(b, 12, cfe::kGuardA);
        put32(b, 16, w16);
        put32(b, 20, w20);
        put32(b, 24, 28);
        return peer_->ioctl(code, b, 4).status;
    }
    // Filtering started or stopped (mode 1: the state is written).
    uint32_t filtering(bool start) {
        std::vector<uint8_t> b(16, 0);
        put32(b, 4, 1);
        put32(b, 8, cfe::kGuardA);
        return peer_
            ->ioctl(start ? cfe::IOCTL_CFE_START_FILTERING : cfe::IOCTL_CFE_STOP_FILTERING, b)
            .status;
    }
    // A flow's context as the transport layers find it: by a context value, or by the
    // flow's outbound IPv4 value.
    static CfeFlowContext* find_context(UINT64 value) {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        CfeFlowContext* c =
            FlowTableLookup(value, ValueSequence(value), static_cast<ULONG>(ValueHash(value)));
        KeReleaseInStackQueuedSpinLock(&h);
        return c;
    }
    static CfeFlowContext* context_of(UINT64 flow) {
        return find_context(winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4));
    }

    static void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
        if (b.size() < off + 4)
            b.resize(off + 4);
        memcpy(b.data() + off, &v, 4);
    }
    static uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
        uint32_t v = 0;
        if (b.size() < off + 4)
            return 0xDEADDEAD;
        memcpy(&v, b.data() + off, 4);
        return v;
    }
    static uint64_t get64(const std::vector<uint8_t>& b, size_t off) {
        uint64_t v = 0;
        if (b.size() < off + 8)
            return 0xDEADDEADDEADDEADull;
        memcpy(&v, b.data() + off, 8);
        return v;
    }

    std::unique_ptr<peer_process> peer_;
};

} // namespace flowtest
