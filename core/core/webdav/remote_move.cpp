// Remote move: the MOVE start with its refusals and the source check, the
// request with "Destination" (and "Overwrite: F", so that an item standing
// at the destination is never replaced), the reply head and body; and the
// subtree request timeout that the DELETE shares.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/transfer/reply_text.h"
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

// Carries a move from its start to the server's verdict. The start first settles whether the
// source is really gone here and whether the destination's parent exists, then refuses moves that
// shared or read-only folders rule out, and sends the request. Marks laid on both ends once it is
// out let the reply handlers see whether the move is still open. Replies 409 and 507 need their
// body read to learn the cause; the others are decided by status alone. Unlike a delete, a move
// can run out of attempts, and its failure is then reported on the destination.
constexpr std::uint32_t share_word_bits = 0x100 | 0x200 | 0x400;

std::string parent_text(const util::path& p) {
    const auto slash = p.native().rfind('/');
    return slash == std::string::npos ? std::string() : p.native().substr(0, slash);
}

// The remote word of the item (the stable side's where the remote side is
// the redundant marker).
std::uint32_t remote_word_of(const trinity_item& it) {
    return it.remote_word();
}

} // namespace

// Starts at 60 s and adds one second for every three items. A single file gives (1 + 1) / 3 = 0,
// so 60 s; 299 counted items give 300 / 3 = 100, so 160 s. An unknown path gets 60 s.
webdav_side::duration webdav_side::subtree_request_timeout(const util::path& p) {
    node* n = trinity_.find(p);
    if (n == trinity_.end())
        return seconds(60);
    std::uint64_t counted = 0;
    // Pre-order over the subtree; a node with neither a remote side nor
    // alias entries is skipped with everything below it.
    node* const last = n->last();
    // Skipping sets at to the end of the skipped part. If that is also the end of the whole
    // subtree, the test below still stops the walk.
    for (node* at = n;; at = at->next) {
        if (at->value.has_remote() || at->value.has_aliases())
            ++counted;
        else
            at = at->last();
        if (at == last)
            break;
    }
    return seconds(60 + static_cast<long>((1 + counted) / 3));
}

// True means that the start must stop here, because the task has been ended or waits for a digest;
// false lets the MOVE go on. It matters only for a source of kind 1 that still has, or has again,
// a regular file in its place.
bool webdav_side::check_move_source(const std::string& key, const util::path& source) {
    node* n = trinity_.find(source);
    if (n == trinity_.end())
        return false;
    trinity_item& it = n->value;
    if (!it.has_remote() || it.remote_kind() != 1)
        return false;
    if (it.has_local()) {
        const local_item* l = it.local_view();
        if (!l || l->status.kind_value() != 1)
            return false;
    } else {
        // The index knows no local file at the source, but one may have appeared since the last
        // listing, so the disk is asked.
        util::file_status st;
        error_code ec;
        util::get_file_status(st, ec, util::path(local_path(source).native()), false);
        if (ec || !st.kind.is_regular())
            return false;
        update_file_item(source, st, false);
        // Looked up again, because the update may have changed the node found before.
        n = trinity_.find(source);
        if (n == trinity_.end())
            return false;
    }
    const local_item* l = n->value.local_view();
    // A file with known hashes stands at the source, so the MOVE is dropped. Without hashes the
    // task waits for the digest, and its next start comes through here with them.
    if (l && l->hashes) {
        end_task(key, task_end_type::removed, std::nullopt);
        return true;
    }
    // A digest already under way is shared rather than started twice.
    std::string digest = find_task_key_on_path(source, tag_of(task_type::digest_task));
    if (digest.empty()) {
        util::file_status st;
        error_code ec;
        util::get_file_status(st, ec, util::path(local_path(source).native()), false);
        duration none(0, 0, 0);
        digest = queue_digest_task(source, st, none);
    }
    add_dependency(key, digest);
    return true;
}

// Clears up after a move that is given up for good: the tasks on both ends, then the pending ones.
void webdav_side::move_close(const util::path& d, const util::path& s) {
    remove_tasks_on_path(d, 3);
    remove_tasks_on_path(s, 3);
    remove_pending_tasks(d, s);
}

