// The JSON forms of the data-sync API: database information and snapshots
// read from replies, deltas written into request bodies.
#include "core/tablecast/tablecast_manager/tablecast_manager.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace velbox::tablecast {

namespace pt = boost::property_tree;

namespace {

const char info_error[] = "Invalid database info JSON";
const char snapshot_error[] = "Invalid snapshot JSON";

// A signed decimal with an optional sign and nothing else, within 32 bits.
std::optional<int> read_int32(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i == text.size())
        return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return std::nullopt;
    return static_cast<int>(v);
}

std::optional<double> read_double(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    if (in.fail() || !in.eof())
        return std::nullopt;
    return v;
}

// The member's node; a missing member fails the reading.
const pt::ptree& member(const pt::ptree& tree, const char* key, const char* error) {
    auto found = tree.find(key);
    if (found == tree.not_found())
        throw tablecast_exception(error);
    return found->second;
}

// The member's text as the tree holds it: an object or array in its place
// reads as its (empty) text, which an int or a known value kind then refuses.
std::string text_member(const pt::ptree& tree, const char* key, const char* error) {
    return member(tree, key, error).data();
}

int int_member(const pt::ptree& tree, const char* key, const char* error) {
    auto v = read_int32(text_member(tree, key, error));
    if (!v)
        throw tablecast_exception(error);
    return *v;
}

// The elements of an array member: children without keys (an empty array
// reads as an empty leaf).
const pt::ptree& array_member(const pt::ptree& tree, const char* key, const char* error) {
    const pt::ptree& a = member(tree, key, error);
    if (!a.data().empty())
        throw tablecast_exception(error);
    for (const auto& [name, element] : a)
        if (!name.empty())
            throw tablecast_exception(error);
    return a;
}

pt::ptree parse(const std::string& body, const char* error) {
    if (!json_depth_within(body))
        throw tablecast_exception(error);
    pt::ptree tree;
    try {
        std::istringstream in(body);
        pt::read_json(in, tree);
    } catch (const pt::ptree_error&) {
        throw tablecast_exception(error);
    }
    return tree;
}

// The info keys a snapshot shares; "title" only where asked.
template <class T>
void read_common(T& out, const pt::ptree& tree, const char* error) {
    out.records_count = int_member(tree, "records_count", error);
    out.created = text_member(tree, "created", error);
    out.modified = text_member(tree, "modified", error);
    out.database_id = text_member(tree, "database_id", error);
    out.revision = int_member(tree, "revision", error);
    out.size = int_member(tree, "size", error);
}

const char* type_word(field_value_type kind) {
    switch (kind) {
    case string_type:
        return "string";
    case double_type:
        return "double";
    case integer_type:
        return "integer";
    case boolean_type:
        return "boolean";
    default:
        return nullptr;
    }
}

const char* record_change_word(record_change_type kind) {
    switch (kind) {
    case record_insert:
        return "insert";
    case record_update:
        return "update";
    case record_set:
        return "set";
    case record_delete:
        return "delete";
    }
    return "";
}

// What an output stream writes for the alternative, booleans as words.
struct text_of : boost::static_visitor<std::string> {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(double d) const {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << d;
        return out.str();
    }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
};

} // namespace

database_record_field_value::database_record_field_value()
    : kind(not_yet_supported_type), value(std::int32_t(0)) {}

database_record_field_value::database_record_field_value(field_value_type k, field_variant v)
    : kind(k), value(std::move(v)) {}

database_record_field_value::database_record_field_value(const pt::ptree& json)
    : kind(not_yet_supported_type), value(std::int32_t(0)) {
    const std::string type = text_member(json, "type", snapshot_error);
    if (type == "string") {
        kind = string_type;
        value = text_member(json, "string", snapshot_error);
    } else if (type == "double") {
        auto d = read_double(text_member(json, "double", snapshot_error));
        if (!d)
            throw tablecast_exception(snapshot_error);
        kind = double_type;
        value = *d;
    } else if (type == "integer") {
        kind = integer_type;
        value = std::int32_t(int_member(json, "integer", snapshot_error));
    } else if (type == "boolean") {
        const std::string b = text_member(json, "boolean", snapshot_error);
        if (b == "true" || b == "1")
            value = true;
        else if (b == "false" || b == "0")
            value = false;
        else
            throw tablecast_exception(snapshot_error);
        kind = boolean_type;
    }
}

void database_record_field_value::serialize_to_ptree(pt::ptree& out) const {
    const char* word = type_word(kind);
    if (!word)
        throw tablecast_exception("A value of an unsupported type has no JSON form");
    out.put(pt::ptree::path_type("type", '\0'), word);
    out.put(pt::ptree::path_type(word, '\0'), boost::apply_visitor(text_of(), value));
}

database_info database_info::from_json(const std::string& body) {
    const pt::ptree tree = parse(body, info_error);
    database_info info;
    read_common(info, tree, info_error);
    auto title = tree.find("title");
    if (title != tree.not_found())
        info.title = title->second.data();
    return info;
}

database_snapshot database_snapshot::from_json(const std::string& body) {
    return from_ptree(parse(body, snapshot_error));
}

database_snapshot database_snapshot::from_ptree(const pt::ptree& tree) {
    const char* e = snapshot_error;
    database_snapshot s;
    read_common(s, tree, e);
    s.records = std::make_shared<std::list<database_record>>();
    const pt::ptree& items = array_member(member(tree, "records", e), "items", e);
    for (const auto& [unused, item] : items) {
        database_record r;
        r.record_id = text_member(item, "record_id", e);
        r.collection_id = text_member(item, "collection_id", e);
        r.revision = int_member(item, "revision", e);
        r.fields = std::make_shared<std::list<database_record_field>>();
        for (const auto& [unused_name, field] : array_member(item, "fields", e)) {
            database_record_field f;
            f.field_id = text_member(field, "field_id", e);
            f.value = database_record_field_value(member(field, "value", e));
            r.fields->push_back(std::move(f));
        }
        s.records->push_back(std::move(r));
    }
    return s;
}

std::string database_delta::to_json() const {
    const auto key = [](const char* k) { return pt::ptree::path_type(k, '\0'); };
    pt::ptree root;
    root.put(key("delta_id"), delta_id);
    pt::ptree& changes = root.put_child(key("changes"), pt::ptree());
    if (this->changes)
        for (const record_change& rc : *this->changes) {
            pt::ptree r;
            r.put(key("change_type"), record_change_word(rc.kind));
            r.put(key("collection_id"), rc.collection_id);
            r.put(key("record_id"), rc.record_id);
            pt::ptree& fields = r.put_child(key("changes"), pt::ptree());
            if (rc.changes)
                for (const field_change& fc : *rc.changes) {
                    pt::ptree f;
                    f.put(key("change_type"), fc.kind == field_delete ? "delete" : "set");
                    f.put(key("field_id"), fc.field_id);
                    pt::ptree value;
                    fc.value.serialize_to_ptree(value);
                    f.put_child(key("value"), value);
                    fields.push_back(std::make_pair(std::string(), f));
                }
            changes.push_back(std::make_pair(std::string(), r));
        }
    std::ostringstream out;
    pt::write_json(out, root, false);
    std::string text = out.str();
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    static const boost::regex empty_changes("\"changes\": *\"\"");
    return boost::regex_replace(text, empty_changes, "\"changes\": []");
}

bool valid_database_id(const std::string& id) {
    if (id.empty())
        return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%')
            return false;
    return true;
}

std::optional<int> revision_from_etag(const std::string& value) {
    return read_int32(value);
}

} // namespace velbox::tablecast
