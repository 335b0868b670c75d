// The upload side's small services: the resume marker of a content in the
// metadata folder's "tmp", the MIME types asked of the owner and cached by
// extension, and the report of a direct upload's status as an item error.
#include "core/core/base/core_texts.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core::detail {

namespace {

// The metadata folder's "tmp", only as a real directory: a link or another
// file there is removed first, so nothing is written through it.
bool ensure_temp_folder(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        if (::unlink(dir.c_str()) != 0)
            return false;
    }
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

std::optional<std::string> mime_extension_key(const util::path& p) {
    const std::string name = util::path(p).filename().native();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

int direct_upload_error_code(int status) {
    static const int codes[] = {0, 1, 3, 13, 5, 14, 15, 8, 9, 2, 10, 11, 6, 0};
    if (status < 0 || status > 13)
        return 1;
    return codes[status];
}

std::string transfer_side::upload_temp_path(const util::sha256& sha) {
    const util::md5 name = util::compute_md5(sha.to_base32() + "/upload");
    return root_.native() + "/.sync/tmp/~" + name.to_base32();
}

void transfer_side::create_resume_marker(const util::sha256& sha) {
    const std::string file = upload_temp_path(sha);
    const std::string dir = root_.native() + "/.sync/tmp";
    // Made here and not on the pool: a marker made later than the PUT's
    // success removed it would stay and send the next upload of the same
    // content to a needless probe.
    if (!ensure_temp_folder(dir))
        return;
    // Created exclusively and never through a link; one that exists stays.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

bool transfer_side::upload_needs_mime_type(upload_task& t) {
    if (t.flags & upload_task::mime_known)
        return false;
    const auto key = mime_extension_key(t.path());
    if (key) {
        auto it = mime_types_.find(*key);
        if (it != mime_types_.end()) {
            t.set_mime_type(it->second);
            log_ << "PUT " << upload_pair(t) << " mime-type set to \"" << it->second
                 << "\" / cached" << std::endl;
            return false;
        }
    }
    if (!(t.flags & upload_task::mime_requested) && event_sink_) {
        post_core_events(core_event::core_event_with_path_descriptor(18, typed_path{t.path()}));
        t.flags |= upload_task::mime_requested;
    }
    return true;
}

void transfer_side::set_upload_mime_type(const util::path& p, const std::string& type, bool flag) {
    auto range = tasks_.get<task_index::by_path>().equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
        if ((*it)->type_tag() != upload_tag)
            continue;
        auto t = std::dynamic_pointer_cast<upload_task>(*it);
        if (t && !(t->flags & upload_task::mime_known)) {
            t->set_mime_type(type);
            const std::string key = t->key();
            log_ << "PUT " << upload_pair(*t) << " mime-type set to \"" << type << "\""
                 << std::endl;
            wake_task(key);
        }
        break;
    }
    if (flag)
        if (const auto key = mime_extension_key(p))
            mime_types_[*key] = type;
}

void transfer_side::report_direct_upload_status(int status, const util::path& p) {
    const int code = direct_upload_error_code(status);
    if (code == 0)
        return;
    if (direct_upload_error_ == 0) {
        direct_upload_error_ = code;
        direct_upload_error_path_ = p;
    }
    post_core_events(
        core_event::core_event_with_path_error(14, typed_path{p, is_directory(p)}, code));
}

} // namespace velbox::core::detail
