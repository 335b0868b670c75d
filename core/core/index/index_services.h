// What the sync index asks of its neighbours: the server-side operations the
// client knows to be running, and the recent-items record it fills.
#pragma once

#include <list>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace velbox::core {

// One server-side operation the client knows to be running.
struct cloud_operation {
    int type = 0; // 1: move
    std::string source;
    std::string target;
};

// The running server-side operations; the index asks it before it treats a
// pending item as settled.
class cloud_operations {
public:
    virtual ~cloud_operations() = default;
    // The running operations whose source or target path equals the path.
    virtual std::vector<cloud_operation> operations_for(const std::string& path) const = 0;
};

struct recent_item;
using recent_item_list = std::list<recent_item>;

// One entry of the list of recently synchronised files.
struct recent_item {
    std::string relative_path;
    std::string full_path;
    bool is_directory = false;
    boost::posix_time::ptime time;
    std::string text;

    static void create(recent_item_list& list, const std::string& relative_path,
                       const std::string& full_path, bool is_directory,
                       const boost::posix_time::ptime& time, const std::string& text) {
        list.push_back(recent_item{relative_path, full_path, is_directory, time, text});
    }
};

} // namespace velbox::core
