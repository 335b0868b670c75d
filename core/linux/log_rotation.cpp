// Rotation of the core logs: the live file moves aside under a numbered name and
// is compressed with gzip on the log's private pool while logging goes on in a
// new live file; older archives shift up by one, and the oldest goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "core/linux/file_sink.h"
#include "core/linux/file_source.h"
#include "core/linux/log_stream.h"
#include "core/linux/stream_copier.h"
#include "core/util/unicode.h"

namespace velbox::util {

namespace fs = boost::filesystem;
namespace io = boost::iostreams;

namespace {

// The file name of path as UTF-8 text, bad bytes read as "?", beside its directory.
struct split_name {
    std::string dir;  // with its trailing "/", or empty
    std::string stem; // the file name without its last extension
    std::string ext;  // from the last "." of the file name, or empty
};

split_name split(const std::string& path) {
    split_name s;
    const std::size_t slash = path.rfind('/');
    std::string name = path;
    if (slash != std::string::npos) {
        s.dir = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
    name = utf8_sanitize(name, "?");
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        s.stem = name;
    } else {
        s.stem = name.substr(0, dot);
        s.ext = name.substr(dot);
    }
    return s;
}

bool exists_no_follow(const std::string& path) {
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void rename_quietly(const std::string& from, const std::string& to) {
    boost::system::error_code ec;
    fs::rename(from, to, ec);
}

void remove_quietly(const std::string& path) {
    boost::system::error_code ec;
    fs::remove(path, ec);
}

// Something other than a regular file (a link, a folder) is at path.
bool is_other_than_file(const std::string& path) {
    struct stat sb;
    return ::lstat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode);
}

// Creates the empty archive for the compression to fill: the user's alone,
// and never through a link or onto a file planted under the archive's name
// (which is removed, not written through).
bool create_archive(const std::string& archive) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST)
            return false;
        remove_quietly(archive);
    }
    return false;
}

// Gives the whole archive its name: its bytes on the disk first, then one
// rename.
boost::system::error_code commit_archive(const std::string& partial, const std::string& archive) {
    boost::system::error_code ec;
    const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return boost::system::error_code(errno, boost::system::system_category());
    if (::fsync(fd) != 0)
        ec.assign(errno, boost::system::system_category());
    ::close(fd);
    if (!ec)
        fs::rename(partial, archive, ec);
    return ec;
}

// The archive number at the end of a stem ("core-3" gives 3), if it has one.
bool archive_number(const std::string& stem, std::size_t& dash, std::uint64_t& number) {
    std::size_t first_digit = stem.size();
    while (first_digit > 0 && stem[first_digit - 1] >= '0' && stem[first_digit - 1] <= '9')
        --first_digit;
    if (first_digit == stem.size() || first_digit == 0 || stem[first_digit - 1] != '-')
        return false;
    std::uint64_t n = 0;
    for (std::size_t i = first_digit; i < stem.size(); ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(stem[i] - '0');
        if (n > (~std::uint64_t(0) - digit) / 10)
            return false; // too large to be numbered: treated as a live file
        n = n * 10 + digit;
    }
    dash = first_digit - 1;
    number = n;
    return true;
}

constexpr int compression_level = 9;
constexpr int window_bits = 15;
constexpr int memory_level = 8;
constexpr int cleanup_attempts = 10;

} // namespace

std::string rotated_log_name(const std::string& path, bool temporary, const std::string& suffix) {
    const split_name s = split(path);
    const std::string name = s.dir + s.stem + s.ext;
    return temporary ? name + "." + suffix + ".tmp" : name + ".gz";
}

// What travels with one compression: both streams, the copy and the guard.
struct log_streambuf::compression {
    std::string temporary;
    std::string partial; // the archive while it is written
    std::string archive;
    std::shared_ptr<void> copier;
    std::shared_ptr<io::filtering_ostream> out;
    std::shared_ptr<io::filtering_istream> in;
    rotation_guard guard;
};

void log_streambuf::reopen_rotated() {
    const std::string path = file_name_;
    // Not drop_file(): the log stays open for the logging threads, whose text
    // would otherwise be dropped for as long as the rotation takes (on the
    // writer's thread, while they go on writing). Their line ends wait for the
    // mutex, which the rotation holds.
    file_.reset();
    file_name_.clear();
    rotate_and_open(path);
}

void log_streambuf::rotate_and_open(const std::string& path) {
    rotate(path);
    do_open(path);
}

void log_streambuf::wait_rotation_semaphore() {
    // A wait that fails is repeated; the semaphore's holder always posts it.
    for (;;) {
        try {
            rotation_semaphore_.wait();
            return;
        } catch (const boost::interprocess::interprocess_exception&) {
            std::this_thread::yield();
        }
    }
}

