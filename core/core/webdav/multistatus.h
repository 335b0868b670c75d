// Reading WebDAV multistatus replies and the fixed request bodies that the
// core's WebDAV exchanges send. A reply is parsed whole into Boost's
// case-insensitive property tree; the helpers below navigate it by local
// names (the part after the first ":"), compared without regard to case.
#pragma once

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>

namespace velbox::core::detail {

using xml_tree = boost::property_tree::iptree;

// Parses a reply body with the property tree's XML reader; a body that does
// not parse, or whose elements nest deeper than 128 levels, gives false and
// leaves the tree empty.
bool read_xml_text(const std::string& text, xml_tree& tree);

// The key's local name equals the name, each character upper-cased by the
// global locale.
bool xml_name_matches(const std::string& key, const std::string& name);
// The node reached by a "/"-separated child path; at each level only the
// first matching child is taken, without backtracking.
const xml_tree* xml_find_child(const xml_tree& node, const std::string& child_path);

// A response's href without leading and trailing "/", then percent-decoded.
std::string multistatus_href(const xml_tree& response);
// The "prop" node of the first "propstat" whose status is "HTTP/1.1 200 OK"
// (any case, nothing around it); none when that propstat has no "prop".
const xml_tree* multistatus_find_ok_prop(const xml_tree& response);
// Only the first "propstat" is looked at, whatever its status.
bool multistatus_is_collection(const xml_tree& response);
const xml_tree* multistatus_find_response(const xml_tree& tree, const std::string& href);
using multistatus_map = std::map<std::string, const xml_tree*>;
// Responses by normalised href; empty hrefs are left out, the first of equal
// hrefs stays.
void multistatus_responses(multistatus_map& out, const xml_tree& tree);
// A href or request path stripped and decoded as above.
std::string normalise_href(const std::string& text);

// A copy with each character lower-cased by the global locale.
std::string lower_case_copy(const std::string& text);

// The fixed request bodies.
namespace webdav_body {
extern const char* const list;
extern const char* const item;
extern const char* const share_query;
extern const char* const link_query;
extern const char* const quota;
extern const char* const trash;
extern const char* const user_information;
extern const char* const connection_test;
extern const char* const distribution_version;
extern const char* const share_set;
extern const char* const share_remove;
} // namespace webdav_body

// The body of a client-property update (the body of the core's
// proppatch_value): it sets the property (a non-empty value, percent-encoded)
// or removes it (an empty value). The name is the caller's, written as it
// stands.
std::string client_property_body(const std::string& name, const std::string& value);

} // namespace velbox::core::detail
