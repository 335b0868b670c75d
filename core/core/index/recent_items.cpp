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

#include <fstream>
#include <sstream>

namespace velbox::core {

template <class Archive>
void recent_item::recent_item_impl::serialize(Archive& ar, unsigned int version) {
    std::string relative = relative_path.string();
    std::string local = local_path.string();
    ar & relative;
    ar & local;
    ar & directory;
    ar & time;
    if (version >= 2)
        ar & digest;
    if (Archive::is_loading::value) {
        relative_path = util::path(relative);
        local_path = util::path(local);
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

void recent_item_list::read(recent_item_list& list, const util::path& folder) {
    try {
        if (!recover(folder))
            return;
        const std::string marker = (folder / marker_name).native();
        std::ofstream(marker, std::ios::binary | std::ios::app);
        {
            std::ifstream in((folder / file_name).native(), std::ios::binary);
            if (in.is_open()) {
                util::check_binary_archive_head(in);
                boost::archive::binary_iarchive archive(in);
                archive >> list;
            }
        }
        boost::filesystem::remove(marker);
    } catch (...) {
    }
}

} // namespace velbox::core
