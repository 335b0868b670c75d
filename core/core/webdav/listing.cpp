// The remote listing job: the children of one remote folder, read from the
// index when it has the remote side loaded, else by a depth-1 PROPFIND whose
// reply is tokenized as it streams in.
#include "core/core/base/core_paths.h"
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/webdav_side.h"
#include "core/util/url_encoding.h"

#include <boost/iostreams/filter/gzip.hpp>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

// Hands the reply to the tokenizer and takes every byte, so that the rest
// of a reply after a syntax error is read off the connection and dropped.
struct listing_device {
    using char_type = char;
    using category = boost::iostreams::sink_tag;
    xmpp_xml_sink* sink;
    std::streamsize write(const char* bytes, std::streamsize n) {
        sink->write(bytes, n);
        return n;
    }
};

constexpr std::uint32_t kind_mask = 7;
constexpr std::uint32_t kind_collection = 2;
constexpr std::uint32_t kind_link = 3;
constexpr std::uint32_t directory_flag = 0x20;

} // namespace

int webdav_side::add_directory_contents_job(directory_contents_callback_ptr callback,
                                            const util::path& p, bool index_only) {
    boost::mutex::scoped_lock lock(mutex_);
    const int id = next_job_id();
    boost::weak_ptr<webdav_side> weak = self_as<webdav_side>();
    auto run = [weak, callback, p, index_only](int job_id) {
        if (auto self = weak.lock())
            self->run_directory_contents_job(job_id, callback, p, index_only);
    };
    return add_job(std::make_shared<directory_contents_job>(
        id, util::compute_md5(p.native() + "?contents"), run, callback));
}

void webdav_side::deliver_directory_contents(const directory_contents_callback_ptr& callback,
                                             int code, const contents_ptr& out) {
    if (callback)
        event_io_service_.post([callback, code, out] { (*callback)(code, out); });
}

void webdav_side::run_directory_contents_job(int id,
                                             const directory_contents_callback_ptr& callback,
                                             const util::path& p, bool index_only) {
    auto out = std::make_shared<directory_contents>();
    auto finish = [&](int code) {
        deliver_directory_contents(callback, code, out);
        finish_job(id);
    };
    if (is_job_finished(id))
        return finish(1);
    if (can_work() && remote_index_ready_)
        return list_from_index(id, callback, p, out);
    if (index_only)
        return finish(3);
    send_list_propfind(id, callback, join_paths(remote_root(), util::url_escape(p.native())), out);
}

void webdav_side::list_from_index(int id, const directory_contents_callback_ptr& callback,
                                  const util::path& p, const contents_ptr& out) {
    auto finish = [&](int code) {
        deliver_directory_contents(callback, code, out);
        finish_job(id);
    };
    node* n = p.empty() ? trinity_.root() : trinity_.find(p);
    if (!p.empty() && (n == trinity_.end() || n->value.remote.null()))
        return finish(2);
    if (n->children_)
        for (auto it = n->children_->begin(); it != n->children_->end(); ++it) {
            const trinity_item& item = it->value;
            directory_entry e;
            if (const remote_item* r = item.remote.record()) {
                const std::uint32_t kind = r->kind_flags & kind_mask;
                e.kind = kind == kind_collection || (r->kind_flags & directory_flag) ? 1 : 0;
                e.size = e.kind ? 0 : r->size;
            } else if (item.remote.redundant()) {
                const stable_item* s = item.stable_record();
                if (!s)
                    continue;
                const std::uint32_t word = s->status.word();
                const std::uint32_t kind = word & kind_mask;
                e.kind = kind == kind_collection || (kind == kind_link && (word & directory_flag))
                             ? 1
                             : 0;
                e.size = e.kind ? 0 : s->status.size;
            } else {
                continue;
            }
            e.name = trinity_.item_url(&*it);
            e.local_name = util::path(trinity::full_path(&*it));
            out->entries.push_back(std::move(e));
        }
    finish(0);
}

void webdav_side::send_list_propfind(int id, const directory_contents_callback_ptr& callback,
                                     const std::string& url, const contents_ptr& out) {
    auto x = make_exchange(url);
    if (!x) {
        deliver_directory_contents(callback, 5, out);
        finish_job(id);
        return;
    }
    auto l = std::make_shared<listing_exchange>();
    l->x = x;
    l->out = out;
    http::header_map headers;
    add_request_headers(headers, false, url);
    headers.emplace("Depth", "1");
    headers.emplace("Accept-Encoding", "gzip");
    const auto bytes = make_request_body(webdav_body::list, headers);
    x->offer_body(std::string(bytes.begin(), bytes.end()));
    const weak_listing_callback weak = callback;
    x->stream->async_request("PROPFIND", url, headers,
                             bound([id, weak, url, l](webdav_side& self, const error_code& ec) {
                                 self.on_list_propfind_request(ec, id, weak, url, l);
                             }),
                             connection(), tls_setup());
    add_job_waiter(
        id,
        [l] {
            if (!l->pooled)
                l->x->stream->close();
        },
        std::string());
    log_ << quote_text(url) << " list PROPFIND" << std::endl;
}

