// Small readings of an index item's sides that the index-action handlers
// share: kinds and digests with the redundant marker read from the stable
// record.
#pragma once

#include "core/core/index/trinity.h"

#include <cstdint>

namespace velbox::core::detail {

// Local kind (1 file, 2 directory, 3 link); the stable record's for the
// marker; 0 without a local side.
inline std::uint32_t local_kind_of(const trinity_item& it) {
    if (const auto* l = it.local_view())
        return l->status.kind_value();
    return 0;
}

inline bool local_is_directory(const trinity_item& it) {
    return local_kind_of(it) == 2;
}

// Whether the remote side (the stable record for the marker) is a collection.
inline bool remote_is_collection(const trinity_item& it) {
    return it.has_remote() && it.remote_kind() == 2;
}

// The local kind, read from the stable record when the local side is gone
// (the old place of a rename): as it was last synchronized.
inline std::uint32_t synced_local_kind(const trinity_item& it) {
    const auto* s = it.stable_record();
    return it.local.null() && s ? s->status.kind_value() : local_kind_of(it);
}

// A file on both sides: such items are never moved with MOVE. A side that is
// gone reads as it was last synchronized.
inline bool file_on_both_sides(const trinity_item& it) {
    const auto* s = it.stable_record();
    const std::uint32_t remote = it.remote.null() && s ? s->status.kind_value() : it.remote_kind();
    return synced_local_kind(it) == 1 && remote == 1;
}

} // namespace velbox::core::detail
