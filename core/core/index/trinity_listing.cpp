#include "core/core/index/trinity_listing.h"

#include <cerrno>
#include <sys/stat.h>

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include "core/core/index/trinity.h"
#include "core/util/hashes.h"

namespace velbox::core {

using util::md5;
using util::sha256;

namespace fs = boost::filesystem;

trinity_listing::implementation::implementation(boost::asio::io_service& ios, const util::path& dir,
                                                completion_handler handler, const std::string& root,
                                                std::ostream* log)
    : ios_(ios), dir_(dir), handler_(std::move(handler)), root_(root), log_(log) {}

trinity_listing::implementation::~implementation() = default;

void trinity_listing::implementation::start() {
    boost::mutex::scoped_lock lock(mutex_);
    auto map = std::make_shared<entry_map>();
    std::shared_ptr<implementation> self = shared_from_this();
    walker_ = std::make_shared<util::directory_walker_impl>(ios_);
    walker_->list(fs::path(dir_.string()),
                  [self, map](const fs::path& entry, const boost::system::error_code& ec) {
                      self->on_entry(entry, ec, map);
                  });
}

void trinity_listing::implementation::teardown() {
    boost::mutex::scoped_lock lock(mutex_);
    if (walker_)
        walker_->cancel();
    walker_.reset();
}

void trinity_listing::implementation::complete(const boost::system::error_code& ec,
                                               const std::shared_ptr<entry_map>& map) {
    if (completed_)
        return;
    completed_ = true;
    completion_handler h = handler_;
    ios_.post([h, ec, map]() {
        if (h)
            h(ec, map);
    });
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
    if (!walker_) {
        if (log_)
            *log_ << "LIST " << quoted(dir_.string()) << " cancelled" << std::endl;
        complete(boost::system::error_code(boost::asio::error::operation_aborted), map);
        return;
    }
    if (entry.empty()) {
        complete(ec, map);
        return;
    }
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
    if (exists && S_ISLNK(lst.st_mode)) {
        // A link whose target cannot be followed is still an entry: a broken link.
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
