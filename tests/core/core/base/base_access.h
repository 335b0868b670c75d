// Reads and changes the lower layer's members for its tests: the sync root,
// the index, the special-folder tables and the core's flags.
#pragma once

#include "core/core/facade/core_impl.h"

namespace velbox::core::detail {

struct core_test_access {
    static core_base& base(core_impl& c) { return c; }
    static util::path& root(core_impl& c) { return base(c).root_; }
    static std::string& token(core_impl& c) { return base(c).token_; }
    static trinity& index(core_impl& c) { return base(c).trinity_; }
    static std::string& disk_url(core_impl& c) { return base(c).disk_url_; }
    static local_special_table& special(core_impl& c) { return base(c).special_folders_; }
    static default_special_table& defaults(core_impl& c) {
        return base(c).default_special_folders_;
    }
    static bool& index_ready(core_impl& c) { return base(c).index_ready_; }
    static bool& network_enabled(core_impl& c) { return base(c).network_enabled_; }
    static int& status(core_impl& c) { return base(c).status_; }
    static std::shared_ptr<util::directory_remover_impl>& garbage_collector(core_impl& c) {
        return base(c).garbage_collector_;
    }
    static void set_activity_logger(core_impl& c, std::shared_ptr<activity_logger_impl> l) {
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        base(c).activity_logger_ = std::move(l);
    }
    static std::shared_ptr<activity_logger_impl> activity_logger(core_impl& c) {
        boost::recursive_mutex::scoped_lock lock(base(c).activity_mutex_);
        return base(c).activity_logger_;
    }
    static std::unique_ptr<file_tree_hash>& tree_hash(core_impl& c) { return base(c).tree_hash_; }
    static bool& tree_tag_read(core_impl& c) { return base(c).tree_tag_read_; }
    static bool tree_tag_timer_armed(core_impl& c) { return base(c).tree_tag_timer_ != nullptr; }
    static core_timers& timers(core_impl& c) { return base(c).timers_; }
    static std::shared_ptr<restore_uploader>& uploader(core_impl& c) {
        return base(c).restore_uploader_;
    }
    static progress_table& upload_progress(core_impl& c) { return base(c).upload_progress_; }
    static progress_table& download_progress(core_impl& c) { return base(c).download_progress_; }
    static progress_table& queue_progress(core_impl& c) { return base(c).queue_progress_; }
    static recent_item_list& recent_items(core_impl& c) { return base(c).recent_items_; }
    static util::log_stream& log(core_impl& c) { return base(c).log_; }
};

} // namespace velbox::core::detail
