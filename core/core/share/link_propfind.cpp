// The link PROPFIND task: the Depth-0 PROPFIND of an item's `link` client
// property, the value read back into a local target, and the decision: a link
// to make locally, a link the policy refuses, or an ordinary item after all.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/share/share_side.h"
#include "core/util/unicode.h"
#include "core/util/url_encoding.h"

#include <sys/stat.h>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

constexpr std::uint64_t link_propfind_tag = tag_of(task_type::link_propfind_task);
// Bits of kind_flags that survive when an item is recorded as a link. demote_remote_link reads
// them to choose the kind it goes back to.
constexpr std::uint32_t file_like = 0x10, directory_like = 0x20;
// Both marks, 0x3000 together, are cleared whenever this code rewrites a remote record. The 0x2000
// mark alone also lets link_propfind_reply accept an item of another kind.
constexpr std::uint32_t link_marks = 0x1000 | 0x2000;

// The text in what brings its own leading blank, as in " cancelled"; it is empty for the line that
// reports the start.
std::string link_propfind_line(const util::path& p, const std::string& what) {
    return "SYMLINK " + quote_text(p.native()) + " link PROPFIND" + what;
}

} // namespace

// The key is made from the task type and the path. The path is copied into the start function,
// which may run long after this call returns.
std::string share_side::queue_link_propfind_task(const util::path& p) {
    const std::string key = queue_task(std::make_shared<link_propfind_task>(
        bound_start([p](webdav_side& self, const std::string& k) {
            static_cast<share_side&>(self).link_propfind_start(k, p);
        }),
        make_task_key(link_propfind_tag, util::utf8_or_empty(p.native())), p));
    // If another task is changing the same remote item, the PROPFIND waits for it, so that it
    // reads the property after the change. The new task's own key is skipped, as a task must not
    // wait for itself, and one dependency is added at most.
    if (!p.empty()) {
        auto range = tasks_.get<task_index::by_path>().equal_range(p);
        for (auto it = range.first; it != range.second; ++it)
            if ((*it)->key() != key && is_remote_change_task((*it)->type_tag())) {
                add_dependency(key, (*it)->key());
                break;
            }
    }
    return key;
}

// True means the link must not be made. A target below the root passes by its path alone, whether
// or not it exists; any other target has to exist and be the root or one of its parent folders.
bool share_side::is_link_policy_conflict(const std::string& target) {
    // A name with NUL from the server is never followed.
    if (target.find('\0') != std::string::npos)
        return true;
    if (!root_relative_path(target).empty())
        return false;
    // The root itself and the folders that hold it are allowed too, by the
    // object they are: a link to them is reported as a link, never followed.
    struct stat at {};
    // A target outside the root that cannot be examined has no identity to compare, so it counts
    // as a conflict.
    if (::stat(target.c_str(), &at) != 0)
        return true;
    // Climbs from the root through its parents and compares device and inode, so another spelling
    // of the same folder still matches. With the root /home/u/Disk, the target /home/u matches on
    // the second turn, while /home/x matches nothing and is refused. The end test follows the
    // comparison, so the topmost folder is compared as well.
    for (util::path up(normalized_root(), util::path::normalized);; up = up.parent_path()) {
        struct stat st {};
        if (::stat(up.native().c_str(), &st) == 0 && st.st_dev == at.st_dev &&
            st.st_ino == at.st_ino)
            return false;
        if (up.parent_path() == up || up.parent_path().empty())
            return true;
    }
}

// Turns the remote record of a supposed link back into an ordinary file or folder. Without a
// remote record it does nothing.
void share_side::demote_remote_link(const util::path& p) {
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end() || !n->value.remote.record())
        return;
    const remote_item& r = *n->value.remote.record();
    // The hashes of empty content, computed once. They match the size of 0 that a demoted file is
    // given.
    static const content_hashes empty{util::compute_md5(std::string()),
                                      util::compute_sha256(std::string())};
    // Clears the low three bits, which hold the kind, and both link marks. For example 0x2013
    // becomes 0x10, and the file branch below then makes it 0x11.
    const std::uint32_t flags = r.kind_flags & ~7u & ~link_marks;
    remote_item out = r;
    // With no kind recorded, the hashes decide: a record that has them becomes a file, one without
    // becomes a folder. Size and hashes stay as they are.
    if (r.kind() == 0) {
        out.kind_flags = flags | (r.hashes ? 1u : 2u);
    } else if (r.kind_flags & file_like) {
        out.kind_flags = flags | 1u;
        out.size = 0;
        out.hashes.reset(new content_hashes(empty));
    } else if (r.kind_flags & directory_like) {
        out.kind_flags = flags | 2u;
        out.size = 0;
        out.hashes.reset();
    } else {
        // Neither bit tells what the item was, so the record is left alone.
        return;
    }
    trinity_.update_remote(n, out, 2, trinity_handler_);
    write_state(false);
    trinity_.set_state_flags(p, 2, trinity_handler_);
}

