// A CONNECT tunnel and a TLS peer from Debian packages, started by a test on
// 127.0.0.1 with a generated configuration: tinyproxy open to loopback
// clients (no credentials), and openssl s_server answering with the chain and
// key files it is given.
#pragma once

#include "support/proxy_servers.h"

#include <sstream>
#include <string>

namespace velbox::test {

class open_tinyproxy : public tinyproxy_server {
public:
    open_tinyproxy() : tinyproxy_server(std::string(), std::string()) {}
};

// s_server with its status page ("-www"): a GET of "/" gets 200. `options`
// go on its command line; without "-quiet" it logs each failed handshake.
class openssl_tls_server : public proxy_daemon {
public:
    openssl_tls_server(const std::string& chain_file, const std::string& key_file,
                       const std::string& options = "-quiet") {
        launch(
            [&](std::uint16_t port) {
                write("run.sh",
                      "exec openssl s_server " + options + " -accept 127.0.0.1:" +
                          std::to_string(port) +
                          " -cert " + chain_file + " -cert_chain " + chain_file + " -key " +
                          key_file + " -www\n",
                      0755);
            },
            {"sh", dir() + "/run.sh"});
    }
};

} // namespace velbox::test
