#include "core/core/base/core_base.h"
#include "core/core/base/core_paths.h"

#include "core/util/url_encoding.h"

namespace velbox::core::detail {

std::string join_paths(const std::string& a, const std::string& b) {
    std::string out = a;
    append_path_text(out, b);
    return out;
}

void append_path_text(std::string& a, const std::string& b) {
    if (b.empty())
        return;
    const bool b_slash = b.front() == '/';
    if (a.empty()) {
        a = b_slash ? b.substr(1) : b;
        return;
    }
    const bool a_slash = a.back() == '/';
    if (a_slash && b_slash)
        a.append(b, 1, std::string::npos);
    else if (a_slash || b_slash)
        a += b;
    else
        (a += '/') += b;
}

namespace {

// The alias words of the special-folder kinds 1 to 3.
const char* special_word(int kind) {
    switch (kind) {
    case special_downloads:
        return "downloads";
    case special_photostream:
        return "photostream";
    case special_screenshots:
        return "screenshots";
    default:
        return nullptr;
    }
}

} // namespace

std::string core_base::disk_url() {
    return disk_url_;
}

std::string core_base::remote_root() {
    return join_paths(disk_url_, "disk");
}

// One step of the walk of a path through the index in remote names: the
// component in remote names, and the node the walk goes on from (null once
// the walk has left the index).
std::string core_base::remote_name_step(trinity::node*& at, std::string_view component) {
    std::string name(component);
    if (!at)
        return name;
    trinity::node* child = at->child(component);
    at = child;
    if (child && child->value.has_remote())
        return trinity_.remote_name(child->value, child);
    return name;
}

std::string core_base::to_remote_names(const util::path& p) {
    std::string out;
    trinity::node* at = trinity_.root();
    for (auto component : p)
        append_path_text(out, remote_name_step(at, component));
    return out;
}

std::pair<int, std::string> core_base::classify_special_path(const util::path& p) {
    std::string acc;
    int kind = special_none;
    trinity::node* at = trinity_.root();
    for (auto component : p) {
        append_path_text(acc, remote_name_step(at, component));
        if (kind != special_none)
            continue;
        if (!default_special_folders_.empty()) {
            for (const auto& d : default_special_folders_)
                if (d.url_ == acc) {
                    if (d.classify_)
                        kind = d.type_;
                    break;
                }
        } else {
            for (const auto& s : special_folders_)
                if (s.url_ == acc) {
                    kind = s.type_;
                    break;
                }
        }
        if (kind != special_none)
            acc.clear();
    }
    return {kind, acc};
}

bool core_base::is_in_photostream_folder(const util::path& p) {
    return classify_special_path(p).first == special_photostream;
}

bool core_base::is_special_folder_item(const util::path& p) {
    const auto [kind, rest] = classify_special_path(p);
    return kind != special_none && rest.empty();
}

std::string core_base::remote_path(const util::path& p, bool alias) {
    if (!alias)
        return join_paths(remote_root(), util::url_escape(to_remote_names(p)));
    const auto [kind, rest] = classify_special_path(p);
    if (const char* word = special_word(kind))
        return join_paths(join_paths(disk_url_, word), util::url_escape(rest));
    return join_paths(remote_root(), util::url_escape(rest));
}

std::string core_base::special_folder_url(int kind, bool* safe) {
    for (const auto& s : special_folders_)
        if (s.type_ == kind && !s.url_.empty()) {
            if (safe)
                *safe = (s.flags_ & 2) != 0;
            return s.url_;
        }
    for (const auto& d : default_special_folders_)
        if (d.type_ == kind) {
            if (safe)
                *safe = true;
            return d.url_;
        }
    if (safe)
        *safe = false;
    return std::string();
}

util::path core_base::index_path_of(int kind, bool* safe) {
    return match_path_in_index(special_folder_url(kind, safe));
}

util::path core_base::match_path_in_index(const std::string& text) {
    util::path out;
    trinity::node* at = trinity_.root();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string component = text.substr(pos, end - pos);
        pos = end + 1;
        // An empty component (a leading "/" or a "//") names no child: the
        // walk stops matching there.
        if (component.empty()) {
            at = nullptr;
            continue;
        }
        if (at) {
            // The child by its local name first, then by its remote name.
            trinity::node* child = at->child(std::string_view(component));
            if (!child) {
                child = trinity_.find_remote_from(at, component);
                if (child == trinity_.end())
                    child = nullptr;
            }
            at = child;
            if (child) {
                out /= child->key;
                continue;
            }
        }
        out /= util::path(component);
    }
    return out;
}

} // namespace velbox::core::detail
