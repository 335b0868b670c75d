// The upload PUT: its headers, the choice between the hash-only attempt, a
// delta and the whole file, the compression test's result, the digest the
// body is checked against, the request head, and the body stream.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_bank.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/transfer_shared.h"
#include "core/core/transfer/transfer_side.h"
#include "core/core/transfer/upload_compression.h"
#include "core/linux/file_source.h"
#include "core/linux/http_chunked_filter.h"
#include "core/linux/patch_source.h"
#include "core/linux/progress_filter.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <cmath>

namespace velbox::core::detail {

namespace {

// " delta gzip", " delta", " gzip" or nothing.
std::string put_kind(const transfer_side::upload_stream_params& params) {
    if (params.patch)
        return params.gzip ? " delta gzip" : " delta";
    return params.gzip ? " gzip" : "";
}

// The PNG test: the extension is ".png" in any case, exactly four characters.
bool is_png_name(const util::path& p) {
    const std::string name = util::path(p).filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    std::string ext = name.substr(dot);
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == ".PNG";
}

const char empty_body[1] = {0};

void replace_header(http::header_map& h, const std::string& name, const std::string& value) {
    h.erase(name);
    h.emplace(name, value);
}

} // namespace

void transfer_side::start_upload_put(const std::string& key, const util::path& p,
                                     std::uint64_t offset, const upload_request& request) {
    if (queue_until_network(key)) {
        recycle_request(request->get_request());
        return;
    }
    upload_task& t = task_at(key);
    const std::string pair = upload_pair(t);
    t.redirects = 0;
    auto headers = std::make_shared<http::header_map>();
    add_request_headers(*headers, false, remote_path(p, true));
    if (queue_share_query_task(p)) {
        headers->emplace("Content-Disposition", "attachment; public=true");
        log_ << "PUT " << pair << " Content-Disposition: public" << std::endl;
    }
    if (!t.mime_type.empty())
        headers->emplace("Content-Type", t.mime_type);
    headers->emplace("Expect", "100-continue");
    // Hash-only: the server may find the content by its hashes.
    if (t.md5 == empty_md5() || trinity_.known_sha256_set_contains(t.sha)) {
        headers->emplace("ETag", t.md5.to_hex());
        headers->emplace("Sha256", t.sha.to_hex());
        add_upload_body_headers(t, 0, false, false, headers, 1.0, request);
        return;
    }
    if (t.base.present) {
        log_ << "PUT " << pair << " looking for a delta from "
             << t.base.sha256.to_hex().substr(0, 8) << " to " << t.sha.to_hex().substr(0, 8)
             << std::endl;
        if (auto delta = find_delta(delta_key(t.base.sha256, t.sha))) {
            headers->emplace("If-Match", t.base.md5.to_hex());
            headers->emplace("Orvenna-Diff", t.md5.to_hex());
            headers->emplace("Sha256", t.sha.to_hex());
            start_upload_test(key, p, t, offset, headers, request, delta);
            return;
        }
    }
    headers->emplace("ETag", t.md5.to_hex());
    headers->emplace("Sha256", t.sha.to_hex());
    start_upload_test(key, p, t, offset, headers, request, nullptr);
}

void transfer_side::start_upload_test(const std::string& key, const util::path& p, upload_task& t,
                                      std::uint64_t offset, const header_ptr& headers,
                                      const upload_request& request,
                                      const std::shared_ptr<digest_diff>& delta) {
    auto self = self_as<transfer_side>();
    auto test = upload_gzip_test::create(pool_);
    const std::string file = t.source.empty() ? local_path(p).native() : t.source;
    if (delta) {
        const gzip_sample sample = gzip_sample_of(patch_source::encoded_ranges_size(*delta));
        on_upload_delta_gzip_test_params params{delta, offset, headers, request};
        upload_gzip_test::async_run(
            test, file, sample.offset, sample.length, std::string(), delta,
            strand_.wrap([self, key, p, params](bool ok, bool second, double ratio) {
                self->on_upload_delta_gzip_test(ok, second, ratio, key, p, params);
            }));
    } else {
        // Screenshots are told by a marker anywhere in the file, so PNGs are
        // read whole.
        std::string pattern;
        gzip_sample sample;
        if (is_png_name(p)) {
            pattern = std::string("Software") + '\0' + "Velbox";
            sample = {0, t.status.size};
        } else {
            sample = gzip_sample_of(t.status.size);
        }
        upload_gzip_test::async_run(test, file, sample.offset, sample.length, pattern, nullptr,
                                    strand_.wrap([self, key, p, offset, headers,
                                                  request](bool ok, bool found, double ratio) {
                                        self->on_upload_gzip_test(ok, found, key, p, offset, ratio,
                                                                  headers, request);
                                    }));
    }
    start_task(key, [test] { test->cancel(); });
}

void transfer_side::on_upload_gzip_test(bool ok, bool screenshot, const std::string& key,
                                        const util::path& p, std::uint64_t offset, double ratio,
                                        const header_ptr& headers, const upload_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        recycle_request(request->get_request());
        log_ << "PUT " << quote_text(p.native()) << " gzip test cancelled" << std::endl;
        return;
    }
    upload_task& t = task_at(key);
    boost::system::error_code ec;
    if (upload_source_unchanged(ec, t)) {
        add_upload_body_headers(t, offset, ok, screenshot, headers, ratio, request);
        return;
    }
    log_ << "PUT " << upload_pair(t)
         << (ec ? " gzip test status" + error_suffix(ec) : " gzip test status changed")
         << std::endl;
    release_request(request->get_request());
    end_upload(key, p, 0, 3);
}

