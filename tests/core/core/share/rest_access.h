// Reads of the REST objects' state for the tests.
#pragma once

#include "core/core/share/cloud_operations.h"
#include "core/core/share/disk_info.h"

namespace velbox::core::detail {

// Each function holds the object's own mutex_ for a single access, so a test can look in while
// pool threads are at work. The lock ends with the call: two reads in a row may see different
// states.
struct rest_test_access {
    static std::map<std::string, operation_info> operations(cloud_operations_impl& o) {
        boost::recursive_mutex::scoped_lock lock(o.mutex_);
        return o.operations_;
    }
    static bool list_in_flight(cloud_operations_impl& o) {
        boost::recursive_mutex::scoped_lock lock(o.mutex_);
        return o.list_in_flight_;
    }
    static std::size_t update_count(cloud_operations_impl& o) {
        boost::recursive_mutex::scoped_lock lock(o.mutex_);
        return o.updates_.size();
    }
    static bool waiting(disk_info_impl& d) {
        boost::recursive_mutex::scoped_lock lock(d.mutex_);
        return d.timer_ != nullptr;
    }
    // The one function here that changes state: it puts the given tree in place of the stored
    // reply.
    static void set_reply(disk_info_impl& d, const boost::property_tree::ptree& reply) {
        boost::recursive_mutex::scoped_lock lock(d.mutex_);
        d.reply_ = reply;
    }
};

} // namespace velbox::core::detail
