#include "core/core/base/core_base.h"
#include "core/core/base/core_paths.h"
#include "core/core/base/core_task_types.h"

#include "core/util/file_status.h"
#include "core/util/unicode.h"

#include <vector>

namespace velbox::core::detail {

const std::string& sync_meta_dir_name() {
    static const std::string name = ".sync";
    return name;
}

std::string path_string(const util::path& p) {
    return p.string();
}

std::string normalize_slash_path(const std::string& text) {
    return util::path(text, util::path::normalized).string();
}

bool is_subpath(const util::path& p, const util::path& base, bool case_insensitive) {
    return p.is_inside(base, case_insensitive);
}

bool contains_slash(const std::string& text) {
    return text.find('/') != std::string::npos;
}

util::path relative_path_below(const util::path& p, const util::path& base, bool case_insensitive) {
    auto pi = p.begin();
    auto bi = base.begin();
    for (; bi != base.end(); ++pi, ++bi) {
        if (pi == p.end())
            return util::path();
        const bool same = *pi == *bi || (case_insensitive &&
                                         util::utf8_to_lower(*pi) == util::utf8_to_lower(*bi));
        if (!same)
            return util::path();
    }
    util::path rest;
    for (; pi != p.end(); ++pi)
        rest /= util::path(std::string(*pi));
    return rest;
}

void task_set_target(const std::shared_ptr<core_base::task>& t, const std::string& text) {
    if (t)
        t->set_second_path(util::path(text));
}

util::path core_base::local_path(const util::path& p) {
    return root_ / p;
}

namespace {

// The item's status with links followed; a path that cannot be examined
// reads as nothing.
util::file_status status_of(const util::path& p) {
    util::file_status st;
    util::get_file_status_nothrow(st, p, true);
    return st;
}

} // namespace

// The metadata folder is recognised by identity, so that a link named ".sync"
// elsewhere in the tree that leads to it counts, and an unrelated folder that
// is merely called ".sync" does not.
bool core_base::is_sync_meta_path(const util::path& p) {
    const std::string& name = sync_meta_dir_name();
    if (p.native().find(name) == std::string::npos)
        return false;
    const util::file_status meta = status_of(local_path(name));
    if (!meta.kind.is_directory())
        return false;
    util::path prefix;
    for (auto it = p.begin(); it != p.end(); ++it) {
        prefix /= util::path(std::string(*it));
        if (*it != name)
            continue;
        const util::file_status st = status_of(local_path(prefix));
        if (st.kind.kind() != util::file_kind_none && st.id == meta.id)
            return true;
    }
    return false;
}

bool core_base::is_directory(const util::path& p) {
    if (p.empty())
        return true;
    trinity::node* n = trinity_.find(p);
    if (n != trinity_.end())
        return is_directory_node(n);
    return status_of(local_path(p)).kind.is_directory();
}

bool core_base::is_ignored_file(const util::path& p) {
    if (!ignore_regex_)
        return false;
    return boost::regex_match(p.native(), *ignore_regex_, boost::match_any);
}

bool core_base::is_ignored_dir(const util::path& p) {
    if (!ignore_regex_)
        return false;
    return boost::regex_match(p.native() + "/", *ignore_regex_, boost::match_any);
}

bool core_base::is_ignored(const util::path& p, bool directory) {
    return directory ? is_ignored_dir(p) : is_ignored_file(p);
}

void core_base::set_ignore_pattern(const std::string& text) {
    boost::mutex::scoped_lock lock(mutex_);
    if (text.empty()) {
        ignore_regex_.reset();
        return;
    }
    // Compiled first: an invalid pattern throws and leaves the old one.
    auto compiled = std::make_unique<boost::regex>(text);
    ignore_regex_ = std::move(compiled);
}

void core_base::stamp_task_item(const std::shared_ptr<task>& t) {
    if (!t)
        return;
    const util::path* p = nullptr;
    switch (static_cast<task_type>(t->type_tag())) {
    case task_type::upload_task:
    case task_type::download_task:
    case task_type::photo_upload_task:
    case task_type::mkcol_task:
    case task_type::share_task:
    case task_type::local_mkdir_task:
        p = t->task_path();
        break;
    case task_type::remote_move_task:
    case task_type::local_move_task:
        p = t->second_path();
        break;
    default:
        break;
    }
    if (p && !p->empty())
        trinity_.set_sync_time(*p);
}

} // namespace velbox::core::detail