void transfer_side::on_upload_delta_gzip_test(bool ok, bool, double ratio, const std::string& key,
                                              const util::path& p,
                                              const on_upload_delta_gzip_test_params& params) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        recycle_request(params.request->get_request());
        log_ << "PUT " << quote_text(p.native()) << " delta gzip test cancelled" << std::endl;
        return;
    }
    upload_task& t = task_at(key);
    boost::system::error_code ec;
    if (!upload_source_unchanged(ec, t)) {
        log_ << "PUT " << upload_pair(t)
             << (ec ? " delta gzip test status" + error_suffix(ec)
                    : " delta gzip test status changed")
             << std::endl;
        release_request(params.request->get_request());
        end_upload(key, p, 0, 3);
        return;
    }
    const std::uint64_t e = patch_source::encoded_ranges_size(*params.delta);
    const std::uint64_t rest = e > params.offset ? e - params.offset : 0;
    auto& h = *params.headers;
    if (ok) {
        h.emplace("Content-Encoding", "gzip");
        h.emplace("Transfer-Encoding", "chunked");
        h.emplace("X-Expected-Entity-Length",
                  std::to_string(static_cast<std::uint64_t>(static_cast<double>(rest) * ratio)));
    } else {
        h.emplace("Content-Length", std::to_string(rest));
    }
    if (params.offset != 0)
        h.emplace("Content-Range", "bytes " + std::to_string(params.offset) + "-" +
                                       std::to_string(e - 1) + "/" + std::to_string(e));
    send_upload_put(remote_path(p, false), key, p,
                    upload_stream_params{params.offset, ok, params.delta}, params.headers,
                    params.request);
}

void transfer_side::add_upload_body_headers(upload_task& t, std::uint64_t offset, bool gzip,
                                            bool screenshot, const header_ptr& headers,
                                            double ratio, const upload_request& request) {
    const bool empty = t.md5 == empty_md5();
    const std::uint64_t size = t.status.size;
    const std::uint64_t length = empty || offset > size ? 0 : size - offset;
    auto& h = *headers;
    const std::string range = "bytes " + std::to_string(offset) + "-" +
                              std::to_string(size == 0 ? 0 : size - 1) + "/" + std::to_string(size);
    if (gzip) {
        h.emplace("Content-Encoding", "gzip");
        h.emplace("Transfer-Encoding", "chunked");
        h.emplace("X-Expected-Entity-Length",
                  std::to_string(static_cast<std::uint64_t>(static_cast<double>(length) * ratio)));
        h.emplace("Content-Range", range);
    } else {
        h.emplace("Content-Length", std::to_string(length));
        if (offset != 0)
            h.emplace("Content-Range", range);
    }
    if (screenshot) {
        if (h.count("Content-Disposition")) {
            replace_header(h, "Content-Disposition", "screenshot; public=true");
            log_ << "PUT " << upload_pair(t) << " Content-Disposition: public" << std::endl;
        } else {
            h.emplace("Content-Disposition", "screenshot");
            log_ << "PUT " << upload_pair(t) << " Content-Disposition: screenshot" << std::endl;
        }
    }
    if (t.base.present)
        h.emplace("If-Match", t.base.md5.to_hex());
    else
        h.emplace("If-None-Match", "*");
    const auto parent = classify_special_path(t.path().parent_path());
    const bool special =
        !empty && size != 0 && !t.base.present && parent.first == 2 && parent.second.empty();
    send_upload_put(remote_path(t.path(), special), t.key(), t.path(),
                    upload_stream_params{offset, gzip, nullptr}, headers, request);
}

