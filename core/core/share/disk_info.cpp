/*
 * Answers questions about the disk from one property tree, reply_, which a successful GET replaces
 * and a loaded cache file fills. A refresh starts in update, which either sends the GET or arms a
 * timer whose wakeup calls update again; the result comes back in on_update, which stores the tree
 * before it tells anyone. The members share mutex_, which must be recursive because they call each
 * other with it held. Saving and loading go through serialize, which writes and reads the tree as
 * JSON text inside a Boost binary archive. Objects must be owned by a shared_ptr, since the
 * callbacks and the timer use shared_from_this.
 */
#include "core/core/share/disk_info.h"

#include "core/linux/tmp_file.h"

#include "core/util/archive_head.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/stream_translator.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>

#include <fstream>
#include <locale>
#include <sstream>
#include <sys/stat.h>

// An archive here holds a single object and no pointers to it, so Boost need not record its
// address or identity.
BOOST_CLASS_TRACKING(velbox::core::detail::disk_info_impl, boost::serialization::track_never)

namespace velbox::core::detail {

namespace pt = boost::posix_time;

disk_info_impl::disk_info_impl(std::shared_ptr<rest_api_stub> stub, boost::asio::io_service& io,
                               disk_info_options options)
    : disk_info(io), stub_(std::move(stub)), io_service_(io), options_(std::move(options)) {}

// Destruction can come while a wait is armed, because the wakeup holds just a weak pointer.
disk_info_impl::~disk_info_impl() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    timer_.reset();
}

// --- answers ---

// Numbers and flags read in the classic locale, the whole text (blanks
// around it allowed); a flag is 0 or 1, else true or false.
template <class T>
std::optional<T> disk_info_impl::value_at(const char* key) {
    // A missing key and a text that does not convert both give nullopt, and so does any key before
    // the first reply. A dot in the key steps into a child, so "system_folders.downloads" reads
    // "downloads" inside "system_folders".
    boost::recursive_mutex::scoped_lock lock(mutex_);
    boost::optional<T> v;
    // Strings are taken as they stand. Stream extraction would stop at the first blank and refuse
    // a folder name such as "My Files".
    if constexpr (std::is_same_v<T, std::string>) {
        v = reply_.get_optional<std::string>(key);
    } else {
        boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>,
                                                T>
            translate(std::locale::classic());
        v = reply_.get_optional<T>(key, translate);
    }
    return v ? std::optional<T>(*v) : std::nullopt;
}

std::optional<std::string> disk_info_impl::login() {
    return value_at<std::string>("login");
}
std::optional<std::int64_t> disk_info_impl::trash_size() {
    return value_at<std::int64_t>("trash_size");
}
std::optional<std::int64_t> disk_info_impl::total_space() {
    return value_at<std::int64_t>("total_space");
}
std::optional<std::int64_t> disk_info_impl::used_space() {
    return value_at<std::int64_t>("used_space");
}
std::optional<std::int64_t> disk_info_impl::max_file_size() {
    return value_at<std::int64_t>("max_file_size");
}
std::optional<bool> disk_info_impl::is_paid() {
    return value_at<bool>("is_paid");
}
std::optional<bool> disk_info_impl::unlimited_autoupload_enabled() {
    return value_at<bool>("unlimited_autoupload_enabled");
}
std::optional<std::string> disk_info_impl::applications_folder() {
    return value_at<std::string>("system_folders.applications");
}
std::optional<std::string> disk_info_impl::downloads_folder() {
    return value_at<std::string>("system_folders.downloads");
}
std::optional<std::string> disk_info_impl::photostream_folder() {
    return value_at<std::string>("system_folders.photostream");
}
std::optional<std::string> disk_info_impl::screenshots_folder() {
    return value_at<std::string>("system_folders.screenshots");
}

// --- refreshes ---

void disk_info_impl::post_callback(const loaded_handler& callback) {
    // The callback runs later from the io_service, so it does not run inside update while mutex_
    // is held. The captured pointer keeps the object alive until then.
    if (!callback)
        return;
    std::shared_ptr<disk_info> self = shared_from_this();
    io_service_.post([callback, self] { callback(self); });
}

