// `rclone serve webdav` of a folder on 127.0.0.1, TLS with the local test
// service's leaf: the server the benchmarks' `rclone copy` runs against.
#pragma once

#include "support/proxy_servers.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace velbox::bench {

class rclone_webdav : public velbox::test::proxy_daemon {
public:
    rclone_webdav(const std::string& folder, const std::string& cert, const std::string& key) {
        write("rclone.conf", "");
        // The port is known only inside the launch; rclone takes flags from
        // its environment as well.
        launch(
            [](std::uint16_t port) {
                ::setenv("RCLONE_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
            },
            {"rclone", "serve", "webdav", folder, "--config", config(), "--cert", cert, "--key",
             key});
        ::unsetenv("RCLONE_ADDR");
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }
    std::string config() const { return dir() + "/rclone.conf"; }
};

} // namespace velbox::bench
