// The PROPFIND of one item: queueing (callers of the same path share one
// task), the Depth-0 request with the item body, the reply read into the
// item's remote side, and the handlers waiting on the task.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/index/trinity_remote_sink.h"
#include "core/core/webdav/webdav_side.h"
#include "core/util/url_encoding.h"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdlib>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

constexpr std::uint64_t propfind_tag = tag_of(task_type::propfind_task);

std::string propfind_line(const util::path& p, const std::string& what) {
    return quote_text(p.native()) + what;
}

// The standard conversion to an unsigned 64-bit number, a sign allowed;
// none for a text that does not convert (or the all-ones value).
std::optional<std::uint64_t> content_length(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || v == ~0ull)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

remote_item make_remote(const util::md5& id, std::uint32_t kind_flags, std::uint64_t size,
                        const content_hashes* hashes) {
    remote_item r;
    r.identity.id = id;
    r.kind_flags = kind_flags;
    r.size = size;
    if (hashes)
        r.hashes.reset(new content_hashes(*hashes));
    return r;
}

} // namespace

void webdav_exchange::offer_body(const std::string& text) {
    request_body = text;
    body_in = std::make_unique<boost::iostreams::filtering_istream>();
    body_in->push(string_source(request_body), 4096);
}

std::ostream& webdav_exchange::receive_body(bool gzip, std::uint64_t limit) {
    body = boost::make_shared<std::string>();
    body_out = std::make_unique<boost::iostreams::filtering_ostream>();
    if (gzip)
        body_out->push(
            boost::iostreams::gzip_decompressor(boost::iostreams::zlib::default_window_bits, 4096));
    body_out->push(string_sink(body, limit), 4096);
    return *body_out;
}

