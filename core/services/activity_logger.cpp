#include "core/services/activity_logger.h"

#include "core/linux/file_reader.h"
#include "core/linux/tmp_file.h"
#include "core/util/bytes.h"
#include "core/util/hashes.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>

namespace velbox::util {

namespace {

std::set<std::string> split_values(const std::string& text) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(","));
    return {pieces.begin(), pieces.end()};
}

std::string join_values(const std::set<std::string>& values) {
    std::string out;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it != values.begin())
            out += ',';
        out += *it;
    }
    return out;
}

std::uint32_t now_seconds() {
    return static_cast<std::uint32_t>(std::time(nullptr));
}

boost::posix_time::ptime now_utc() {
    return boost::posix_time::microsec_clock::universal_time();
}

std::uint64_t cap_once(const detail::activity_entry& e, std::uint64_t count) {
    return e.once && count > 1 ? 1 : count;
}

using stored_input = byte_input_vector<std::deque<unsigned char>>;

// Reads a stored text: its varint length, then its bytes. A length beyond
// what is left of the `size` bytes is damage, refused before room is made.
bool read_text(stored_input& in, std::size_t size, std::string& text) {
    std::uint64_t n = 0;
    if (in.read_varint(n).failed)
        return false;
    // A length beyond the bytes left is a failed read, as a short one is:
    // nothing is allocated for it, and nothing after it is read.
    if (n > size - std::min(size, in.offset())) {
        in.failed = true;
        return false;
    }
    text.assign(static_cast<std::size_t>(n), '\0');
    if (n && in.read_bytes(text.data(), text.size()).failed)
        return false;
    return true;
}

void write_text(byte_output& out, const std::string& text) {
    out.write_varint(text.size());
    if (!text.empty())
        out.write_bytes(text.data(), text.size());
}

} // namespace

std::string escape_report_text(const std::string& text) {
    static const char reserved[] = " \"#%&'*+,:;<>?[]^`{|}";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x80 || std::strchr(reserved, c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace detail {

boost::posix_time::ptime activity_logger_impl::unset_time() {
    static const ptime epoch(boost::gregorian::date(2013, 1, 1));
    return epoch;
}

// --- counting ----------------------------------------------------------------------

bool activity_logger_impl::activity_list::merge(const activity_list& other) {
    const bool changed = !entries.empty();
    for (const auto& [code, e] : other.entries) {
        auto it = entries.find(code);
        if (it == entries.end()) {
            entries.emplace(code, e);
            continue;
        }
        activity_entry& live = it->second;
        if (live.is_values != e.is_values)
            continue;
        if (live.is_values)
            live.values.insert(e.values.begin(), e.values.end());
        else
            live.count = cap_once(live, live.count + e.count);
    }
    return changed;
}

activity_logger_impl::activity_logger_impl(boost::asio::io_service& io, path storage,
                                           std::string uid, std::string version,
                                           std::string installation_id,
                                           const core::http::http_connection& connection,
                                           core::http::tls_setup_function tls_setup,
                                           boost::posix_time::time_duration period,
                                           activity_logger_settings settings)
    : io_(io), storage_(std::move(storage)), uid_(std::move(uid)), version_(std::move(version)),
      installation_id_(std::move(installation_id)), tls_setup_(std::move(tls_setup)),
      connection_(connection), period_(period), settings_(std::move(settings)) {
    list_.t = now_seconds();
}

void activity_logger_impl::note_first_record() {
    if (list_.entries.empty() && list_.time <= unset_time()) {
        list_.time = now_utc();
        apply_send_timer_rule();
    }
}

void activity_logger_impl::add_activity(const std::string& code, bool once) {
    std::lock_guard<std::mutex> lock(mutex_);
    note_first_record();
    auto it = list_.entries.find(code);
    if (it == list_.entries.end()) {
        activity_entry e;
        e.count = 1;
        e.once = once;
        list_.entries.emplace(code, std::move(e));
        schedule_save();
        return;
    }
    activity_entry& e = it->second;
    if (once || e.is_values)
        return;
    e.count = cap_once(e, e.count + 1);
    schedule_save();
}

void activity_logger_impl::add_activity_count(const std::string& code, std::uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    note_first_record();
    auto it = list_.entries.find(code);
    if (it == list_.entries.end()) {
        activity_entry e;
        e.count = n;
        list_.entries.emplace(code, std::move(e));
        schedule_save();
        return;
    }
    activity_entry& e = it->second;
    if (e.is_values)
        return;
    e.count = cap_once(e, e.count + n);
    schedule_save();
}

void activity_logger_impl::add_activity_values(const std::string& code,
                                               const std::string& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    note_first_record();
    auto it = list_.entries.find(code);
    if (it == list_.entries.end()) {
        activity_entry e;
        e.is_values = true;
        e.values = split_values(values);
        list_.entries.emplace(code, std::move(e));
        schedule_save();
        return;
    }
    activity_entry& e = it->second;
    if (!e.is_values)
        return;
    const auto pieces = split_values(values);
    e.values.insert(pieces.begin(), pieces.end());
    schedule_save();
}

bool activity_logger_impl::has_activity(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.entries.count(code) != 0;
}

bool activity_logger_impl::is_storage_file(const path& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !storage_.empty() && storage_ == p;
}

void activity_logger_impl::set_identity(const std::string& uid, const std::string& version,
                                        const std::string& installation_id,
                                        const core::http::http_connection& connection,
                                        boost::posix_time::time_duration period) {
    std::lock_guard<std::mutex> lock(mutex_);
    uid_ = uid;
    version_ = version;
    installation_id_ = installation_id;
    if (!connection_.get().equals(connection.get()))
        connection_ = connection;
    if (period != period_) {
        period_ = period;
        apply_send_timer_rule();
    }
}

void activity_logger_impl::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return;
    stopped_ = true;
    if (save_timer_ && !storage_.empty())
        save();
    save_timer_.reset();
    send_timer_.reset();
    request_timer_.reset();
}

activity_logger_impl::activity_list activity_logger_impl::live_list() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
}

std::vector<std::string> activity_logger_impl::pending_paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& r : pending_)
        paths.push_back(r->path);
    return paths;
}

