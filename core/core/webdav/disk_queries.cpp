// The account's trash state and quota figures: a Depth-0 PROPFIND each, on
// the trash collection and on the disk root. The quota query runs forced for
// the owner's request or as an ordinary poll, spaced 5 s apart and retried
// while it fails; an ordinary quota reply is followed by the trash query on
// the same connection.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_paths.h"
#include "core/core/digest/digest_services.h"
#include "core/core/local/special_folders.h"
#include "core/core/webdav/webdav_side.h"

#include <charconv>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

// An unsigned decimal number that fits 64 bits, nothing else.
std::optional<std::uint64_t> decimal(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    if (text.empty() || r.ec != std::errc() || r.ptr != end)
        return std::nullopt;
    return value;
}

int refusal_kind(std::int64_t status) {
    return status == 401 || status == 403 ? 1 : 0;
}

} // namespace

// --- scheduling -----------------------------------------------------------------

void webdav_side::schedule_quota_poll(int reason) {
    if (reason == 0) {
        // The owner asked: sent even while the core does not sync.
        const std::string url = remote_root() + "/";
        auto request = acquire_http_request(url);
        quota_request_ = util::make_pool_io_object<stream_request, 1>(pool_, request);
        if (quota_request_->get_request())
            quota_propfind(0, quota_request_);
        else
            quota_request_.reset();
        return;
    }
    auto& poll = trash_poll_;
    if (!poll.reasons.empty()) {
        // A query waits for its timer (it takes the stronger reason) or runs
        // (its reply answers for this one too).
        if (poll.timer && reason == 3)
            poll.reasons.front() = 3;
        return;
    }
    poll.reasons.push_back(reason);
    const ptime now = task_now();
    const duration spacing = timers_.trash_poll_short;
    if (poll.last && *poll.last < now && now - *poll.last < spacing) {
        arm_quota_poll_timer(spacing - (now - *poll.last));
        return;
    }
    const std::string url = remote_root() + "/";
    auto request = make_request(url);
    if (!request) {
        arm_quota_poll_timer(spacing);
        return;
    }
    quota_propfind(reason, util::make_pool_io_object<stream_request, 1>(pool_, request));
    poll.last = std::make_unique<ptime>(now);
}

void webdav_side::restart_quota_poll() {
    trash_poll_.reasons.clear();
    if (!can_work())
        return;
    trash_poll_.reasons.push_back(2);
    arm_quota_poll_timer(timers_.trash_poll_short);
}

void webdav_side::arm_quota_poll_timer(duration d) {
    boost::weak_ptr<webdav_side> weak = weak_self_as<webdav_side>();
    auto handle = std::make_shared<std::weak_ptr<void>>();
    // Replacing the handle drops the older wait.
    trash_poll_.timer = arm_at(task_now() + d, [weak, handle] {
        if (auto self = weak.lock()) {
            boost::mutex::scoped_lock lock(self->mutex_);
            self->on_quota_poll_timer(*handle);
        }
    });
    *handle = trash_poll_.timer;
}

void webdav_side::on_quota_poll_timer(const std::weak_ptr<void>& timer) {
    const auto alive = timer.lock();
    if (!alive || alive != trash_poll_.timer)
        return;
    trash_poll_.timer.reset();
    const int reason = trash_poll_.reasons.empty() ? 2 : trash_poll_.reasons.front();
    trash_poll_.reasons.clear();
    schedule_quota_poll(reason);
}

void webdav_side::clear_run_tables() {
    transfer_side::clear_run_tables();
    first_quota_reply_ = false;
}

// --- sending ------------------------------------------------------------------------

void webdav_side::quota_propfind(int reason, const std::shared_ptr<stream_request>& holder) {
    auto q = std::make_shared<disk_query>();
    q->reason = reason;
    q->forced = reason == 0;
    q->x = std::make_shared<webdav_exchange>();
    q->x->stream = holder;
    q->x->url = remote_root() + "/";
    // No answer within 30 s closes the connection: the waiting step fails.
    boost::weak_ptr<webdav_side> weak = weak_self_as<webdav_side>();
    std::weak_ptr<stream_request> weak_stream = holder;
    auto handle = std::make_shared<std::weak_ptr<void>>();
    q->deadline = arm_at(task_now() + seconds(30), [weak, weak_stream, handle] {
        auto self = weak.lock();
        if (!self)
            return;
        boost::mutex::scoped_lock lock(self->mutex_);
        auto stream = weak_stream.lock();
        if (handle->lock() && stream)
            stream->close();
    });
    *handle = q->deadline;
    send_disk_query(q, webdav_body::quota);
    log_ << (q->forced ? "Quota forced PROPFIND" : "Quota PROPFIND") << std::endl;
    begin_async("quota-query");
}

