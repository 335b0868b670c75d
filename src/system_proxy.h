// The proxy of the client and the daemon: the option text ("no", "auto", or
// scheme, host, port and perhaps login and password) turned into proxy
// fields, and for "auto" the proxy that the system is set up with, from the
// first of eight sources that names one: the environment, apt.conf,
// libproxy, dconf, GConf's secure and SOCKS proxies, KDE's HTTPS and SOCKS
// proxies. Everything here blocks: it reads files, runs fixed commands and
// loads a library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velbox {

struct proxy_discovery_settings {
    // The address whose proxies libproxy is asked for.
    std::string libproxy_probe_url = "https://webdav.orvenna.com";
};

proxy_discovery_settings& proxy_discovery_config();

// --- discovery ---
// [scheme "://"] [login [":" password] "@"] host [":" port | " " port] ["/" ...]
// Empties the outputs; false only for an empty URL. A port outside 1 to
// 65535 becomes 3128; no port gives 0.
bool parse_proxy_url(const std::string& url, std::string& scheme, std::string& login,
                     std::string& password, std::string& host, std::uint64_t& port);

bool proxy_from_environment(std::string& scheme, std::string& host, std::uint64_t& port,
                            std::string& login, std::string& password);
bool proxy_from_apt_conf(std::string& scheme, std::string& host, std::uint64_t& port,
                         std::string& login, std::string& password);
bool proxy_from_libproxy(std::string& scheme, std::string& host, std::uint64_t& port,
                         std::string& login, std::string& password);
bool proxy_from_dconf(std::string& scheme, std::string& host, std::uint64_t& port,
                      std::string& login, std::string& password);
bool proxy_from_gconf_secure(std::string& host, std::uint64_t& port);
bool proxy_from_gconf_socks(std::string& host, std::uint64_t& port);
bool proxy_from_kde_secure(std::string& host, std::uint64_t& port, std::string& login,
                           std::string& password);
bool proxy_from_kde_socks(std::string& host, std::uint64_t& port, std::string& login,
                          std::string& password);
std::string kde_secure_proxy_text();
std::string kde_socks_proxy_text();

// An XML file flattened to dotted key paths; an element with a "name"
// attribute adds ".[name]" to its key. Empty for an unreadable or malformed file.
std::map<std::string, std::string> read_xml_flat(const std::string& path);

// The first source's proxy; false when none names one.
bool get_system_proxy(std::string& scheme, std::string& host, std::uint64_t& port,
                      std::string& login, std::string& password);
// --- end of discovery ---

// --- the option text ---
// The text's comma-separated fields: exactly five of which only the login
// or only the password is empty are kept as they are, so that the texts
// that discovery and the setup write for such a proxy read back; otherwise
// runs of commas count as one and empty fields go.
std::vector<std::string> proxy_setting_fields(const std::string& text);
// True when a proxy is to be used. False for "no", "" and for "auto" when
// nothing is found. Throws std::runtime_error with the user's text for a
// malformed text.
bool parse_proxy_setting(const std::string& text, std::string& scheme, std::string& host,
                         std::uint16_t& port, bool& has_credentials, std::string& login,
                         std::string& password);

// The discovered proxy as an option text: scheme,host,port[,login,password].
bool system_proxy_setting(std::string& setting);
// --- end of the option text ---

} // namespace velbox