bool activity_logger_impl::request_in_flight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_timer_ != nullptr;
}

// --- timers ------------------------------------------------------------------------

void activity_logger_impl::schedule_save() {
    if (stopped_) {
        if (!storage_.empty())
            save();
        return;
    }
    if (save_timer_)
        return;
    auto timer = std::make_shared<boost::asio::deadline_timer>(io_);
    save_timer_ = timer;
    timer->expires_from_now(settings_.save_delay);
    std::weak_ptr<boost::asio::deadline_timer> weak = timer;
    auto self = shared_from_this();
    timer->async_wait([self, weak](const boost::system::error_code&) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto t = weak.lock();
        if (t && t == self->save_timer_ && !self->storage_.empty())
            self->save();
    });
}

void activity_logger_impl::apply_send_timer_rule() {
    if (period_ == boost::posix_time::time_duration() || send_timer_ ||
        list_.time < unset_time())
        return;
    auto timer = std::make_shared<boost::asio::deadline_timer>(io_);
    send_timer_ = timer;
    timer->expires_at(list_.time + period_);
    std::weak_ptr<boost::asio::deadline_timer> weak = timer;
    auto self = shared_from_this();
    timer->async_wait([self, weak](const boost::system::error_code& ec) {
        if (ec)
            return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto t = weak.lock();
        if (t && t == self->send_timer_)
            self->flush();
    });
}

// --- the storage file --------------------------------------------------------------

std::vector<unsigned char> activity_logger_impl::serialize(const activity_list& list,
                                                           const pending_list& reports) {
    std::vector<unsigned char> image;
    byte_output_vector<std::vector<unsigned char>> out(image);
    const std::uint64_t ms =
        list.time > unset_time() ? (list.time - unset_time()).total_milliseconds() : 0;
    out.write_varint(ms);
    for (const auto& [code, e] : list.entries) {
        if (code.empty())
            continue; // an empty code would end the entries early
        write_text(out, code);
        out.write_varint(e.is_values ? 1 : 0);
        if (e.is_values)
            write_text(out, join_values(e.values));
        else
            out.write_varint(e.count);
    }
    out.write_varint(0);
    out.write_varint32(list.t);
    for (const auto& r : reports)
        if (!r->path.empty())
            write_text(out, r->path);
    out.write_varint(0);
    md5_hasher h;
    h.update(image.data(), image.size());
    h.update(layout_mark, sizeof layout_mark - 1);
    const md5 digest = h.finish();
    image.insert(image.end(), digest.data(), digest.data() + md5::size());
    return image;
}

std::size_t activity_logger_impl::file_source::read(char* data, std::size_t n) {
    const std::size_t give = std::min(n, image_.size() - taken_);
    std::memcpy(data, image_.data() + taken_, give);
    taken_ += give;
    return give;
}

std::size_t activity_logger_impl::file_sink::write(const char* data, std::size_t n) {
    queue_.insert(queue_.end(), data, data + n);
    return n;
}

