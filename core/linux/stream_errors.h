// The error that the file streams hand to a handler whose operation a close
// or a cancel ended.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace velbox::core {

inline const boost::system::error_code stream_aborted = boost::asio::error::operation_aborted;

} // namespace velbox::core
