// Messages between the user-mode layer's device handles and the kernel stand-in's
// device server (a sequenced-packet socket per symbolic link).
#pragma once

#include <cstdint>
#include <string>

namespace winkplat::wire {

enum : uint32_t {
    kOpenResult = 1,  // server -> client: status of the open
    kIoctl = 2,       // client -> server: a device-control request
    kComplete = 3,    // server -> client: its completion
    kQueryHandle = 4, // server -> client: name of a handle of the client
    kHandleName = 5,  // client -> server: the answer
};

struct header {
    uint32_t type;
    uint32_t code;
    uint64_t id;
    int32_t status;
    uint32_t in_len;
    uint32_t out_len;
    uint32_t payload;
    uint64_t info;
    uint64_t handle;
};

constexpr size_t kMaxPayload = 1 << 20;

// "\DosDevices\Global\Name", "\??\Name" and "\\.\Name" all name link "Name".
inline std::string socket_name(const std::string& object_namespace, const std::u16string& link) {
    std::string s(1, '\0');
    s += "winkplat-device:" + object_namespace + ":";
    for (char16_t c : link)
        s += static_cast<char>(c < 128 ? c : '_');
    return s;
}

} // namespace winkplat::wire
