// Multistatus navigation and the WebDAV request bodies.
#include "core/core/webdav/multistatus.h"

#include "core/util/url_encoding.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstring>
#include <locale>
#include <sstream>

namespace velbox::core::detail {

namespace {

// "D:href" gives "href", and a key without a colon is returned whole. The prefix is dropped
// without looking up its namespace, so equal local names from different namespaces count as the
// same.
std::string local_name(const std::string& key) {
    const auto colon = key.find(':');
    return colon == std::string::npos ? key : key.substr(colon + 1);
}

// The size test also keeps the index into b within range. Characters are compared one char at a
// time, so a multi-byte UTF-8 letter is not folded as a whole.
bool same_upper(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    const std::locale loc;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(a[i], loc) != std::toupper(b[i], loc))
            return false;
    return true;
}

const xml_tree* first_child(const xml_tree& node, const std::string& name) {
    for (const auto& [key, child] : node)
        if (xml_name_matches(key, name))
            return &child;
    return nullptr;
}

// The responses of the tree in walk order: children of each "multistatus",
// and top-level "response" elements themselves.
template <class F>
bool for_each_response(const xml_tree& tree, F f) {
    // The callback steers the walk: true stops it and becomes the result, false goes on to the
    // next response. A false result therefore means that every response was visited. Responses are
    // looked for at these two levels, not deeper.
    for (const auto& [key, child] : tree) {
        if (xml_name_matches(key, "multistatus")) {
            for (const auto& [k, r] : child)
                if (xml_name_matches(k, "response") && f(r))
                    return true;
        } else if (xml_name_matches(key, "response") && f(child)) {
            return true;
        }
    }
    return false;
}

// The parser and the tree recurse once per level of nesting: a reply nested
// deeper than any the service sends would exhaust the stack.
constexpr std::size_t xml_depth_limit = 128;

// Whether the elements of the text nest no deeper than the limit. Comments,
// CDATA sections, declarations and quoted attribute values are stepped over
// as the parser steps over them; a text cut short is left to the parser.
bool xml_depth_within(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Moves i just past the end mark, or to the end of the text when there is none, which ends the
    // scan without a refusal.
    const auto skip_past = [&](const char* end) {
        const auto at = text.find(end, i);
        i = at == std::string::npos ? n : at + std::strlen(end);
    };
    while (i < n) {
        i = text.find('<', i);
        if (i == std::string::npos)
            break;
        // Comments and CDATA sections are tested before the general "<!" case, since both begin
        // with those characters. Markup inside them would otherwise be counted as elements.
        if (text.compare(i, 4, "<!--") == 0) {
            skip_past("-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            skip_past("]]>");
        } else if (text.compare(i, 2, "<?") == 0) {
            skip_past("?>");
        } else if (text.compare(i, 2, "<!") == 0) {
            // A declaration, with its internal subset in brackets.
            std::size_t brackets = 0;
            // In <!DOCTYPE a [<!ELEMENT a ANY>]> the first ">" stands inside the brackets and does
            // not end the declaration; the one after "]" does.
            for (++i; i < n && (text[i] != '>' || brackets > 0); ++i) {
                if (text[i] == '[')
                    ++brackets;
                else if (text[i] == ']' && brackets > 0)
                    --brackets;
            }
            ++i;
        } else if (text.compare(i, 2, "</") == 0) {
            // The count is unsigned, so a stray end tag at depth 0 must not lower it, or it would
            // wrap round.
            if (depth > 0)
                --depth;
            skip_past(">");
        } else {
            // A ">" inside a quoted value does not end the tag, and a quote is closed by the same
            // character that opened it. last keeps the character just before the closing ">",
            // which tells <b/> from <b>.
            char quote = 0;
            char last = 0;
            for (++i; i < n; ++i) {
                const char c = text[i];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
                last = c;
            }
            ++i;
            // A self-closing tag leaves the depth alone. In <a><b/></a> the depth goes 1, 1, 0.
            // With a limit of 128, the 129th element open at once ends the scan with false.
            if (last != '/' && ++depth > limit)
                return false;
        }
    }
    return true;
}

} // namespace

bool read_xml_text(const std::string& text, xml_tree& tree) {
    // The depth has to be checked before parsing: running out of stack is not a C++ exception, so
    // the catch below could not turn it into a plain failure.
    if (!xml_depth_within(text, xml_depth_limit)) {
        tree.clear();
        return false;
    }
    try {
        std::istringstream in(text);
        boost::property_tree::read_xml(in, tree);
        return true;
    } catch (const boost::property_tree::ptree_error&) {
        tree.clear();
        return false;
    }
}

bool xml_name_matches(const std::string& key, const std::string& name) {
    return same_upper(local_name(key), name);
}

