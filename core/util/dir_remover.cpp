#include "core/util/dir_remover.h"

#include <boost/asio/error.hpp>

namespace velbox::util {

namespace fs = boost::filesystem;

directory_remover_impl::directory_remover_impl(boost::asio::io_service& service)
    : service_(&service) {}

void directory_remover_impl::remove(const fs::path& root, completion_type completion,
                                    callback_type callback) {
    auto t = std::make_shared<task>(*service_, root);
    task_ = t;
    entry_state state{std::move(completion), std::move(callback), t,
                      std::make_shared<std::atomic<bool>>(false)};
    // A root that is a symbolic link is removed as the link: its target's contents
    // are not ours to delete. The walk of an empty path only reports its end.
    boost::system::error_code ec;
    const bool root_is_link = fs::is_symlink(fs::symlink_status(root, ec));
    t->walker.start(root_is_link ? fs::path() : root,
                    [state](const fs::path& entry, const boost::system::error_code&) {
                        return on_entry(state, entry);
                    });
}

void directory_remover_impl::reset_task() {
    task_.reset();
}

bool directory_remover_impl::on_entry(const entry_state& state, const fs::path& entry) {
    std::shared_ptr<task> t = state.current.lock();
    // Only the remover holds the task besides us: when we are the last holder the
    // removal was dropped, possibly while this entry was being handled.
    auto dropped = [&] {
        if (t && t.use_count() > 1)
            return false;
        if (!state.completed->exchange(true))
            state.completion(boost::asio::error::operation_aborted);
        return true;
    };
    if (dropped())
        return false;
    const fs::path parent = entry.parent_path();
    while (!t->pending.empty() && t->pending != parent) {
        if (dropped())
            return false;
        if (state.callback(boost::system::error_code(), t->pending)) {
            boost::system::error_code ec;
            fs::remove(t->root / t->pending, ec);
            if (ec) {
                state.callback(ec, t->pending);
                if (!t->error)
                    t->error = ec;
            }
        }
        t->pending = t->pending.parent_path();
    }
    t->pending = entry;
    if (entry.empty()) {
        if (dropped())
            return false;
        if (!t->error) {
            boost::system::error_code ec;
            fs::remove(t->root, ec);
            if (ec)
                t->error = ec;
        }
        if (!state.completed->exchange(true))
            state.completion(t->error);
    }
    return true;
}

} // namespace velbox::util