// Note the order of the paths, here and in the handlers: the destination d comes before the source
// s.
void webdav_side::remote_move_start(const util::path& d, const util::path& s,
                                    const std::string& key) {
    if (resolve_task_conflicts(key) || queue_until_network(key))
        return;
    if (trinity_.confirm(d, trinity_handler_)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    // Stops when the source needs a closer look or when the destination depends on another
    // operation that has to come first.
    if (check_move_source(key, s) || queue_remote_dependency_for(d, key, false))
        return;
    const std::string destination_url = remote_path(d, false);
    const std::string source_url = remote_path(s, false);
    const std::string head = quote_text(s.native()) + " MOVE to " + quote_text(d.native());
    // An empty text stands for the root. A folder the index does not know is not taken as
    // read-only.
    auto read_only = [&](const std::string& text) {
        node* n = text.empty() ? trinity_.root() : trinity_.find(util::path(text));
        return n != trinity_.end() && trinity_.is_read_only_path(n);
    };
    // True when the source subtree holds an item with share bits and the destination's path passes
    // through another such item, which would put one shared folder inside another.
    auto nested = [&] {
        node* n = trinity_.find(s);
        if (n == trinity_.end())
            return false;
        bool shared = false;
        node* const last = n->last();
        for (node* at = n; !shared; at = at->next) {
            shared = (remote_word_of(at->value) & share_word_bits) != 0;
            if (at == last)
                break;
        }
        if (!shared)
            return false;
        util::path prefix;
        // Tries "a", "a/b" and "a/b/c" in turn for a destination "a/b/c". The first prefix missing
        // from the index ends the search, as nothing below it is known.
        for (const auto& c : d) {
            prefix /= util::path(std::string(c));
            node* at = trinity_.find(prefix);
            if (at == trinity_.end())
                return false;
            if (remote_word_of(at->value) & share_word_bits)
                return true;
        }
        return false;
    };
    const bool destination_read_only = read_only(parent_text(d));
    // The first reason that holds is the one logged, and nested() walks the trees only if both
    // parents can be written.
    const char* refusal = destination_read_only       ? " shared folder read-only"
                          : read_only(parent_text(s)) ? " source shared folder read-only"
                          : nested()                  ? " nested shared folders"
                                                      : nullptr;
    if (refusal) {
        log_ << head << refusal << std::endl;
        trinity_.clear_state_flags(s, 1);
        // A read-only destination gets status 5 shown on it; for the other refusals its flags are
        // cleared like the source's.
        if (destination_read_only)
            report_item_status(d, 5, true);
        else
            trinity_.clear_state_flags(d, 1);
        write_state(false);
        remove_tasks_on_path(d, 3);
        remove_tasks_on_path(s, 3);
        return;
    }
    auto x = make_exchange(source_url);
    if (!x)
        return;
    http::header_map headers;
    add_request_headers(headers, false, source_url);
    headers.emplace("Destination", destination_url);
    headers.emplace("Overwrite", "F");
    x->stream->async_request("MOVE", source_url, headers,
                             bound([key, d, s, x](webdav_side& self, const error_code& ec) {
                                 self.on_move_request(ec, key, d, s, x);
                             }),
                             connection(), tls_setup());
    auto stream = x->stream;
    // The limit is measured on the source, whose subtree still stands in the index at this point.
    start_task_with_timeout(
        key, [stream] { stream->close(); }, subtree_request_timeout(s));
    log_ << head << std::endl;
}

// retry_task returns false when it takes no further attempt; status 6 is then shown on the
// destination and both ends are cleared.
void webdav_side::move_retry(const std::string& key, const util::path& d, const util::path& s) {
    if (!retry_task(key, seconds(5), true, 3)) {
        report_item_status(d, 6, true);
        move_close(d, s);
    }
}

namespace {
// The move's own mark; the task still runs, so its key is registered.
std::optional<item_id> move_mark(webdav_side& self, const std::string& key) {
    // Read it before end_task: the lookup needs the key to be registered still.
    return self.get_task<remote_move_task>(key).id;
}
} // namespace

void webdav_side::on_move_request(const error_code& ec, const std::string& key, const util::path& d,
                                  const util::path& s, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    const std::string head = quote_text(s.native()) + " MOVE to " + quote_text(d.native());
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << head << " request cancelled" << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << head << " request" << error_suffix(ec) << std::endl;
        // The request did not get out, so this attempt has laid no marks, and dropping the remote
        // tasks of the destination is enough.
        if (!retry_task(key, seconds(5), true, 3)) {
            remove_remote_tasks_on_path(d);
            report_item_status(d, 6, true);
        }
        return;
    }
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers, bound([key, d, s, x](webdav_side& self, const error_code& e, std::int64_t st) {
            self.on_move_response(e, st, key, d, s, x);
        }));
    // Both ends are marked while mutex_ is held, so the reply handler cannot look for the marks
    // too early.
    if (const auto mark = move_mark(*this, key))
        queue_pending_chain(d, s, key, *mark);
}

