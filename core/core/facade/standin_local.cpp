// Least forms of the local-changes, index and transfer layers.
#include "core/core/facade/core_impl.h"

#include <boost/filesystem/operations.hpp>

namespace velbox::core::detail {

void core_impl::on_trinity_event(trinity::node*, trinity::event) {}

void core_impl::on_restore_db_changed() {}

void core_impl::read_exclude(std::function<void()> done, int) {
    if (done)
        strand_.post(done);
}

void core_impl::read_special(const util::path&, std::function<void()> done) {
    if (done)
        strand_.post(done);
}

void core_impl::write_exclude(bool, std::function<void()> done) {
    if (done)
        strand_.post(done);
}

bool core_impl::exclude_write_pending() {
    return false;
}

void core_impl::save_special_if_open(bool) {}

void core_impl::note_local_change(const util::path& p, bool a, bool b, bool c, bool normalise) {
    deferred_changes_.push_back(local_change{p, a, b, c, normalise});
}

void core_impl::write_state(bool) {}

bool core_impl::state_write_pending() {
    return false;
}

void core_impl::reset_state_writer() {}

bool core_impl::make_local_directories(const util::path& p) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(p.native(), ec);
    return !ec;
}

void core_impl::set_upload_mime_type(const util::path& p, const std::string& type, bool flag) {
    mime_notes_.push_back(mime_note{p, type, flag});
}

void core_impl::recompute_item_errors() {}

void core_impl::save_recent_files() {}

void core_impl::load_recent_files() {}

void core_impl::clear_run_tables() {
    task_engine::clear_run_tables();
    deferred_changes_.clear();
}

} // namespace velbox::core::detail
