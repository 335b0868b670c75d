/*
 * Writes data to a uniquely named temporary file and renames it over the target on commit.
 * tmp_writer pulls blocks from a handler and passes them one at a time to tmp_file, which counts
 * the writes in flight and lets a commit wait for them. The state of one file sits in a shared
 * task: releasing it disowns a file still being created, and commit takes it away from the owner.
 * Where both locks are needed, tmp_file takes its own mutex before the task's. A commit needs a
 * finished creation, otherwise it reports stream_aborted.
 */
#include "core/linux/tmp_file.h"
#include "core/linux/stream_errors.h"

#include "core/util/hashes.h"

#include <boost/asio/error.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace velbox::core {

namespace {

// How many following names are tried when a name is already taken.
constexpr int max_attempts = 1000;

// Falls back to EIO because an errno of 0 would turn a failed call into a success code.
boost::system::error_code system_errno() {
    return boost::system::error_code(errno ? errno : EIO, boost::system::system_category());
}

} // namespace

// tmp_file

tmp_file::tmp_file(boost::asio::io_service& io) : io_service_(io) {}

// Unlinks nothing itself: a created file goes away through remove or commit. Releasing the task
// does make a creation still under way delete its file.
tmp_file::~tmp_file() = default;

std::int64_t tmp_file::current_ticks() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    // The Julian Day Number of 1970-01-01 (2440588) in microseconds, plus the
    // Unix time in microseconds.
    return std::int64_t(tv.tv_sec) * 1000000 + tv.tv_usec + 210866803200000000LL;
}

// Hashes the ticks as eight little-endian bytes, so a value gives the same name on any host. The
// 128-bit digest takes 26 base32 digits, which with "~" and ".tmp" makes the 31 characters
// is_temp_name expects.
std::string tmp_file::temp_name(std::int64_t ticks) {
    unsigned char le[8];
    auto v = static_cast<std::uint64_t>(ticks);
    for (int i = 0; i < 8; ++i)
        le[i] = static_cast<unsigned char>(v >> (8 * i));
    return "~" + util::compute_md5(le, sizeof le).to_base32() + ".tmp";
}

bool tmp_file::is_temp_name(const std::string& name) {
    // The length is tested first, so that name[0] and the compare at 27 stay inside the string.
    if (name.size() != 31 || name[0] != '~' || name.compare(27, 4, ".tmp") != 0)
        return false;
    for (std::size_t i = 1; i < 27; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')))
            return false;
    }
    return true;
}

void tmp_file::async_create(const std::string& directory, create_handler handler,
                            std::int64_t ticks) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = std::make_shared<task>();
    t->file = std::make_shared<pos::posix_file>(io_service_);
    t->file->set_write_behind(); // a temporary file is synced before it is committed
    task_ = t;
    // A ticks value of 0 means the current time; any other value fixes the first name tried.
    try_create(t, directory, ticks ? ticks : current_ticks(), 0, std::move(handler));
}

void tmp_file::try_create(std::shared_ptr<task> t, std::string directory, std::int64_t ticks,
                          int attempt, create_handler handler) {
    const std::string path = (boost::filesystem::path(directory) / temp_name(ticks)).string();
    // The callback holds the file but only a weak pointer to the task, so an owner that lets go
    // during the creation is noticed.
    std::weak_ptr<task> weak = t;
    auto file = t->file;
    file->async_create_exclusive(path, [weak, file, directory, ticks, attempt, path,
                                        handler](const boost::system::error_code& ec) {
        auto t = weak.lock();
        if (!t) {
            // Nobody knows this file any more: do not leave it behind.
            if (!ec) {
                file->close();
                ::unlink(path.c_str());
            }
            handler(stream_aborted, path);
            return;
        }
        // Attempts run from 0 to 999, so 1000 names are tried in all, each from ticks one higher;
        // if the last is taken too, the handler gets file_exists.
        if (ec == boost::system::errc::file_exists && attempt + 1 < max_attempts) {
            try_create(t, directory, ticks + 1, attempt + 1, handler);
            return;
        }
        if (!ec) {
            // A path that is not empty marks the file as ready for write, commit and remove, so it
            // is set before the handler can start any of them.
            boost::mutex::scoped_lock lock(t->mutex);
            t->path = path;
        }
        handler(ec, path);
    });
}