void webdav_side::on_move_response(const error_code& ec, std::int64_t status,
                                   const std::string& key, const util::path& d, const util::path& s,
                                   const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    const std::string head = quote_text(s.native()) + " MOVE to " + quote_text(d.native());
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << head << " response cancelled" << std::endl;
        return;
    }
    const auto mark = move_mark(*this, key);
    // Whether the destination still carries the mark of this very move. If not, the move has been
    // settled in the meantime and an error of the reply no longer calls for a repeat.
    const bool marked = mark && has_alias(d, *mark);
    if (ec) {
        release_request(x->stream->get_request());
        log_ << head << " response" << error_suffix(ec) << std::endl;
        if (!marked)
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
        else
            move_retry(key, d, s);
        return;
    }
    if (status <= 0) {
        release_request(x->stream->get_request());
        log_ << head << " no response" << std::endl;
        // A lost network is checked first, so that being offline does not use up an attempt.
        if (!queue_until_network(key))
            move_retry(key, d, s);
        return;
    }
    // These two have several causes that only the body tells apart. The stream stays with the
    // exchange until on_move_body lets it go.
    if (status == 409 || status == 507) {
        read_reply_body(x, [status, key, d, s, x](webdav_side& self, const error_code& e) {
            self.on_move_body(e, status, key, d, s, x);
        });
        return;
    }
    const std::string text = " " + http_status_text(int(status));
    const auto ended = [&] { end_task(key, task_end_type::finished_and_removed, std::nullopt); };
    switch (status) {
    case 200:
    case 201:
        finish_stream_request(x->stream, is_connection_close(x->headers));
        log_ << head << " OK" << std::endl;
        // Without the mark the index has been brought up to date by other means, and moving the
        // entries again would be wrong.
        if (marked) {
            trinity_.move_alias(s, d);
            write_state(false);
            // Another item may stand at the source's place by now (two
            // folders that swapped names), and its node went with the move:
            // the place is listed again.
            util::file_status st;
            error_code ec;
            util::get_file_status(st, ec, util::path(local_path(s).native()), false);
            // No error means that something does stand at the source's place now.
            if (!ec)
                queue_listing(s.parent_path(), false, duration(), false);
        }
        ended();
        return;
    // The server will finish the move later; a pair of pending tasks watches both ends until then.
    case 202:
        finish_stream_request(x->stream, is_connection_close(x->headers));
        log_ << head << text << std::endl;
        queue_pending_pair(d, s, key);
        ended();
        return;
    // Refused for good: both ends lose their flags and their tasks, and no further attempt is
    // made.
    case 403:
        finish_stream_request(x->stream, is_connection_close(x->headers));
        log_ << head << text << std::endl;
        ended();
        trinity_.clear_state_flags(d, 1);
        trinity_.clear_state_flags(s, 1);
        write_state(false);
        move_close(d, s);
        return;
    case 404: {
        finish_stream_request(x->stream, is_connection_close(x->headers));
        log_ << head << text << std::endl;
        ended();
        remove_pending_tasks(d, s);
        // The source is gone already: seen now, as new as the index's version.
        trinity_.remove_remote(s, trinity_.version, trinity_handler_);
        // A source whose remote side the index had dropped already is not
        // decided by the removal: decided now, before the destination, it
        // leaves the index when it is gone on both sides, so that the
        // destination does not find it again as the source of a move.
        trinity_.reduce(s, trinity_handler_);
        // With no source left this is no longer a move, so the destination drops its marks and is
        // evaluated again.
        trinity_.clear_alias_lists(d, false);
        trinity_.reduce_local(d, trinity_handler_);
        write_state(false);
        return;
    }
    // Because of "Overwrite: F" the server answers so when an item already stands at the
    // destination. Trying again would not help, so status 16 is shown.
    case 412:
        finish_stream_request(x->stream, is_connection_close(x->headers));
        log_ << head << text << std::endl;
        end_task(key, task_end_type::finished_with_error, std::nullopt);
        report_item_status(d, 16, true);
        move_close(d, s);
        return;
    case 423: {
        finish_stream_request(x->stream, is_connection_close(x->headers));
        log_ << head << text << std::endl;
        const std::string listing = queue_operations_listing_task();
        // Each end may have its own pending task. Those that exist wait for the list of
        // operations, and what depended on the move now depends on them.
        for (const util::path& at : {d, s}) {
            const std::string pending = find_task_key_on_path(at, tag_of(task_type::pending_task));
            if (pending.empty())
                continue;
            add_dependency(pending, listing);
            transfer_dependents(key, pending, 1);
        }
        ended();
        return;
    }
    default:
        release_request(x->stream->get_request());
        log_ << head << text << std::endl;
        // When the move stays queued, the pending tasks of this attempt go, since the next one
        // lays its own. Only if neither call takes it does the failure show.
        if (queue_until_network(key) || retry_task(key, seconds(5), true, 3)) {
            remove_pending_tasks(d, s);
            return;
        }
        report_item_status(d, 6, true);
        move_close(d, s);
    }
}

