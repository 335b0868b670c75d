/*
 * Turns keys, paths, durations, result codes and tasks into text for people to read, and derives
 * task keys from a type and a name. Quoting goes through append_quoted, which writes straight into
 * the caller's string; quote_text wraps it for callers that want a new one. Task descriptions are
 * layered the same way: a look-up by key leads to the overload that takes a task, and that one
 * calls append_task_description. Codes and types without a text get a placeholder instead of an
 * error.
 */
#include "core/core/base/core_base.h"
#include "core/core/base/core_task_types.h"
#include "core/core/base/core_texts.h"
#include "core/core/base/task_texts.h"

#include "core/util/hashes.h"

#include <cstring>
#include <map>

namespace velbox::core::detail {

// Bytes below 0x20 become \x and two hex digits, so a line feed is written as \x0a and cannot
// split a log line. Bytes from 0x20 up, quotes and backslashes included, pass unchanged. Empty
// text, even with a null data pointer, skips the loop and gives just the two quotes.
void append_quoted(std::string& out, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    // Runs of plain bytes are appended whole: nearly every path is one run.
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* stop = p;
        // The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be
        // negative, fall below 0x20 and be escaped.
        while (stop < end && static_cast<unsigned char>(*stop) >= 0x20)
            ++stop;
        out.append(p, stop);
        if (stop == end)
            break;
        const auto c = static_cast<unsigned char>(*stop);
        // The array has no terminating null, so sizeof is exactly the four characters to append.
        const char escaped[] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
        out.append(escaped, sizeof escaped);
        p = stop + 1;
    }
    out += '"';
}

std::string quote_text(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::string quote_path_pair(const std::string& a, const std::string& b) {
    if (b.empty())
        return quote_text(a);
    return quote_text(a) + " (" + quote_text(b) + ")";
}

std::string duration_text(const boost::posix_time::time_duration& d) {
    const std::int64_t us = d.total_microseconds();
    // Limits are in microseconds and each unit is kept up to 9999 ms, 599 seconds or 599 minutes,
    // with division cutting off the rest: 9999999 gives "9999 ms", 10000000 gives "10 seconds",
    // 600000000 gives "10 minutes". Negative durations stay in milliseconds. Special values other
    // than negative infinity skip each limit and end in the hours branch.
    if (d.is_neg_infinity() || (!d.is_special() && us <= 9999999))
        return std::to_string(us / 1000) + " ms";
    const std::int64_t seconds = us / 1000000;
    if (!d.is_special() && us <= 599999999)
        return std::to_string(static_cast<std::int32_t>(seconds)) + " seconds";
    if (!d.is_special() && us <= 35999999999LL)
        return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds / 3600) + " hours";
}

std::string item_result_text(int result) {
    static const char* const texts[] = {"OK",       "cancelled", "failure", "conflict",
                                        "excluded", "new",       "no new"};
    return result >= 0 && result <= 6 ? texts[result] : "?";
}

// The raw bytes of the tag are hashed along with the name, so one name under two task types gives
// two keys, while the same pair gives the same key again.
std::string make_task_key(std::uint64_t type_tag, const std::string& name) {
    return util::compute_md5(&type_tag, sizeof type_tag, name.data(), name.size()).to_base32();
}

std::string core_base::error_text(int code) {
    static const std::map<int, std::string> texts = {
        {2, "File too big"},
        {3, "Access denied"},
        {4, "Invalid UNICODE codepoint"},
        {5, "Shared folder read-only"},
        {6, "Server failure"},
        {7, "Disk low"},
        {8, "Quota exceeded"},
        {9, "Quota exceeded on owner"},
        {10, "Not authorized"},
        {11, "Banned"},
        {13, "File not found"},
        {14, "Parent directory conflict"},
        {15, "URL already mapped"},
        {16, "Resource locked"},
        {17, "Overwrite changes"},
        {18, "Symlink loop"},
        {19, "Broken symlink"},
        {20, "Symlink policy conflict"},
        {21, "Too many open files"},
        {22, "Access denied"},
        {23, "Cannot connect to backend"},
    };
    // Codes missing from the table, such as 0, 1 and 12, give "Unknown". The look-up uses find
    // because operator[] would insert and is not available on a const map.
    auto found = texts.find(code);
    return found == texts.end() ? "Unknown" : found->second;
}

