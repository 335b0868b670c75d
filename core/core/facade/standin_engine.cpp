// Least forms of the index, WebDAV, sharing, upload and item-status work that
// the task engine asks for, until the layers that own them take them over.
#include "core/core/facade/core_impl.h"

namespace velbox::core::detail {

namespace {
std::string q(const util::path& p) {
    return "\"" + p.native() + "\"";
}
} // namespace

item_id core_impl::special_item_id(int kind) {
    item_id id;
    id.data()[0] = static_cast<unsigned char>(kind);
    return id;
}

void core_impl::clear_listing_marks(const util::path& p, bool subtree) {
    standin_calls_.push_back("clear_listing_marks " + q(p) + " " + std::to_string(subtree));
}

void core_impl::report_share_result(const util::path& p, const std::shared_ptr<task>&, int status) {
    standin_calls_.push_back("report_share_result " + q(p) + " " + std::to_string(status));
}

void core_impl::report_unshare_result(const util::path& p, const std::shared_ptr<task>&,
                                      int status) {
    standin_calls_.push_back("report_unshare_result " + q(p) + " " + std::to_string(status));
}

void core_impl::report_share_query_result(const util::path& p, const std::shared_ptr<task>&,
                                          int status, const std::string& link) {
    standin_calls_.push_back("report_share_query_result " + q(p) + " " + std::to_string(status) +
                             " \"" + link + "\"");
}

bool core_impl::photostream_folder_usable() {
    return photostream_usable_;
}

} // namespace velbox::core::detail
