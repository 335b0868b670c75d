// What the driver and its user-mode peer share: the control device's names, the I/O
// control codes, the guard values, the ring descriptor and the layout of the four
// shared regions and of the messages. Plain integers only, so the peer can include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cfe {

constexpr char16_t kDeviceName[] = u"\\Device\\FlocalDriver";
constexpr char16_t kLinkName[] = u"\\DosDevices\\Global\\FlocalDriver";
constexpr char16_t kUserPath[] = u"\\\\.\\FlocalDriver";

constexpr uint32_t kDriverVersion = 0x0B050B11; // 11.5.11.17
constexpr uint8_t kPeerMajor = 11, kPeerMinor = 5;

// I/O control codes (device type 0x12, buffered).
enum : uint32_t {
    IOCTL_CFE_MAP_COMM_RINGS = 0x120004,
    IOCTL_CFE_UNMAP_COMM_RINGS = 0x120008,
    IOCTL_CFE_WAIT_PEER = 0x120260,
    IOCTL_CFE_PAUSE_BWC = 0x120264,
    IOCTL_CFE_START_BWC = 0x120400,
    IOCTL_CFE_SET_APERTURE_MODE = 0x120404,
    IOCTL_CFE_SET_APP_SHAPING = 0x120408,
    IOCTL_CFE_START_FILTERING = 0x12040C,
    IOCTL_CFE_STOP_FILTERING = 0x120410,
    IOCTL_CFE_SET_CLASS_CEILING = 0x120418,
    IOCTL_CFE_PING = 0x12041C,
    IOCTL_CFE_NOP = 0x120420,
    IOCTL_CFE_SET_DEFAULT_APP_SHAPING = 0x120424,
    IOCTL_CFE_QUERY_DEVICE = 0x120440,
    IOCTL_CFE_READ_DEVICE_COUNTERS = 0x120444,
    IOCTL_CFE_DEVICE_OP = 0x120448,
    IOCTL_CFE_SET_GLOBAL_MASK = 0x120450,
    IOCTL_CFE_QUERY_QUEUE_TOTALS = 0x120454,
    IOCTL_CFE_SET_FLAGS = 0x120458,
    IOCTL_CFE_GET_STATUS = 0x12045C,
};

// Guard values that every request structure but two carries.
constexpr uint32_t kGuardA = 0x51C0FE01;
constexpr uint32_t kGuardB = 0x51C0FE02;
constexpr uint32_t kGuardC = 0x51C0FE03;
constexpr uint32_t kGuardD1 = 0x51C0FE04, kGuardD2 = 0x51C0FE05;
constexpr uint64_t kGuardD3 = 0x51C0FE0651C0FE07ull;
constexpr uint32_t kGuardE = 0x51C0FE08;

// Ring descriptor (input of IOCTL_CFE_MAP_COMM_RINGS), 80 bytes.
struct RingDescriptor {
    uint32_t mode;
    uint32_t region1Size;
    uint64_t region1;
    uint64_t region2;
    uint32_t region2Size;
    uint32_t region4Size;
    uint8_t version[4]; // [3] major, [2] minor
    uint32_t guard;
    uint64_t region4;
    uint64_t region3;
    uint32_t region3Size;
    uint32_t pad;
    uint64_t event1;
    uint64_t event2; // all ones: none
};
static_assert(sizeof(RingDescriptor) == 80);
static_assert(offsetof(RingDescriptor, region3Size) == 56);
static_assert(offsetof(RingDescriptor, event2) == 72);

constexpr uint32_t kRegion1Size = 233320;
constexpr uint32_t kRegion2Size = 2179088;
constexpr uint32_t kRegion3Size = 32784;
constexpr uint32_t kRegion4Size = 46137344;

// Region 1: shared control block.
constexpr size_t kR1Version = 0, kR1PeerState = 4, kR1AgentFlags = 12;
constexpr size_t kR1Devices = 16, kDeviceEntrySize = 1160, kDeviceCount = 16;
constexpr size_t kR1ShapingSlots = 18576, kShapingSlotSize = 64;
constexpr size_t kR1AppStats = 19600, kAppStatsSize = 104, kAppSlotCount = 2054;

// Shared device entry offsets.
constexpr size_t kDevAck = 8, kDevSplit = 12, kDevIndex = 16, kDevFlags = 17, kDevAperture = 18,
                 kDevFlagBytes = 22, kDevFlagsWord = 24, kDevWord28 = 28, kDevUnsupported = 32,
                 kDevMac = 86, kDevWord108 = 108, kDevName = 116, kDevSignal = 642, kDevIpv4 = 708,
                 kDevMask = 712, kDevIpv6Primary = 724, kDevIpv6List = 740, kDevIpv6Count = 1092,
                 kDevUlaList = 900, kDevUlaCount = 1100, kDevLinkLocal = 1060,
                 kDevUlaPrimary = 1076;

// Region 2: message ring.
constexpr size_t kMessageSize = 1064, kRingCount = 2048;
constexpr size_t kR2Write = 2179072, kR2Read = 2179076, kR2Count = 2179080;
// Region 3: command ring.
constexpr size_t kCommandSize = 16;
constexpr size_t kR3Write = 32768, kR3Read = 32772, kR3Count = 32776;
// Region 4: per-flow statistics.
constexpr size_t kFlowStatsSize = 44, kFlowStatsCount = 1u << 20;

// Message kinds.
enum : uint8_t {
    kMsgDevice = 1,
    kMsgFlow = 2,
    kMsgHostName = 3,
    kMsgRedirect = 4,
    kMsgDeviceMissing = 9,
};

} // namespace cfe
