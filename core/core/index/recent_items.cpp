#include "core/core/index/recent_items.h"

#include "core/util/file_replace.h"

#include "core/util/archive_head.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/string.hpp>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace velbox::core {

namespace {

// While a list file is read: its size, and whether an item failed to read.
// Every count and length in the file stands for at least one byte of it, so
// a larger one is damage (a flipped bit), refused before room is made for
// it.
struct recent_read_state {
    std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
    bool damaged = false;
};
char recent_read_state_id;

template <class Archive>
recent_read_state& recent_state_of(Archive& ar) {
    return ar.template get_helper<recent_read_state>(&recent_read_state_id);
}

template <class Archive>
void load_recent_text(Archive& ar, std::string& text) {
    util::load_bounded_text(ar, text, recent_state_of(ar).bytes);
}

} // namespace

// The list's items as the library writes a list: the count, the item
// version, then the items; read one by one after the count is checked.
template <class Archive>
void serialize(Archive& ar, std::list<recent_item>& items, const unsigned int version) {
    if constexpr (Archive::is_saving::value) {
        boost::serialization::save(ar, static_cast<const std::list<recent_item>&>(items), version);
    } else {
        boost::serialization::item_version_type item_version(0);
        boost::serialization::collection_size_type count;
        ar >> BOOST_SERIALIZATION_NVP(count);
        if (boost::serialization::library_version_type(3) < ar.get_library_version())
            ar >> BOOST_SERIALIZATION_NVP(item_version);
        util::check_archive_bound(count, recent_state_of(ar).bytes);
        items.clear();
        for (std::size_t i = 0; i < count; ++i) {
            items.emplace_back();
            ar >> boost::serialization::make_nvp("item", items.back());
            // Raised here, where the item's data has its owner.
            if (recent_state_of(ar).damaged)
                throw std::length_error("recent items: a damaged item");
        }
    }
}

template <class Archive>
void recent_item::recent_item_impl::serialize(Archive& ar, unsigned int version) {
    if constexpr (Archive::is_loading::value) {
        // The library makes this item's data before it hands it to an owner:
        // an exception from here would leak it, so a failure is only marked
        // and the list's loop raises it.
        try {
            std::string relative, local;
            load_recent_text(ar, relative);
            load_recent_text(ar, local);
            ar & directory;
            ar & time;
            if (version >= 2)
                load_recent_text(ar, digest);
            relative_path = util::path(relative);
            local_path = util::path(local);
        } catch (...) {
            recent_state_of(ar).damaged = true;
        }
    } else {
        std::string relative = relative_path.string();
        std::string local = local_path.string();
        ar & relative;
        ar & local;
        ar & directory;
        ar & time;
        if (version >= 2)
            ar & digest;
    }
}

template <class Archive>
void recent_item::serialize(Archive& ar, unsigned int) {
    ar & impl_;
}

template <class Archive>
void recent_item_list::serialize(Archive& ar, unsigned int) {
    ar&static_cast<std::list<recent_item>&>(*this);
}

recent_item::recent_item() : impl_(boost::make_shared<recent_item_impl>()) {
    impl_->time = boost::posix_time::microsec_clock::universal_time();
}

recent_item::recent_item(const util::path& relative_path, const util::path& local_path,
                         bool directory, const boost::posix_time::ptime& time,
                         const std::string& digest)
    : impl_(boost::make_shared<recent_item_impl>()) {
    impl_->relative_path = relative_path;
    impl_->local_path = local_path;
    impl_->directory = directory ? 1 : 0;
    impl_->time = time;
    impl_->digest = digest;
}

recent_item::recent_item(const recent_item& other)
    : impl_(boost::make_shared<recent_item_impl>(*other.impl_)) {}

recent_item& recent_item::operator=(const recent_item& other) {
    if (this != &other)
        impl_ = boost::make_shared<recent_item_impl>(*other.impl_);
    return *this;
}

void recent_item_list::assign(const recent_item_list& other) {
    if (this != &other)
        std::list<recent_item>::assign(other.begin(), other.end());
}

bool recent_item_list::recover(const util::path& folder) {
    try {
        const boost::filesystem::path dir(folder.native());
        if (boost::filesystem::exists(dir / marker_name)) {
            boost::filesystem::remove(dir / file_name);
            boost::filesystem::remove(dir / marker_name);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// The list goes into the file in one rename, so that a failed write leaves
// the previous list whole.
void recent_item_list::write(const recent_item_list& list, const util::path& folder) {
    try {
        if (!recover(folder))
            return;
        std::ostringstream bytes;
        {
            boost::archive::binary_oarchive archive(bytes);
            const recent_item_list copy(list);
            archive << copy;
        }
        util::replace_file((folder / file_name).native(), bytes.str());
    } catch (...) {
    }
}

bool recent_item_list::read(recent_item_list& list, const util::path& folder) {
    try {
        if (!recover(folder))
            return true;
        const std::string marker = (folder / marker_name).native();
        std::ofstream(marker, std::ios::binary | std::ios::app);
        {
            const std::string file = (folder / file_name).native();
            std::ifstream in(file, std::ios::binary);
            if (in.is_open()) {
                util::check_binary_archive_head(in);
                boost::archive::binary_iarchive archive(in);
                recent_state_of(archive).bytes = boost::filesystem::file_size(file);
                // The list changes only once the whole file has been read.
                recent_item_list loaded;
                archive >> loaded;
                list.swap(loaded);
            }
        }
        boost::filesystem::remove(marker);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace velbox::core
