// Least forms of the services of layers not built yet: they carry what the
// core hands them and answer what the core asks.
#pragma once

#include "core/core/base/core_services.h"
#include "core/http/http_client.h"
#include "core/photo/photo_history.h"
#include "core/util/dir_walker.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace velbox::core::detail {

// The core's photo history, seen by its teardown.
class photo_history_holder : public photo_history_service {
public:
    photo_history_holder(boost::asio::io_service& io, std::ostream& log) : history(io, log) {}
    void flush() override { history.flush(); }
    photo_history history;
};

} // namespace velbox::core::detail