void log_streambuf::rotate(const std::string& path) {
    bool gz_form = false;
    if (!exists_no_follow(path)) {
        if (!exists_no_follow(rotated_log_name(path, false, "")))
            return;
        gz_form = true;
    }
    const std::string current = gz_form ? rotated_log_name(path, false, "") : path;
    const split_name s = split(path);
    const std::uint64_t last = keep_count_ == 0 ? 0 : keep_count_ - 1;

    std::size_t dash = 0;
    std::uint64_t number = 0;
    const bool archive = archive_number(s.stem, dash, number);
    std::string next;
    if (archive) {
        if (number < last)
            next = s.dir + s.stem.substr(0, dash + 1) + std::to_string(number + 1) + s.ext;
    } else if (keep_count_ > 1) {
        next = s.dir + s.stem + "-1" + s.ext;
    }

    if (next.empty()) {
        remove_quietly(current);
        return;
    }
    if (archive) {
        // An archive only shifts, in the form it has.
        rotate(next);
        rename_quietly(current, gz_form ? rotated_log_name(next, false, "") : next);
        return;
    }

    wait_rotation_semaphore();
    rotate(next);
    ++rotation_count_;
    const std::string temporary = rotated_log_name(next, true, std::to_string(rotation_count_));
    rename_quietly(path, temporary);
    boost::interprocess::interprocess_semaphore* semaphore = &rotation_semaphore_;
    rotation_guard guard(static_cast<void*>(semaphore), [](void* p) {
        static_cast<boost::interprocess::interprocess_semaphore*>(p)->post();
    });
    try {
        start_compression(temporary, rotated_log_name(next, false, ""), std::move(guard));
    } catch (...) {
        // The temporary file stays, as after any failed compression; the guard
        // has gone with the failed start.
    }
}

void log_streambuf::start_compression(const std::string& temporary, const std::string& archive,
                                      rotation_guard guard) {
    // What was moved aside must be the log itself: a link planted in its
    // place is dropped, never read through into an archive. (When nothing
    // could be moved, the copy fails for want of anything to read.)
    if (is_other_than_file(temporary)) {
        remove_quietly(temporary);
        return;
    }
    // The archive is written under a name of its own and takes its name
    // only when it is whole: a process killed meanwhile leaves no empty or
    // cut archive among the numbered ones.
    const std::string partial = rotated_log_name(archive, true, std::to_string(rotation_count_));
    if (!create_archive(partial))
        return; // as after a failed compression: the temporary file stays
    std::lock_guard<std::mutex> lock(compression_mutex_);
    boost::asio::io_service& service = pool_->get_io_service();
    auto job = std::make_shared<compression>();
    job->temporary = temporary;
    job->partial = partial;
    job->archive = archive;
    job->guard = std::move(guard);
    job->out = std::make_shared<io::filtering_ostream>();
    job->out->push(
        io::gzip_compressor(io::gzip_params(compression_level, io::zlib::deflated, window_bits,
                                            memory_level, io::zlib::default_strategy)));
    job->in = std::make_shared<io::filtering_istream>();
    job->out->push(core::file_sink(partial, 0, service));
    job->in->push(core::file_source(temporary, 0, service));
    // The job holds the copy and the copy's steps hold the job's handler; the
    // handler releases the job when the copy has completed.
    auto copier = std::make_shared<core::stream_copier>(service);
    job->copier = copier;
    copier_ = copier;
    copier->async_copy(*job->out, *job->in,
                       [this, job](const boost::system::error_code& ec, std::uint64_t n) {
                           on_compressed(ec, n, job);
                       });
}

void log_streambuf::on_compressed(const boost::system::error_code& ec, std::uint64_t,
                                  std::shared_ptr<compression> job) {
    std::lock_guard<std::mutex> lock(compression_mutex_);
    try {
        job->out->reset(); // finishes the gzip data and closes the archive
        job->in->reset();
    } catch (...) {
        // The temporary file stays; the guard goes with the copy's handlers.
        remove_quietly(job->partial);
        return;
    }
    boost::system::error_code result = ec;
    if (!result)
        result = commit_archive(job->partial, job->archive);
    if (result)
        remove_quietly(job->partial); // the text is still in the temporary file
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_->get_io_service());
    cleanup_timer_ = timer;
    timer->expires_from_now(boost::posix_time::milliseconds(1));
    std::weak_ptr<boost::asio::deadline_timer> weak = timer;
    const std::string temporary = job->temporary;
    rotation_guard guard = job->guard;
    timer->async_wait([this, result, temporary, weak, guard](const boost::system::error_code&) {
        remove_compressed_source(result, temporary, weak, cleanup_attempts, guard);
    });
}

void log_streambuf::remove_compressed_source(const boost::system::error_code& ec,
                                             const std::string& temporary,
                                             std::weak_ptr<boost::asio::deadline_timer> timer,
                                             int attempts, rotation_guard guard) {
    std::lock_guard<std::mutex> lock(compression_mutex_);
    if (timer.expired())
        return;
    boost::asio::io_service& service = pool_->get_io_service();
    if (!ec) {
        boost::system::error_code rec;
        fs::remove(temporary, rec);
        if (rec && attempts - 1 != 0) {
            auto retry = std::make_shared<boost::asio::deadline_timer>(service);
            cleanup_timer_ = retry;
            retry->expires_from_now(boost::posix_time::milliseconds(200));
            std::weak_ptr<boost::asio::deadline_timer> weak = retry;
            retry->async_wait(
                [this, ec, temporary, weak, attempts, guard](const boost::system::error_code&) {
                    remove_compressed_source(ec, temporary, weak, attempts - 1, guard);
                });
            return;
        }
    }
    auto done = std::make_shared<boost::asio::deadline_timer>(service);
    cleanup_timer_ = done;
    done->expires_from_now(boost::posix_time::milliseconds(100));
    done->async_wait([this, guard](const boost::system::error_code&) { on_rotation_done(guard); });
}

void log_streambuf::on_rotation_done(rotation_guard guard) {
    { std::lock_guard<std::mutex> lock(compression_mutex_); }
    guard.reset();
}

} // namespace velbox::util