void transfer_side::send_upload_put(const std::string& url, const std::string& key,
                                    const util::path& p, const upload_stream_params& params,
                                    const header_ptr& headers, const upload_request& request) {
    upload_task& t = task_at(key);
    const std::string pair = upload_pair(t);
    if (url.empty()) {
        recycle_request(request->get_request());
        log_ << "PUT " << pair << put_kind(params) << " invalid UNICODE code point" << std::endl;
        end_task(key, 3, std::nullopt);
        report_item_status(p, 4, false);
        return;
    }
    auto self = self_as<transfer_side>();
    if (t.md5 != empty_md5() && !t.digest) {
        digest_bank_.async_read(
            t.sha, strand_.wrap([self, url, key, p, params, headers, request](
                                    const boost::system::error_code& ec, const digest_ptr& d) {
                self->on_upload_digest_read(ec, d, url, key, p, params, headers, request);
            }));
        start_task(key, task_noop_handler);
        return;
    }
    t.put_url = url;
    if (t.redirects == 0)
        t.put_origin = url;
    request->async_request(
        "PUT", url, *headers,
        strand_.wrap([self, key, p, params, headers, request](const boost::system::error_code& e) {
            self->on_upload_put_request(e, key, p, params, headers, request);
        }),
        connection(), tls_setup());
    start_task_with_timeout(
        key, [request] { request->close(); }, boost::posix_time::seconds(60));
    log_ << "PUT " << pair << put_kind(params) << std::endl;
}

void transfer_side::on_upload_digest_read(const boost::system::error_code& ec,
                                          const std::shared_ptr<digest>& d, const std::string& url,
                                          const std::string& key, const util::path& p,
                                          const upload_stream_params& params,
                                          const header_ptr& headers,
                                          const upload_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << "PUT " << quote_text(p.native()) << " digest read cancelled" << std::endl;
        recycle_request(request->get_request());
        return;
    }
    upload_task& t = task_at(key);
    if (ec || !d) {
        log_ << "PUT " << quote_text(p.native()) << " digest read" << error_suffix(ec) << std::endl;
        recycle_request(request->get_request());
        boost::system::error_code source_error;
        if (upload_source_unchanged(source_error, t)) {
            const util::file_status st = t.status;
            end_task(key, 1, std::nullopt);
            duration none(0, 0, 0);
            add_dependency(key, queue_digest_task(p, st, none));
            return;
        }
        log_ << "PUT " << upload_pair(t)
             << (source_error ? " digest read status" + error_suffix(source_error)
                              : " digest read status changed")
             << std::endl;
        end_upload(key, p, 0, 3);
        return;
    }
    t.digest = d;
    send_upload_put(url, key, p, params, headers, request);
}

void transfer_side::on_upload_put_request(const boost::system::error_code& ec,
                                          const std::string& key, const util::path& p,
                                          const upload_stream_params& params,
                                          const header_ptr& headers,
                                          const upload_request& request) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(request->get_request());
        log_ << "PUT " << quote_text(p.native()) << " request cancelled" << std::endl;
        return;
    }
    upload_task& t = task_at(key);
    if (ec) {
        release_request(request->get_request());
        log_ << "PUT " << upload_pair(t) << " request" << error_suffix(ec) << std::endl;
        retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false);
        return;
    }
    auto response = std::make_shared<http::header_map>();
    auto self = self_as<transfer_side>();
    request->async_read_first_response(
        response.get(), strand_.wrap([self, key, p, params, headers, request, response](
                                         const boost::system::error_code& e, std::int64_t s) {
            self->on_upload_put_status(e, s, key, p, params, headers, request, response);
        }));
    queue_pending_task(p, key, new_item_id(t.sha));
    if (!t.source.empty())
        trinity_.merge_state_flags(p, 0x20);
}