bool webdav_exchange::close_body(error_code& ec) {
    if (!body_out)
        return true;
    try {
        body_out->reset();
        return true;
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (...) {
    }
    return false;
}

bool webdav_exchange::close_body_failed(error_code& ec) {
    error_code closing;
    if (close_body(closing))
        return false;
    if (closing) {
        ec = closing;
        return false;
    }
    return true;
}

webdav_side::exchange_ptr webdav_side::make_exchange(const std::string& url) {
    auto request = make_request(url);
    if (!request)
        return nullptr;
    auto x = std::make_shared<webdav_exchange>();
    x->stream = util::make_pool_io_object<stream_request, 1>(pool_, request);
    x->url = url;
    return x;
}

std::string webdav_side::request_path_of(const util::path& p) {
    const util::uri u(remote_path(p, false));
    return normalise_href(u.path.empty() ? std::string("/") : u.path);
}

const xml_tree* webdav_side::multistatus_find(const util::path& p, const xml_tree& tree) {
    return multistatus_find_response(tree, request_path_of(p));
}

bool webdav_side::multistatus_is_collection_at(const util::path& p, const xml_tree& tree) {
    const xml_tree* r = multistatus_find(p, tree);
    return r && multistatus_is_collection(*r);
}

// --- queueing ---------------------------------------------------------------

std::string webdav_side::queue_propfind(const util::path& p, std::function<void()> done) {
    static const std::string none;
    if (p.empty())
        return none;
    const std::string key = make_task_key(propfind_tag, p.native());
    if (auto t = find_task(key)) {
        if (auto* pt = task_as<propfind_task>(t))
            pt->add_handler(done);
        return key;
    }
    auto t = std::make_shared<propfind_task>(
        bound_start([p](webdav_side& self, const std::string& k) { self.propfind_start(k, p); }),
        key, p);
    t->add_handler(done);
    return queue_propfind_task(std::move(t));
}

std::string webdav_side::find_or_queue_propfind(const util::path& p) {
    if (p.empty())
        return std::string();
    const std::string key = make_task_key(propfind_tag, p.native());
    if (find_task(key))
        return key;
    return queue_propfind_task(std::make_shared<propfind_task>(
        bound_start([p](webdav_side& self, const std::string& k) { self.propfind_start(k, p); }),
        key, p));
}

std::string webdav_side::queue_propfind_task(std::shared_ptr<propfind_task> t) {
    return queue_task(std::move(t));
}

// --- the exchange -------------------------------------------------------------

void webdav_side::propfind_start(const std::string& key, const util::path& p) {
    if (queue_until_network(key))
        return;
    auto x = make_exchange(remote_path(p, false));
    if (!x)
        return;
    http::header_map headers;
    add_request_headers(headers, false, x->url);
    headers.emplace("Depth", "0");
    const auto bytes = make_request_body(webdav_body::item, headers);
    x->offer_body(std::string(bytes.begin(), bytes.end()));
    x->stream->async_request("PROPFIND", x->url, headers,
                             bound([key, p, x](webdav_side& self, const error_code& ec) {
                                 self.on_propfind_request(ec, key, p, x);
                             }),
                             connection(), tls_setup());
    auto stream = x->stream;
    start_task_with_timeout(
        key, [stream] { stream->close(); }, seconds(30));
    log_ << propfind_line(p, " PROPFIND") << std::endl;
}

void webdav_side::propfind_retry_counted(const std::string& key, const util::path& p,
                                         bool at_limit_remove) {
    if (!retry_task(key, seconds(5), true, 3)) {
        if (at_limit_remove)
            remove_remote_tasks_on_path(p);
        report_item_status(p, 6, false);
    }
}

void webdav_side::on_propfind_request(const error_code& ec, const std::string& key,
                                      const util::path& p, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << propfind_line(p, " PROPFIND request cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << propfind_line(p, " PROPFIND request") << error_suffix(ec) << std::endl;
        propfind_retry_counted(key, p, false);
        return;
    }
    x->stream->async_write(*x->body_in, bound([key, p, x](webdav_side& self, const error_code& e) {
        self.on_propfind_write(e, key, p, x);
    }));
}

void webdav_side::on_propfind_write(const error_code& ec, const std::string& key,
                                    const util::path& p, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << propfind_line(p, " PROPFIND body send cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << propfind_line(p, " PROPFIND body send") << error_suffix(ec) << std::endl;
        propfind_retry_counted(key, p, false);
        return;
    }
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers, dispatch_request_handler(
                         [key, p, x](webdav_side& self, const error_code& e, std::int64_t status) {
                             self.on_propfind_response(e, status, key, p, x);
                         }));
}

void webdav_side::on_propfind_response(const error_code& ec, std::int64_t status,
                                       const std::string& key, const util::path& p,
                                       const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    if (dequeue_task(key) == 0) {
        finish_stream_request(x->stream, ec || status == 0 || is_connection_close(x->headers));
        log_ << propfind_line(p, " PROPFIND response cancelled") << std::endl;
        return;
    }
    if (ec || status == 0) {
        release_request(x->stream->get_request());
        log_ << propfind_line(p, " PROPFIND response") << error_suffix(ec) << std::endl;
        propfind_retry_counted(key, p, false);
        return;
    }
    x->stream->async_read(x->receive_body(),
                          bound([status, key, p, x](webdav_side& self, const error_code& e) {
                              self.on_propfind_receive(e, status, key, p, x);
                          }));
}

