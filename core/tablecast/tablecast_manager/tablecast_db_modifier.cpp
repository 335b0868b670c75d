#include "core/tablecast/tablecast_manager/tablecast_manager_impl.h"

#include <locale>

namespace velbox::tablecast {

namespace {

struct kind_of : boost::static_visitor<field_value_type> {
    field_value_type operator()(const std::string&) const { return string_type; }
    field_value_type operator()(double) const { return double_type; }
    field_value_type operator()(std::int32_t) const { return integer_type; }
    field_value_type operator()(bool) const { return boolean_type; }
};

// What an output stream writes, booleans as words.
std::string stream_text(const field_variant& v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::boolalpha;
    boost::apply_visitor([&out](const auto& x) { out << x; }, v);
    return out.str();
}

database_delta new_delta() {
    database_delta d;
    d.delta_id = modifier_delta_id;
    return d;
}

} // namespace

tablecast_db_modifier_impl::tablecast_db_modifier_impl(std::shared_ptr<tablecast_manager> manager,
                                                       std::string database_id,
                                                       database_context context, int revision,
                                                       delta_handler handler)
    : delta_(new_delta()), manager_(std::move(manager)), database_id_(std::move(database_id)),
      context_(context), revision_(revision), handler_(std::move(handler)) {}

void tablecast_db_modifier_impl::add_record_change(const std::string& record_id,
                                                   const std::string& collection_id,
                                                   record_change_type kind) {
    record_change c;
    c.kind = kind;
    c.collection_id = collection_id;
    c.record_id = record_id;
    delta_.changes->push_back(std::move(c));
}

record_change* tablecast_db_modifier_impl::find_last_record_change(const std::string& record_id,
                                                                   const std::string& collection_id) {
    for (auto it = delta_.changes->rbegin(); it != delta_.changes->rend(); ++it)
        if (it->record_id == record_id && it->collection_id == collection_id)
            return &*it;
    return nullptr;
}

void tablecast_db_modifier_impl::insert_record(const std::string& record_id,
                                               const std::string& collection_id) {
    add_record_change(record_id, collection_id, record_insert);
}

void tablecast_db_modifier_impl::update_record(const std::string& record_id,
                                               const std::string& collection_id) {
    add_record_change(record_id, collection_id, record_update);
}

void tablecast_db_modifier_impl::set_record(const std::string& record_id,
                                            const std::string& collection_id) {
    add_record_change(record_id, collection_id, record_set);
}

void tablecast_db_modifier_impl::delete_record(const std::string& record_id,
                                               const std::string& collection_id) {
    add_record_change(record_id, collection_id, record_delete);
}

void tablecast_db_modifier_impl::set_field(const std::string& field_id, const field_variant& value,
                                           const std::string& record_id,
                                           const std::string& collection_id) {
    record_change* c = find_last_record_change(record_id, collection_id);
    if (!c)
        return;
    field_change f;
    f.kind = field_set;
    f.field_id = field_id;
    f.value = database_record_field_value(boost::apply_visitor(kind_of(), value),
                                          field_variant(stream_text(value)));
    c->changes->push_back(std::move(f));
}

void tablecast_db_modifier_impl::delete_field(const std::string& field_id,
                                              const std::string& record_id,
                                              const std::string& collection_id) {
    record_change* c = find_last_record_change(record_id, collection_id);
    if (!c)
        return;
    field_change f;
    f.kind = field_delete;
    f.field_id = field_id;
    f.value = database_record_field_value(string_type, field_variant(std::string()));
    c->changes->push_back(std::move(f));
}

// A negative revision is a caller error: the commit is then refused through
// the handler instead of sending an "If-Match" the service cannot hold.
void tablecast_db_modifier_impl::commit() {
    if (revision_ < 0) {
        handler_(op_failure, 0, -1);
        return;
    }
    manager_->apply_delta(database_id_, context_, delta_, revision_, handler_);
}

void tablecast_db_modifier_impl::reset() {
    delta_ = new_delta();
}

} // namespace velbox::tablecast
