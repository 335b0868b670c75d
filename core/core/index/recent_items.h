// The items the core synchronised most recently, as the daemon's status
// shows them, and their file "~recent_file_list" in the ".sync" folder. A
// marker "~recent_file_list.lock" stands while a read is in progress: one
// left behind (a damaged list, a process that died) makes the next read or
// write discard the list file.
#pragma once

#include "core/util/path.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/serialization/access.hpp>
#include <boost/serialization/version.hpp>
#include <boost/shared_ptr.hpp>

#include <list>
#include <string>

namespace velbox::core {

class recent_item {
public:
    struct recent_item_impl {
        util::path relative_path;
        util::path local_path; // the sync root joined with the relative path
        unsigned char directory = 0;
        boost::posix_time::ptime time; // UTC, with microseconds
        std::string digest; // SHA-256 as 64 lower-case hex digits, or empty

        template <class Archive>
        void serialize(Archive& ar, unsigned int version);
    };

    // Empty texts, not a directory, the current UTC time.
    recent_item();
    recent_item(const util::path& relative_path, const util::path& local_path, bool directory,
                const boost::posix_time::ptime& time, const std::string& digest);
    // Copies have an implementation of their own.
    recent_item(const recent_item& other);
    recent_item& operator=(const recent_item& other);
    recent_item(recent_item&&) noexcept = default;
    recent_item& operator=(recent_item&&) noexcept = default;

    const util::path& relative_path() const { return impl_->relative_path; }
    const util::path& local_path() const { return impl_->local_path; }
    bool is_directory() const { return impl_->directory != 0; }
    const boost::posix_time::ptime& time() const { return impl_->time; }
    const std::string& digest() const { return impl_->digest; }

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, unsigned int version);

    boost::shared_ptr<recent_item_impl> impl_;
};

class recent_item_list : public std::list<recent_item> {
public:
    using std::list<recent_item>::assign;
    // Copies of the other list's items.
    void assign(const recent_item_list& other);

    // "~recent_file_list" in `folder`; failures are swallowed.
    static void write(const recent_item_list& list, const util::path& folder);
    // False when the file is there but damaged: the list stays as it was,
    // and the marker stays, so that the next read or write discards the file.
    static bool read(recent_item_list& list, const util::path& folder);
    // Discards a list file that a marker left behind says is damaged; false
    // when the folder could not be looked at.
    static bool recover(const util::path& folder);

    static constexpr const char file_name[] = "~recent_file_list";
    static constexpr const char marker_name[] = "~recent_file_list.lock";

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, unsigned int version);
};

} // namespace velbox::core

BOOST_CLASS_VERSION(velbox::core::recent_item_list, 2)
BOOST_CLASS_VERSION(velbox::core::recent_item, 1)
BOOST_CLASS_VERSION(velbox::core::recent_item::recent_item_impl, 2)
