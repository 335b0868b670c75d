// The sink that receives the events of the running core.
#pragma once

#include "core/util/core_error.h"

#include <boost/function.hpp>

#include <memory>

namespace velbox::core::detail {

// Receives each list of events of the running core, on the event thread.
using event_sink_function = boost::function<void(const core_event_list&)>;

} // namespace velbox::core::detail
