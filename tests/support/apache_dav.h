// A real Apache httpd with mod_dav on 127.0.0.1 for a test: a generated
// configuration in a temporary folder, HTTPS with a leaf of the test's own CA
// (or plain HTTP), WebDAV on a folder of its own, and the DEFLATE input
// filter, so that gzip request bodies arrive decompressed as Apache's users
// get them (a resumed gzip body, whose range starts past 0, stays as it came). Started as root it
// runs its children as "nobody" and hands them the folders they write.
#pragma once

#include "support/proxy_servers.h"
#include "support/tls_test_ca.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velbox::test {

struct apache_dav_options {
    bool tls = true;
    // Added inside the served folder's <Directory> block.
    std::string directory_extra;
};

class apache_dav_server : public proxy_daemon {
public:
    explicit apache_dav_server(apache_dav_options options = {}) : options_(std::move(options)) {
        root_ = dir() + "/dav";
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(dir() + "/run");
        if (options_.tls)
            make_certificates();
        if (running_as_root())
            hand_to_nobody();
        launch([&](std::uint16_t port) { write("httpd.conf", config(port)); },
               {"/usr/sbin/apache2", "-d", dir(), "-f", dir() + "/httpd.conf", "-DFOREGROUND"});
    }

    // The served folder: what a PUT leaves and what a GET reads.
    const std::string& root() const { return root_; }
    std::string url(const std::string& path = "/") const {
        return std::string(options_.tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(port()) + path;
    }
    // The root certificate that the server's leaf chains to.
    const std::string& ca_file() const { return ca_file_; }
    std::string error_log() const { return log("error.log"); }
    std::string access_log() const { return log("access.log"); }

private:
    static std::string module(const std::string& name) {
        return "LoadModule " + name + "_module /usr/lib/apache2/modules/mod_" + name + ".so\n";
    }

    void make_certificates() {
        const auto inter = ca_.intermediate("velbox test intermediate");
        const auto leaf = ca_.leaf("localhost", {"DNS:localhost", "IP:127.0.0.1"}, inter);
        ca_file_ = dir() + "/ca.pem";
        tls_test_ca::write_cert(ca_file_, {&ca_.root()});
        tls_test_ca::write_cert(dir() + "/leaf.pem", {&leaf, &inter});
        tls_test_ca::write_key(dir() + "/leaf.key", leaf);
    }

    void hand_to_nobody() {
        const passwd* pw = ::getpwnam("nobody");
        if (!pw)
            return;
        for (const auto& p : {dir(), root_, dir() + "/run"})
            if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("apache_dav_server: cannot hand " + p + " over");
    }

    std::string config(std::uint16_t port) const {
        std::ostringstream c;
        c << "ServerRoot " << dir() << "\n"
          << "ServerName localhost\n"
          << "Listen 127.0.0.1:" << port << "\n"
          << "PidFile " << dir() << "/run/httpd.pid\n"
          << "DefaultRuntimeDir " << dir() << "/run\n"
          << "Mutex file:" << dir() << "/run default\n"
          << module("mpm_prefork") << module("authz_core") << module("dav") << module("dav_fs")
          << module("filter") << module("deflate") << module("mime") << module("headers")
          << "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\n"
          << "ErrorLog " << dir() << "/error.log\nLogLevel warn\n"
          << "LogFormat \"%r %>s %I %O \\\"%{Range}i\\\"\" plain\n"
          << "CustomLog " << dir() << "/access.log plain\n"
          << "TypesConfig /dev/null\n"
          << "DavLockDB " << dir() << "/run/davlock\n"
          << "LimitRequestBody 0\n"
          << "DocumentRoot " << root_ << "\n";
        if (running_as_root())
            c << "User nobody\nGroup nogroup\n";
        if (options_.tls)
            c << module("socache_shmcb") << module("ssl") << "SSLEngine on\n"
              << "SSLSessionCache shmcb:" << dir() << "/run/ssl_cache(512000)\n"
              << "SSLCertificateFile " << dir() << "/leaf.pem\n"
              << "SSLCertificateKeyFile " << dir() << "/leaf.key\n";
        c << "<Directory " << root_ << ">\n"
          << "  Dav On\n  Require all granted\n  SetInputFilter DEFLATE\n"
          // The DEFLATE input filter steps aside for any request with a
          // Content-Range, and a gzip body always names its range, from 0
          // for a whole file: such a range goes before the filter looks.
          << "  RequestHeader unset Content-Range \"expr=%{HTTP:Content-Encoding} == 'gzip' "
             "&& %{HTTP:Content-Range} =~ /^bytes 0-/\"\n"
          << options_.directory_extra << "\n</Directory>\n";
        return c.str();
    }

    apache_dav_options options_;
    tls_test_ca ca_;
    std::string root_;
    std::string ca_file_;
};

} // namespace velbox::test
