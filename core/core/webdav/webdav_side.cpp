/*
 * Defines the defaulted constructor and destructor of webdav_side out of line.
 */
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

webdav_side::webdav_side() = default;
webdav_side::~webdav_side() = default;

} // namespace velbox::core::detail