void webdav_side::trash_propfind(std::shared_ptr<stream_request>& holder) {
    const std::string url = join_paths(disk_url(), "trash/");
    auto q = std::make_shared<disk_query>();
    q->trash = true;
    if (!holder) {
        auto request = make_request(url);
        if (!request)
            return;
        holder = util::make_pool_io_object<stream_request, 1>(pool_, request);
        q->forced = true;
        trash_state_request_ = holder;
    }
    q->x = std::make_shared<webdav_exchange>();
    q->x->stream = holder;
    q->x->url = url;
    send_disk_query(q, webdav_body::trash);
    log_ << (q->forced ? "Trash forced PROPFIND" : "Trash PROPFIND") << std::endl;
    begin_async("trash-query");
}

void webdav_side::send_disk_query(const query_ptr& q, const char* body) {
    http::header_map headers;
    add_request_headers(headers, false, q->x->url);
    headers.emplace("Accept-Encoding", "gzip");
    headers.emplace("Depth", "0");
    const auto bytes = make_request_body(body, headers);
    q->x->offer_body(std::string(bytes.begin(), bytes.end()));
    q->x->stream->async_request(
        "PROPFIND", q->x->url, headers,
        bound([q](webdav_side& self, const error_code& ec) { self.on_disk_query_sent(ec, q); }),
        connection(), tls_setup());
}

// --- the first three steps -------------------------------------------------------------

void webdav_side::disk_query_failed(const query_ptr& q, const std::string& step,
                                    const error_code& ec) {
    q->deadline.reset();
    if (q->trash) {
        if (q->forced)
            finish_trash_state_request(q->x->stream, 0, true);
        else
            release_request(q->x->stream->get_request());
        end_async("trash-query");
    } else {
        release_request(q->x->stream->get_request());
        if (q->forced)
            finish_quota_request(0);
        else
            restart_quota_poll();
        end_async("quota-query");
    }
    log_ << q->name() << step << error_suffix(ec) << std::endl;
}

void webdav_side::on_disk_query_sent(const error_code& ec, const query_ptr& q) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        disk_query_failed(q, " request", ec);
        return;
    }
    q->x->stream->async_write(*q->x->body_in, bound([q](webdav_side& self, const error_code& e) {
        self.on_disk_query_body_sent(e, q);
    }));
}

void webdav_side::on_disk_query_body_sent(const error_code& ec, const query_ptr& q) {
    boost::mutex::scoped_lock lock(mutex_);
    if (ec) {
        disk_query_failed(q, " request body", ec);
        return;
    }
    q->x->headers.clear();
    q->x->stream->async_read_response(
        &q->x->headers,
        dispatch_request_handler([q](webdav_side& self, const error_code& e, std::int64_t status) {
            self.on_disk_query_response(e, status, q);
        }));
}

void webdav_side::on_disk_query_response(const error_code& ec, std::int64_t status,
                                         const query_ptr& q) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, static_cast<unsigned>(status), q->x->headers, q->x->url);
    if (ec || status == 0) {
        disk_query_failed(q, " response", ec);
        return;
    }
    auto& out = q->x->receive_body(has_gzip_content_encoding(q->x->headers));
    q->x->stream->async_read(out, bound([status, q](webdav_side& self, const error_code& e) {
        if (q->trash)
            self.on_trash_propfind_response(e, status, q);
        else
            self.on_quota_propfind_response(e, status, q);
    }));
}

// --- the trash reply ------------------------------------------------------------------

void webdav_side::on_trash_propfind_response(error_code ec, std::int64_t status,
                                             const query_ptr& q) {
    const bool stream_error = q->x->close_body_failed(ec);
    boost::mutex::scoped_lock lock(mutex_);
    end_async("trash-query");
    const auto& stream = q->x->stream;
    if (ec || stream_error || status == 0) {
        if (q->forced)
            finish_trash_state_request(stream, 0, true);
        else
            release_request(stream->get_request());
        if (ec)
            log_ << "Trash PROPFIND response body" << error_suffix(ec) << std::endl;
        else if (stream_error)
            log_ << "Trash PROPFIND response body stream error \a" << std::endl;
        else
            log_ << "Trash PROPFIND no response body" << std::endl;
        return;
    }
    recycle_request(stream->get_request());
    if (status != 200 && status != 207) {
        if (q->forced)
            finish_trash_state_request(nullptr, refusal_kind(status), false);
        log_ << "Trash PROPFIND " << http_status_text(int(status)) << std::endl;
        return;
    }
    xml_tree tree;
    read_xml_text(*q->x->body, tree);
    const xml_tree* response = multistatus_find_response(tree, "trash");
    const xml_tree* prop = response ? multistatus_find_ok_prop(*response) : nullptr;
    if (!prop) {
        if (q->forced)
            finish_trash_state_request(nullptr, 0, false);
        log_ << "Trash PROPFIND invalid response" << std::endl;
        return;
    }
    bool empty = true;
    for (const auto& [name, child] : *prop)
        if (xml_name_matches(name, "empty"))
            empty = child.data() != "0";
    if (!trash_known_ || empty != (trash_state_ == 1)) {
        trash_known_ = true;
        trash_state_ = empty ? 1 : 0;
        // The owner's forced query answers its requester only.
        if (!q->forced)
            post_trash_state(trash_state_);
    }
    log_ << "Trash PROPFIND OK / " << (empty ? "empty" : "not empty") << std::endl;
    if (q->forced)
        finish_trash_state_request(nullptr, 2, false);
}

