// What the sync index asks of its neighbours: the server-side operations the
// client knows to be running, and the recent items it fills (recent_items.h).
#pragma once

#include "core/core/index/recent_items.h"

#include <list>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace velbox::core {

// One operation that the server carries out in the background, as the
// client tracks it: a value, copied freely.
struct operation_info {
    // 0 delete, 1 move, 2 copy, 3 upload, 4 clean trash, 5 unknown.
    int kind = 5;
    std::string src;    // account path (no "disk:/"); empty for an upload
    std::string dst;    // empty for a delete
    std::string id;     // the status link, an absolute URL
    std::string type;   // "dir", "file" or "undefined"; empty until known
    std::string method; // of the status link
    // -2 unknown, -1 request failed, 0 in progress, 1 success, 2 failed,
    // 3 not found.
    int status = -2;
    bool updating = false; // a status request is in flight

    // Success, failure and not-found end an operation.
    bool finished() const { return status >= 1 && status <= 3; }
};

// The server's unfinished operations; the index asks it before it treats a
// pending item as settled.
class cloud_operations {
public:
    virtual ~cloud_operations() = default;
    // The unfinished operations whose source or destination is the account
    // path or one of its ancestors, each once, in the tracker's order.
    virtual std::vector<operation_info> operations_on(const std::string& path) = 0;
    virtual bool has_operations_on(const std::string& path) = 0;
};

} // namespace velbox::core
