// The exclude list: the items the user keeps out of synchronisation, each
// known by its local path, its remote path (URL) and its remote id, or by
// some of them; and the "~exclude" file that keeps the list between runs.
#pragma once

#include "core/util/bytes.h"
#include "core/util/hashes.h"
#include "core/util/path.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velbox::core::detail {

struct exclude_item {
    exclude_item(util::path path, std::string url, util::md5 id, bool forced)
        : path_(std::move(path)), url_(std::move(url)), id_(id), forced_(forced) {}

    // Empty while the entry is bound to no local item.
    util::path path_;
    // The remote path below the disk root; empty until known.
    std::string url_;
    // All zero when unknown.
    util::md5 id_;
    // The exclusion holds even over unsynchronised local changes.
    bool forced_ = false;
};

struct exclude_path_tag {};
struct exclude_url_tag {};
struct exclude_id_tag {};

using exclude_items = boost::multi_index_container<
    exclude_item,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<exclude_path_tag>,
            boost::multi_index::member<exclude_item, util::path, &exclude_item::path_>,
            util::path_less>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<exclude_url_tag>,
            boost::multi_index::member<exclude_item, std::string, &exclude_item::url_>>,
        boost::multi_index::hashed_non_unique<
            boost::multi_index::tag<exclude_id_tag>,
            boost::multi_index::member<exclude_item, util::md5, &exclude_item::id_>,
            util::md5::hash>>>;

using exclude_by_path = exclude_items::index<exclude_path_tag>::type;
using exclude_by_url = exclude_items::index<exclude_url_tag>::type;
using exclude_by_id = exclude_items::index<exclude_id_tag>::type;

// The first entry with exactly this key, or the index's end.
exclude_by_path::iterator find_exclude_path(const exclude_items& items, const util::path& p);
exclude_by_url::iterator find_exclude_url(const exclude_items& items, const std::string& url);
exclude_by_id::iterator find_exclude_id(const exclude_items& items, const util::md5& id);

// Whether an entry names the path, or with check_parents one of its
// ancestors; the empty path never is.
bool is_excluded_in(const exclude_items& items, const util::path& p, bool check_parents);

// Keeps of `loaded` (read from the file) what the entries of `added` (made
// since start) name again by URL or path, adding those it lacks; an entry
// kept takes the in-memory `forced_` flag.
exclude_items merge_loaded_excludes(exclude_items loaded, const exclude_items& added);

// What a run's list leaves for the next run: one entry per URL (the first in
// URL order), unbound (empty path, no id), with its flag; entries without a
// URL are dropped.
exclude_items excludes_by_url_only(const exclude_items& items);

// The file image: the records in path order, the end marker, the MD5 of
// all bytes before it. Entries that know only an id are left out: their
// record would read back as the end marker.
void serialize_exclude_items(const exclude_items& items,
                             util::byte_output_vector<std::vector<char>>& out);

// Parses the file while it streams in. A damaged file refuses the bytes
// (write returns 0) and makes close() give EINVAL; nothing is thrown.
class exclude_sink {
public:
    static constexpr std::size_t max_text = 100000;
    static constexpr std::size_t max_id = 1000;

    exclude_sink(std::shared_ptr<exclude_items> target, bool legacy)
        : target_(std::move(target)), legacy_(legacy) {}

    std::size_t write(const char* data, std::size_t n);
    // The end of the stream: success once the list has moved into the target.
    boost::system::error_code close();

    bool completed() const { return !target_ && !error_; }
    const boost::system::error_code& error() const { return error_; }

private:
    void parse();
    void fail();
    void complete();

    std::shared_ptr<exclude_items> target_;
    exclude_items building_;
    std::deque<char> queue_;
    util::md5_hasher hasher_;
    bool legacy_;
    boost::system::error_code error_;
};

// The bytes of one write of the file.
class exclude_source {
public:
    explicit exclude_source(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
    std::int64_t read(char* buffer, std::size_t n);

private:
    std::vector<char> bytes_;
    std::size_t position_ = 0;
};

} // namespace velbox::core::detail
