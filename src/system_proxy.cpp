#include "src/system_proxy.h"

#include "src/client_utils.h"
#include "src/messages.h"
#include "src/user_paths.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace velbox {

namespace {

using ptree = boost::property_tree::ptree;

constexpr std::uint64_t fallback_port = 3128;

bool in_port_range(std::uint64_t port) { return port >= 1 && port <= 65535; }

std::vector<std::string> split_on(const std::string& text, const char* separators, bool merge_runs) {
    std::vector<std::string> pieces;
    boost::split(pieces, text, boost::is_any_of(separators),
                 merge_runs ? boost::token_compress_on : boost::token_compress_off);
    return pieces;
}

// The text's leading decimal number (0 without one), held within 64 bits.
std::uint64_t leading_number(const std::string& text) {
    std::uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

bool is_proxy_scheme(const std::string& scheme) {
    return scheme == "https" || scheme == "socks4" || scheme == "socks5";
}

void clear(std::string& scheme, std::string& host, std::uint64_t& port, std::string& login,
           std::string& password) {
    scheme.clear();
    host.clear();
    port = 0;
    login.clear();
    password.clear();
}

// The output of one fixed dconf command when it succeeds and prints
// something, with white space, blanks and quotes trimmed.
bool dconf_read(const char* command, std::string& value) {
    std::string out;
    if (!run_shell_command(command, out) || out.empty()) {
        return false;
    }
    boost::algorithm::trim(out);
    boost::algorithm::trim_if(out, boost::is_any_of(" '\""));
    value = out;
    return true;
}

bool dconf_proxy(const char* host_command, const char* port_command, std::string& host,
                 std::uint64_t& port, std::string& login, std::string& password) {
    std::string value;
    if (!dconf_read(host_command, value)) {
        return false;
    }
    std::string ignored_scheme;
    std::uint64_t ignored_port = 0;
    if (!parse_proxy_url(value, ignored_scheme, login, password, host, ignored_port)) {
        return false;
    }
    port = 0;
    std::string port_text;
    if (dconf_read(port_command, port_text)) {
        port = leading_number(port_text);
        if (!in_port_range(port)) {
            port = fallback_port;
        }
    }
    return true;
}

std::string gconf_file() { return home_directory() + "/.gconf/system/proxy/%gconf.xml"; }

bool gconf_proxy(const char* host_key, const char* port_key, std::string& host,
                 std::uint64_t& port) {
    const auto values = read_xml_flat(gconf_file());
    const auto find = [&](const std::string& key) -> const std::string* {
        const auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };
    const std::string* h = find(host_key);
    host = h ? *h : "";
    const std::string* p = find(port_key);
    port = p ? leading_number(*p) : 8080;
    const std::string* mode = find("gconf.entry.[mode].stringvalue");
    return !host.empty() && (!mode || *mode != "none");
}

std::string kde_text(const char* key) {
    try {
        ptree tree;
        boost::property_tree::ini_parser::read_ini(
            home_directory() + "/.kde/share/config/kioslaverc", tree);
        const auto type = tree.get_optional<std::string>("Proxy Settings.ProxyType");
        if (type && *type != "0") {
            return tree.get<std::string>(std::string("Proxy Settings.") + key);
        }
    } catch (const std::exception&) {
    }
    return {};
}

bool kde_proxy(const std::string& text, std::string& host, std::uint64_t& port, std::string& login,
               std::string& password) {
    std::string scheme;
    return parse_proxy_url(text, scheme, login, password, host, port);
}

// The port field: optional "+", decimal digits only, at most 65535. A "-"
// is refused rather than wrapped round to a port the user never named.
bool port_field(const std::string& text, std::uint16_t& port) {
    std::string digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    // Leading zeros count for nothing; what is left must fit the range.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 5)
        return false;
    const unsigned long value = std::stoul(digits);
    if (value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

proxy_discovery_settings& proxy_discovery_config() {
    static proxy_discovery_settings settings;
    return settings;
}

bool parse_proxy_url(const std::string& url, std::string& scheme, std::string& login,
                     std::string& password, std::string& host, std::uint64_t& port) {
    scheme.clear();
    login.clear();
    password.clear();
    host.clear();
    port = 0;
    if (url.empty()) {
        return false;
    }
    std::string rest = url;
    if (const auto at = url.find("://"); at != std::string::npos) {
        scheme = url.substr(0, at);
        const auto after = at + 3;
        const auto next = url.find("://", after);
        rest = url.substr(after, next == std::string::npos ? std::string::npos : next - after);
    }
    const auto at_pieces = split_on(rest, "@", true);
    if (at_pieces.size() >= 2) {
        const auto credentials = split_on(at_pieces[0], ":", false);
        login = credentials[0];
        if (credentials.size() >= 2) {
            password = credentials[1];
        }
        rest = at_pieces[1];
    }
    rest = split_on(rest, "/", false)[0];
    auto pieces = split_on(rest, ":", false);
    if (pieces.size() == 1) {
        pieces = split_on(rest, " ", true);
    }
    host = pieces[0];
    if (pieces.size() >= 2) {
        port = leading_number(pieces[1]);
        if (!in_port_range(port)) {
            port = fallback_port;
        }
    }
    return true;
}

bool proxy_from_environment(std::string& scheme, std::string& host, std::uint64_t& port,
                            std::string& login, std::string& password) {
    static const std::pair<const char*, const char*> variables[] = {
        {"http_proxy", "https"},    {"HTTP_PROXY", "https"},   {"https_proxy", "https"},
        {"HTTPS_PROXY", "https"},   {"socks_proxy", "socks4"}, {"SOCKS_PROXY", "socks4"},
        {"socks4_proxy", "socks4"}, {"SOCKS4_PROXY", "socks4"}, {"socks5_proxy", "socks5"},
        {"SOCKS5_PROXY", "socks5"},
    };
    clear(scheme, host, port, login, password);
    for (const auto& [name, default_scheme] : variables) {
        const char* value = std::getenv(name);
        if (!value || !*value) {
            continue;
        }
        parse_proxy_url(value, scheme, login, password, host, port);
        if (scheme.empty()) {
            scheme = default_scheme;
        }
        if (is_proxy_scheme(scheme) && in_port_range(port) && !host.empty()) {
            return true;
        }
    }
    clear(scheme, host, port, login, password);
    return false;
}

bool proxy_from_apt_conf(std::string& scheme, std::string& host, std::uint64_t& port,
                         std::string& login, std::string& password) {
    std::ifstream in("/etc/apt/apt.conf", std::ios::binary);
    if (!in) {
        return false;
    }
    static const std::pair<const char*, const char*> keys[] = {
        {"acquire::https::proxy", "https"},
        {"acquire::socks::proxy", "socks4"},
    };
    std::string line;
    while (std::getline(in, line)) {
        boost::algorithm::trim(line);
        // The key is matched without case; the value keeps its own, since a
        // login, a password or a path may need it.
        const std::string lowered = boost::algorithm::to_lower_copy(line);
        for (const auto& [key, key_scheme] : keys) {
            const std::size_t n = std::char_traits<char>::length(key);
            if (lowered.compare(0, n, key) != 0) {
                continue;
            }
            std::string value = line.substr(n);
            boost::algorithm::trim_if(value, boost::is_any_of(" ;\"/\\"));
            if (parse_proxy_url(value, scheme, login, password, host, port)) {
                scheme = key_scheme;
                return true;
            }
        }
    }
    return false;
}

bool proxy_from_libproxy(std::string& scheme, std::string& host, std::uint64_t& port,
                         std::string& login, std::string& password) {
    static const char* const names[] = {"libproxy.so", "libproxy.so.0", "libproxy.so.1",
                                        "libproxy.so.2"};
    void* library = nullptr;
    for (const char* name : names) {
        if ((library = ::dlopen(name, RTLD_NOW | RTLD_GLOBAL))) {
            break;
        }
    }
    if (!library) {
        return false;
    }
    using factory_new = void* (*)();
    using get_proxies = char** (*)(void*, const char*);
    using factory_free = void (*)(void*);
    void* symbols[3] = {};
    const char* const symbol_names[] = {"px_proxy_factory_new", "px_proxy_factory_get_proxies",
                                        "px_proxy_factory_free"};
    for (int i = 0; i < 3; ++i) {
        ::dlerror();
        symbols[i] = ::dlsym(library, symbol_names[i]);
        if (::dlerror() != nullptr || !symbols[i]) {
            ::dlclose(library);
            return false;
        }
    }
    std::vector<std::string> urls;
    if (void* factory = reinterpret_cast<factory_new>(symbols[0])()) {
        char** list = reinterpret_cast<get_proxies>(symbols[1])(
            factory, proxy_discovery_config().libproxy_probe_url.c_str());
        if (list) {
            for (char** p = list; *p; ++p) {
                urls.emplace_back(*p);
                std::free(*p);
            }
            std::free(list);
        }
        reinterpret_cast<factory_free>(symbols[2])(factory);
    }
    ::dlclose(library);
    for (const auto& url : urls) {
        parse_proxy_url(url, scheme, login, password, host, port);
        if (scheme == "socks") {
            scheme = "socks4";
        }
        if (!in_port_range(port)) {
            port = fallback_port;
        }
        if (is_proxy_scheme(scheme)) {
            return true;
        }
    }
    clear(scheme, host, port, login, password);
    return false;
}

bool proxy_from_dconf(std::string& scheme, std::string& host, std::uint64_t& port,
                      std::string& login, std::string& password) {
    std::string mode;
    if (!dconf_read("dconf read '/system/proxy/mode'", mode) || mode == "none") {
        return false;
    }
    if (dconf_proxy("dconf read '/system/proxy/https/host'", "dconf read '/system/proxy/https/port'",
                    host, port, login, password)) {
        scheme = "https";
        return true;
    }
    if (dconf_proxy("dconf read '/system/proxy/socks/host'", "dconf read '/system/proxy/socks/port'",
                    host, port, login, password)) {
        scheme = "socks4";
        return true;
    }
    return false;
}

bool proxy_from_gconf_secure(std::string& host, std::uint64_t& port) {
    return gconf_proxy("gconf.entry.[secure_host].stringvalue",
                       "gconf.entry.[secure_port].<xmlattr>.value", host, port);
}

bool proxy_from_gconf_socks(std::string& host, std::uint64_t& port) {
    return gconf_proxy("gconf.entry.[socks_host].stringvalue",
                       "gconf.entry.[socks_port].<xmlattr>.value", host, port);
}

std::string kde_secure_proxy_text() { return kde_text("httpsProxy"); }

std::string kde_socks_proxy_text() { return kde_text("socksProxy"); }

bool proxy_from_kde_secure(std::string& host, std::uint64_t& port, std::string& login,
                           std::string& password) {
    return kde_proxy(kde_secure_proxy_text(), host, port, login, password);
}

bool proxy_from_kde_socks(std::string& host, std::uint64_t& port, std::string& login,
                          std::string& password) {
    return kde_proxy(kde_socks_proxy_text(), host, port, login, password);
}

std::map<std::string, std::string> read_xml_flat(const std::string& path) {
    std::map<std::string, std::string> values;
    try {
        ptree tree;
        // Comments are kept and white space is left as it is (no flags).
        boost::property_tree::read_xml(path, tree, 0);
        std::deque<std::pair<const ptree*, std::string>> queue{{&tree, ""}};
        while (!queue.empty()) {
            const auto [node, key_path] = queue.front();
            queue.pop_front();
            if (node->empty()) {
                values[key_path] = node->data();
                continue;
            }
            for (const auto& [key, child] : *node) {
                std::string child_path = key_path.empty() ? key : key_path + "." + key;
                if (const auto name = child.get_optional<std::string>("<xmlattr>.name")) {
                    child_path += ".[" + *name + "]";
                }
                queue.emplace_back(&child, std::move(child_path));
            }
        }
    } catch (const std::exception&) {
        // What was flattened so far stays; an unreadable file gives nothing.
    }
    return values;
}

bool get_system_proxy(std::string& scheme, std::string& host, std::uint64_t& port,
                      std::string& login, std::string& password) {
    using full_source = bool (*)(std::string&, std::string&, std::uint64_t&, std::string&,
                                 std::string&);
    for (full_source source :
         {&proxy_from_environment, &proxy_from_apt_conf, &proxy_from_libproxy, &proxy_from_dconf}) {
        clear(scheme, host, port, login, password);
        if (source(scheme, host, port, login, password)) {
            return true;
        }
    }
    clear(scheme, host, port, login, password);
    if (proxy_from_gconf_secure(host, port)) {
        scheme = "https";
        return true;
    }
    clear(scheme, host, port, login, password);
    if (proxy_from_gconf_socks(host, port)) {
        scheme = "socks4";
        return true;
    }
    clear(scheme, host, port, login, password);
    if (proxy_from_kde_secure(host, port, login, password)) {
        scheme = "https";
        return true;
    }
    clear(scheme, host, port, login, password);
    if (proxy_from_kde_socks(host, port, login, password)) {
        scheme = "socks4";
        return true;
    }
    clear(scheme, host, port, login, password);
    return false;
}

std::vector<std::string> proxy_setting_fields(const std::string& text) {
    auto plain = split_on(text, ",", false);
    // The login or the password may be empty, not both: any other empty
    // field merges away.
    if (plain.size() == 5 && !plain[0].empty() && !plain[1].empty() && !plain[2].empty() &&
        (!plain[3].empty() || !plain[4].empty())) {
        return plain;
    }
    std::vector<std::string> fields;
    for (auto& f : plain) {
        if (!f.empty()) {
            fields.push_back(std::move(f));
        }
    }
    return fields;
}

bool parse_proxy_setting(const std::string& text, std::string& scheme, std::string& host,
                         std::uint16_t& port, bool& has_credentials, std::string& login,
                         std::string& password) {
    if (text.empty()) {
        return false;
    }
    const auto fields = proxy_setting_fields(text);
    const auto format_error = [] {
        return std::runtime_error(translate(context::error, "invalid proxy settings format"));
    };
    if (fields.size() != 1 && fields.size() != 3 && fields.size() != 5) {
        throw format_error();
    }
    const std::string& first = fields[0];
    if (!is_proxy_scheme(first) && first != "no" && first != "auto") {
        throw std::runtime_error(format_text(
            context::error, "Protocol '{1}' is not supported. Use 'https', 'socks4' or 'socks5'.",
            first));
    }
    if (first == "no") {
        return false;
    }
    if (first == "auto") {
        std::string s, h, l, p;
        std::uint64_t found_port = 0;
        if (!get_system_proxy(s, h, found_port, l, p)) {
            return false;
        }
        scheme = s;
        host = h;
        port = static_cast<std::uint16_t>(found_port);
        if (!l.empty() || !p.empty()) {
            has_credentials = true;
            login = l;
            password = p;
        }
        return true;
    }
    if (fields.size() != 3 && fields.size() != 5) {
        throw format_error();
    }
    std::uint16_t parsed_port = 0;
    if (!port_field(fields[2], parsed_port)) {
        // Shown untranslated.
        throw std::runtime_error(fill_text("invalid proxy port '{1}'", fields[2]));
    }
    scheme = first;
    host = fields[1];
    port = parsed_port;
    if (fields.size() == 5) {
        has_credentials = true;
        login = fields[3];
        password = fields[4];
    }
    return true;
}

bool system_proxy_setting(std::string& setting) {
    setting.clear();
    std::string scheme, host, login, password;
    std::uint64_t port = 0;
    if (!get_system_proxy(scheme, host, port, login, password)) {
        return false;
    }
    setting = scheme + "," + host + "," + std::to_string(port);
    if (!login.empty() || !password.empty()) {
        setting += "," + login + "," + password;
    }
    return true;
}

} // namespace velbox
