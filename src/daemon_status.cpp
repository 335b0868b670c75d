// What the daemon tells about itself: the status reply, the ".sync" folder's
// status, owner, events-time and stop-record files, and the periodic
// activity report with its two time accumulators.
#include "src/daemon_server.h"

#include "src/app_settings.h"
#include "src/autostart.h"
#include "src/client_utils.h"
#include "src/messages.h"
#include "src/os_detection.h"
#include "src/text_utils.h"
#include "src/user_paths.h"
#include "src/user_texts.h"

#include "core/core/facade/core_impl.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <cctype>
#include <limits>

namespace velbox {

namespace fs = boost::filesystem;

namespace {

const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));

// The undelimited ISO time "YYYYMMDDTHHMMSS"; false for any other text.
bool parse_iso_time(const std::string& text, boost::posix_time::ptime& out) {
    // Without a 'T', find gives npos: the whole text becomes the date and the time stays empty. So
    // "20240131" and "20240131T" both pass as midnight of that day.
    const auto t = text.find('T');
    const std::string date = text.substr(0, t);
    const std::string time = t == std::string::npos ? std::string() : text.substr(t + 1);
    // An empty string passes this test, so the size checks below have to refuse a missing date.
    // The cast is needed because isdigit is undefined for a negative char.
    auto digits = [](const std::string& s) {
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        return true;
    };
    // Past this line each part is plain digits of a known length, so stoi in num can neither fail
    // nor overflow. A trailing newline after the seconds makes the time seven characters long and
    // is refused.
    if (date.size() != 8 || !digits(date) || !(time.empty() || (time.size() == 6 && digits(time))))
        return false;
    auto num = [](const std::string& s, std::size_t at, std::size_t n) {
        return std::stoi(s.substr(at, n));
    };
    try {
        // The date constructor throws for a day that does not exist, such as month 13 or 30
        // February; the catch turns that into false.
        const boost::gregorian::date d(num(date, 0, 4), num(date, 4, 2), num(date, 6, 2));
        boost::posix_time::time_duration tod;
        if (!time.empty()) {
            const int h = num(time, 0, 2), m = num(time, 2, 2), s = num(time, 4, 2);
            // time_duration does not refuse such values but carries them over: 25 hours would
            // silently become 01:00 of the next day.
            if (h > 23 || m > 59 || s > 59)
                return false;
            tod = boost::posix_time::time_duration(h, m, s);
        }
        out = boost::posix_time::ptime(d, tod);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A clock set back adds nothing.
void add_seconds(state_clock& c) {
    // Both callers set last just before, under the clock's mutex, and start dates from start_clock
    // or the previous take. From 10:00:00 to 10:00:45 adds 45.
    const auto seconds = (c.last - c.start).total_seconds();
    if (seconds > 0)
        c.seconds += static_cast<std::uint64_t>(seconds);
}

} // namespace

std::string progress_percent(std::uint64_t done, std::uint64_t total) {
    // The fraction is cut, not rounded: 2 of 3 gives "66" and 999 of 1000 gives "99". With a total
    // of 0 the quotient is no finite number and its cast is undefined, hence the caller's duty to
    // check.
    return std::to_string(static_cast<std::int64_t>(100.0 * double(done) / double(total)));
}

// --- stop record ---

std::int64_t json_integer_or_zero(const Json::Value& value) {
    // Text such as "3", a bool or null gives 0. A number above the int64 range passes only the
    // second test and comes out negative, so a caller that needs a range must check it itself.
    if (value.isInt64())
        return value.asInt64();
    if (value.isUInt64())
        return static_cast<std::int64_t>(value.asUInt64());
    return 0;
}

std::string stop_info_to_json(const stop_info& info) {
    Json::Value v(Json::objectValue);
    // The three keys must match those parse_stop_info looks up: a key renamed on one side reads
    // back as its default, with no error.
    v["date_time"] = ptime_to_epoch_seconds(info.time);
    v["info_status"] = info.status;
    v["version"] = info.version;
    return json_connection::write_json(v) + "\n";
}

// Each field falls back on its own: a missing or mistyped one keeps version 0, status 0 or the
// epoch, while the others are still taken. If a conversion throws, the fields read before it stay.
stop_info parse_stop_info(const std::string& text) {
    stop_info info;
    info.time = epoch;
    if (text.empty())
        return info;
    try {
        Json::Value root;
        if (!json_connection::parse_json(text, root) || root.type() != Json::objectValue)
            return info;
        if (root.isMember("version"))
            info.version = static_cast<int>(json_integer_or_zero(root["version"]));
        if (root.isMember("info_status")) {
            const std::int64_t s = json_integer_or_zero(root["info_status"]);
            // The bounds are the first and last reasons of stop_info_status. A stored 9 becomes 0
            // and so gives no message; a new reason needs this range widened as well as a case in
            // stop_info_message.
            info.status = s >= 1 && s <= 5 ? static_cast<int>(s) : 0;
        }
        if (root.isMember("date_time") && root["date_time"].isString())
            info.time = ptime_from_epoch_seconds(root["date_time"].asString());
    } catch (const std::exception&) {
    }
    return info;
}

stop_info read_stop_info(const std::string& sync_dir) {
    std::string text;
    // The result is not looked at, as the parser turns an empty or malformed text into the default
    // record.
    read_text_file(cli_stop_info_path(sync_dir), text);
    return parse_stop_info(text);
}

bool write_stop_info(const std::string& sync_dir, int status) {
    stop_info info;
    info.version = 1;
    // The status is stored as given; the range is applied when the record is read.
    info.status = status;
    info.time = boost::posix_time::second_clock::universal_time();
    return write_text_file(cli_stop_info_path(sync_dir), stop_info_to_json(info));
}

void stop_info_message(const std::string& sync_dir, std::string& text,
                       boost::posix_time::ptime& time) {
    const stop_info info = read_stop_info(sync_dir);
    // The time is set whatever the status. A stop with status 0, such as one asked for by a
    // client, gives an empty text but its real time.
    time = info.time;
    switch (info.status) {
    case default_settings::login_error:
        text = translate(context::error, "Login error");
        break;
    case default_settings::version_not_supported:
        text = translate("The current version of Velbox is not supported. Please update.");
        break;
    case default_settings::account_blocked:
        text = translate("Your account has been blocked. Details at: ") + settings().account_page;
        break;
    case default_settings::connection_error:
        text = translate("Connection error");
        break;
    case default_settings::access_denied:
        text = translate("Access denied.");
        break;
    default:
        text.clear();
        break;
    }
}

void remove_stop_info(const std::string& sync_dir) {
    // A record that does not exist is no error. The run calls this only after the core has
    // started, so a start that throws earlier leaves the last stop's reason readable.
    boost::system::error_code ignored;
    fs::remove(cli_stop_info_path(sync_dir), ignored);
}

// --- end of stop record ---

void daemon_server::build_status(Json::Value& value, std::string& text) {
    post([this] { report_activity(6); });
    text.clear();
    // The text is either whole or empty: it is built in out and moved at the end, and a throw
    // clears it. The members already put in value stay there after a throw.
    try {
        int status = 0, error = 0;
        typed_path error_path;
        core::detail::core_queue_details details;
        const auto& core = core_.core();
        core->get_status(&status, &error, &error_path);
        core->get_queue_details(&details);

        std::uint64_t done = 0, total = 0;
        // Status 2 measures digests, any other status uploads and downloads together. Uploads 30
        // done and 70 left with downloads 20 done and 80 left make 50 of 200, shown as 25 %.
        if (status == 2) {
            done = details.digests.done;
            total = done + details.digests.remaining;
        } else {
            done = details.uploads.done + details.downloads.done;
            total = done + details.uploads.remaining + details.downloads.remaining;
        }
        // Only texts go into it: a plain string, not a stream and its locale.
        std::string out;
        out.reserve(1024);
        // With nothing to count there is no progress line and no "size_status" member, and the
        // percentage never divides by zero.
        if (total != 0) {
            Json::Value size(Json::objectValue);
            size["size_completed"] = human_readable_size(done);
            size["size_total"] = human_readable_size(total);
            size["size_percent"] = progress_percent(done, total);
            value["size_status"] = size;
            out += format_text(context::status, "Sync progress: {1}/ {2} ({3} %)",
                               size["size_completed"].asString(), size["size_total"].asString(),
                               size["size_percent"].asString());
            out += '\n';
        }
        // Without network the "internet_access" member is left out altogether; the text still gets
        // its status line, with other words.
        if (network_enabled_) {
            Json::Value access(Json::objectValue);
            access["core_status"] = status;
            access["core_error"] = error;
            access["core_path"] = error_path.path.string();
            value["internet_access"] = access;
        }
        value["sync_dir"] = sync_dir_;
        out +=
            format_text(context::status, "Synchronization core status: {1}",
                        network_enabled_ ? core_status_name(status)
                                         : translate(context::core_status, "no internet access"));
        out += '\n';
        if (network_enabled_ && status == 4) {
            out += format_text(context::status, "Error: {1}", core_error_text(error));
            out += '\n';
            if (!error_path.path.empty()) {
                out += format_text(context::status, "Path: '{1}'", error_path.path.string());
                out += '\n';
            }
        }
        out += format_text(context::status, "Path to Velbox directory: '{1}'", sync_dir_);
        out += '\n';
        out += translate(context::status, "Quota:");
        out += '\n';
        if (quota_received_) {
            // The total has a third part that is not listed by itself, so it can exceed used plus
            // available: 2 GB used, 7 GB available and 1 GB extra show a total of 10 GB. The trash
            // is not added.
            const std::string total_text =
                human_readable_size(quota_used_ + quota_available_ + quota_extra_);
            Json::Value quota(Json::objectValue);
            quota["total"] = total_text;
            quota["used"] = human_readable_size(quota_used_);
            quota["available"] = human_readable_size(quota_available_);
            quota["max"] = human_readable_size(quota_max_file_size_);
            quota["trash_size"] = human_readable_size(quota_trash_);
            value["quota_info"] = quota;
            out += format_text(context::status,
                               "\tTotal: {1}\n\tUsed: {2}\n\tAvailable: {3}\n\tMax file size: "
                               "{4}\n\tTrash size: {5}\n",
                               total_text, quota["used"].asString(), quota["available"].asString(),
                               quota["max"].asString(), quota["trash_size"].asString());
            out += '\n';
        } else {
            out += translate(context::status, "\tThe quota has not been received yet.");
            out += '\n';
        }
        std::list<std::pair<std::string, bool>> items;
        // Items deleted or moved since their sync are dropped by asking the disk. The status
        // follows links, so a link to a folder counts as a folder and a dangling link is dropped.
        for (const auto& r : details.recent_items) {
            boost::system::error_code ec;
            const std::string& rel = r.relative_path().native();
            const fs::file_status st = fs::status(sync_dir_ + "/" + rel, ec);
            if (!ec && fs::exists(st))
                items.emplace_back(rel, fs::is_directory(st));
        }
        report_last_items(out, value, items, "\t");
        text = std::move(out);
    } catch (const std::exception&) {
        text.clear();
    }
}

void daemon_server::report_last_items(std::string& out, Json::Value& value,
                                      const std::list<std::pair<std::string, bool>>& items,
                                      const std::string& indent) {
    out += translate(context::status, "Last synchronized items:");
    out += '\n';
    if (items.empty()) {
        out += indent;
        out += translate(context::status, "None.");
        out += '\n';
        return;
    }
    Json::Value list(Json::arrayValue);
    for (const auto& [path, folder] : items) {
        // An empty path names the sync folder itself, which passes the caller's check for
        // existence.
        if (path.empty())
            continue;
        Json::Value item(Json::objectValue);
        item["is_file"] = !folder;
        item["path"] = path;
        list.append(item);
        out += indent;
        out += format_text(context::status, folder ? "directory: '{1}'" : "file: '{1}'", path);
        out += '\n';
    }
    // An empty list of items returned above without setting this member; null means that there
    // were items but none had a path.
    value["item_complete"] = list.empty() ? Json::Value(Json::nullValue) : list;
}

void daemon_server::write_status_file(std::string& out_path, const std::string& sync_dir,
                                      int status) {
    // The same lock guards the removal, so when out_path is status_file_ itself, its change and
    // its reading cannot overlap.
    boost::mutex::scoped_lock lock(status_mutex_);
    out_path = sync_dir + "/.sync/status";
    // The first line is the process id, the second the status name, with no newline at the end.
    write_file(out_path, std::to_string(::getpid()) + "\n" + core_status_name(status));
}

void daemon_server::write_owner_file(const std::string& uid) {
    // An empty id keeps the owner already on file.
    if (!uid.empty())
        write_file(owner_file_path(sync_dir_), uid);
}

void daemon_server::write_file(const std::string& path, const std::string& text, mode_t mode) {
    // A file that cannot be written keeps its old text; the daemon goes on.
    (void)write_text_file(path, text, mode);
}

void daemon_server::remove_status_file() {
    // The destructor comes here after the core has been shut down, so no late event can write the
    // file again.
    boost::mutex::scoped_lock lock(status_mutex_);
    if (status_file_.empty())
        return;
    boost::system::error_code ignored;
    fs::remove(status_file_, ignored);
}

void daemon_server::arm_events_timer() {
    // This ends the chain of waits. The handler ignores its error code, so a cancelled wait also
    // comes back here; stop has set stopped_ by then, as both run on the strand.
    if (stopped_)
        return;
    check_events_time();
    events_timer_.expires_from_now(settings().events_period);
    events_timer_.async_wait(
        strand_.wrap([this](const boost::system::error_code&) { arm_events_timer(); }));
}

void daemon_server::check_events_time() {
    const std::string file = sync_dir_ + "/.sync/events-time";
    const auto current = now();
    // The clock has to give whole seconds: with a fraction the ISO text gets a decimal part, which
    // parse_iso_time refuses on the next check.
    const std::string now_text = boost::posix_time::to_iso_string(current);
    boost::system::error_code ec;
    // The first check in a folder only starts the count; the first report comes more than a day
    // later.
    if (!fs::exists(fs::status(file, ec)) || ec) {
        write_file(file, now_text);
        return;
    }
    std::string text;
    boost::posix_time::ptime stored;
    // A text that is no such time ends the check: no report, and the file
    // stays until something else replaces it.
    if (!read_text_file(file, text) || !parse_iso_time(text, stored))
        return;
    // The stored time outlives restarts, so starting the daemon often does not report more often.
    // Exactly 24 hours is still too early, 86401 seconds is enough, and a stored time in the
    // future gives a negative difference and waits too.
    if ((current - stored).total_seconds() <= 86400)
        return;
    if (is_autostart_enabled())
        report_activity(27);
    if (config_has_custom_dir())
        report_activity(28);
    // Taking an overrun empties its clock, so this must stay behind the day test: asked at each
    // timer tick, it would throw away the seconds gathered so far.
    if (take_error_overrun())
        report_activity(29);
    if (take_busy_overrun())
        report_activity(30);
    report_activity(0);
    core_.core()->write_activity(os_activity_code(), true);
    core_.facade().report_activity_settings();
    for (launch_tag t : launch_tags_)
        report_activity(t);
    // Written last, so that a report cut short by an exception is made again at the next check.
    write_file(file, now_text);
}

void daemon_server::start_clock(state_clock& c) {
    boost::mutex::scoped_lock lock(c.mutex);
    // A repeated start keeps the first start time: started at 10:00 and again at 10:05, then
    // stopped at 10:10, the clock counts 600 seconds.
    if (c.running)
        return;
    c.running = true;
    c.start = now();
}

void daemon_server::stop_clock(state_clock& c) {
    boost::mutex::scoped_lock lock(c.mutex);
    // Without this a second stop would add the same span again.
    if (!c.running)
        return;
    c.running = false;
    c.last = now();
    add_seconds(c);
}

bool daemon_server::take_overrun(state_clock& c) {
    boost::mutex::scoped_lock lock(c.mutex);
    if (c.running) {
        c.last = now();
        add_seconds(c);
        // The span up to now has been counted, so a clock that keeps running goes on from here and
        // counts no second twice.
        c.start = c.last;
    }
    // The limit is reached at 7200 seconds, two hours: 7000 gathered earlier plus a running span
    // of 200 gives true. The sum is cleared either way, so each report judges only the time since
    // the one before.
    const bool over = c.seconds > 7199;
    c.seconds = 0;
    return over;
}

} // namespace velbox