void transfer_side::send_upload_body(const std::string& key, const util::path& p,
                                     const upload_stream_params& params,
                                     const upload_request& request) {
    upload_task& t = task_at(key);
    const bool empty = t.md5 == empty_md5();
    const std::string file = t.source.empty() ? local_path(p).native() : t.source;
    const std::uint64_t total = params.patch ? patch_source::encoded_ranges_size(*params.patch)
                                : empty      ? 0
                                             : t.status.size;
    const std::uint64_t to_send = total > params.offset ? total - params.offset : 0;
    auto& io = pool_.get_io_service();
    auto body = std::make_shared<boost::iostreams::filtering_istream>();
    if (params.gzip) {
        body->push(http::http_chunked_filter(16384));
        body->push(boost::iostreams::gzip_compressor(boost::iostreams::gzip_params()));
    }
    auto self = self_as<transfer_side>();
    const std::uint64_t offset = params.offset;
    const ptime start = task_now();
    const std::uint64_t exchange = ++t.put_exchange;
    body->push(
        progress_filter(
            [self, to_send, offset, start, exchange, key, p](std::uint64_t sent) {
                self->strand_.dispatch([self, sent, to_send, offset, start, exchange, key, p] {
                    self->on_upload_progress(sent, to_send, offset, start, exchange, key, p);
                });
            },
            boost::posix_time::microseconds(300000), io),
        transfer_body_buffer);
    if (params.patch)
        body->push(patch_source(file, params.patch, t.digest, offset, io));
    else if (empty)
        body->push(boost::iostreams::array_source(empty_body, empty_body), 4096);
    else
        body->push(file_source(file, t.digest, offset, io), transfer_body_buffer);
    const int delta = params.patch ? 1 : 0;
    std::shared_ptr<std::istream> stream = body;
    request->async_write(*body, strand_.wrap([self, key, p, delta, stream,
                                              request](const boost::system::error_code& e) {
        self->on_upload_body_sent(e, key, p, delta, stream, request);
    }));
    remove_pending_task(p);
    t.flags |= 0x08;
}

void transfer_side::on_upload_body_sent(const boost::system::error_code& error,
                                        const std::string& key, const util::path& p, int delta,
                                        const std::shared_ptr<std::istream>& body,
                                        const upload_request& request) {
    boost::system::error_code ec = error;
    // A close that fails with a code is handled as if the write had failed
    // with it, whatever the write gave.
    if (const auto closed = close_body_chain(body))
        ec = closed;
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(request->get_request());
        log_ << "PUT " << quote_text(p.native()) << " body send cancelled" << std::endl;
        return;
    }
    upload_task& t = task_at(key);
    const bool direct = !t.source.empty();
    if (ec) {
        release_request(request->get_request());
        log_ << "PUT " << upload_pair(t) << " body send" << error_suffix(ec) << std::endl;
        if (ec == boost::system::errc::illegal_byte_sequence) {
            // The file changed under its digest: read it again, no error.
            if (direct) {
                end_upload_task(key, p, 12, std::string());
            } else {
                end_task(key, 0, std::nullopt);
                update_local_item(p, 1, 0, 0);
            }
            return;
        }
        if (retry_upload_or_fail(key, p, boost::posix_time::seconds(5), true, 3, false))
            reset_task_progress(key);
        return;
    }
    auto response = std::make_shared<http::header_map>();
    auto self = self_as<transfer_side>();
    request->async_read_response(
        response.get(), strand_.wrap([self, key, p, delta, response,
                                      request](const boost::system::error_code& e, std::int64_t s) {
            self->on_upload_put_response(e, s, key, p, delta, response, request);
        }));
    const std::uint64_t size = t.status.size;
    arm_task_timeout(key, boost::posix_time::seconds(600 + (size + 3145727) / 3145728));
    queue_pending_task(p, key, new_item_id(t.sha));
    if (direct)
        trinity_.merge_state_flags(p, 0x20);
    t.flags &= ~0x08u;
    log_ << "PUT " << quote_text(p.native()) << " receiving response" << std::endl;
    post_schedule();
}

} // namespace velbox::core::detail