void disk_info_impl::update(loaded_handler callback) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // With a refresh already waiting, or after stop, the caller gets the reply at hand and no
    // second timer is armed.
    if (stopped_ || timer_) {
        post_callback(callback);
        return;
    }
    const pt::ptime now = options_.clock.now();
    // A clock that went back (or stands still) lets the GET go at once.
    if (!last_get_.is_special() && last_get_ < now) {
        // Elapsed time is cut to whole seconds, so the wait errs on the long side. With a spacing
        // of 5 s and the last GET 3.7 s ago, it is 5 - 3 = 2 s; after 5.2 s it is 0 and the GET
        // goes now.
        const long wait = options_.spacing.total_seconds() - (now - last_get_).total_seconds();
        if (wait > 0) {
            // The caller is answered with the present reply. The delayed GET carries no callback,
            // and its result is announced through fire.
            post_callback(callback);
            schedule_update(pt::seconds(wait));
            return;
        }
    }
    cancel_update(); // its callback is never called
    // The start of the GET is what counts, so one that fails also holds back the next.
    last_get_ = now;
    // The request holds a strong pointer, unlike the timer, so the object outlives a GET in
    // flight.
    auto self = shared_from_this();
    canceller_ = stub_->send(
        "/v1/disk", "GET", {},
        [self, callback](const rest_api_result& r, const boost::property_tree::ptree& reply) {
            self->on_update(r, reply, callback);
        },
        "INFO", "", true);
}

void disk_info_impl::on_update(const rest_api_result& r, const boost::property_tree::ptree& reply,
                               const loaded_handler& callback) {
    // The lock ends with the assignment, before the callback and fire run, so this function does
    // not hold mutex_ while they do. A failed GET leaves reply_ unchanged and does not call the
    // callback.
    if (r.succeeded()) {
        {
            boost::recursive_mutex::scoped_lock lock(mutex_);
            reply_ = reply;
        }
        std::shared_ptr<disk_info> self = shared_from_this();
        if (callback)
            callback(self);
        fire(self);
    } else if (r.http_status == 429) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        // The wakeup goes through update and so still obeys the spacing. With the defaults, a GET
        // started at 0 s and refused at 0.4 s wakes at 1.4 s, finds 1 s elapsed, waits 4 s more
        // and is sent at about 5.4 s.
        schedule_update(options_.busy_retry);
    }
}

// Callers hold mutex_. At most one wait exists at a time, so a request made during a wait joins it
// and does not move it.
void disk_info_impl::schedule_update(pt::time_duration wait) {
    if (stopped_ || timer_)
        return;
    // A wakeup may already be queued when its timer is dropped. The number it carries lets
    // on_update_timer tell it from a wait armed later.
    const std::uint64_t generation = ++timer_generation_;
    // The object owns the timer, so a strong pointer in the wakeup would keep the object alive
    // until the wait ends.
    std::weak_ptr<disk_info_impl> weak = shared_from_this();
    timer_ = options_.clock.arm(io_service_, options_.clock.now() + wait, [weak, generation] {
        if (auto self = weak.lock())
            self->on_update_timer(generation);
    });
}

void disk_info_impl::on_update_timer(std::uint64_t generation) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // A wait dropped meanwhile (stop) does nothing.
    if (!timer_ || generation != timer_generation_)
        return;
    // This must come before update, which returns at once while timer_ is set and would then never
    // send the delayed GET.
    timer_.reset();
    update(loaded_handler());
}

// A waiting timer is left alone, so a delayed refresh still takes place after this.
void disk_info_impl::cancel_update() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (canceller_)
        canceller_->cancel();
}

// Nothing in this class clears stopped_ again. Later updates just post their callback, while the
// answers, save and load go on working.
void disk_info_impl::stop() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    stopped_ = true;
    timer_.reset();
    cancel_update();
}

// --- the cache file ---

