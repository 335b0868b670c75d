// Lists one local directory for the index: each entry becomes a local item,
// symbolic links hashed by their resolved target, and the finished map goes
// to the completion handler on the listing's I/O service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <dirent.h>

#include "core/core/index/trinity_item.h"
#include "core/util/file_status.h"
#include "core/util/path.h"

namespace velbox::core {

class trinity_listing {
public:
    using entry_map = std::map<util::path, trinity_item::local_item>;
    using completion_handler =
        std::function<void(const boost::system::error_code&, std::shared_ptr<entry_map>)>;

    class implementation : public std::enable_shared_from_this<implementation> {
    public:
        implementation(boost::asio::io_service& ios, const util::path& dir,
                       completion_handler handler, const std::string& root, std::ostream* log);
        ~implementation();

        void start();
        void teardown();
        // Reads entries off the open directory until it ends or the slice is used up.
        void read_slice(const std::shared_ptr<entry_map>& map);
        // One walked entry (an empty path ends the walk).
        void on_entry(const boost::filesystem::path& entry, const boost::system::error_code& ec,
                      const std::shared_ptr<entry_map>& map);
        // Adds an entry whose status was read.
        void add_entry(entry_map& map, const util::path& entry, const util::file_status& st);

    private:
        void complete(const boost::system::error_code& ec, const std::shared_ptr<entry_map>& map);
        // Reads a plain file or directory through the open directory, without
        // resolving the whole path again; false leaves the entry to the full road.
        bool add_plain_entry(entry_map& map, const boost::filesystem::path& name);

        boost::mutex mutex_;
        boost::asio::io_service& ios_;
        DIR* stream_ = nullptr; // opened by the first slice, on the listing's thread
        bool cancelled_ = false;
        util::path dir_;
        completion_handler handler_;
        std::string root_;
        std::ostream* log_;
        int dir_fd_ = -1; // -2: could not be opened
        bool completed_ = false;
    };

    // Creates the listing and starts it.
    trinity_listing(boost::asio::io_service& ios, const util::path& dir, completion_handler handler,
                    const std::string& root, std::ostream* log);
    ~trinity_listing();
    trinity_listing(const trinity_listing&) = delete;
    trinity_listing& operator=(const trinity_listing&) = delete;

    implementation& impl() { return *impl_; }

private:
    std::shared_ptr<implementation> impl_;
};

} // namespace velbox::core
