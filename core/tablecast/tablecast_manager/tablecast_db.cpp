#include "core/tablecast/tablecast_manager/tablecast_db.h"

#include <deque>
#include <iterator>
#include <unordered_map>

namespace velbox::core::detail {

namespace {

std::optional<std::string> text(const tree& t, const char* path) {
    auto v = t.get_optional<std::string>(path);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::int64_t> integer(const tree& t, const char* path) {
    auto v = t.get_optional<std::int64_t>(path);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// A key taken whole, dots included.
tree::path_type key(const std::string& k) {
    return tree::path_type(k, '\0');
}

// A node that holds a text cannot take elements as well: the JSON writer
// refuses such a tree, so every later save of the mirror would fail. (An
// empty array reads as an empty text.)
bool holds_text(const tree& t) {
    return !t.data().empty();
}

// The records of a tree by collection and record id, each key's records in
// their list order, so that a reply of many changes finds every record at
// once instead of scanning the whole list for each change. It stays true
// while the tree changes only through it.
class record_index {
public:
    explicit record_index(tree& t) {
        if (auto items = t.get_child_optional("records.items"))
            for (auto it = items->begin(); it != items->end(); ++it) {
                const auto c = text(it->second, "collection_id");
                const auto r = text(it->second, "record_id");
                if (c && r)
                    records_[key_of(*c, *r)].push_back(it);
            }
    }

    // The first record with both ids, as a scan of the list finds it.
    std::optional<tree::iterator> find(const std::string& collection_id,
                                       const std::string& record_id) const {
        if (collection_id.empty() || record_id.empty())
            return std::nullopt;
        const auto found = records_.find(key_of(collection_id, record_id));
        if (found == records_.end() || found->second.empty())
            return std::nullopt;
        return found->second.front();
    }
    // Removes the record that `find` gave.
    void erase(tree& t, const std::string& collection_id, const std::string& record_id) {
        auto found = records_.find(key_of(collection_id, record_id));
        t.get_child("records.items").erase(found->second.front());
        found->second.pop_front();
        if (found->second.empty())
            records_.erase(found);
    }
    bool insert(tree& t, const std::string& collection_id, const std::string& record_id,
                const tree& change) {
        // A refused insert refuses the whole reply, and the index with it.
        if (!tree_insert_record(t, collection_id, record_id, change))
            return false;
        auto& items = t.get_child("records.items");
        records_[key_of(collection_id, record_id)].push_back(std::prev(items.end()));
        return true;
    }

private:
    // Sized, so that no pair of ids runs into another.
    static std::string key_of(const std::string& collection_id, const std::string& record_id) {
        return std::to_string(collection_id.size()) + ':' + collection_id + record_id;
    }

    std::unordered_map<std::string, std::deque<tree::iterator>> records_;
};

bool apply_delta(tree& t, const tree& delta, record_index& index) {
    const auto base = integer(delta, "base_revision");
    const auto revision = integer(delta, "revision");
    if (!base || !revision || tree_revision(t) != base)
        return false;
    for (const auto& [unused, change] : delta.get_child("changes")) {
        const auto type = text(change, "change_type");
        const auto collection = text(change, "collection_id");
        const auto record = text(change, "record_id");
        if (!type || !collection || !record)
            return false;
        if (*type == "insert") {
            if (!index.insert(t, *collection, *record, change))
                return false;
        } else if (*type == "update") {
            auto found = index.find(*collection, *record);
            if (!found || !tree_apply_field_changes((*found)->second, change))
                return false;
        } else if (*type == "set") {
            if (index.find(*collection, *record))
                index.erase(t, *collection, *record);
            if (!index.insert(t, *collection, *record, change))
                return false;
        } else if (*type == "delete") {
            if (!index.find(*collection, *record))
                return false;
            index.erase(t, *collection, *record);
        } else {
            return false;
        }
    }
    t.put("revision", *revision);
    return true;
}

} // namespace

tablecast_db::tablecast_db(std::string id)
    : database_id(std::move(id)),
      short_name(database_id.size() > 4 ? database_id.substr(0, 4) : database_id) {}

std::optional<std::int64_t> tree_revision(const tree& t) {
    return integer(t, "revision");
}

bool tablecast_db::apply_deltas(const tree& response) {
    const auto base = integer(response, "base_revision");
    const auto revision = integer(response, "revision");
    if (!updater) {
        const auto current = tree_revision(data);
        if (!current)
            return false;
        if (base && revision && *base == *revision && *revision == *current)
            return true;
        // One copy: a tree has no move, so building the updater from a
        // temporary would copy the whole database twice.
        updater = std::make_shared<tablecast_db_updater>();
        updater->data = data;
    }
    const auto refuse = [this] {
        updater.reset();
        return false;
    };
    if (!base || !revision)
        return refuse();
    if (tree_revision(updater->data) != base)
        return refuse();
    record_index index(updater->data);
    for (const auto& [unused, delta] : response.get_child("items"))
        if (!apply_delta(updater->data, delta, index))
            return refuse();
    if (auto id = text(response, "database_id"))
        updater->data.put("database_id", *id);
    const auto reached = tree_revision(updater->data);
    if (reached != revision) {
        // A page that brings the copy no further would be asked for again
        // and again from the same revision.
        if (reached == base)
            return refuse();
        return true;
    }
    data.swap(updater->data);
    updater.reset();
    return true;
}

bool tree_apply_delta(tree& t, const tree& delta) {
    record_index index(t);
    return apply_delta(t, delta, index);
}

std::optional<tree::iterator> tree_find_record(tree& t, const std::string& collection_id,
                                               const std::string& record_id) {
    if (collection_id.empty() || record_id.empty())
        return std::nullopt;
    auto items = t.get_child_optional("records.items");
    if (!items)
        return std::nullopt;
    for (auto it = items->begin(); it != items->end(); ++it)
        if (text(it->second, "collection_id") == collection_id &&
            text(it->second, "record_id") == record_id)
            return it;
    return std::nullopt;
}

bool tree_insert_record(tree& t, const std::string& collection_id, const std::string& record_id,
                        const tree& change) {
    if (auto records = t.get_child_optional("records"); records && holds_text(*records))
        return false;
    auto items = t.get_child_optional("records.items");
    if (items && holds_text(*items))
        return false;
    tree record;
    record.put("collection_id", collection_id);
    record.put("record_id", record_id);
    if (!items)
        items = t.put_child("records.items", tree());
    items->push_back(std::make_pair(std::string(), record));
    return tree_apply_field_changes(items->back().second, change);
}

bool tree_apply_field_changes(tree& record, const tree& change) {
    for (const auto& [unused, field] : change.get_child("changes")) {
        const auto type = text(field, "change_type");
        if (!type)
            return false;
        bool applied = false;
        if (*type == "set")
            applied = tree_set_field(record, field);
        else if (*type == "delete")
            applied = tree_delete_field(record, field, std::string());
        if (!applied)
            return false;
    }
    return true;
}

bool tree_set_field(tree& record, const tree& field_change) {
    const auto id = text(field_change, "field_id");
    if (!id || id->empty())
        return false;
    if (auto fields = record.get_child_optional("fields"); fields && holds_text(*fields))
        return false;
    tree_delete_field(record, field_change, *id);
    auto value = field_change.get_child_optional("value");
    if (!value)
        return false;
    tree copied;
    if (!tree_copy_value(*value, copied))
        return false;
    tree field;
    field.put("field_id", *id);
    field.put_child("value", copied);
    auto fields = record.get_child_optional("fields");
    if (!fields)
        fields = record.put_child("fields", tree());
    fields->push_back(std::make_pair(std::string(), field));
    return true;
}

bool tree_delete_field(tree& record, const tree& field_change, const std::string& field_id) {
    std::string id = field_id;
    if (id.empty()) {
        auto own = text(field_change, "field_id");
        if (!own || own->empty())
            return false;
        id = *own;
    }
    auto fields = record.get_child_optional("fields");
    if (!fields)
        return false;
    for (auto it = fields->begin(); it != fields->end(); ++it)
        if (text(it->second, "field_id") == id) {
            fields->erase(it);
            return true;
        }
    return false;
}

bool tree_copy_value(const tree& source, tree& target) {
    const auto type = text(source, "type");
    if (!type || type->empty())
        return false;
    target.put("type", *type);
    const tree::path_type member = key(*type);
    if (*type == "binary" || *type == "string" || *type == "datetime") {
        auto v = source.get_optional<std::string>(member);
        if (!v || v->empty())
            return false;
        target.put(member, *v);
    } else if (*type == "integer") {
        auto v = source.get_optional<std::int64_t>(member);
        if (!v)
            return false;
        target.put(member, *v);
    } else if (*type == "double") {
        auto v = source.get_optional<double>(member);
        if (!v)
            return false;
        target.put(member, *v);
    } else if (*type == "boolean") {
        auto v = source.get_optional<std::string>(member);
        if (!v)
            return false;
        if (*v == "true" || *v == "1")
            target.put(member, "true");
        else if (*v == "false" || *v == "0")
            target.put(member, "false");
        else
            return false;
    } else if (*type != "nan" && *type != "ninf" && *type != "inf" && *type != "null") {
        return false;
    }
    return true;
}

} // namespace velbox::core::detail
