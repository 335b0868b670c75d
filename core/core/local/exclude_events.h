// The core events of the exclude list: 20 for an item excluded (state 2),
// refused for its local changes (1) or excluded without force (0), and 21
// for an exclusion that ended.
#pragma once

#include "core/core/index/trinity_item.h"
#include "core/util/core_error.h"

#include <string>

namespace velbox::core::detail {

inline core_event exclude_event(const util::path& p, bool directory, const std::string& url,
                                int state) {
    return core_event::core_event_with_exclude(20, typed_path{p, directory}, url, state);
}

inline core_event exclude_removed_event(const util::path& p, bool directory,
                                        const std::string& url) {
    return core_event::core_event_with_path(21, typed_path{p, directory}, url);
}

// The item's remote side (the stable side for the redundant marker) is a
// collection.
inline bool remote_is_collection_item(const trinity_item& item) {
    return item.has_remote() && item.remote_kind() == 2;
}

} // namespace velbox::core::detail
