/*
 * Holds the transfer layer's constructor, destructor and folder creation.
 */
#include "core/core/transfer/transfer_side.h"

#include <boost/filesystem/operations.hpp>

namespace velbox::core::detail {

transfer_side::transfer_side() = default;
transfer_side::~transfer_side() = default;

bool transfer_side::make_local_directories(const util::path& p) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(p.native(), ec);
    // Judged by ec, since create_directories also returns false for an existing folder.
    return !ec;
}

} // namespace velbox::core::detail
