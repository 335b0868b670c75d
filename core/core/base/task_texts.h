// Task descriptions written into the text at hand, for log lines that are
// put together without temporary texts.
#pragma once

#include "core/core/base/core_base.h"

#include <string>
#include <string_view>

namespace velbox::core::detail {

// quote_text(text) appended to out.
void append_quoted(std::string& out, std::string_view text);
// core_base::task_description(key, t) appended to out.
void append_task_description(std::string& out, const std::string& key, const core_base::task* t);

} // namespace velbox::core::detail