// The checks run in order: network, running index, state of the item, valid address. The first two
// leave the task queued for later, while the last two give it up.
void share_side::link_propfind_start(const std::string& key, const util::path& p) {
    if (queue_until_network(key))
        return;
    // A running index may still change the item, so the task waits for it. If the dependency
    // cannot be added, the start goes on.
    const std::string index = find_running_task_of_type(tag_of(task_type::trinity_index_task));
    if (!index.empty() && add_dependency(key, index))
        return;
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end() || !n->value.remote.record() || !trinity_.is_remote_link_ready(n)) {
        log_ << "SYMLINK " << quote_text(p.native()) << " link PROPFIND precondition is not met"
             << std::endl;
        // The item is no longer waiting for its link to be read, so the task goes without a
        // request and the item is treated as ordinary.
        end_task(key, task_end_type::removed, std::nullopt);
        demote_remote_link(p);
        return;
    }
    const std::string url = remote_path(p, false);
    auto x = make_exchange(url.empty() ? remote_root() : url);
    if (!x)
        return;
    // The path has no valid address, and another try would not change that. The exchange was made
    // on the root's address and its request is handed back unused; the remote tasks on the path
    // are dropped and the item is reported.
    if (url.empty()) {
        recycle_request(x->stream->get_request());
        log_ << link_propfind_line(p, " invalid UNICODE code point") << std::endl;
        remove_remote_tasks_on_path(p);
        report_item_status(p, 4, false);
        return;
    }
    http::header_map headers;
    add_request_headers(headers, false, x->url);
    headers.emplace("Depth", "0");
    const auto bytes = make_request_body(webdav_body::link_query, headers);
    x->offer_body(std::string(bytes.begin(), bytes.end()));
    // The handler shares ownership of the exchange, so the stream, headers and body last from one
    // step to the next. Step 1 is the first completion.
    x->stream->async_request("PROPFIND", x->url, headers,
                             weakly_bound([key, p, x](webdav_side& self, const error_code& ec) {
                                 static_cast<share_side&>(self).link_propfind_step(ec, 0, key, p,
                                                                                   x, 1);
                             }),
                             connection(), tls_setup());
    // The timeout keeps the stream alone and closes it after 30 seconds.
    auto stream = x->stream;
    start_task_with_timeout(
        key, [stream] { stream->close(); }, seconds(30));
    log_ << link_propfind_line(p, "") << std::endl;
}

// Once retry_task declines, the remote tasks on the path are removed and the item is reported as
// failed.
void share_side::link_propfind_retry(const std::string& key, const util::path& p) {
    if (retry_task(key, seconds(5), true, 3))
        return;
    remove_remote_tasks_on_path(p);
    report_item_status(p, 6, false);
}

// One function handles the end of all four operations: 1 request, 2 body send, 3 response, 4
// receive. Each call checks the result and starts the next operation with step + 1. The step also
// indexes the log names, so an error that arrives at step 3 is logged as " response".
void share_side::link_propfind_step(const error_code& ec, std::int64_t status,
                                    const std::string& key, const util::path& p,
                                    const exchange_ptr& x, int step) {
    static const char* const names[] = {"", " request", " body send", " response", " receive"};
    error_code failure = ec;
    bool stream_error = false;
    if (step == 4) {
        error_code closing;
        // The received body is closed before mutex_ is taken. A close that fails without an error
        // code still counts as a failure, logged as a stream error.
        if (!x->close_body(closing)) {
            if (!failure)
                failure = closing;
            stream_error = !failure;
        }
    }
    boost::mutex::scoped_lock lock(mutex_);
    // This comes before the test for a cancelled task, so the server's status is taken into
    // account even when nobody waits for the reply.
    if (step == 3)
        process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    const bool failed = failure || stream_error;
    // A result of 0 means the task is gone. This is tested before the failure, because an error on
    // a cancelled request must not lead to a retry.
    if (dequeue_task(key) == 0) {
        // Before the response there is just a request to release. From step 3 on the stream has to
        // be finished too, and the flag is set when the exchange failed, no status came or the
        // server asked to close the connection.
        if (step < 3)
            release_request(x->stream->get_request());
        else
            finish_stream_request(x->stream, failed || (step == 3 && (status == 0 ||
                                                               is_connection_close(x->headers))));
        log_ << link_propfind_line(p, std::string(names[step]) + " cancelled") << std::endl;
        return;
    }
    if (failed) {
        release_request(x->stream->get_request());
        if (stream_error)
            log_ << link_propfind_line(p, " stream error \a") << std::endl;
        else
            log_ << link_propfind_line(p, names[step]) << error_suffix(failure) << std::endl;
        link_propfind_retry(key, p);
        return;
    }
    auto next = [key, p, x, step](webdav_side& self, const error_code& e, std::int64_t s) {
        static_cast<share_side&>(self).link_propfind_step(e, s, key, p, x, step + 1);
    };
    switch (step) {
    case 1:
        x->stream->async_write(
            *x->body_in,
            weakly_bound([next](webdav_side& self, const error_code& e) { next(self, e, 0); }));
        return;
    case 2:
        // The same map receives the response headers, so anything left in it has to go first.
        x->headers.clear();
        x->stream->async_read_response(&x->headers, weak_dispatch_request_handler(next));
        return;
    case 3:
        // The read reports no status of its own, so the one from step 3 is captured here and
        // judged at step 4, once the body is complete.
        x->stream->async_read(x->receive_body(),
                              weakly_bound([next, status](webdav_side& self, const error_code& e) {
                                  next(self, e, status);
                              }));
        return;
    default:
        break;
    }
    recycle_request(x->stream->get_request());
    if (status == 207 || status == 200) {
        link_propfind_reply(key, p, *x->body);
        return;
    }
    // The item no longer exists on the server, so the task ends without a retry.
    if (status == 404) {
        log_ << link_propfind_line(p, " " + http_status_text(404)) << std::endl;
        end_task(key, task_end_type::finished_and_removed, std::nullopt);
        return;
    }
    if (status <= 0) {
        log_ << link_propfind_line(p, " no response") << std::endl;
        link_propfind_retry(key, p);
        return;
    }
    log_ << link_propfind_line(p, " " + http_status_text(int(status))) << std::endl;
    // The task either goes back to wait for the network or counts as a failed try.
    if (!queue_until_network(key))
        link_propfind_retry(key, p);
}

