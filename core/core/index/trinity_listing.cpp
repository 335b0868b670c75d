#include "core/core/index/trinity_listing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include "core/core/index/trinity.h"
#include "core/util/hashes.h"

namespace velbox::core {

using util::md5;
using util::sha256;

namespace fs = boost::filesystem;

namespace {

// The place a link names, as the status reader resolves it; empty when the link
// cannot be read.
std::string link_target(const std::string& link) {
    boost::system::error_code ec;
    const fs::path text = fs::read_symlink(fs::path(link), ec);
    if (ec)
        return std::string();
    return fs::absolute(text, fs::path(link).parent_path()).lexically_normal().string();
}

// The completion, posted as the continuation of the walk's last step: the
// thread that ended the walk runs it next instead of waking another one.
struct posted_completion {
    trinity_listing::completion_handler handler;
    boost::system::error_code ec;
    std::shared_ptr<trinity_listing::entry_map> map;

    void operator()() const {
        if (handler)
            handler(ec, map);
    }
    friend bool asio_handler_is_continuation(posted_completion*) { return true; }
};

} // namespace

trinity_listing::implementation::implementation(boost::asio::io_service& ios, const util::path& dir,
                                                completion_handler handler, const std::string& root,
                                                std::ostream* log)
    : ios_(ios), dir_(dir), handler_(std::move(handler)), root_(root), log_(log) {}

trinity_listing::implementation::~implementation() {
    // The stream owns the descriptor the entries are read through.
    if (stream_)
        ::closedir(stream_);
    else if (dir_fd_ >= 0)
        ::close(dir_fd_);
}

namespace {

// A slice hands the service back once it has run for longer than this.
constexpr std::chrono::milliseconds slice_length{100};

struct read_step {
    std::shared_ptr<trinity_listing::implementation> self;
    std::shared_ptr<trinity_listing::entry_map> map;

    void operator()() const { self->read_slice(map); }
    friend bool asio_handler_is_continuation(read_step*) { return true; }
};

} // namespace

void trinity_listing::implementation::start() {
    // The directory is opened by the first slice on the listing's thread, not
    // by the caller, which holds the core's lock.
    boost::mutex::scoped_lock lock(mutex_);
    ios_.post(read_step{shared_from_this(), std::make_shared<entry_map>()});
}

void trinity_listing::implementation::teardown() {
    boost::mutex::scoped_lock lock(mutex_);
    cancelled_ = true;
}

void trinity_listing::implementation::read_slice(const std::shared_ptr<entry_map>& map) {
    auto cancelled = [this] {
        boost::mutex::scoped_lock lock(mutex_);
        return cancelled_;
    };
    if (!stream_) {
        if (cancelled())
            return on_entry(fs::path(), {}, map);
        boost::system::error_code ec;
        const std::string dir = dir_.string();
        if (::access(dir.c_str(), X_OK) != 0 && errno == EACCES)
            return on_entry(fs::path(), {EACCES, boost::system::generic_category()}, map);
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!stream) {
            ec.assign(errno, boost::system::system_category());
            if (fd >= 0)
                ::close(fd);
            return on_entry(fs::path(), ec, map);
        }
        // One descriptor serves the names and the status reads.
        if (dir_fd_ >= 0)
            ::close(dir_fd_);
        stream_ = stream;
        dir_fd_ = ::dirfd(stream_);
    }
    const auto began = std::chrono::steady_clock::now();
    for (unsigned n = 1;; ++n) {
        if (cancelled())
            return on_entry(fs::path(), {}, map);
        // The end of the directory leaves errno as it was; a read error sets
        // it and ends the listing with that error.
        errno = 0;
        const dirent* e = ::readdir(stream_);
        if (!e)
            return on_entry(fs::path(),
                            errno ? boost::system::error_code(errno, boost::system::generic_category())
                                  : boost::system::error_code(),
                            map);
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        on_entry(fs::path(name), {}, map);
        if (n % 64 == 0 && std::chrono::steady_clock::now() - began > slice_length) {
            ios_.post(read_step{shared_from_this(), map});
            return;
        }
    }
}

void trinity_listing::implementation::complete(const boost::system::error_code& ec,
                                               const std::shared_ptr<entry_map>& map) {
    if (completed_)
        return;
    completed_ = true;
    ios_.post(posted_completion{handler_, ec, map});
}

bool trinity_listing::implementation::add_plain_entry(entry_map& map, const fs::path& name) {
    // What the status reader does for a file or a directory, from the open
    // directory: links, special files and failures go the full road.
    struct stat sb;
    if (::fstatat(dir_fd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)))
        return false;
    util::file_status st;
    st.fill_from_stat(sb);
    map.emplace(util::path(name.string()), trinity_item::local_item{trinity_local_status(st)});
    return true;
}