// --- the quota reply ------------------------------------------------------------------

void webdav_side::read_quota_properties(const xml_tree& prop,
                                        std::array<std::uint64_t, 4>& figures) {
    static const char* const names[] = {"quota-used-bytes", "quota-available-bytes",
                                        "max-file-size", "trash-used-bytes"};
    for (const auto& [name, child] : prop) {
        try {
            bool figure = false;
            for (std::size_t i = 0; i < figures.size() && !figure; ++i) {
                if (!xml_name_matches(name, names[i]))
                    continue;
                figure = true;
                if (const auto value = decimal(child.data()))
                    figures[i] = *value;
            }
            if (figure || !xml_name_matches(name, "default-folders") || !can_work())
                continue;
            std::vector<default_folder_element> folders;
            for (const auto& [kind, folder] : child)
                if (kind != "<xmlattr>" && kind != "<xmlcomment>")
                    folders.push_back(default_folder_element{kind, folder.data()});
            set_default_folders(folders);
        } catch (const std::exception&) {
            // One property that cannot be applied leaves the rest to go on.
        }
    }
}

void webdav_side::on_quota_propfind_response(error_code ec, std::int64_t status,
                                             const query_ptr& q) {
    const bool stream_error = q->x->close_body_failed(ec);
    boost::mutex::scoped_lock lock(mutex_);
    q->deadline.reset();
    end_async("quota-query");
    const auto stream = q->x->stream;
    const auto failed = [&](int kind) {
        if (q->forced)
            finish_quota_request(kind);
        else
            restart_quota_poll();
    };
    if (ec || stream_error || status == 0) {
        release_request(stream->get_request());
        // A body past its bound or a broken one came from a server that
        // answered: it stays unreadable however often it is asked again.
        if (stream_error || ec == boost::system::errc::message_size)
            quota_unreadable_ = true;
        failed(0);
        if (ec)
            log_ << "Quota PROPFIND response body" << error_suffix(ec) << std::endl;
        else if (stream_error)
            log_ << "Quota PROPFIND response body stream error \a" << std::endl;
        else
            log_ << "Quota PROPFIND no response body" << std::endl;
        return;
    }
    if (status != 200 && status != 207) {
        finish_stream_request(stream, false);
        failed(refusal_kind(status));
        log_ << "Quota PROPFIND " << http_status_text(int(status)) << std::endl;
        return;
    }
    xml_tree tree;
    read_xml_text(*q->x->body, tree);
    const xml_tree* response = multistatus_find(util::path(), tree);
    const xml_tree* prop = response ? multistatus_find_ok_prop(*response) : nullptr;
    if (!prop) {
        log_ << "Quota PROPFIND invalid response" << std::endl;
        recycle_request(stream->get_request());
        quota_unreadable_ = true;
        failed(0);
        return;
    }
    quota_unreadable_ = false;
    std::array<std::uint64_t, 4> figures = quota_;
    read_quota_properties(*prop, figures);
    if (!quota_known_ || figures != quota_) {
        if (can_work() && !overquota_own_.empty() && figures[1] > quota_[1])
            retry_uploads_fitting(figures[1]);
        set_quota(figures[0], figures[1], figures[2], figures[3], 0, false, !q->forced);
    }
    if (!first_quota_reply_) {
        first_quota_reply_ = true;
        auto& by_type = tasks_.get<task_index::by_type>();
        const auto index = by_type.find(tag_of(task_type::trinity_index_task));
        if (index != by_type.end())
            wake_task(std::string((*index)->key()));
    }
    log_ << "Quota PROPFIND OK " << figures[0] << " / " << figures[1] << " / " << figures[2]
         << " / " << figures[3] << std::endl;
    if (q->forced) {
        recycle_request(stream->get_request());
        finish_quota_request(2);
        return;
    }
    if (q->reason == 3)
        refresh_state(false);
    if (!can_work()) {
        // The reason stays pending until the poll state is cleared.
        release_request(stream->get_request());
        return;
    }
    trash_poll_.reasons.clear();
    auto holder = stream;
    trash_propfind(holder);
}

} // namespace velbox::core::detail