bool webdav_side::list_step_live(int id, const weak_listing_callback& callback,
                                 const std::string& url, const std::string& step,
                                 const error_code& ec, const listing_ptr& l) {
    auto cb = callback.lock();
    if (!cb || is_job_finished(id)) {
        release_request(l->x->stream->get_request());
        log_ << quote_text(url) << " list PROPFIND " << step << " cancelled" << std::endl;
        return false;
    }
    if (!ec)
        return true;
    release_request(l->x->stream->get_request());
    log_ << quote_text(url) << " list PROPFIND " << step << error_suffix(ec) << std::endl;
    deliver_directory_contents(cb, 5, l->out);
    finish_job(id);
    return false;
}

void webdav_side::on_list_propfind_request(const error_code& ec, int id,
                                           const weak_listing_callback& callback,
                                           const std::string& url, const listing_ptr& l) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!list_step_live(id, callback, url, "request", ec, l))
        return;
    l->x->stream->async_write(*l->x->body_in,
                              bound([id, callback, url, l](webdav_side& self, const error_code& e) {
                                  self.on_list_propfind_write(e, id, callback, url, l);
                              }));
}

void webdav_side::on_list_propfind_write(const error_code& ec, int id,
                                         const weak_listing_callback& callback,
                                         const std::string& url, const listing_ptr& l) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!list_step_live(id, callback, url, "write", ec, l))
        return;
    l->x->headers.clear();
    l->x->stream->async_read_response(
        &l->x->headers,
        dispatch_request_handler(
            [id, callback, url, l](webdav_side& self, const error_code& e, std::int64_t status) {
                self.on_list_propfind_response(e, status, id, callback, url, l);
            }));
}

void webdav_side::on_list_propfind_response(const error_code& ec, std::int64_t status, int id,
                                            const weak_listing_callback& callback,
                                            const std::string& url, const listing_ptr& l) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, static_cast<unsigned>(status), l->x->headers, url);
    if (!list_step_live(id, callback, url, "response", ec, l))
        return;
    if (status != 207) {
        finish_stream_request(l->x->stream, true);
        log_ << quote_text(url) << " list PROPFIND " << status << std::endl;
        deliver_directory_contents(callback.lock(), 5, l->out);
        finish_job(id);
        return;
    }
    const util::uri u(url);
    l->sink = std::make_shared<directory_contents_sink>(u.path.empty() ? std::string("/") : u.path,
                                                        l->out);
    auto chain = std::make_unique<boost::iostreams::filtering_ostream>();
    if (has_gzip_content_encoding(l->x->headers))
        chain->push(
            boost::iostreams::gzip_decompressor(boost::iostreams::zlib::default_window_bits, 4096));
    chain->push(listing_device{l->sink.get()}, 4096);
    l->x->body_out = std::move(chain);
    l->x->stream->async_read(*l->x->body_out,
                             bound([id, callback, url, l](webdav_side& self, const error_code& e) {
                                 self.on_list_propfind_receive(e, id, callback, url, l);
                             }));
}

void webdav_side::on_list_propfind_receive(const error_code& ec, int id,
                                           const weak_listing_callback& callback,
                                           const std::string& url, const listing_ptr& l) {
    // The last buffered bytes reach the tokenizer when the chain closes; a
    // compressed body that does not end properly fails here.
    error_code closing;
    const bool closed = l->x->close_body(closing);
    boost::mutex::scoped_lock lock(mutex_);
    error_code failure = ec;
    if (!failure && !closed)
        failure = closing ? closing : make_error_code(boost::system::errc::illegal_byte_sequence);
    // A reply the tokenizer stopped on fails the listing; the entries read
    // before the fault go with the failure.
    if (!failure && l->sink->state() == xmpp_xml_sink::stopped)
        failure = make_error_code(boost::system::errc::bad_message);
    if (!list_step_live(id, callback, url, "receive", failure, l))
        return;
    finish_stream_request(l->x->stream, false);
    l->pooled = true;
    log_ << quote_text(url) << " list PROPFIND OK / " << l->out->entries.size() << " item(s) found"
         << std::endl;
    deliver_directory_contents(callback.lock(), 0, l->out);
    finish_job(id);
}

} // namespace velbox::core::detail