void trinity_listing::implementation::on_entry(const fs::path& entry,
                                               const boost::system::error_code& ec,
                                               const std::shared_ptr<entry_map>& map) {
    boost::mutex::scoped_lock lock(mutex_);
    auto quoted = [](const std::string& p) {
        util::path n(p, util::path::normalized);
        std::string q = "\"";
        q += n.string();
        q += '"';
        return q;
    };
    if (cancelled_) {
        if (log_)
            *log_ << "LIST " << quoted(dir_.string()) << " cancelled" << std::endl;
        complete(boost::system::error_code(boost::asio::error::operation_aborted), map);
        return;
    }
    if (entry.empty()) {
        complete(ec, map);
        return;
    }
    // Entries are read relative to the directory itself, opened on the walk's
    // thread at the first entry; without it every entry takes the full road.
    if (dir_fd_ == -1)
        dir_fd_ = std::max(::open(dir_.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), -2);
    if (dir_fd_ >= 0 && add_plain_entry(*map, entry))
        return;
    const std::string joined = (fs::path(dir_.string()) / entry).string();
    util::file_status st;
    boost::system::error_code sec;
    const bool read = root_.empty() ? util::get_file_status(st, sec, util::path(joined), false)
                                    : util::get_file_status_within(st, sec, util::path(joined),
                                                                   util::path(root_));
    if (read) {
        add_entry(*map, util::path(joined), st);
        return;
    }
    struct stat lst;
    const bool exists = ::lstat(joined.c_str(), &lst) == 0;
    const std::string target = exists && S_ISLNK(lst.st_mode) ? link_target(joined) : "";
    const bool followed =
        !target.empty() && !root_.empty() && util::is_outside_directory(root_, target);
    if (exists && S_ISLNK(lst.st_mode) && !followed) {
        // A link that stays a link is still an entry when its target cannot be read:
        // a broken link. A followed link whose target is gone is dropped; the index
        // keeps the item and marks it as a broken link.
        boost::system::error_code lec;
        if (util::get_file_status(st, lec, util::path(joined), false)) {
            add_entry(*map, util::path(joined), st);
            return;
        }
    }
    const bool gone = !exists && (sec == boost::system::errc::no_such_file_or_directory ||
                                  sec == boost::system::errc::not_a_directory || !sec);
    if (gone) {
        if (log_)
            *log_ << "LIST " << quoted(joined) << " missing" << std::endl;
        return;
    }
    if (log_)
        *log_ << "LIST " << quoted(joined) << " status error \x07 (\"" << sec.value() << ", "
              << sec.message() << "\")" << std::endl;
    // A special file is not an item; any other failure keeps the entry with an
    // empty status, which the index holds as an access error instead of a removal.
    if (exists && sec == boost::system::errc::invalid_argument && !S_ISDIR(lst.st_mode) &&
        !S_ISREG(lst.st_mode))
        return;
    if (followed && (sec == boost::system::errc::no_such_file_or_directory ||
                     sec == boost::system::errc::not_a_directory))
        return;
    map->emplace(util::path(entry.filename().string()), trinity_item::local_item());
}

void trinity_listing::implementation::add_entry(entry_map& map, const util::path& entry,
                                                const util::file_status& st) {
    trinity_item::local_item value{trinity_local_status(st)};
    if (st.kind.kind() == util::file_kind_symlink) {
        fs::path p(entry.string());
        boost::system::error_code ec;
        fs::path text = fs::read_symlink(p, ec);
        std::string target;
        if (ec || text.empty())
            target = p.parent_path().string();
        else if (text.is_absolute())
            target = text.string();
        else
            target = (p.parent_path() / text).string();
        target = util::path(target, util::path::normalized).string();
        sha256 digest = util::compute_sha256(target);
        if (log_)
            *log_ << "SYMLINK \"" << util::path(entry.string(), util::path::normalized).string()
                  << "\" -> \"" << target << "\" hashing (local) to "
                  << digest.to_hex().substr(0, 8) << std::endl;
        value.hashes.reset(new content_hashes{md5(), digest});
    }
    map.emplace(util::path(fs::path(entry.string()).filename().string()), std::move(value));
}

trinity_listing::trinity_listing(boost::asio::io_service& ios, const util::path& dir,
                                 completion_handler handler, const std::string& root,
                                 std::ostream* log)
    : impl_(std::make_shared<implementation>(ios, dir, std::move(handler), root, log)) {
    impl_->start();
}

trinity_listing::~trinity_listing() {
    impl_->teardown();
}

} // namespace velbox::core
