// How deeply a JSON text nests its arrays and objects, measured before a
// reader that recurses once per level sees it: a reply nested far beyond any
// real one would otherwise run that reader off its thread's stack.
#pragma once

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace velbox::util {

// Deeper than any reply or frame of the services.
inline constexpr std::size_t json_depth_limit = 256;

// False when the text opens more than `limit` arrays or objects inside one
// another; brackets inside strings (escapes included) do not count. Says
// nothing else about whether the text is JSON.
inline bool json_depth_within(std::string_view text, std::size_t limit = json_depth_limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit)
                return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The property-tree JSON reader over a text whose depth has been checked
// first: a deeper text throws the reader's own error, as malformed JSON does.
inline void read_json_bounded(const std::string& text, boost::property_tree::ptree& tree) {
    if (!json_depth_within(text))
        throw boost::property_tree::json_parser_error("nested too deeply", "", 0);
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
}

} // namespace velbox::util
