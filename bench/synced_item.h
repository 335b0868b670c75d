// An index item in sync for the benchmarks: its local, remote and stable
// sides alike, with content digests for a file.
#pragma once

#include "core/core/index/trinity.h"
#include "core/util/hashes.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <cstdint>
#include <string>

namespace velbox::bench {

inline util::file_status synced_status(bool dir, std::uint64_t inode) {
    util::file_status st(dir ? 2u : 1u, util::file_id(1, inode), dir ? 0 : inode * 7,
                         static_cast<std::int64_t>(inode) * 1000);
    st.kind.set_bit(dir ? util::file_flag_directory : util::file_flag_regular, true);
    return st;
}

// `id_seed` makes the remote id; the inode makes the status and the content.
inline core::trinity_item synced_item(const std::string& id_seed, bool dir, std::uint64_t inode) {
    util::file_status st = synced_status(dir, inode);
    core::local_item l{core::trinity_local_status(st)};
    core::remote_item rem;
    rem.identity.id = util::compute_md5(id_seed);
    rem.identity.version = "v1";
    if (dir) {
        rem.kind_flags = 2 | 0x20;
    } else {
        std::string seed = std::to_string(inode);
        l.hashes.reset(
            new core::content_hashes{util::compute_md5(seed), util::compute_sha256(seed)});
        rem.hashes.reset(new core::content_hashes(*l.hashes));
        rem.kind_flags = 1 | 0x10;
        rem.size = st.size;
    }
    core::trinity_item it(core::stable_from_local_remote(l, rem), true);
    it.local.make_redundant();
    it.flags = 3;
    it.sync_time = boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1));
    return it;
}

} // namespace velbox::bench
