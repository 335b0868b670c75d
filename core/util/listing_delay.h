#pragma once

#include "core/util/path.h"

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace velbox::util {

// Holds back work on directories for a while. A directory is put on hold
// for a duration; callbacks registered for it or for paths below it are
// collected while the hold lasts; when the hold expires, each collected
// callback is posted to the I/O service once, with its full path and its
// recursion flag. Holding a directory again restarts its hold, holding a
// parent absorbs the holds below it, and releasing a path drops whatever is
// held at or below it.
class listing_delay {
public:
    using callback = std::function<void(const path&, bool recursive)>;
    class implementation;

    explicit listing_delay(boost::asio::io_service& io);
    // Drops every hold without calling anything.
    ~listing_delay();
    listing_delay(const listing_delay&) = delete;
    listing_delay& operator=(const listing_delay&) = delete;

    void delay(const path& directory, std::chrono::microseconds duration);
    // Collects `cb` under the hold at or above `p`; false (and nothing kept)
    // when no such hold exists. A recursive entry stands for its path and
    // everything below it.
    bool add(const path& p, callback cb, bool recursive);
    void release(const path& p);

private:
    std::shared_ptr<implementation> impl_;
};

} // namespace velbox::util
