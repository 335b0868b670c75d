#include "src/text_utils.h"

#include "src/app_settings.h"
#include "src/client_utils.h"

#include "core/util/hashes.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

namespace velbox {

namespace {

const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));

std::string trim_blanks(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Steps 1 to 5 of the normalisation: blanks, home, quotes, trailing "/" (with
// the blanks before it).
// Sets `rooted` when the argument begins with "/".
std::string prepare_path(const std::string& path, bool& rooted) {
    std::string s = trim_blanks(path);
    rooted = false;
    if (s.empty())
        return s;
    s = expand_home(s);
    if (s.size() > 2 && s.front() == '\'' && s.back() == '\'')
        s = s.substr(1, s.size() - 2);
    if (s.size() > 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    rooted = !s.empty() && s.front() == '/';
    // Blanks before a trailing "/" go with it, as blanks at the end do: else
    // the text left would lose them when it is normalised again (a daemon
    // given the path as an option would look elsewhere than its client).
    while (!s.empty() && (s.back() == '/' || s.back() == ' '))
        s.pop_back();
    if (rooted && s.empty())
        s = "/";
    return s;
}

// Step 7: the pieces with "." and empty ones dropped and ".." folded (a
// ".." with fewer than two pieces collected is dropped).
std::vector<std::string> fold_pieces(const std::string& s) {
    std::vector<std::string> pieces;
    std::string piece;
    auto take = [&] {
        if (piece.empty() || piece == ".") {
        } else if (piece == "..") {
            if (pieces.size() >= 2)
                pieces.pop_back();
        } else {
            pieces.push_back(piece);
        }
        piece.clear();
    };
    for (char c : s) {
        if (c == '/')
            take();
        else
            piece += c;
    }
    take();
    // Folding can bring a piece with blanks at its end to the end of the text
    // ("/a /." folds to "/a "), and a second normalisation would drop them
    // and fold that piece again: do it here, so that a normalised path reads
    // the same when a daemon normalises it as its option.
    while (!pieces.empty() && pieces.back().back() == ' ') {
        piece = pieces.back();
        pieces.pop_back();
        piece.erase(piece.find_last_not_of(' ') + 1);
        take();
    }
    return pieces;
}

std::string current_directory() {
    boost::system::error_code ec;
    const auto cwd = boost::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

} // namespace

std::string sha1_hex(const std::string& text) {
    return util::compute_sha1(text).to_hex();
}

void options_fingerprint(bool overwrite, bool read_only, const std::string& sync_dir,
                         const std::string& token, std::string& out) {
    std::string text;
    if (overwrite)
        text += "overwrite";
    if (read_only)
        text += "read-only";
    text += "dir" + sync_dir;
    text += "token" + token;
    out = sha1_hex(text);
}

std::string normalize_path(const std::string& path) {
    bool rooted = false;
    std::string s = prepare_path(path, rooted);
    if (trim_blanks(path).empty())
        return {};
    if (s.empty() || s.front() != '/')
        s = current_directory() + "/" + s;
    return "/" + join_path_components(fold_pieces(s));
}

std::string normalize_path_cstr(const std::string& path) {
    bool rooted = false;
    const std::string s = prepare_path(path, rooted);
    if (trim_blanks(path).empty())
        return {};
    return (rooted ? "/" : "") + join_path_components(fold_pieces(s));
}

bool path_is_below(const std::string& path, const std::string& base, std::string& relative) {
    const std::string p = normalize_path_cstr(path);
    const std::string b = normalize_path_cstr(base);
    if (b.size() < p.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') {
        relative = make_relative_path(b, p);
        return true;
    }
    return false;
}

std::string normalise_login(const std::string& login) {
    std::vector<std::string> pieces;
    boost::split(pieces, login, boost::is_any_of("@"), boost::token_compress_on);
    std::string name = login;
    std::string domain;
    if (pieces.size() >= 2 && !pieces[0].empty()) {
        name = pieces[0];
        domain = pieces[1];
    }
    if (!name.empty() && name.front() != '@')
        name += "@" + (domain.empty() ? settings().mail_domain : domain);
    return name;
}

std::string read_line_with_prompt(const std::string& prompt) {
    print_to_stdout(prompt);
    std::string line;
    std::getline(std::cin, line);
    return line;
}

boost::posix_time::ptime ptime_from_epoch_seconds(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return epoch + boost::posix_time::seconds(static_cast<std::int32_t>(v));
}

std::string ptime_to_epoch_seconds(const boost::posix_time::ptime& t) {
    return std::to_string(static_cast<std::int32_t>((t - epoch).total_seconds()));
}

std::set<std::int32_t> parse_int_set(const std::string& text) {
    std::set<std::int32_t> out;
    std::vector<std::string> pieces;
    boost::split(pieces, text, boost::is_any_of(" "), boost::token_compress_on);
    for (const auto& p : pieces) {
        std::size_t i = (!p.empty() && (p[0] == '+' || p[0] == '-')) ? 1 : 0;
        if (i == p.size())
            continue;
        long long v = 0;
        bool ok = true;
        for (; i < p.size() && ok; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(p[i])))
                ok = false;
            else if ((v = v * 10 + (p[i] - '0')) > (1ll << 31))
                ok = false;
        }
        if (p[0] == '-')
            v = -v;
        if (ok && v >= std::numeric_limits<std::int32_t>::min() &&
            v <= std::numeric_limits<std::int32_t>::max())
            out.insert(static_cast<std::int32_t>(v));
    }
    return out;
}

void parse_version_pair(const std::string& text, std::uint32_t& major, std::uint32_t& minor) {
    major = 0;
    minor = 0;
    auto digit = [&](std::size_t i) {
        return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
    };
    auto number_at = [&](std::size_t i) {
        unsigned long long v = 0;
        for (; digit(i); ++i)
            v = std::min<unsigned long long>(v * 10 + unsigned(text[i] - '0'), 0xffffffffull);
        return static_cast<std::uint32_t>(v);
    };
    if (text.empty())
        return;
    std::size_t run = 0;
    while (digit(run))
        ++run;
    if (run > 0 && run < text.size()) {
        major = number_at(0);
        std::size_t i = run;
        while (i < text.size() && !digit(i))
            ++i;
        if (digit(i))
            minor = number_at(i);
        return;
    }
    std::size_t first = 0;
    while (first < text.size() && !digit(first))
        ++first;
    if (first < text.size())
        major = number_at(first);
}

std::string current_uid_text() {
    return std::to_string(::getuid());
}

} // namespace velbox
