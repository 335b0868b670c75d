// A CONNECT tunnel and a TLS peer from Debian packages, started by a test on
// 127.0.0.1 with a generated configuration: tinyproxy open to loopback
// clients (no credentials), and openssl s_server answering with the chain and
// key files it is given.
#pragma once

#include "support/proxy_servers.h"

#include <sstream>
#include <string>

namespace velbox::test {

class open_tinyproxy : public proxy_daemon {
public:
    open_tinyproxy() {
        launch(
            [&](std::uint16_t port) {
                std::ostringstream c;
                if (running_as_root())
                    c << "User nobody\nGroup nogroup\n";
                c << "Port " << port
                  << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Connect\n"
                  << "Allow 127.0.0.1\n";
                write("tinyproxy.conf", c.str());
            },
            {"tinyproxy", "-d", "-c", dir() + "/tinyproxy.conf"});
    }
    // What tinyproxy logged so far (one line per connection and tunnel).
    std::string log_text() const { return log("stdout.log"); }
};

// s_server with its status page ("-www"): a GET of "/" gets 200.
class openssl_tls_server : public proxy_daemon {
public:
    openssl_tls_server(const std::string& chain_file, const std::string& key_file) {
        launch(
            [&](std::uint16_t port) {
                write("run.sh",
                      "exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                          " -cert " + chain_file + " -cert_chain " + chain_file + " -key " +
                          key_file + " -www\n",
                      0755);
            },
            {"sh", dir() + "/run.sh"});
    }
};

} // namespace velbox::test
