// Photostream transfer: one photo uploaded into the server's photostream
// folder. A HEAD looks for an earlier partial upload when the upload marker
// says one may exist; the PUT announces itself with "Expect: 100-continue",
// follows redirects (at most five, never down to http, credentials only to
// the disk origin) and resumes at the offset that the HEAD reported.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/facade/core_impl.h"
#include "core/core/facade/photostream.h"
#include "core/core/tasks/task_types.h"
#include "core/core/transfer/reply_text.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/linux/file_source.h"
#include "core/linux/progress_filter.h"
#include "core/util/file_status.h"
#include "core/util/thread_pool.h"

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <cstdint>

namespace velbox::core::detail {

namespace {

constexpr std::uint64_t photo_index_type = tag_of(task_type::photo_index_task);
constexpr std::uint64_t photo_retry_limit = 5;

std::string in_job(int id) {
    return " in job #" + std::to_string(id);
}

bool is_regular_file(const util::path& p) {
    util::file_status st;
    return !p.empty() && (util::get_file_status_nothrow(st, p, true), st != util::file_status()) && st.kind.is_regular();
}

// An unsigned decimal with an optional "+", within 64 bits. A "-" is refused:
// converted to unsigned it would wrap to a length beyond any photo.
std::optional<std::uint64_t> parse_content_length(const std::string& text) {
    const std::size_t digits = !text.empty() && text[0] == '+' ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = digits; i < text.size(); ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

} // namespace

std::string core_impl::photostream_url(const std::string& name) {
    return detail::photostream_url(url_origin(disk_url()), name);
}

std::shared_ptr<photo_upload_task> core_impl::photo_completion_task(const std::string& key,
                                                                    const photo_request& request) {
    auto t = find_photo_task<photo_upload_task>(key);
    if (dequeue_task(key) == 0 || !t) {
        release_request(request->get_request());
        return nullptr;
    }
    if (is_job_finished(t->job_id())) {
        release_request(request->get_request());
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return nullptr;
    }
    return t;
}

std::shared_ptr<photo_upload_task> core_impl::photo_step_task(const boost::system::error_code& ec,
                                                              bool answered,
                                                              const std::string& key,
                                                              const std::string& step,
                                                              const photo_request& request) {
    auto t = photo_completion_task(key, request);
    if (!t || (!ec && answered))
        return t;
    release_request(request->get_request());
    // A step that failed names itself; a response without a status says so.
    std::string what = step;
    if (!ec)
        what.replace(what.rfind(' '), std::string::npos, " no response");
    log_ << "PHOTOSTREAM " << quote_text(t->second_text) << " " << what
         << (ec ? error_suffix(ec) : std::string()) << in_job(t->job_id()) << std::endl;
    retry_photo_task(key, 5);
    return nullptr;
}

std::shared_ptr<photo_upload_task>
core_impl::photo_response_task(const boost::system::error_code& ec, std::int64_t status,
                               const std::string& key, const std::string& method,
                               const http::header_map& headers, const std::string& url,
                               const photo_request& request) {
    process_response_status(ec, static_cast<unsigned>(status), headers, url);
    return photo_step_task(ec, status != 0, key, method + " response", request);
}

void core_impl::retry_photo_task(const std::string& key, int seconds) {
    auto t = find_photo_task<photo_upload_task>(key);
    const int job = t ? t->job_id() : 0;
    if (retry_task(key, boost::posix_time::seconds(seconds), true, photo_retry_limit))
        reset_task_progress(key);
    else
        drop_photo_task(job, key, 0);
}

void core_impl::hand_photo_to_network(const std::string& key, const http::header_map& response,
                                      const photo_request& request) {
    auto t = find_photo_task<photo_upload_task>(key);
    finish_stream_request(request, is_connection_close(response));
    if (t && !queue_until_network(key))
        finish_photo_task_and_clean(t->job_id(), key, util::path(), 0);
}

void core_impl::photo_upload_succeeded(const std::string& key) {
    auto t = find_photo_task<photo_upload_task>(key);
    if (!t)
        return;
    const int job = t->job_id();
    if (t->progress_entry_)
        t->progress_entry_->assign(key, t->size, 0);
    history().add(t->second_text, t->size, t->sha);
    add_photo_status_done(job, 7);
    if (photo_upload_job* j = find_photo_job(job))
        j->names->push_back(t->second_text);
    boost::system::error_code ignored;
    boost::filesystem::remove(upload_temp_path(t->sha), ignored);
    finish_photo_task_and_clean(job, key, photo_temp_folder() / t->second_text, 0);
}

// --- the start and the HEAD --------------------------------------------------------------

void core_impl::start_photo_upload(const std::string& key) {
    auto t = find_photo_task<photo_upload_task>(key);
    if (!t)
        return;
    const int id = t->job_id();
    if (is_job_finished(id)) {
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    if (queue_until_network(key))
        return;
    std::string local = (photo_temp_folder() / t->second_text).native();
    if (t->second_text.empty() || !is_regular_file(util::path(local))) {
        // The body comes from the source once the job's hashing has ended.
        int added = 0;
        auto range = job_waits_.get<wait_by_job>().equal_range(id);
        std::vector<std::string> index_keys;
        for (auto it = range.first; it != range.second; ++it)
            if (auto other = find_task(it->task); other && other->type_tag() == photo_index_type)
                index_keys.push_back(it->task);
        for (const auto& k : index_keys) {
            add_dependency(key, k);
            if (++added == 100)
                break;
        }
        if (added > 0)
            return;
        local.clear();
    }
    auto connection_request = make_request(url_origin(disk_url()));
    if (!connection_request)
        return;
    auto request = util::make_pool_io_object<stream_request, 2>(pool_, connection_request);
    if (is_regular_file(util::path(upload_temp_path(t->sha)))) {
        const std::string url = photostream_url(t->second_text);
        http::header_map headers;
        add_request_headers(headers, false, url);
        headers.emplace("Size", std::to_string(t->size));
        headers.emplace("Sha256", t->sha.to_hex());
        headers.emplace("ETag", t->md5.to_hex());
        auto weak = weak_self_as<core_impl>();
        request->async_request(
            "HEAD", url, headers,
            strand_.wrap([weak, key, request](const boost::system::error_code& e) {
                if (auto self = weak.lock())
                    self->on_photo_head_sent(e, key, request);
            }),
            connection(), tls_setup());
        start_task_with_timeout(
            key, [request] { request->close(); }, boost::posix_time::seconds(30));
    } else {
        start_photo_put(key, local, 0, request);
    }
    add_job_waiter(id, task_end_waiter(key), key);
}

void core_impl::on_photo_head_sent(const boost::system::error_code& ec, const std::string& key,
                                   const photo_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = photo_step_task(ec, true, key, "HEAD request", request);
    if (!t)
        return;
    auto headers = std::make_shared<http::header_map>();
    auto weak = weak_self_as<core_impl>();
    request->async_read_response(
        headers.get(), strand_.wrap([weak, key, headers, request](
                                        const boost::system::error_code& e, std::int64_t s) {
            if (auto self = weak.lock())
                self->on_photo_head_response(e, s, key, headers, request);
        }));
}

void core_impl::on_photo_head_response(const boost::system::error_code& ec, std::int64_t status,
                                       const std::string& key, const photo_headers& headers,
                                       const photo_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = photo_response_task(ec, status, key, "HEAD", *headers, url_origin(disk_url()), request);
    if (!t)
        return;
    const std::string line = "PHOTOSTREAM " + quote_text(t->second_text) + " HEAD";
    const bool close = is_connection_close(*headers);
    std::uint64_t offset = 0;
    switch (status) {
    case 200: {
        const auto n = parse_content_length(header_value(*headers, "Content-Length"));
        if (n && *n >= t->size) {
            finish_stream_request(request, close);
            log_ << line << " 200 Uploader stuck" << std::endl;
            // Not counted: the server still holds an earlier body, and each
            // round asks it again after the wait.
            retry_task(key, boost::posix_time::seconds(5), false, photo_retry_limit);
            return;
        }
        if (n) {
            log_ << line << " 200 / " << *n << " bytes found" << std::endl;
            offset = *n;
        }
        break;
    }
    case 201:
        finish_stream_request(request, close);
        log_ << line << " 201 Hardlink OK" << std::endl;
        photo_upload_succeeded(key);
        return;
    case 404:
        log_ << line << " " << http_status_text(404) << std::endl;
        break;
    case 409:
        read_photo_response_body("HEAD", 409, key, request, close);
        return;
    default:
        log_ << line << " " << http_status_text(static_cast<int>(status)) << std::endl;
        hand_photo_to_network(key, *headers, request);
        return;
    }
    util::path h = photo_temp_folder() / t->second_text;
    const std::string local = is_regular_file(h) ? h.native() : std::string();
    if (close) {
        release_request(request->get_request());
        auto fresh = make_request(url_origin(disk_url()));
        if (!fresh) {
            retry_task(key, boost::posix_time::seconds(5), false, photo_retry_limit);
            return;
        }
        request->reset(fresh);
    }
    start_photo_put(key, local, offset, request);
}

// --- the PUT -------------------------------------------------------------------------

void core_impl::start_photo_put(const std::string& key, const std::string& local,
                                std::uint64_t offset, const photo_request& request) {
    auto t = find_photo_task<photo_upload_task>(key);
    photo_upload_job* j = t ? find_photo_job(t->job_id()) : nullptr;
    if (!t || !j) {
        release_request(request->get_request());
        return;
    }
    const std::uint64_t size = t->size;
    if (size < offset)
        offset = size == 0 ? 0 : size - 1;
    const std::string url = photostream_url(t->second_text);
    auto headers = std::make_shared<http::header_map>();
    auto& h = *headers;
    add_request_headers(h, false, url);
    h.emplace("Size", std::to_string(size));
    h.emplace("Sha256", t->sha.to_hex());
    h.emplace("ETag", t->md5.to_hex());
    h.emplace("Expect", "100-continue");
    h.emplace("Content-Length", std::to_string(size - offset));
    if (offset != 0)
        h.emplace("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                       std::to_string(size - 1) + "/" + std::to_string(size));
    auto& io = pool_.get_io_service();
    auto body = std::make_shared<boost::iostreams::filtering_istream>();
    auto weak = weak_self_as<core_impl>();
    const std::uint64_t to_send = size - offset;
    const std::string name = t->second_text;
    const boost::posix_time::ptime start = task_now();
    const int job = t->job_id();
    body->push(progress_filter(
                   [weak, to_send, offset, name, start, key, job](std::uint64_t sent) {
                       if (auto self = weak.lock())
                           self->strand_.dispatch([weak, sent, to_send, offset, name, start, key,
                                                   job] {
                               if (auto s = weak.lock())
                                   s->on_photo_put_progress(sent, to_send, offset, name, start,
                                                            key, job);
                           });
                   },
                   boost::posix_time::microseconds(300000), io),
               128);
    if (!local.empty())
        body->push(file_source(local, offset, io), 4096);
    else
        body->push(make_photo_stream_source(
                       std::make_shared<weak_photo_source>(j->handler->source()), j->root,
                       t->first_text, offset, size, event_io_service_),
                   4096);
    photo_put_chains_[key] = photo_put_chain{0, url_origin(url), headers};
    send_photo_put(key, url, headers, body, request);
}

void core_impl::send_photo_put(const std::string& key, const std::string& url,
                               const photo_headers& headers, const photo_body& body,
                               const photo_request& request) {
    auto weak = weak_self_as<core_impl>();
    request->async_request(
        "PUT", url, *headers,
        strand_.wrap([weak, key, url, headers, body, request](const boost::system::error_code& e) {
            if (auto self = weak.lock())
                self->on_photo_put_sent(e, key, url, headers, body, request);
        }),
        connection(), tls_setup());
    start_task_with_timeout(
        key, [request] { request->close(); }, boost::posix_time::seconds(30));
}

void core_impl::on_photo_put_sent(const boost::system::error_code& ec, const std::string& key,
                                  const std::string& url, const photo_headers& headers,
                                  const photo_body& body, const photo_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = photo_step_task(ec, true, key, "PUT request", request);
    if (!t)
        return;
    auto response = std::make_shared<http::header_map>();
    auto weak = weak_self_as<core_impl>();
    request->async_read_first_response(
        response.get(), strand_.wrap([weak, key, url, headers, body, request, response](
                                         const boost::system::error_code& e, std::int64_t s) {
            if (auto self = weak.lock())
                self->on_photo_put_continue(e, s, key, url, headers, body, request, response);
        }));
}

void core_impl::on_photo_put_continue(const boost::system::error_code& ec, std::int64_t status,
                                      const std::string& key, const std::string& url,
                                      const photo_headers& headers, const photo_body& body,
                                      const photo_request& request,
                                      const photo_headers& response) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = photo_response_task(ec, status, key, "PUT", *response, url, request);
    if (!t)
        return;
    const std::string line = "PHOTOSTREAM " + quote_text(t->second_text) + " PUT";
    const bool close = is_connection_close(*response);
    switch (status) {
    case 100: {
        auto weak = weak_self_as<core_impl>();
        request->async_write(*body, strand_.wrap([weak, key, url, body,
                                                  request](const boost::system::error_code& e) {
            if (auto self = weak.lock())
                self->on_photo_put_written(e, key, url, body, request);
        }));
        return;
    }
    case 201:
        finish_stream_request(request, close);
        log_ << line << " 201 Hardlink OK" << std::endl;
        photo_upload_succeeded(key);
        return;
    case 302:
    case 303: {
        const std::string location = header_value(*response, "Location");
        const std::string target = location.empty() ? std::string() : resolve_location(url, location);
        auto& chain = photo_put_chains_[key];
        if (location.empty() || !upload_redirect_usable(url, target, chain.hops)) {
            log_ << line << " " << status << " Invalid redirection" << std::endl;
            finish_stream_request(request, close);
            retry_photo_task(key, 5);
            return;
        }
        finish_stream_request(request, close);
        if (queue_until_network(key))
            return;
        log_ << line << " " << status << " Redirected to \"" << location << "\"" << std::endl;
        ++chain.hops;
        // Credentials belong to the disk origin alone; each hop starts from
        // the headers of the first PUT.
        if (!chain.first)
            chain.first = headers;
        auto next_headers = std::make_shared<http::header_map>(*chain.first);
        if (!same_origin(util::uri(chain.origin), util::uri(target))) {
            next_headers->erase("Authorization");
            next_headers->erase("Cookie");
        }
        auto fresh = make_request(target);
        if (!fresh) {
            finish_photo_task_and_clean(t->job_id(), key, util::path(), 0);
            return;
        }
        auto next = util::make_pool_io_object<stream_request, 2>(pool_, fresh);
        send_photo_put(key, target, next_headers, body, next);
        return;
    }
    default:
        log_ << line << " " << http_status_text(static_cast<int>(status)) << std::endl;
        hand_photo_to_network(key, *response, request);
        return;
    }
}

void core_impl::on_photo_put_written(const boost::system::error_code& error,
                                     const std::string& key, const std::string& url,
                                     const photo_body& body, const photo_request& request) {
    boost::system::error_code ec = error;
    if (const auto closed = close_body_chain(body); closed && !ec)
        ec = closed;
    boost::mutex::scoped_lock lock(mutex_);
    auto t = photo_step_task(ec, true, key, "PUT write", request);
    if (!t)
        return;
    auto headers = std::make_shared<http::header_map>();
    auto weak = weak_self_as<core_impl>();
    request->async_read_response(
        headers.get(), strand_.wrap([weak, key, url, headers, request](
                                        const boost::system::error_code& e, std::int64_t s) {
            if (auto self = weak.lock())
                self->on_photo_put_response(e, s, key, url, headers, request);
        }));
}

void core_impl::on_photo_put_response(const boost::system::error_code& ec, std::int64_t status,
                                      const std::string& key, const std::string& url,
                                      const photo_headers& headers, const photo_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = photo_response_task(ec, status, key, "PUT", *headers, url, request);
    if (!t)
        return;
    const std::string line = "PHOTOSTREAM " + quote_text(t->second_text) + " PUT";
    const bool close = is_connection_close(*headers);
    switch (status) {
    case 200:
    case 201:
        finish_stream_request(request, close);
        log_ << line << " OK" << std::endl;
        photo_upload_succeeded(key);
        return;
    case 409:
        // The body is read before anything drains the response.
        read_photo_response_body("PUT", 409, key, request, close);
        return;
    default:
        log_ << line << " " << http_status_text(static_cast<int>(status)) << std::endl;
        hand_photo_to_network(key, *headers, request);
        return;
    }
}

void core_impl::read_photo_response_body(const std::string& method, int status,
                                         const std::string& key, const photo_request& request,
                                         bool close) {
    auto body = std::make_shared<capped_body>(4096);
    auto weak = weak_self_as<core_impl>();
    request->async_read(body->stream, strand_.wrap([weak, method, status, key, body, request,
                                                    close](const boost::system::error_code& ec) {
        // A body beyond the bound fails the read (file_too_large).
        if (auto self = weak.lock())
            self->on_photo_response_body(ec, method, status, key,
                                         std::make_shared<std::string>(body->text), request,
                                         close);
    }));
}

void core_impl::on_photo_response_body(const boost::system::error_code& ec,
                                       const std::string& method, int status,
                                       const std::string& key,
                                       const std::shared_ptr<std::string>& body,
                                       const photo_request& request, bool close) {
    boost::mutex::scoped_lock lock(mutex_);
    auto t = photo_completion_task(key, request);
    if (!t)
        return;
    const std::string line = "PHOTOSTREAM " + quote_text(t->second_text) + method;
    if (ec) {
        release_request(request->get_request());
        // The same words after a HEAD as after a PUT.
        log_ << "PHOTOSTREAM " << quote_text(t->second_text) << " PUT response body"
             << error_suffix(ec) << in_job(t->job_id()) << std::endl;
        retry_photo_task(key, 3);
        return;
    }
    finish_stream_request(request, close);
    log_ << line << " " << status << " response body \"" << *body << "\"" << std::endl;
    if (*body == "file already exists") {
        finish_photo_task_and_clean(t->job_id(), key, photo_temp_folder() / t->second_text, 0);
        return;
    }
    retry_photo_task(key, 3);
}

void core_impl::on_photo_put_progress(std::uint64_t sent, std::uint64_t to_send,
                                      std::uint64_t offset, const std::string& name,
                                      boost::posix_time::ptime start, const std::string& key,
                                      int job) {
    boost::mutex::scoped_lock lock(mutex_);
    log_ << "PHOTOSTREAM " << quote_text(name) << " PUT " << sent << " / " << to_send
         << in_job(job) << std::endl;
    auto t = find_photo_task<photo_upload_task>(key);
    if (!t)
        return;
    const ptime now = task_now();
    const duration elapsed =
        start.is_special() || now.is_special() ? duration(0, 0, 0) : now - start;
    if (t->running())
        arm_task_timeout(key, boost::posix_time::seconds(30));
    progress_entry* entry = t->progress_entry_.get();
    if (!entry)
        return;
    const std::uint64_t position = offset + sent;
    if (position > entry->done()) {
        if (entry->done() == 0)
            create_resume_marker(t->sha);
        // A sample lasts from the one before; the first, and the first of a
        // new attempt, from the start of the PUT.
        const ptime since =
            t->last_sample.is_special() || t->last_sample < start ? start : t->last_sample;
        upload_speed_.add_sample(position - entry->done(), since.is_special() || now.is_special()
                                                               ? duration(0, 0, 0)
                                                               : now - since);
        t->last_sample = now;
    }
    entry->set(key, position, sent < to_send ? to_send - sent : 0, elapsed);
}

} // namespace velbox::core::detail
