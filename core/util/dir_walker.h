// Reads directories on an I/O service a slice at a time: a flat listing of one
// directory, or a depth-first walk of a tree with directories before their contents.
#pragma once

#include <functional>
#include <list>
#include <memory>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

namespace velbox::util {

class directory_walker_impl {
public:
    // Receives an entry's file name and the recorded error; an empty name ends the listing.
    using list_handler =
        std::function<void(const boost::filesystem::path&, const boost::system::error_code&)>;
    // Receives an entry's path relative to the root and answers whether to go into it;
    // an empty path ends the walk.
    using walk_handler =
        std::function<bool(const boost::filesystem::path&, const boost::system::error_code&)>;

    explicit directory_walker_impl(boost::asio::io_service& service);
    directory_walker_impl(const directory_walker_impl&) = delete;
    directory_walker_impl& operator=(const directory_walker_impl&) = delete;

    void list(const boost::filesystem::path& dir, list_handler handler);
    void start(const boost::filesystem::path& root, walk_handler handler);
    // The running walk finishes the entry in hand, if any, and ends.
    void cancel();

private:
    using stack_type = std::list<boost::filesystem::directory_iterator>;

    struct list_step;
    struct walk_step;

    boost::asio::io_service& service_;
    std::shared_ptr<stack_type> stack_;
    boost::system::error_code error_;
};

} // namespace velbox::util
