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
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "core/core/index/trinity_item.h"
#include "core/util/dir_walker.h"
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
        // One walked entry (an empty path ends the walk).
        void on_entry(const boost::filesystem::path& entry, const boost::system::error_code& ec,
                      const std::shared_ptr<entry_map>& map);
        // Adds an entry whose status was read.
        void add_entry(entry_map& map, const util::path& entry, const util::file_status& st);

    private:
        void complete(const boost::system::error_code& ec, const std::shared_ptr<entry_map>& map);

        boost::mutex mutex_;
        boost::asio::io_service& ios_;
        std::shared_ptr<util::directory_walker_impl> walker_;
        util::path dir_;
        completion_handler handler_;
        std::string root_;
        std::ostream* log_;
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