std::string core_base::task_description(const std::string& key) {
    // The object returned by find_task lives until this full expression ends, so it still exists
    // while the raw pointer taken from it is in use.
    return task_description(key, find_task(key).get());
}

std::string core_base::task_description(const std::string& key, const task* t) {
    std::string out;
    append_task_description(out, key, t);
    return out;
}

void append_task_description(std::string& out, const std::string& key, const core_base::task* t) {
    // Appended piece by piece into the caller's text: a log line of every
    // queued task costs no temporary texts.
    const util::path* const path = t ? t->task_path() : nullptr;
    const util::path* const target = t ? t->second_path() : nullptr;
    // The 40 covers the fixed words and quotes only roughly. A longer text, through escapes or a
    // task name, still fits, since the string grows when needed.
    out.reserve(out.size() + key.size() + 40 + (path ? path->native().size() : 0) +
                (target ? target->native().size() : 0));
    out += '"';
    out += key;
    out += "\" ";
    // The key is already written here, so a line about a task that is gone still tells which key
    // was meant. The lambdas below use t without a test and rely on this return.
    if (!t) {
        out += "<unknown task>";
        return;
    }
    // A missing path is written as an empty pair of quotes, so the sentence around it keeps its
    // form.
    auto quoted = [&](const util::path* p) {
        append_quoted(out, p ? std::string_view(p->native()) : std::string_view());
    };
    auto of = [&](const char* what) {
        out += '<';
        out += what;
        quoted(path);
        out += '>';
    };
    auto move = [&](const char* what) {
        out += '<';
        out += what;
        quoted(path);
        out += " to ";
        quoted(target);
        out += '>';
    };
    // For types described by task_name instead of a path; the name is added as it is, without the
    // escapes of append_quoted.
    auto named = [&](const char* what) {
        out += '<';
        out += what;
        out += '"';
        out += t->task_name();
        out += "\">";
    };
    // Each case returns, so the line after the switch is reached only by a tag that no case lists.
    // A move from a to b under key K reads: "K" <local move of "a" to "b">.
    switch (static_cast<task_type>(t->type_tag())) {
    case task_type::trinity_listing_task:
        return of("local directory listing of ");
    case task_type::digest_task:
        return of("digest creation for ");
    case task_type::resolve_task:
        return of("conflict resolution for ");
    case task_type::local_mkdir_task:
        return of("creation of local directory ");
    case task_type::local_move_task:
        return move("local move of ");
    case task_type::local_delete_task:
        return of("local deletion of ");
    case task_type::link_update_task:
        return of("link update of ");
    case task_type::mkcol_task:
        return of("creation of remote directory ");
    case task_type::propfind_task:
        return of("propfind for ");
    case task_type::remote_move_task:
        return move("remote move of ");
    case task_type::remote_delete_task:
        return of("remote deletion of ");
    case task_type::download_task:
        return of("download of ");
    case task_type::upload_task:
        return of("upload of ");
    case task_type::trinity_index_task:
        out += "<index>";
        return;
    case task_type::trinity_reduce_task:
        return of("reduce of ");
    case task_type::link_propfind_task:
        return of("link propfind of ");
    case task_type::link_proppatch_task:
        return of("link proppatch of ");
    case task_type::operations_listing_task:
        out += "<operations listing>";
        return;
    case task_type::share_task:
        return of("sharing of ");
    case task_type::unshare_task:
        return of("unsharing of ");
    case task_type::share_query_task:
        return of("public URL query of ");
    case task_type::pending_task:
        return of("pending ");
    case task_type::fallback_task:
        out += "<fallback>";
        return;
    case task_type::photo_index_task:
        return named("photo index of ");
    case task_type::photo_upload_task:
        return named("photo upload of ");
    case task_type::activity_guard_task:
        out += "<activity guard>";
        return;
    case task_type::cloud_operation_task:
        out += "<cloud_operations>";
        return;
    }
    out += "<unknown task type>";
}

} // namespace velbox::core::detail