// The result points into the given tree, so it is valid just as long as that tree lives unchanged.
// It is null as soon as one level has no match.
const xml_tree* xml_find_child(const xml_tree& node, const std::string& child_path) {
    const xml_tree* at = &node;
    std::size_t pos = 0;
    while (at && pos <= child_path.size()) {
        const auto slash = child_path.find('/', pos);
        // For the last name slash is npos, and the huge count that results is cut by substr to the
        // rest of the string.
        const std::string name = child_path.substr(pos, slash - pos);
        at = first_child(*at, name);
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return at;
}

// "/disk/a%20b/" becomes "disk/a b", and a text of slashes alone becomes empty. The slashes are
// stripped before decoding, so an encoded slash at either end is not taken for a separator.
std::string normalise_href(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of('/');
    return util::url_decode(text.substr(first, last - first + 1));
}

std::string multistatus_href(const xml_tree& response) {
    const xml_tree* href = first_child(response, "href");
    return href ? normalise_href(href->data()) : std::string();
}

const xml_tree* multistatus_find_ok_prop(const xml_tree& response) {
    // A response may group its properties by status. With a 404 group first and a 200 group
    // second, the loop passes over the first and returns the "prop" of the second.
    for (const auto& [key, propstat] : response) {
        if (!xml_name_matches(key, "propstat"))
            continue;
        const xml_tree* status = first_child(propstat, "status");
        if (!status || !same_upper(status->data(), "HTTP/1.1 200 OK"))
            continue;
        return first_child(propstat, "prop");
    }
    return nullptr;
}

bool multistatus_is_collection(const xml_tree& response) {
    return xml_find_child(response, "propstat/prop/resourcetype/collection") != nullptr;
}

// The href must already be in the form normalise_href gives, because it is compared exactly, case
// included. The first match stops the walk, and the pointer belongs to the tree.
const xml_tree* multistatus_find_response(const xml_tree& tree, const std::string& href) {
    const xml_tree* found = nullptr;
    for_each_response(tree, [&](const xml_tree& r) {
        if (multistatus_href(r) != href)
            return false;
        found = &r;
        return true;
    });
    return found;
}

// The map stores pointers into the tree, so the tree must outlive it and stay unchanged. The
// callback returns false each time so that the walk covers all responses.
void multistatus_responses(multistatus_map& out, const xml_tree& tree) {
    for_each_response(tree, [&](const xml_tree& r) {
        std::string href = multistatus_href(r);
        if (!href.empty())
            out.emplace(std::move(href), &r);
        return false;
    });
}

std::string lower_case_copy(const std::string& text) {
    const std::locale loc;
    std::string out = text;
    for (char& c : out)
        c = std::tolower(c, loc);
    return out;
}

namespace webdav_body {
// The default namespace is DAV:, and the xmlns on sha256 overrides it for that one element.
// Replies are matched by local name, but the request has to name the right namespace.
const char* const list =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/><getetag/>"
    "<getcontentlength/><sha256 xmlns=\"urn:orvenna:disk:meta\"/></prop></propfind>";
// Three namespaces meet here: DAV: by default, the service's own through the prefix O, and the
// client's on the link element, which is also where client_property_body writes.
const char* const item =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\" xmlns:O=\"urn:orvenna:disk:meta\"><prop>"
    "<resourcetype/><getetag/><getcontentlength/><O:sha256/><O:quarn_file_id/>"
    "<link xmlns=\"urn:orvenna:disk:client:meta\"/></prop></propfind>";
const char* const share_query = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop>"
                                "<public_url xmlns=\"urn:orvenna:disk:meta\"/></prop></propfind>";
const char* const link_query = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop>"
                               "<link xmlns=\"urn:orvenna:disk:client:meta\"/></prop></propfind>";
const char* const quota =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\" xmlns:y=\"urn:orvenna:disk:meta\"><prop>"
    "<quota-available-bytes/><quota-used-bytes/><y:max-file-size/><y:trash-used-bytes/>"
    "<y:default-folders/></prop></propfind>";
const char* const trash = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop>"
                          "<empty xmlns=\"urn:orvenna:disk:meta\"/></prop></propfind>";
const char* const user_information = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\">"
                                     "<allprop xmlns=\"urn:orvenna:user:state\"/></propfind>";
const char* const connection_test =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/>"
    "<quota-available-bytes/><quota-used-bytes/></prop></propfind>";
const char* const distribution_version =
    "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/>"
    "<version xmlns=\"urn:orvenna:disk:dist\"/></prop></propfind>";
// Sharing is switched on by setting public_url and off by removing the same property, so the name
// and namespace must stay equal in both bodies and in share_query.
const char* const share_set =
    "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><set><prop>"
    "<public_url xmlns=\"urn:orvenna:disk:meta\">true</public_url></prop></set></propertyupdate>";
const char* const share_remove =
    "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\"><remove><prop>"
    "<public_url xmlns=\"urn:orvenna:disk:meta\"/></prop></remove></propertyupdate>";
} // namespace webdav_body

// An empty value cannot be stored, since it selects the removal. With name "link" the body
// addresses the same property that link_query reads. The name goes into the markup unescaped, in
// both tags when setting, so it must be a valid XML element name.
std::string client_property_body(const std::string& name, const std::string& value) {
    const std::string head = "<?xml version=\"1.0\"?><propertyupdate xmlns=\"DAV:\">";
    if (value.empty())
        return head + "<remove><prop><" + name +
               " xmlns=\"urn:orvenna:disk:client:meta\"/></prop></remove></propertyupdate>";
    return head + "<set><prop><" + name + " xmlns=\"urn:orvenna:disk:client:meta\">" +
           util::url_escape(value) + "</" + name + "></prop></set></propertyupdate>";
}

} // namespace velbox::core::detail
