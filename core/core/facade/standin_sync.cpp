// Least forms of what the index actions ask of the reduce and listing
// queues, the transfer, WebDAV and sharing layers: each records one line in
// the stand-in calls, and the task-queueing ones queue a task whose start
// only records it.
#include "core/core/facade/core_impl.h"

#include <boost/filesystem/operations.hpp>

namespace velbox::core::detail {

namespace {
std::string q(const util::path& p) {
    return "\"" + p.native() + "\"";
}
} // namespace





std::string core_impl::queue_link_propfind_task(const util::path& p) {
    standin_calls_.push_back("queue_link_propfind_task " + q(p));
    return queue_task(std::make_shared<link_propfind_task>(
        [](const std::string&) {}, make_task_key(tag_of(task_type::link_propfind_task), p.native()),
        p));
}

std::string core_impl::queue_link_proppatch_task(const util::path& p, const std::string& target,
                                                 const util::sha256&) {
    standin_calls_.push_back("queue_link_proppatch_task " + q(p) + " \"" + target + "\"");
    return queue_task(std::make_shared<link_proppatch_task>(
        [](const std::string&) {},
        make_task_key(tag_of(task_type::link_proppatch_task), p.native() + "\n" + target), p));
}

std::string core_impl::symlink_aliased_path(const util::path& p) {
    boost::system::error_code ec;
    const auto target = boost::filesystem::canonical(local_path(p).native(), ec);
    if (ec)
        return std::string();
    return make_symlink_alias("disk", target.string());
}

std::string core_impl::absolute_local_path(const std::string& target) {
    return (root_ / util::path(target)).native();
}

std::string core_impl::make_symlink_alias(const std::string& area, const std::string& target) {
    return area + ":" + target;
}

void core_impl::boost_upload_task_priority(const util::path& p, const std::string&) {
    standin_calls_.push_back("boost_upload_task_priority " + q(p));
}

void core_impl::boost_digest_task_priority(const util::path& p, const std::string& share_key) {
    standin_calls_.push_back("boost_digest_task_priority " + q(p) + " " + share_key);
}

void core_impl::retry_uploads_fitting(std::uint64_t available) {
    standin_calls_.push_back("retry_uploads_fitting " + std::to_string(available));
}

} // namespace velbox::core::detail
