// The server's pending operations: one Depth-1 PROPFIND of "/operations",
// whose entries name the paths that a move, copy, delete or upload on the
// server still holds; each such path is made pending, so that later tasks on
// it wait until it has been probed again.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

const std::string topic = "PROPFIND /operations";

// A component that would climb out of the synchronised disk.
bool climbs(const std::string& rest) {
    // Whole components are compared, so "a/../b" is refused while "a..b" passes. A NUL is refused
    // as well, because it would cut the path short wherever it is handled as a C string.
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        std::size_t end = rest.find('/', pos);
        if (end == std::string::npos)
            end = rest.size();
        const std::string component = rest.substr(pos, end - pos);
        if (component == "." || component == ".." ||
            component.find('\0') != std::string::npos)
            return true;
        // After the last component pos becomes size + 1, which ends the loop. A trailing "/" gives
        // one more, empty component, and that is harmless.
        pos = end + 1;
    }
    return false;
}

} // namespace

bool read_listed_operations(const xml_tree& tree, std::vector<listed_operation>& out) {
    // Going through the map puts the entries in order of href and drops those with an empty or
    // repeated href.
    multistatus_map responses;
    multistatus_responses(responses, tree);
    bool collection = false;
    for (const auto& [href, response] : responses) {
        // The collection entry stands for the listing itself and is not an operation. Its presence
        // is the function's result: a listing with no operations gives true and no records, while
        // a tree without a collection gives false.
        if (multistatus_is_collection(*response)) {
            collection = true;
            continue;
        }
        try {
            const xml_tree* prop = multistatus_find_ok_prop(*response);
            // An entry whose properties were not returned with a 200 status is passed over without
            // making the listing invalid.
            if (!prop)
                continue;
            listed_operation op;
            op.href = href;
            // Properties that are absent leave their strings empty, and the last of a repeated
            // name wins. An empty destination is normal for an operation with one path.
            for (const auto& [name, child] : *prop) {
                if (xml_name_matches(name, "method"))
                    op.method = child.data();
                else if (xml_name_matches(name, "path"))
                    op.path = child.data();
                else if (xml_name_matches(name, "destination"))
                    op.destination = child.data();
            }
            out.push_back(std::move(op));
        } catch (const std::exception&) {
            // An entry that cannot be kept is dropped; the others stay.
        }
    }
    return collection;
}

std::string webdav_side::queue_operations_listing_task() {
    // The second part of the key is empty, so all callers share one listing task. If it is already
    // queued its key is returned, and a caller such as the MKCOL handler for a 423 can depend on
    // that key either way.
    const std::string key = make_task_key(tag_of(task_type::operations_listing_task), "");
    if (find_task(key))
        return key;
    return queue_task(std::make_shared<operations_listing_task>(
        bound_start(
            [](webdav_side& self, const std::string& k) { self.operations_listing_start(k); }),
        key));
}

void webdav_side::operations_listing_start(const std::string& key) {
    if (queue_until_network(key))
        return;
    // The listing lies at the root of the server, so just the origin of the disk URL is kept.
    auto x = make_exchange(url_origin(disk_url()) + "/operations");
    if (!x)
        return;
    http::header_map headers;
    add_request_headers(headers, false, x->url);
    // Depth 1 asks for the collection together with its direct members, which is why
    // read_listed_operations can expect an entry for the collection itself.
    headers.emplace("Depth", "1");
    // The body is prepared before the request is sent because make_request_body is given the
    // headers too. The XML text is empty, so no particular properties are named.
    const auto bytes = make_request_body(std::string(), headers);
    x->offer_body(std::string(bytes.begin(), bytes.end()));
    x->stream->async_request("PROPFIND", x->url, headers,
                             bound([key, x](webdav_side& self, const error_code& ec) {
                                 self.operations_listing_sent(ec, key, x, false);
                             }),
                             connection(), tls_setup());
    auto stream = x->stream;
    start_task_with_timeout(
        key, [stream] { stream->close(); }, seconds(30));
    log_ << topic << std::endl;
}

// When no further retry is granted the task is just removed. No item status is reported, since the
// listing belongs to no single path.
void webdav_side::operations_listing_retry(const std::string& key) {
    if (!retry_task(key, seconds(5), true, 3))
        end_task(key, task_end_type::removed, std::nullopt);
}

// The head's and then the body's send; both end alike but for the step's word.
void webdav_side::operations_listing_sent(const error_code& ec, const std::string& key,
                                          const exchange_ptr& x, bool body) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << topic << " request cancelled" << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << topic << (body ? " body send" : " request") << error_suffix(ec) << std::endl;
        operations_listing_retry(key);
        return;
    }
    // The first pass, after the head, starts the body write and leaves. The write's handler comes
    // back here with body set to true and goes on to read the reply. Each pass does its own
    // cancellation test.
    if (!body) {
        x->stream->async_write(*x->body_in,
                               bound([key, x](webdav_side& self, const error_code& e) {
                                   self.operations_listing_sent(e, key, x, true);
                               }));
        return;
    }
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers,
        dispatch_request_handler([key, x](webdav_side& self, const error_code& e,
                                          std::int64_t status) {
            self.operations_listing_response(e, status, key, x);
        }));
}