void webdav_side::on_move_body(const error_code& ec, std::int64_t status, const std::string& key,
                               const util::path& d, const util::path& s, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    const std::string head = quote_text(s.native()) + " MOVE to " + quote_text(d.native());
    const std::string text = " " + http_status_text(int(status));
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << head << text << " response body cancelled" << std::endl;
        return;
    }
    // The status is known but its cause is not, so this is handled like a failed reply: repeat
    // while the mark stands, else end.
    if (ec) {
        release_request(x->stream->get_request());
        log_ << head << " response body" << error_suffix(ec) << std::endl;
        const auto mark = move_mark(*this, key);
        if (!mark || !has_alias(d, *mark)) {
            end_task(key, task_end_type::finished_and_removed, std::nullopt);
            return;
        }
        move_retry(key, d, s);
        return;
    }
    const std::string& body = *x->body;
    if (status == 507) {
        // Tells whether the space of the shared folder's owner or the account's own ran out, which
        // decides between status 9 and 8 once the attempts are used up.
        const bool owner = reply_error_code(body);
        release_request(x->stream->get_request());
        log_ << head << text << (owner ? " on owner" : "") << std::endl;
        // A full disk rarely clears at once, so the wait is 60 s instead of the usual 5.
        if (queue_until_network(key) || retry_task(key, seconds(60), true, 3)) {
            remove_pending_tasks(d, s);
            return;
        }
        report_item_status(d, owner ? 9 : 8, true);
        move_close(d, s);
        return;
    }
    finish_stream_request(x->stream, false);
    log_ << head << text << " response body: " << quote_text(body) << std::endl;
    // A missing parent is cured, not reported: queue_remote_dependency ends this task itself and
    // sets up what follows. It returns false for a top-level destination, which has no parent to
    // ask for, and the move then fails below.
    if (status == 409 && reply_body_says(body, "parent not found") &&
        queue_remote_dependency(key, d))
        return;
    end_task(key, task_end_type::finished_with_error, std::nullopt);
    report_item_status(d, 6, true);
    if (status == 409)
        report_fault(4);
    move_close(d, s);
}

} // namespace velbox::core::detail
