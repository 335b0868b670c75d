// The core's parsed form of a URL text. The parser is lenient: it takes
// absolute URLs, relative references and plain paths alike, never decodes
// anything, and yields the empty value for the few texts it rejects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velbox::util {

// Query parameters by name; equal names keep their order of appearance and a
// parameter may have no value.
using query_parameters = std::multimap<std::string, std::optional<std::string>>;

class uri {
public:
    uri() = default;
    explicit uri(const std::string& text) { assign(text); }

    // Parses `text` into this value; on a parse error the value stays empty.
    void assign(const std::string& text);
    // Empties every field but `authority`.
    void clear();

    static int default_port(const std::string& scheme);

    // The "Host" header value: the host, and ":port" unless it is the
    // scheme's default.
    std::string host_port() const;
    // "scheme:" and "//authority", as written.
    std::string scheme_authority() const;

    bool empty() const;
    friend bool operator==(const uri& a, const uri& b);
    friend bool operator!=(const uri& a, const uri& b) { return !(a == b); }

    std::string scheme;     // lower case, without ":"
    std::uint16_t port = 0; // 0: none
    std::string user;
    std::string password;
    std::string host;      // lower case, IPv6 brackets removed
    std::string path;      // as written
    std::string query;     // with its leading "?", or empty
    std::string fragment;  // with its leading "#", or empty
    std::string authority; // raw text between "//" and the path

private:
    void parse(const std::string& text);
    std::size_t parse_authority(const std::string& text, std::size_t pos);
    void parse_host_port(const std::string& text);
    void parse_tail(const std::string& text, std::size_t pos);
};

// Name and value pairs of the query; names and values are not decoded.
query_parameters parse_query(const uri& u);

} // namespace velbox::util
