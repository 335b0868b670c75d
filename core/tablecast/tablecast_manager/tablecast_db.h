// One mirrored data-sync database as its JSON tree, and the application of
// a deltas response to it: record and field changes go into a working copy,
// which replaces the data only when the whole response, or the last of its
// pages, has been applied, so that readers never see a half-applied state.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velbox::core::detail {

using tree = boost::property_tree::ptree;

class tablecast_db {
public:
    // The working copy of a paged update.
    struct tablecast_db_updater {
        tree data;
    };

    explicit tablecast_db(std::string database_id);

    // Called with `mutex` held. True with an updater left: more pages follow
    // from the updater's revision. True without one: the data is complete.
    // False: the response was refused and the updater is gone. A response
    // without "items", or a change without "changes", throws.
    bool apply_deltas(const tree& response);

    boost::recursive_mutex mutex; // guards everything below
    std::shared_ptr<tablecast_db_updater> updater;
    tree data;
    bool in_flight = false;
    bool pending_update = false;
    // Of the last successful deltas response, or 410 after a first 410.
    std::int64_t last_http_status = 0;
    const std::string database_id;
    const std::string short_name; // the first four characters, for the log
};

// The tree's "revision".
std::optional<std::int64_t> tree_revision(const tree& t);
bool tree_apply_delta(tree& t, const tree& delta);
std::optional<tree::iterator> tree_find_record(tree& t, const std::string& collection_id,
                                               const std::string& record_id);
bool tree_insert_record(tree& t, const std::string& collection_id, const std::string& record_id,
                        const tree& change);
bool tree_apply_field_changes(tree& record, const tree& change);
bool tree_set_field(tree& record, const tree& field_change);
// An empty `field_id` takes the change's own "field_id".
bool tree_delete_field(tree& record, const tree& field_change, const std::string& field_id);
bool tree_copy_value(const tree& source, tree& target);

} // namespace velbox::core::detail
