// The options fingerprint that identifies a daemon's option set, the
// normalisation of the paths that the user gives, and small text helpers of
// the client.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace velbox {

// --- fingerprint ---
// The SHA-1 digest of the text's bytes as 40 lower-case hex digits.
std::string sha1_hex(const std::string& text);
void options_fingerprint(bool overwrite, bool read_only, const std::string& sync_dir,
                         const std::string& token, std::string& out);
// --- end of fingerprint ---

// --- paths ---
// An absolute path with "." and ".." folded and without trailing "/"; the
// empty text for an empty or all-blank argument.
std::string normalize_path(const std::string& path);
// The same, but a relative argument stays relative.
std::string normalize_path_cstr(const std::string& path);
// True, with `relative` set, when `path` lies strictly inside `base`.
bool path_is_below(const std::string& path, const std::string& base, std::string& relative);
// --- end of paths ---

// --- small utilities ---
std::string normalise_login(const std::string& login);
std::string read_line_with_prompt(const std::string& prompt);
boost::posix_time::ptime ptime_from_epoch_seconds(const std::string& text);
std::string ptime_to_epoch_seconds(const boost::posix_time::ptime& t);
std::set<std::int32_t> parse_int_set(const std::string& text);
void parse_version_pair(const std::string& text, std::uint32_t& major, std::uint32_t& minor);
std::string current_uid_text();
// --- end of small utilities ---

} // namespace velbox