void webdav_side::on_propfind_receive(error_code ec, std::int64_t status, const std::string& key,
                                      const util::path& p, const exchange_ptr& x) {
    const bool stream_error = x->close_body_failed(ec);
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        finish_stream_request(x->stream, ec || stream_error);
        log_ << propfind_line(p, " PROPFIND receive cancelled") << std::endl;
        return;
    }
    if (ec || stream_error) {
        release_request(x->stream->get_request());
        if (ec)
            log_ << propfind_line(p, " PROPFIND receive failure") << std::endl;
        else
            log_ << propfind_line(p, " PROPFIND stream error \a") << std::endl;
        propfind_retry_counted(key, p, true);
        return;
    }
    recycle_request(x->stream->get_request());
    if (status == 207 || status == 200) {
        if (!read_propfind_reply(p, *x->body)) {
            retry_task(key, seconds(5), false, 3);
            return;
        }
        run_propfind_handlers(key);
        return;
    }
    if (status == 404) {
        // Seen now: as new as the index's version (an empty stamp is older
        // than every item of the remote index).
        trinity_.remove_remote(p, trinity_.version, trinity_handler_);
        write_state(false);
        log_ << propfind_line(p, " PROPFIND " + http_status_text(404)) << std::endl;
        run_propfind_handlers(key);
        return;
    }
    if (status <= 0) {
        log_ << propfind_line(p, " PROPFIND no response") << std::endl;
        retry_task(key, seconds(5), false, 3);
        return;
    }
    log_ << propfind_line(p, " PROPFIND " + http_status_text(int(status))) << std::endl;
    if (!queue_until_network(key))
        retry_task(key, seconds(5), false, 3);
}

void webdav_side::run_propfind_handlers(const std::string& key) {
    get_propfind_task(key).run_handlers();
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
}

bool webdav_side::read_propfind_reply(const util::path& p, const std::string& body) {
    xml_tree tree;
    read_xml_text(body, tree);
    const xml_tree* response = multistatus_find(p, tree);
    const xml_tree* prop = response ? multistatus_find_ok_prop(*response) : nullptr;
    if (!prop) {
        log_ << propfind_line(p, " PROPFIND invalid response") << std::endl;
        return false;
    }
    std::string file_id, etag, digest, link;
    std::optional<std::uint64_t> length;
    const bool directory = multistatus_is_collection(*response);
    for (const auto& [k, child] : *prop) {
        if (xml_name_matches(k, "quarn_file_id"))
            file_id = child.data();
        else if (directory && xml_name_matches(k, "link"))
            link = util::url_decode(child.data());
        else if (directory)
            continue;
        else if (xml_name_matches(k, "getetag"))
            etag = lower_case_copy(child.data());
        else if (xml_name_matches(k, "getcontentlength"))
            length = content_length(child.data());
        else if (xml_name_matches(k, "sha256"))
            digest = lower_case_copy(child.data());
        else if (xml_name_matches(k, "link"))
            link = util::url_decode(child.data());
    }
    const util::md5 id = util::compute_md5(file_id);
    if (directory) {
        if (!propfind_link_update(p, link, id, true)) {
            log_ << propfind_line(p, " PROPFIND directory") << std::endl;
            trinity_.update_remote_checked(p, make_remote(id, 2, 0, nullptr), trinity_handler_);
            write_state(false);
        }
        return true;
    }
    const auto md5 = util::md5::from_hex(etag);
    const auto sha = util::sha256::from_hex(digest);
    if (!length || !md5.second || !sha.second) {
        log_ << propfind_line(p, " PROPFIND invalid response") << std::endl;
        return false;
    }
    if (!propfind_link_update(p, link, id, false)) {
        log_ << propfind_line(p, " PROPFIND file " + std::to_string(*length) + ", " +
                            sha.first.to_hex().substr(0, 8))
             << std::endl;
        const content_hashes h{md5.first, sha.first};
        trinity_.update_remote_checked(p, make_remote(id, 1, *length, &h), trinity_handler_);
        write_state(false);
    }
    return true;
}

bool webdav_side::propfind_link_update(const util::path& p, const std::string& link,
                                       const util::md5& id, bool is_directory) {
    const std::string target = unalias_symlink_path(link).native();
    if (target.empty())
        return false;
    log_ << propfind_line(p, std::string(" PROPFIND link to ") + (is_directory ? "directory" : "file"))
         << std::endl;
    const content_hashes h{util::md5(), util::compute_sha256(target)};
    trinity_.update_remote_checked(
        p, make_remote(id, is_directory ? 3 | (4u << 3) : 3 | (2u << 3), 0, &h), trinity_handler_);
    write_state(false);
    return true;
}

} // namespace velbox::core::detail