void share_side::link_propfind_reply(const std::string& key, const util::path& p,
                                     const std::string& body) {
    xml_tree tree;
    read_xml_text(body, tree);
    const xml_tree* response = multistatus_find(p, tree);
    const xml_tree* prop = response ? multistatus_find_ok_prop(*response) : nullptr;
    std::string value;
    if (prop)
        for (const auto& [k, child] : *prop)
            if (xml_name_matches(k, "link")) {
                // The property holds the target URL-encoded, so "docs%2Fa%20b" becomes "docs/a b".
                value = util::url_decode(child.data());
                break;
            }
    // The task is finished whatever the reply says; nothing below retries. The item is looked up
    // again because it may have gone while the request was under way.
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
    trinity::node* n = trinity_.find(p);
    const remote_item* r = n == trinity_.end() ? nullptr : n->value.remote.record();
    if (!r) {
        log_ << link_propfind_line(p, " unexpected") << std::endl;
        return;
    }
    // A link has size 0. An item with content is therefore not a link even if it carries the
    // property, and the empty value sends it to the demotion below, as a missing property does.
    if (r->size != 0)
        value.clear();
    const std::string target = unalias_symlink_path(value).native();
    if (target.empty()) {
        log_ << link_propfind_line(p, " OK - not a symlink") << std::endl;
        demote_remote_link(p);
        return;
    }
    // Kinds 0 and 3 may become a link, and so may any kind with the 0x2000 mark. Other items keep
    // their record unchanged.
    if (r->kind() != 0 && r->kind() != 3 && !(r->kind_flags & 0x2000)) {
        log_ << link_propfind_line(p, " OK - wrong remote type") << std::endl;
        return;
    }
    // A relative target is resolved against the item's local folder, for the policy check alone.
    // The hash and the local link use the target as the server gave it.
    const std::string absolute = absolute_link_target(local_path(p.parent_path()).native(), target);
    // The hash of the target text stands in for the link's content, so two links are equal when
    // their targets are.
    const util::sha256 sha = util::compute_sha256(target);
    log_ << "SYMLINK " << quote_text(p.native()) << " -> " << quote_text(target) << " hashing to "
         << sha.to_hex().substr(0, 8) << std::endl;
    if (target.find('\0') != std::string::npos || is_link_policy_conflict(absolute)) {
        log_ << link_propfind_line(p, " OK - policy conflict") << std::endl;
        report_item_status(p, 20, false);
        return;
    }
    // There are three cases. A local link with the same hash makes a queued link update needless,
    // and it is removed. With no local item, or a redundant one, the link is queued to be made.
    // Anything else local, such as a file or a link elsewhere, gets no local task here.
    const trinity_item& it = n->value;
    const local_item* l = it.local_view();
    const bool is_link = l && l->status.kind_value() == 3;
    if (is_link && l->hashes && l->hashes->sha256_ == sha) {
        const std::string update =
            make_task_key(tag_of(task_type::link_update_task), util::utf8_or_empty(p.native()));
        if (find_task(update))
            end_task(update, task_end_type::removed, std::nullopt);
    } else if (it.local.null() || it.local.redundant()) {
        queue_link_update_task(p, target);
    }
    log_ << link_propfind_line(p, " OK - symlink to " + quote_text(target)) << std::endl;
    // The record becomes kind 3 with size 0 and the target's hash, so 0x2010 turns into 0x13. The
    // 0x10 and 0x20 bits are kept, which lets a later demotion find the former kind.
    remote_item link = *r;
    link.size = 0;
    link.hashes.reset(new content_hashes{util::md5(), sha});
    link.kind_flags = (r->kind_flags & ~7u & ~link_marks) | 3u;
    trinity_.update_remote(n, link, 2, trinity_handler_);
    write_state(false);
}

} // namespace velbox::core::detail
