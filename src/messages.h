// The client's and the daemon's user texts: message ids translated through
// the gettext catalogues of the domain "velbox" in the process-wide locale,
// with a message context where a text has one, then "{1}", "{2}" filled.
#pragma once

#include <boost/locale/format.hpp>

#include <cstddef>
#include <locale>
#include <string>
#include <string_view>
#include <type_traits>

namespace velbox {

namespace context {

inline constexpr const char* error = "error message";
inline constexpr const char* help = "help command";
inline constexpr const char* version = "version info";
inline constexpr const char* status = "status";
inline constexpr const char* core_status = "core status";
inline constexpr const char* core_error = "core error";
inline constexpr const char* publish_error = "publish error";
inline constexpr const char* unpublish_error = "unpublish error";
inline constexpr const char* system_proxy = "get system proxy";
inline constexpr const char* setup = "setup command text";

} // namespace context

// --- catalogue lookup ---
// The user's locale (`name` empty: the environment's default) with the
// catalogues of "velbox" under `catalogue_root`, on the back end that uses
// the standard library's own locales. Throws when it cannot be made.
std::locale make_user_locale(const std::string& name = "",
                             const std::string& catalogue_root = "/usr/share/locale");

// The translation of `id`, or `id` itself when the catalogue has none; in
// the global locale at the time of the call. `context` null: no context.
std::string translate(const char* context, const std::string& id);
inline std::string translate(const std::string& id) { return translate(nullptr, id); }

namespace detail {
// `pattern` with each "{n}" replaced by texts[n - 1] into `out`; false, with
// `out` undefined, when the pattern holds any other brace (an escape, a
// format option, a number out of range), which only the full formatter
// renders right.
bool fill_plain(const std::string& pattern, const std::string_view* texts, std::size_t count,
                std::string& out);
} // namespace detail

// `pattern` with "{1}", "{2}", ... filled by the arguments in order, untranslated.
template <class... Args>
std::string fill_text(const std::string& pattern, const Args&... args) {
    // Texts are written as they are whatever the locale: the status and
    // progress lines fill many such patterns per request, and Boost's
    // formatter builds a stream and parses the pattern for each.
    if constexpr ((std::is_convertible_v<const Args&, std::string_view> && ...)) {
        const std::string_view texts[] = {std::string_view(args)..., std::string_view()};
        std::string out;
        if (detail::fill_plain(pattern, texts, sizeof...(Args), out))
            return out;
    }
    boost::locale::format f(pattern);
    (f % ... % args);
    return f.str(std::locale());
}

// The translation with "{1}", "{2}", ... filled by the arguments in order.
template <class... Args>
std::string format_text(const char* context, const std::string& id, const Args&... args) {
    return fill_text(translate(context, id), args...);
}
// --- end of catalogue lookup ---

} // namespace velbox
