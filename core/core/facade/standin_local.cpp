// Least forms of the local-changes, index and transfer layers.
#include "core/core/base/core_texts.h"
#include "core/core/facade/core_impl.h"

#include <boost/filesystem/operations.hpp>

namespace velbox::core::detail {



bool core_impl::make_local_directories(const util::path& p) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(p.native(), ec);
    return !ec;
}

void core_impl::clear_idle_tables() {
    account_side::clear_idle_tables();
}

void core_impl::retry_error_items() {
    error_code_ = 0;
    error_path_ = util::path();
    pending_error_code_ = 0;
    pending_error_path_ = util::path();
}

void core_impl::exclude_add_url(const std::string&, bool) {}

void core_impl::clear_run_tables() {
    account_side::clear_run_tables();
}

} // namespace velbox::core::detail
