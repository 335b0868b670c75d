// Text tests on the bodies of upload and WebDAV replies: the server words its
// refusals for people, so they are matched word by word, loosely.
#pragma once

#include <string_view>

namespace velbox::core::detail {

// True when the words of `phrase` (lower case) appear in `body` in order,
// other words allowed between them. Words are split at blank, comma, full
// stop, colon, hyphen, double quote and apostrophe; body words are compared
// lower-cased.
bool reply_body_says(std::string_view body, std::string_view phrase);

// True when the body is a JSON object whose top-level "code" is 234: the
// refusal that names the shared folder owner's storage, not the user's.
bool reply_error_code(std::string_view body);

} // namespace velbox::core::detail
