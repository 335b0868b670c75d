// Percent-encoding and decoding of URL texts, and the building of request
// URLs from a base, a path and query parameters. Bytes only: no character
// sets are looked at.
#pragma once

#include <string>

#include "core/util/uri.h"

namespace velbox::util {

// Keeps "A-Za-z0-9_.-" and the bytes of `safe`; every other byte becomes
// "%XX" with upper-case digits (a blank is "%20", never "+").
std::string url_encode(const std::string& text, const std::string& safe);

// Base, the path with "/" and "=" kept, then "?" and the parameters in the
// multimap's order: bare names, or name "=" value with "/" kept in values.
std::string url_with_query(const std::string& base, const std::string& path,
                           const query_parameters& parameters);

// Reverses percent-encoding in one pass; an escape that is not "%" and two
// hexadecimal digits stays as it is, and "+" stays "+".
std::string url_decode(const std::string& text);

// Escapes the bytes that a URL path cannot carry as they are: those below
// 0x20, those of 0x80 and above, and blank " # % & ' * + , : ; < > ? [ ] ^ `
// { } |, each as "%XX" with upper-case digits; "/" and the rest stay.
std::string url_escape(const std::string& text);

} // namespace velbox::util