void activity_logger_impl::file_sink::close() {
    const auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    if (queue_.size() <= 15)
        throw boost::system::system_error(invalid);
    std::vector<unsigned char> content(queue_.begin(), queue_.end() - 16);
    md5 stored;
    std::copy(queue_.end() - 16, queue_.end(), stored.data());
    queue_.clear();
    md5_hasher with_mark;
    with_mark.update(content.data(), content.size());
    md5_hasher plain = with_mark;
    with_mark.update(layout_mark, sizeof layout_mark - 1);
    bool current = true;
    if (!(with_mark.finish() == stored)) {
        if (!(plain.finish() == stored))
            throw boost::system::system_error(invalid);
        current = false;
    }
    std::deque<unsigned char> bytes(content.begin(), content.end());
    stored_input in(bytes);
    std::uint64_t ms = 0;
    in.read_varint(ms);
    list_->time = unset_time() + boost::posix_time::milliseconds(static_cast<std::int64_t>(
                                     std::min<std::uint64_t>(ms, std::uint64_t(1) << 52)));
    for (;;) {
        std::string code;
        if (!read_text(in, bytes.size(), code) || code.empty())
            break;
        activity_entry e;
        std::uint64_t kind = 0;
        if (current && in.read_varint(kind).failed)
            break;
        if (kind != 0) {
            std::string text;
            if (!read_text(in, bytes.size(), text))
                break;
            e.is_values = true;
            e.values = split_values(text);
        } else if (in.read_varint(e.count).failed) {
            break;
        }
        list_->entries.emplace(code, std::move(e)); // the first one read wins
    }
    std::uint64_t t = 0;
    if (in.read_varint(t).failed)
        t = 0;
    list_->t = static_cast<std::uint32_t>(t);
    for (;;) {
        std::string p;
        if (!read_text(in, bytes.size(), p) || p.empty())
            break;
        auto r = std::make_shared<send_params>();
        r->path = std::move(p);
        reports_->push_back(std::move(r));
    }
}

void activity_logger_impl::save() {
    save_timer_.reset();
    if (save_in_flight_) {
        save_again_ = true;
        return;
    }
    save_in_flight_ = true;
    save_again_ = false;
    auto source = std::make_shared<file_source>(serialize(list_, pending_));
    auto writer = std::make_shared<core::tmp_writer>(io_, storage_.native(),
                                                     storage_.parent_path().native(), 16384);
    auto self = shared_from_this();
    writer->async_write(*source, core::tmp_writer::everything, 0,
                        [self, writer, source](const boost::system::error_code& ec,
                                               std::uint64_t) {
                            std::lock_guard<std::mutex> lock(self->mutex_);
                            self->on_saved(ec, false, writer);
                        });
}

void activity_logger_impl::on_saved(const boost::system::error_code& ec, bool committed,
                                    const std::shared_ptr<void>& writer) {
    if (!committed && !ec) {
        auto w = std::static_pointer_cast<core::tmp_writer>(writer);
        auto self = shared_from_this();
        w->async_commit([self, w](const boost::system::error_code& commit_ec) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->on_saved(commit_ec, true, w);
        });
        return;
    }
    // A failed write or replacement leaves the old file; the next change tries again.
    save_in_flight_ = false;
    if (save_again_)
        save();
}

void activity_logger_impl::load_stored() {
    auto list = std::make_shared<activity_list>();
    list->t = now_seconds();
    auto reports = std::make_shared<pending_list>();
    auto self = shared_from_this();
    if (storage_.empty()) {
        io_.post([self, list, reports] {
            self->on_loaded(boost::system::errc::make_error_code(
                                boost::system::errc::no_such_file_or_directory),
                            list, reports);
        });
        return;
    }
    auto sink = std::make_shared<file_sink>(list, reports);
    auto reader = std::make_shared<core::file_reader>(io_, storage_.native(), 16384);
    reader->async_read(*sink, core::file_reader::everything, 0,
                       [self, reader, sink, list, reports](const boost::system::error_code& ec,
                                                           std::uint64_t) {
                           boost::system::error_code failed = ec;
                           try {
                               sink->close();
                           } catch (const boost::system::system_error& e) {
                               if (!failed)
                                   failed = e.code();
                           }
                           if (failed) {
                               list->entries.clear();
                               reports->clear();
                           }
                           self->on_loaded(failed, list, reports);
                       });
}

