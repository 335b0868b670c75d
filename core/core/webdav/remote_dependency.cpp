// A MKCOL, MOVE or upload refused because the server lacks the parent: the
// task waits for the operation that creates the parent, or gives way to a
// PROPFIND of the parent and a re-evaluation after it.
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

bool webdav_side::queue_remote_dependency(const std::string& key, const util::path& p) {
    node* n = trinity_.find(p);
    if (n != trinity_.end()) {
        std::string first;
        if (pending_remote_target(n, &first) && !first.empty()) {
            end_task(key, task_end_type::finished_and_kept, std::nullopt);
            add_dependency(key, first);
            return true;
        }
    }
    const auto slash = p.native().rfind('/');
    if (slash == std::string::npos)
        return false;
    const util::path parent(p.native().substr(0, slash));
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
    remove_remote_tasks_on_path(parent);
    remove_pending_under_path(parent);
    const std::string propfind = find_or_queue_propfind(parent);
    const std::string reduce = queue_reduce(parent, 3);
    if (!reduce.empty())
        add_dependency(reduce, propfind);
    return true;
}

} // namespace velbox::core::detail