namespace {

struct archive_refused : std::runtime_error {
    archive_refused() : std::runtime_error("disk information cache: string longer than the file") {}
};

// Writes the bytes through a temporary file of the target's folder, which
// takes a replaced file's permission bits, and renames it over the target; on any
// failure the target stays as it was. The file operations complete on a
// private service run here, so that this returns when the file is in place.
void replace_file(const std::string& target, const std::string& bytes) {
    boost::asio::io_service io;
    // Without this work object run_one could return 0 as soon as no handler is ready, and the wait
    // would end before the file operation does.
    boost::asio::io_service::work work(io);
    tmp_file file(io);
    // Runs handlers one by one until the operation's own handler sets the flag. The handlers refer
    // to locals of replace_file, so each operation must be waited for before the function goes on.
    auto wait = [&io](bool& done) {
        while (!done && io.run_one() > 0) {
        }
    };
    bool done = false;
    boost::system::error_code ec;
    std::string temporary;
    // A rename cannot cross file systems, hence the target's own folder. A bare name such as
    // "disk.cache" has an empty parent, which becomes ".".
    std::string folder = boost::filesystem::path(target).parent_path().string();
    if (folder.empty())
        folder = ".";
    file.async_create(folder, [&](const boost::system::error_code& e, const std::string& path) {
        ec = e;
        temporary = path;
        done = true;
    });
    wait(done);
    if (ec)
        return;
    done = false;
    file.async_write(
        bytes.data(), bytes.size(), 0, [&](const boost::system::error_code& e, std::size_t n) {
            // A short write that reports no error is turned into io_error, so a truncated
            // temporary file is removed and not renamed over the target.
            ec = e ? e
                 : n < bytes.size()
                     ? boost::system::errc::make_error_code(boost::system::errc::io_error)
                     : boost::system::error_code();
            done = true;
        });
    wait(done);
    if (ec) {
        file.remove();
        return;
    }
    done = false;
    file.commit(target, [&](const boost::system::error_code& e) {
        ec = e;
        done = true;
    });
    wait(done);
}

} // namespace

// One template serves both directions, and the branch is picked at compile time.
template <class Archive>
void disk_info_impl::serialize(Archive& ar, unsigned) {
    if constexpr (Archive::is_saving::value) {
        std::ostringstream json;
        try {
            boost::property_tree::write_json(json, reply_, false);
        } catch (const std::exception&) {
            return; // not representable: the archive gets no string
        }
        std::string text = json.str();
        std::string line;
        line.reserve(text.size());
        // write_json ends its text with a line break, which is dropped here. Breaks inside values
        // were already written as escapes, so no data is lost.
        for (char c : text)
            if (c != '\r' && c != '\n')
                line += c;
        ar << line;
    } else {
        // The string as the archive writes one: its length, then its bytes;
        // a length beyond the file is refused before anything is allocated.
        // From here on the reply is the string's: one that cannot be read
        // leaves it empty, as one that does not parse does.
        boost::property_tree::ptree().swap(reply_);
        std::string text;
        try {
            std::size_t length = 0;
            ar >> length;
            // load sets loading_size_ to the file's size. In a file of 200 bytes, a stored length
            // of 5000000 is refused here before the string grows.
            if (length > loading_size_)
                throw archive_refused();
            text.assign(length, '\0');
            if (length > 0)
                ar.load_binary(text.data(), length);
        } catch (const std::exception&) {
            // The exception ends here and does not reach load, which would put the old reply back.
            // A proper archive with a bad string therefore gives an empty reply.
            return;
        }
        read_json_text(text, reply_);
    }
}

void disk_info_impl::save(const std::string& file) {
    // The lock is held until the file is in place, so answers and refreshes wait for the disk.
    boost::recursive_mutex::scoped_lock lock(mutex_);
    std::ostringstream out;
    try {
        boost::archive::binary_oarchive archive(out);
        // The object goes in as const, as Boost expects when saving. The library casts that away
        // to call serialize, which is not const because it also loads.
        archive << static_cast<const disk_info_impl&>(*this);
    } catch (const std::exception&) {
        return;
    }
    replace_file(file, out.str());
}

void disk_info_impl::load(const std::string& file) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which the sign test catches before the cast. The limit itself is
    // still accepted: 16777216 bytes load, one more does not.
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > largest_cache)
        return;
    in.seekg(0, std::ios::beg);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), size))
        return;
    // serialize empties reply_ before it reads, so the way back needs a copy taken beforehand.
    const boost::property_tree::ptree kept = reply_;
    try {
        std::istringstream data(bytes);
        util::check_binary_archive_head(data);
        boost::archive::binary_iarchive archive(data);
        // Must be set before the archive is read, since at 0 serialize would refuse every string
        // that is not empty.
        loading_size_ = bytes.size();
        archive >> *this;
    } catch (const std::exception&) {
        reply_ = kept; // not such an archive: the reply stays
    }
    loading_size_ = 0;
}

std::shared_ptr<disk_info> make_disk_info(const std::shared_ptr<rest_api_stub>& stub,
                                          boost::asio::io_service& io,
                                          const disk_info_options& options) {
    if (!stub)
        return nullptr;
    // The object has to be born in a shared_ptr, or shared_from_this would throw at the first
    // update.
    return std::make_shared<disk_info_impl>(stub, io, options);
}

} // namespace velbox::core::detail