void tmp_file::async_write(const void* data, std::size_t size, std::uint64_t offset,
                           pos::io_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (task_) {
        boost::mutex::scoped_lock task_lock(task_->mutex);
        if (!task_->path.empty()) {
            // Counted before the write starts, so that its completion cannot bring the count down
            // first. The completion also holds the task, which keeps it alive for a waiting
            // commit.
            ++task_->writes_in_flight;
            task_->file->async_write(
                data, size, offset,
                [t = task_, size, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                std::size_t n) {
                    std::function<void()> commit;
                    {
                        boost::mutex::scoped_lock lock(t->mutex);
                        // The first failure is kept for the commit, and a short write without an
                        // error counts as EIO. One bad block thus blocks the rename even if later
                        // writes succeed.
                        if ((ec || n < size) && !t->write_error)
                            t->write_error = ec ? ec
                                                : boost::system::error_code(
                                                      EIO, boost::system::generic_category());
                        // The last write takes the waiting commit out under the lock but runs it
                        // after unlocking, because the commit locks this same mutex.
                        if (--t->writes_in_flight == 0)
                            commit.swap(t->waiting_commit);
                    }
                    handler(ec, n);
                    if (commit)
                        commit();
                });
            return;
        }
    }
    io_service_.post([handler] { handler(stream_aborted, 0); });
}

boost::system::error_code tmp_file::close() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!task_)
        return {};
    // Keeps the task and its path, so remove can still unlink the file afterwards.
    return task_->file->close();
}

void tmp_file::remove() {
    close();
    boost::mutex::scoped_lock lock(mutex_);
    if (!task_)
        return;
    boost::mutex::scoped_lock task_lock(task_->mutex);
    if (task_->path.empty())
        return;
    task_->file->close();
    // A file that is already gone counts as removed. On any other failure the task stays, so
    // remove can be called again.
    if (::unlink(task_->path.c_str()) == 0 || errno == ENOENT) {
        // The lock must go first: the reset may destroy the task, and with it the mutex being
        // held.
        task_lock.unlock();
        task_.reset();
    }
}

// Runs with the task's mutex held and no write in flight. The first error wins and skips the later
// steps, but the close happens in any case; on failure the temporary file is deleted and the
// target keeps its content.
boost::system::error_code tmp_file::replace_target(task& t, const std::string& target) {
    // Every byte must be on disk before the name changes, so that a crash or
    // a failed write never leaves a short target behind.
    boost::system::error_code ec = t.write_error;
    if (!ec)
        ec = t.file->sync();
    // The new content keeps who may read and change the file it replaces.
    struct stat old {};
    // With lstat a symbolic link at the target is not a regular file, so no mode is taken from it,
    // and the rename replaces the link itself. The mask keeps the permission bits only: 0100640
    // gives 0640.
    if (!ec && ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ec = t.file->set_permissions(old.st_mode & 0777);
    auto closed = t.file->close();
    if (!ec)
        ec = closed;
    if (!ec && ::rename(t.path.c_str(), target.c_str()) != 0)
        ec = system_errno(); // a directory at the target fails here (EISDIR)
    if (ec)
        ::unlink(t.path.c_str());
    return ec;
}

void tmp_file::commit(const std::string& target, commit_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    std::shared_ptr<task> t = task_;
    if (t) {
        boost::mutex::scoped_lock task_lock(t->mutex);
        if (!t->path.empty()) {
            // From here on the file belongs to the commit: later writes find
            // no file, and the owner no longer removes it.
            task_.reset();
            // A reference to the service is captured instead of this, since a waiting commit may
            // outlive the tmp_file.
            auto& io = io_service_;
            // Weak: the writes in flight hold the task until the last of
            // them runs this.
            auto finish = [weak = std::weak_ptr<task>(t), target, handler, &io] {
                boost::system::error_code ec = stream_aborted;
                if (auto t = weak.lock()) {
                    boost::mutex::scoped_lock lock(t->mutex);
                    ec = replace_target(*t, target);
                }
                io.post([handler, ec] { handler(ec); });
            };
            // With writes pending, the last one to complete runs the commit on its thread;
            // otherwise the sync and the rename happen right here, on the caller's thread.
            if (t->writes_in_flight > 0) {
                t->waiting_commit = std::move(finish);
                return;
            }
            // finish locks the task's mutex itself, so holding it here would deadlock.
            task_lock.unlock();
            finish();
            return;
        }
    }
    io_service_.post([handler] { handler(stream_aborted); });
}

// tmp_writer::implementation

tmp_writer::implementation::implementation(boost::asio::io_service& io, std::string target,
                                           std::string directory, std::uint64_t buffer_size)
    : io_service_(io), target_(std::move(target)), directory_(std::move(directory)),
      buffer_size_(buffer_size) {}

tmp_writer::implementation::~implementation() {
    close();
}

// Completions are posted, not called, because the callers hold mutex_ and a handler may go
// straight on to commit or close, which lock it again.
void tmp_writer::implementation::post_complete(const std::shared_ptr<write_handler>& handler,
                                               const boost::system::error_code& ec,
                                               std::uint64_t total) {
    io_service_.post([handler, ec, total] { handler->complete(ec, total); });
}

void tmp_writer::implementation::async_write(std::uint64_t size, std::uint64_t offset,
                                             std::shared_ptr<write_handler> handler) {
    boost::mutex::scoped_lock lock(mutex_);
    auto buffer = buffers_.get([this] {
        return std::make_unique<buffer_type>(0, 0, static_cast<std::size_t>(buffer_size_));
    });
    // A reused buffer still carries the last operation's values, so each of these fields is set
    // anew.
    buffer->remaining = size;
    buffer->position = offset;
    buffer->total = 0;
    buffer->block = 0;
    auto self = shared_from_this();
    // The first write creates the file and later ones reuse it. A later one must wait for the
    // creation to finish, as tmp_file answers stream_aborted while it has no path.
    if (!file_) {
        file_ = std::make_unique<tmp_file>(io_service_);
        file_->async_create(directory_, [self, buffer, handler](const boost::system::error_code& ec,
                                                                const std::string&) {
            self->handle_create(ec, buffer, handler);
        });
    } else {
        io_service_.post([self, buffer, handler] { self->handle_create({}, buffer, handler); });
    }
}

tmp_writer::implementation::outcome
tmp_writer::implementation::fill_and_write(const std::shared_ptr<buffer_type>& buffer,
                                           const std::shared_ptr<write_handler>& handler) {
    // The read runs with mutex_ held, so a producer must not call back into this writer.
    std::int64_t n;
    try {
        n = handler->read(buffer->bytes.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    buffer->remaining, buffer->bytes.size())));
    } catch (const boost::system::system_error& e) {
        post_complete(handler, e.code(), 0);
        return outcome::ended;
    } catch (const boost::system::error_code& code) {
        post_complete(handler, code, 0);
        return outcome::ended;
    } catch (...) {
        post_complete(handler, stream_aborted, 0);
        return outcome::ended;
    }
    // Posts no completion for an empty read: the caller does, since it knows the total so far.
    if (n <= 0)
        return outcome::nothing;
    buffer->block = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), buffer->bytes.size());
    auto self = shared_from_this();
    file_->async_write(
        buffer->bytes.data(), static_cast<std::size_t>(buffer->block), buffer->position,
        [self, buffer, handler](const boost::system::error_code& ec, std::size_t written) {
            self->handle_write(ec, written, buffer, handler);
        });
    return outcome::started;
}

