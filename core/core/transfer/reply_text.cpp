/*
 * Judges reply bodies in two independent ways: by wording, where both texts are cut into words and
 * matched in one forward pass, and by the number in a JSON reply.
 */
#include "core/core/transfer/reply_text.h"

#include "core/util/unicode.h"

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

namespace velbox::core::detail {

namespace {

// The views point into text, which must outlive them; adjacent separators leave empty words, so
// "a, b" gives "a", "", "b".
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // Runs one past the end so that the last word is pushed too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || std::string_view(" ,.:-\"'").find(text[i]) != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return words;
}

} // namespace

bool reply_body_says(std::string_view body, std::string_view phrase) {
    const auto wanted = split_words(phrase);
    std::size_t at = 0;
    const auto skip_empty = [&] {
        while (at < wanted.size() && wanted[at].empty())
            ++at;
    };
    // A phrase without words is thus found in every body.
    skip_empty();
    for (std::string_view word : split_words(body)) {
        if (at == wanted.size())
            break;
        if (util::utf8_to_lower(word) == wanted[at]) {
            ++at;
            skip_empty();
        }
    }
    return at == wanted.size();
}

bool reply_error_code(std::string_view body) {
    if (body.empty())
        return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject())
        return false;
    const Json::Value& code = root["code"];
    // 234.0 passes as well, the text "234" or a missing code does not.
    return code.isIntegral() && code.isConvertibleTo(Json::intValue) && code.asInt64() == 234;
}

} // namespace velbox::core::detail
