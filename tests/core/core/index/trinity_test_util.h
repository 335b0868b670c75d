// Builders and an event recorder shared by the index tests.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/core/index/trinity.h"
#include "core/util/hashes.h"

namespace velbox::core::testing {

inline util::sha256 sha_of(const std::string& s) {
    return util::compute_sha256(s);
}
inline util::md5 md5_of(const std::string& s) {
    return util::compute_md5(s);
}

// Sets the flag bit that goes with kind: 1 marks a regular file, 2 a directory, and for another
// kind neither bit is set here. The first part of the file id is fixed at 1, so two statuses
// differ in their id by inode alone. The fixed default mtime makes two calls with the same
// arguments give the same status.
inline trinity_local_status status(std::uint32_t kind, std::uint64_t inode, std::uint64_t size = 0,
                                   std::int64_t mtime = 1000) {
    util::file_status st(kind, util::file_id(1, inode), size, mtime);
    if (kind == 1)
        st.kind.set_bit(util::file_flag_regular, true);
    if (kind == 2)
        st.kind.set_bit(util::file_flag_directory, true);
    return trinity_local_status(st);
}

// Size and both hashes come from content, so they cannot disagree: local_file(8, "new") has size 3
// and the hashes of "new".
inline local_item local_file(std::uint64_t inode, const std::string& content,
                             std::int64_t mtime = 1000) {
    content_hashes h{md5_of(content), sha_of(content)};
    return local_item(status(1, inode, content.size(), mtime), h);
}

// Takes the size from the caller, as there is no content to measure, and builds the item without
// hashes.
inline local_item local_unhashed(std::uint64_t inode, std::uint64_t size,
                                 std::int64_t mtime = 1000) {
    return local_item(status(1, inode, size, mtime));
}

inline local_item local_dir(std::uint64_t inode) {
    return local_item(status(2, inode));
}

// The id is a seed: its MD5 becomes the identity, so two calls with the same seed describe the
// same remote item wherever a test puts it.
inline remote_item remote_file(const std::string& id, const std::string& content,
                               const std::string& version = "v1", const std::string& name = "") {
    remote_item r;
    r.hashes.reset(new content_hashes{md5_of(content), sha_of(content)});
    r.identity.id = md5_of(id);
    r.identity.name = name;
    r.identity.version = version;
    r.kind_flags = 1 | 0x10;
    r.size = content.size();
    return r;
}

inline remote_item remote_dir(const std::string& id, const std::string& version = "v1",
                              const std::string& name = "") {
    remote_item r;
    r.identity.id = md5_of(id);
    r.identity.name = name;
    r.identity.version = version;
    r.kind_flags = 2 | 0x20;
    return r;
}

// Keeps the full path as text, taken while the event is handled, so an entry stays readable after
// its node is erased. The handler captures this, so the recorder must stay in place for as long as
// an index may call it.
struct recorder {
    std::vector<std::pair<std::string, trinity::event>> events;

    trinity::event_handler handler() {
        return [this](trinity::node* n, trinity::event e) {
            events.emplace_back(trinity::full_path(n), e);
        };
    }
    void clear() { events.clear(); }
    bool has(const std::string& p, trinity::event e) const {
        for (const auto& [q, f] : events)
            if (q == p && f == e)
                return true;
        return false;
    }
    std::size_t count(trinity::event e) const {
        std::size_t n = 0;
        for (const auto& ev : events)
            n += ev.second == e;
        return n;
    }
};

// An index that has finished its first listings, so that its lines are written.
struct index_fixture {
    std::ostringstream log;
    trinity index{log};
    recorder rec;
    // Built from rec and must stay declared after it, just as index needs log to exist first. The
    // handler points at this fixture's own rec, which a copy of the fixture would not change.
    trinity::event_handler h = rec.handler();

    index_fixture() {
        index.set_ignore_pattern("[.]sync");
        index.set_event_handler(h);
        index.set_listing_state(true, true);
        index.root()->value.flags |= 0x3;
    }
    std::string log_text() const { return log.str(); }
    trinity::node* node(const std::string& p) { return index.find(util::path(p)); }
};

} // namespace velbox::core::testing