void tmp_writer::implementation::handle_create(const boost::system::error_code& ec,
                                               std::shared_ptr<buffer_type> buffer,
                                               std::shared_ptr<write_handler> handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!file_)
        return post_complete(handler, stream_aborted, 0);
    if (ec)
        return post_complete(handler, ec, 0);
    // An empty input succeeds with a total of 0 and leaves an empty file that can be committed.
    if (fill_and_write(buffer, handler) == outcome::nothing)
        post_complete(handler, {}, 0);
}

void tmp_writer::implementation::handle_write(const boost::system::error_code& ec, std::size_t n,
                                              std::shared_ptr<buffer_type> buffer,
                                              std::shared_ptr<write_handler> handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!file_)
        return post_complete(handler, stream_aborted, buffer->total);
    buffer->remaining -= std::min<std::uint64_t>(n, buffer->remaining);
    buffer->position += n;
    buffer->total += n;
    if (ec)
        return post_complete(handler, ec, buffer->total);
    // Has to come before the test for a short block below, which would report these lost bytes as
    // a normal end.
    if (n < buffer->block) // the file took only part of the block: those bytes are lost
        return post_complete(handler,
                             boost::system::error_code(EIO, boost::system::generic_category()),
                             buffer->total);
    // A block that did not fill the buffer was the last. With a buffer of 4096 and a size of 10000
    // the blocks are 4096, 4096 and 1808, and the third ends the write. A size of 8192 ends on a
    // full block, so one more read, for 0 bytes, finds the end.
    if (n < buffer->bytes.size())
        return post_complete(handler, {}, buffer->total);
    if (fill_and_write(buffer, handler) == outcome::nothing)
        post_complete(handler, {}, buffer->total);
}

void tmp_writer::implementation::commit(tmp_file::commit_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (file_) {
        file_->commit(target_, std::move(handler));
        return;
    }
    io_service_.post([handler] { handler(stream_aborted); });
}

void tmp_writer::implementation::close() {
    boost::mutex::scoped_lock lock(mutex_);
    if (file_) {
        // After a commit took the file this does nothing, so closing never deletes committed data.
        file_->remove();
        file_.reset();
    }
}

// tmp_writer

tmp_writer::tmp_writer(boost::asio::io_service& io, const std::string& target,
                       const std::string& directory, std::uint64_t buffer_size)
    : impl_(std::make_shared<implementation>(io, target, directory, buffer_size)) {}

tmp_writer::~tmp_writer() {
    // Pending callbacks share the implementation and can outlive the writer, so waiting for its
    // destructor would be too late; once closed, they find no file_ and complete with
    // stream_aborted.
    impl_->close();
}

} // namespace velbox::core
