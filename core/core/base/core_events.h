// The events the core reports, and the sink that receives them.
#pragma once

#include "core/util/core_error.h"

#include <functional>
#include <list>
#include <memory>

namespace velbox::core {

using core_event_list = std::list<core_event>;

} // namespace velbox::core

namespace velbox::core::detail {

// Receives each list of events of the running core, on the event thread.
using event_sink_function = std::function<void(const core_event_list&)>;

} // namespace velbox::core::detail
