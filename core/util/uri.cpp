#include "core/util/uri.h"

#include <stdexcept>

namespace velbox::util {

namespace {

// The parser's own failures; anything else passes through to the caller.
class uri_syntax_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ASCII-only, so the result does not depend on any locale.
void lower_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

int parse_port(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        throw uri_syntax_error("Bad or invalid port number");
    long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            throw uri_syntax_error("Bad or invalid port number");
        value = value * 10 + (text[i] - '0');
        if (value > 65535)
            throw uri_syntax_error("Bad or invalid port number");
    }
    if (negative || value < 1)
        throw uri_syntax_error("Bad or invalid port number");
    return static_cast<int>(value);
}

} // namespace

void uri::assign(const std::string& text) {
    clear();
    // A reused value must not keep the authority of the text it held before.
    authority.clear();
    try {
        parse(text);
    } catch (const uri_syntax_error&) {
        clear();
    }
}

void uri::clear() {
    scheme.clear();
    user.clear();
    password.clear();
    host.clear();
    path.clear();
    query.clear();
    fragment.clear();
    port = 0;
}

int uri::default_port(const std::string& s) {
    static const std::pair<const char*, int> ports[] = {
        {"ftp", 21},   {"ssh", 22},    {"telnet", 23}, {"http", 80},
        {"nntp", 119}, {"ldap", 389},  {"https", 443}, {"rtsp", 554},
        {"sip", 5060}, {"sips", 5061}, {"xmpp", 5222},
    };
    for (const auto& [name, number] : ports)
        if (s == name)
            return number;
    return 0;
}

std::string uri::host_port() const {
    if (port == default_port(scheme))
        return host;
    return host + ":" + std::to_string(port);
}

std::string uri::scheme_authority() const {
    std::string out;
    if (!scheme.empty())
        out += scheme + ":";
    if (!authority.empty())
        out += "//" + authority;
    return out;
}

bool uri::empty() const {
    return *this == uri();
}

bool operator==(const uri& a, const uri& b) {
    return a.scheme == b.scheme && a.port == b.port && a.user == b.user &&
           a.password == b.password && a.host == b.host && a.path == b.path && a.query == b.query &&
           a.fragment == b.fragment;
}

void uri::parse(const std::string& text) {
    if (text.empty())
        return;
    const char first = text[0];
    if (first == '/' || first == '.' || first == '?' || first == '#') {
        parse_tail(text, 0);
        return;
    }
    std::size_t colon = text.find_first_of(":/?#");
    if (colon == std::string::npos || text[colon] != ':') {
        parse_tail(text, 0);
        return;
    }
    if (colon + 1 == text.size())
        throw uri_syntax_error("Scheme must be followed by authority or path");
    scheme = text.substr(0, colon);
    lower_ascii(scheme);
    std::size_t pos = colon + 1;
    if (text.compare(pos, 2, "//") == 0)
        pos = parse_authority(text, pos + 2);
    parse_tail(text, pos);
}

std::size_t uri::parse_authority(const std::string& text, std::size_t pos) {
    std::size_t end = text.find_first_of("/?#", pos);
    if (end == std::string::npos)
        end = text.size();
    const std::string all = text.substr(pos, end - pos);

    // The user information is the stretch between the last two "@".
    std::size_t last_at = all.rfind('@');
    std::string host_text = all;
    if (last_at != std::string::npos) {
        std::size_t before = last_at == 0 ? std::string::npos : all.rfind('@', last_at - 1);
        std::size_t from = before == std::string::npos ? 0 : before + 1;
        std::string info = all.substr(from, last_at - from);
        std::size_t c = info.find(':');
        if (c == std::string::npos) {
            user = info;
            password.clear();
        } else {
            user = info.substr(0, c);
            password = info.substr(c + 1);
        }
        host_text = all.substr(last_at + 1);
    }
    parse_host_port(host_text);
    authority = all;
    return end;
}

void uri::parse_host_port(const std::string& text) {
    if (text.empty())
        return;
    std::string port_text;
    bool has_port = false;
    if (text[0] == '[') {
        std::size_t close = text.find(']', 1);
        if (text.size() == 1 || close == std::string::npos)
            throw uri_syntax_error("Unterminated IPv6 address");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') {
            has_port = true;
            port_text = text.substr(close + 2);
        }
    } else {
        std::size_t c = text.find(':');
        host = text.substr(0, c);
        if (c != std::string::npos) {
            has_port = true;
            port_text = text.substr(c + 1);
        }
    }
    if (!has_port || port_text.empty())
        port = static_cast<std::uint16_t>(default_port(scheme));
    else
        port = static_cast<std::uint16_t>(parse_port(port_text));
    lower_ascii(host);
}

void uri::parse_tail(const std::string& text, std::size_t pos) {
    if (pos >= text.size())
        return;
    if (text[pos] != '?' && text[pos] != '#') {
        std::size_t end = text.find_first_of("?#", pos);
        if (end == std::string::npos)
            end = text.size();
        path = text.substr(pos, end - pos);
        pos = end;
    }
    if (pos < text.size() && text[pos] == '?') {
        std::size_t end = text.find('#', pos);
        if (end == std::string::npos)
            end = text.size();
        query = text.substr(pos, end - pos);
        pos = end;
    }
    if (pos < text.size() && text[pos] == '#')
        fragment = text.substr(pos);
}

// Repeated search of "([^?&=]+)(=+?([^&#]*))?": a name is a run of bytes other
// than "?", "&" and "="; one "=" after it starts a value that runs to the
// next "&" or "#". Bytes that cannot begin a name are skipped.
query_parameters parse_query(const uri& u) {
    query_parameters out;
    const std::string& q = u.query;
    std::size_t i = 0;
    while (i < q.size()) {
        std::size_t start = q.find_first_not_of("?&=", i);
        if (start == std::string::npos)
            break;
        std::size_t end = q.find_first_of("?&=", start);
        if (end == std::string::npos)
            end = q.size();
        std::string name = q.substr(start, end - start);
        if (end < q.size() && q[end] == '=') {
            std::size_t value_end = q.find_first_of("&#", end + 1);
            if (value_end == std::string::npos)
                value_end = q.size();
            out.emplace(std::move(name), q.substr(end + 1, value_end - end - 1));
            i = value_end;
        } else {
            out.emplace(std::move(name), std::nullopt);
            i = end;
        }
    }
    return out;
}

} // namespace velbox::util