void webdav_side::operations_listing_response(const error_code& ec, std::int64_t status,
                                              const std::string& key, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    if (dequeue_task(key) == 0) {
        // A cancelled task may still have received a sound reply, so the second argument is true
        // just for an error, a missing status or a reply that asks to close the connection.
        finish_stream_request(x->stream, ec || status == 0 || is_connection_close(x->headers));
        log_ << topic << " response cancelled" << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << topic << " response" << error_suffix(ec) << std::endl;
        operations_listing_retry(key);
        return;
    }
    // The body is read whatever the status is.
    x->stream->async_read(x->receive_body(false, operations_body_limit),
                          bound([status, key, x](webdav_side& self, const error_code& e) {
                              self.operations_listing_received(e, status, key, x);
                          }));
}

void webdav_side::operations_listing_received(error_code ec, std::int64_t status,
                                              const std::string& key, const exchange_ptr& x) {
    // The body is closed before the cancellation test, so that it is closed on each way out, and
    // before mutex_ is taken.
    const bool stream_error = x->close_body_failed(ec);
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        finish_stream_request(x->stream, ec || stream_error);
        log_ << topic << " receive cancelled" << std::endl;
        return;
    }
    // A read error and a body that failed to close are logged differently but handled alike: the
    // listing is incomplete, and marking paths from part of it would leave others out.
    if (ec || stream_error) {
        release_request(x->stream->get_request());
        if (ec)
            log_ << topic << " receive" << error_suffix(ec) << std::endl;
        else
            log_ << topic << " stream error \a" << std::endl;
        operations_listing_retry(key);
        return;
    }
    recycle_request(x->stream->get_request());
    if (status == 200 || status == 207) {
        xml_tree tree;
        // The result is not tested here because a failed parse leaves the tree empty.
        // read_listed_operations then finds no collection, and the reply is logged as invalid and
        // retried.
        read_xml_text(*x->body, tree);
        std::vector<listed_operation> records;
        if (!read_listed_operations(tree, records)) {
            log_ << topic << " invalid response" << std::endl;
            operations_listing_retry(key);
            return;
        }
        log_ << topic << " OK" << std::endl;
        // The paths are marked before the task ends, so a task that depends on the listing finds
        // the pending entries in place when it goes on.
        mark_listed_operations(records);
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    // A 404 counts as an answer with nothing to mark: the task finishes and is not retried.
    if (status == 404) {
        log_ << topic << " " << http_status_text(404) << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    if (status <= 0) {
        log_ << topic << " no response" << std::endl;
        operations_listing_retry(key);
        return;
    }
    log_ << topic << " " << http_status_text(int(status)) << std::endl;
    // As in the MKCOL default case, a retry is asked for when the task was not taken to wait for
    // the network.
    if (!queue_until_network(key))
        operations_listing_retry(key);
}

void webdav_side::mark_listed_operations(const std::vector<listed_operation>& records) {
    for (const auto& op : records) {
        log_ << topic << ": " << op.method << " url='" << op.path << "', dst_url='"
             << op.destination << "', href='" << op.href << "'" << std::endl;
        // An empty path stands for "nothing to mark", whether the value was absent, lay outside
        // the disk or is excluded below. This lets the final choice rest on two emptiness tests.
        util::path source = operation_sync_path(op.path);
        util::path target = operation_sync_path(op.destination);
        if (!source.empty() && is_excluded(source, true))
            source = util::path();
        if (!target.empty() && is_excluded(target, true))
            target = util::path();
        // The target comes first in the pair. A move from "/disk/a" to "/disk/b" marks both
        // together; if b is excluded, just a is marked, and a delete with no destination also ends
        // in the single form.
        if (!source.empty() && !target.empty())
            queue_pending_pair(target, source, std::string());
        else if (!source.empty())
            queue_pending(source, std::string());
        else if (!target.empty())
            queue_pending(target, std::string());
    }
}

// Turns a server path into a path of the index, or an empty one if it does not belong to this
// disk. Two forms are accepted: "/disk/a/b", and the same with the user's id and a colon in front.
util::path webdav_side::operation_sync_path(const std::string& value) {
    static const std::string disk = "/disk/";
    std::string rest;
    if (value.compare(0, disk.size(), disk) == 0) {
        rest = value.substr(disk.size());
    } else {
        const auto at = value.find(disk);
        // With the id "42", "42:/disk/a" has "/disk/" at 3, a colon at 2 and the id in the two
        // characters before it, which leaves "a". The match must also be the first slash, so
        // "x/42:/disk/a" is refused. Testing at for 0 keeps at - 1 from wrapping.
        if (at == std::string::npos || at == 0 || at != value.find('/') ||
            value[at - 1] != ':' || value.compare(0, at - 1, uid_) != 0)
            return util::path();
        rest = value.substr(at + disk.size());
    }
    // A server path never leads out of the synchronised folder.
    if (climbs(rest))
        return util::path();
    return match_path_in_index(rest);
}

} // namespace velbox::core::detail