void activity_logger_impl::on_loaded(const boost::system::error_code& ec,
                                     const std::shared_ptr<activity_list>& list,
                                     const std::shared_ptr<pending_list>& reports) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ec)
        list->entries.clear();
    const ptime live_time = list_.time;
    if (list_.merge(*list))
        schedule_save();
    if (list->time > unset_time() && list->time < live_time) {
        list_.time = list->time;
        send_timer_.reset();
    }
    // Reports cut before the file was read stay, after the ones read.
    pending_list merged = *reports;
    merged.insert(merged.end(), pending_.begin(), pending_.end());
    pending_ = std::move(merged);
    apply_send_timer_rule();
    if (!pending_.empty() && !request_timer_)
        send(pending_.front());
}

// --- reports -----------------------------------------------------------------------

std::string activity_logger_impl::report_path(const activity_list& list) {
    const std::string uuid = boost::uuids::to_string(uuids_());
    std::string p = "/tid=" + compute_md5(uuid).to_base32();
    p += "/t=" + escape_report_text(std::to_string(list.t));
    if (!uid_.empty())
        p += "/uid=" + escape_report_text(uid_);
    if (!version_.empty())
        p += "/ver=" + escape_report_text(version_);
    if (!installation_id_.empty()) {
        p += "/iid=" + compute_md5(installation_id_).to_base32();
        p += "/iid2=" + escape_report_text(installation_id_);
    }
    for (const auto& [code, e] : list.entries)
        p += "/" + escape_report_text(code) + "=" +
             escape_report_text(e.is_values ? join_values(e.values) : std::to_string(e.count));
    p += "/cs=" + compute_md5(p).to_hex();
    p += "/*";
    return p;
}

void activity_logger_impl::send_if_running() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_)
        flush();
}

void activity_logger_impl::flush() {
    std::shared_ptr<send_params> report;
    if (!list_.entries.empty()) {
        report = std::make_shared<send_params>();
        report->path = report_path(list_);
        pending_.push_back(report);
        list_.entries.clear();
        schedule_save();
    } else if (!pending_.empty()) {
        report = pending_.front();
    } else {
        return;
    }
    if (!request_timer_)
        send(report);
}

void activity_logger_impl::send(const std::shared_ptr<send_params>& report) {
    auto timer = std::make_shared<boost::asio::deadline_timer>(io_);
    request_timer_ = timer;
    auto request = std::make_shared<core::http::http_request>(io_);
    const std::string url = "https://" + settings_.click_host + "/click/dtype=vlbx" + report->path;
    auto self = shared_from_this();
    request->async_request(
        "GET", url, core::http::header_map(),
        [self, request, report, timer](const boost::system::error_code& ec) {
            if (ec) {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->on_reply(report, timer, ec, 0);
                return;
            }
            auto headers = std::make_shared<core::http::header_map>();
            request->async_read_response(
                headers.get(), [self, request, report, timer,
                                headers](const boost::system::error_code& ec, std::int64_t status) {
                    request->close(); // the body is never read
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    self->on_reply(report, timer, ec, status);
                });
        },
        connection_, tls_setup_);
    timer->expires_from_now(settings_.request_limit);
    std::weak_ptr<boost::asio::deadline_timer> weak_timer = timer;
    std::weak_ptr<core::http::http_request> weak_request = request;
    timer->async_wait([self, weak_timer, weak_request](const boost::system::error_code& ec) {
        if (ec)
            return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto t = weak_timer.lock();
        auto r = weak_request.lock();
        if (t && t == self->request_timer_ && r)
            r->close(); // the exchange then fails and is retried
    });
}

// A reply that belongs to a dropped or replaced request timer still counts
// for its report (a success removes it), but only the exchange that owns the
// timer goes on to the next step.
void activity_logger_impl::on_reply(const std::shared_ptr<send_params>& report,
                                    const timer_ptr& timer, const boost::system::error_code& ec,
                                    std::int64_t status) {
    const bool current = timer == request_timer_;
    if (ec || status != 200) {
        if (current)
            retry(report);
        return;
    }
    pending_.remove(report);
    list_.time = now_utc();
    schedule_save();
    if (current || !request_timer_) {
        request_timer_.reset();
        if (!pending_.empty())
            send(pending_.front());
    }
}

void activity_logger_impl::retry(const std::shared_ptr<send_params>& report) {
    if (stopped_ || report->retry_count >= 2) {
        request_timer_.reset();
        return;
    }
    ++report->retry_count;
    auto timer = std::make_shared<boost::asio::deadline_timer>(io_);
    request_timer_ = timer;
    timer->expires_from_now(settings_.retry_delay);
    std::weak_ptr<boost::asio::deadline_timer> weak = timer;
    auto self = shared_from_this();
    timer->async_wait([self, weak, report](const boost::system::error_code& ec) {
        if (ec)
            return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto t = weak.lock();
        if (t && t == self->request_timer_)
            self->send(report);
    });
}

} // namespace detail
} // namespace velbox::util
