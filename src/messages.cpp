/*
 * Builds the user's locale with its message catalogues and turns message ids into text under
 * whichever locale is global at that moment. make_user_locale only returns the locale; until one
 * with catalogues is made global, translate hands ids back unchanged. fill_plain is the quick path
 * of fill_text, which turns to Boost's formatter when it gets false.
 */
#include "src/messages.h"

#include <boost/locale/generator.hpp>
#include <boost/locale/localization_backend.hpp>
#include <boost/locale/message.hpp>

namespace velbox {

std::locale make_user_locale(const std::string& name, const std::string& catalogue_root) {
    auto backends = boost::locale::localization_backend_manager::global();
    // Chosen on a copy of the global manager, so the process-wide choice of back end stays as it
    // was.
    backends.select("std");
    boost::locale::generator generate(backends);
    generate.add_messages_path(catalogue_root);
    generate.add_messages_domain("velbox");
    return generate(name);
}

std::string translate(const char* context, const std::string& id) {
    const std::locale current;
    if (!std::has_facet<boost::locale::message_format<char>>(current)) {
        return id; // no catalogue set up: the id is the text
    }
    return context ? boost::locale::translate(std::string(context), id).str(current)
                   : boost::locale::translate(id).str(current);
}

namespace detail {

bool fill_plain(const std::string& pattern, const std::string_view* texts, std::size_t count,
                std::string& out) {
    out.clear();
    out.reserve(pattern.size() + 32);
    const std::size_t n = pattern.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t brace = pattern.find_first_of("{}", i);
        if (brace == std::string::npos) {
            out.append(pattern, i, std::string::npos);
            return true;
        }
        out.append(pattern, i, brace - i);
        if (pattern[brace] == '}')
            return false;
        // Digits only, no leading zero, then the closing brace.
        std::size_t j = brace + 1;
        std::size_t index = 0;
        if (j >= n || pattern[j] < '1' || pattern[j] > '9')
            return false;
        // Stops once index passes count, so a long run of digits cannot overflow it: with two
        // texts, "{123}" stops at 12, and the '3' left over fails the check for the closing brace.
        while (j < n && pattern[j] >= '0' && pattern[j] <= '9' && index <= count) {
            index = index * 10 + static_cast<std::size_t>(pattern[j] - '0');
            ++j;
        }
        if (j >= n || pattern[j] != '}' || index > count)
            return false;
        out.append(texts[index - 1]);
        i = j + 1;
    }
    return true;
}

} // namespace detail

} // namespace velbox
