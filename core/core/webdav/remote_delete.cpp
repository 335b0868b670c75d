// Remote delete: the DELETE start with its waits (local listings, sibling
// deletes due soon, a move of the deleted item not yet seen), the request
// and the reply head by status. A DELETE never gives up retrying.
#include "core/core/base/core_requests.h"
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

// Takes a delete task from its start to the server's verdict. The start runs a chain of checks,
// each of which either makes the task wait, ends it or lets it pass, and only then sends the
// request. Once the request is out, a removal mark is put on the item, and the reply handler looks
// whether that mark is still there to tell an open delete from one settled meanwhile. Handlers
// lock the mutex and dequeue the task first; if it is gone, they only hand the stream back and
// log.
std::string delete_line(const util::path& p, const std::string& what) {
    return quote_text(p.native()) + " DELETE" + what;
}

// "a/b/c" gives "a/b"; a top-level "a" gives an empty text, which the callers take as the root.
std::string parent_text(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

} // namespace

// Returns true when the task has been put off, either behind each listing task in the index or
// until the last sibling delete that is due soon.
bool webdav_side::delay_remote_delete(const std::string& key, const util::path& p) {
    std::vector<std::string> listings;
    auto range =
        tasks_.get<task_index::by_type>().equal_range(tag_of(task_type::trinity_listing_task));
    for (auto it = range.first; it != range.second; ++it)
        listings.push_back((*it)->key());
    if (!listings.empty()) {
        for (const auto& l : listings)
            add_dependency(key, l);
        return true;
    }
    const std::string parent = parent_text(p.native());
    if (parent.empty())
        return false;
    auto* self_task = task_as<remote_delete_task>(find_task(key));
    if (!self_task)
        return false;
    // Bounds the wait by the task's age. Created at second 100, with siblings due at 102, 104 and
    // 107, it waits until 104: 107 lies past the limit of 105 and does not count.
    const ptime limit = self_task->created + seconds(5);
    ptime latest(boost::posix_time::neg_infin);
    const std::string inside = parent + "/";
    auto& by_path = tasks_.get<task_index::by_path>();
    // Relies on the path index keeping the parent and all below it together, so the first path
    // outside ends the walk. The slash in inside keeps "ab" from passing as a child of "a".
    for (auto it = by_path.lower_bound(util::path(parent)); it != by_path.end(); ++it) {
        const std::string& tp = (*it)->item_path().native();
        if (tp != parent && tp.compare(0, inside.size(), inside) != 0)
            break;
        if (tp == parent || (*it)->key() == key)
            continue;
        // Only deletes that are still waiting and sit directly in the same folder count; deeper
        // ones are passed over without ending the walk.
        if ((*it)->effective_schedule_key() != schedule_key_waiting_key() ||
            !task_as<remote_delete_task>(*it) || parent_text(tp) != parent)
            continue;
        const auto [at, set] = (*it)->deadline();
        if (set && at < limit && at > latest)
            latest = at;
    }
    // Either no sibling qualified, or the last of them is due by now: the delete goes ahead.
    if (latest.is_neg_infinity() || !(task_now() < latest))
        return false;
    retry_task_at(key, latest, false, 3);
    return true;
}

// Looks through the whole subtree for a stable file id that also turns up at another place with a
// move still pending. If there is one, the item was moved rather than deleted, and the task waits
// for that move.
bool webdav_side::find_expected_move(const std::string& key, const util::path& p) {
    node* n = trinity_.find(p);
    if (n == trinity_.end())
        return false;
    node* const last = n->last();
    for (node* at = n;; at = at->next) {
        if (const stable_item* s = at->value.stable_record()) {
            for (node* other : trinity_.items_by_file_id(s->status.fid())) {
                if (other == at || !wait_for_move_pending(key, other))
                    continue;
                const std::string target = trinity::full_path(other);
                auto& by_key = tasks_.get<task_index::by_key>();
                auto found = by_key.find(key);
                // The target is noted in the task as its second path, through modify() so that the
                // indexes stay in order.
                if (found != by_key.end())
                    by_key.modify(found,
                                  [&](task_ptr& t) { t->set_second_path(util::path(target)); });
                log_ << quote_text(p.native()) << " move to " << quote_text(target) << " expected"
                     << std::endl;
                return true;
            }
        }
        // Tested after the visit, so that the last node is looked at too and the walk does not run
        // on into the next subtree.
        if (at == last)
            break;
    }
    return false;
}

// Climbs from the node towards the root, which itself is not looked at, because a pending move of
// a folder above carries the item along.
bool webdav_side::wait_for_move_pending(const std::string& key, node* n) {
    for (node* at = n; at && at != trinity_.root(); at = at->parent) {
        const trinity_item& it = at->value;
        if (!it.has_aliases())
            continue;
        // A place that bears the removal mark is being deleted itself and cannot be where the item
        // is moving to.
        bool deleting = false;
        for (const auto& a : it.record->aliases)
            deleting = deleting || (a.id && *a.id == removal_item_id());
        if (deleting)
            continue;
        const std::string pending = find_task_key_on_path(util::path(trinity::full_path(at)),
                                                          tag_of(task_type::pending_task));
        if (pending.empty())
            continue;
        depend_on_pending_chain(key, pending);
        return true;
    }
    return false;
}

// Also waits for the first pending task that depends on this one, as a further step of the same
// chain; later ones are not added.
void webdav_side::depend_on_pending_chain(const std::string& key, const std::string& pending) {
    add_dependency(key, pending);
    for (const auto& d : find_dependents(pending))
        if (task_as<pending_task>(find_task(d))) {
            add_dependency(key, d);
            break;
        }
}

// The order matters: waits come first, so that the checks on the index below see the listings and
// neighbouring tasks settled.
void webdav_side::remote_delete_start(const util::path& p, const std::string& key) {
    if (resolve_task_conflicts(key) || queue_until_network(key) || delay_remote_delete(key, p))
        return;
    if (trinity_.confirm(p, trinity_handler_)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (find_expected_move(key, p))
        return;
    if (trinity_.has_live_remote(p)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (trinity_.has_unsynced_remote_below(p)) {
        // The DELETE would take along what the server got below since the
        // last sync, which this side never saw. The folder is the server's
        // again: without its stable side it is made here anew, its new
        // content comes down, and what was synced in it and is gone here
        // is deleted item by item.
        log_ << delete_line(p, " cancelled for unsynced content below") << std::endl;
        end_task(key, task_end_type::removed, std::nullopt);
        node* n = trinity_.find(p);
        if (n != trinity_.end()) {
            trinity_.detach_stable_at(n);
            trinity_.reduce(p, trinity_handler_);
        }
        write_state(false);
        return;
    }
    const std::string url = remote_path(p, false);
    const std::string parent = parent_text(p.native());
    // A top-level item has no parent text, so the root node is asked instead.
    node* pn = parent.empty() ? trinity_.root() : trinity_.find(util::path(parent));
    if (pn != trinity_.end() && trinity_.is_read_only_path(pn)) {
        log_ << delete_line(p, " parent read-only") << std::endl;
        remove_remote_tasks_on_path(p);
        trinity_.clear_state_flags(p, 1);
        trinity_.reduce(p, trinity_handler_);
        write_state(false);
        return;
    }
    auto x = make_exchange(url);
    if (!x)
        return;
    http::header_map headers;
    add_request_headers(headers, false, url);
    x->stream->async_request("DELETE", url, headers,
                             bound([key, p, x](webdav_side& self, const error_code& ec) {
                                 self.on_delete_request(ec, key, p, x);
                             }),
                             connection(), tls_setup());
    auto stream = x->stream;
    // The time limit only closes the stream. It grows with the size of the subtree, since the
    // server has more to remove.
    start_task_with_timeout(
        key, [stream] { stream->close(); }, subtree_request_timeout(p));
    log_ << delete_line(p, "") << std::endl;
    node* m = trinity_.find(p);
    if (m != trinity_.end())
        trinity_.test_and_clear_state_flags_at(m, 2);
}

void webdav_side::on_delete_request(const error_code& ec, const std::string& key,
                                    const util::path& p, const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        release_request(x->stream->get_request());
        log_ << delete_line(p, " request cancelled") << std::endl;
        return;
    }
    if (ec) {
        release_request(x->stream->get_request());
        log_ << delete_line(p, " request") << error_suffix(ec) << std::endl;
        // The result is not looked at: unlike a move, a delete has no branch for running out of
        // attempts.
        retry_task(key, seconds(5), true, 3);
        return;
    }
    x->headers.clear();
    x->stream->async_read_response(
        &x->headers, dispatch_request_handler(
                         [key, p, x](webdav_side& self, const error_code& e, std::int64_t status) {
                             self.on_delete_response(e, status, key, p, x);
                         }));
    // Put on after the read is started, yet in time: the reply handler needs mutex_, which is held
    // here to the end.
    queue_pending_task(p, key, removal_item_id());
}

void webdav_side::on_delete_response(const error_code& ec, std::int64_t status,
                                     const std::string& key, const util::path& p,
                                     const exchange_ptr& x) {
    boost::mutex::scoped_lock lock(mutex_);
    process_response_status(ec, static_cast<unsigned>(status), x->headers, x->url);
    // Done before the check for a cancelled task, so the stream is handed back either way. After
    // an error, an empty status or a closing reply the connection is not kept.
    finish_stream_request(x->stream, ec || status == 0 || is_connection_close(x->headers));
    if (dequeue_task(key) == 0) {
        log_ << delete_line(p, " response cancelled") << std::endl;
        return;
    }
    const bool marked = has_alias(p, removal_item_id());
    const auto ended = [&] { end_task(key, task_end_type::finished_and_removed, std::nullopt); };
    // The outcome is unknown. With the mark still there the DELETE is sent again, and if the first
    // one did get through, the repeat is answered with 404 and ends below. Without the mark the
    // matter is settled already.
    if (ec) {
        log_ << delete_line(p, " response") << error_suffix(ec) << std::endl;
        if (marked)
            retry_task(key, seconds(5), true, 3);
        else
            ended();
        return;
    }
    if (status <= 0) {
        log_ << delete_line(p, " no response") << std::endl;
        retry_task(key, seconds(5), true, 3);
        return;
    }
    const std::string text = " " + http_status_text(int(status));
    switch (status) {
    case 200:
        log_ << delete_line(p, " OK") << std::endl;
        if (marked) {
            trinity_.clear_state_flags(p, 0);
            write_state(false);
        }
        ended();
        return;
    // Accepted but not carried out yet: a pending task takes over watching the item.
    case 202:
        log_ << delete_line(p, text) << std::endl;
        queue_pending(p, key);
        ended();
        return;
    case 403:
        log_ << delete_line(p, text) << std::endl;
        ended();
        trinity_.clear_state_flags(p, 1);
        write_state(false);
        remove_remote_tasks_on_path(p);
        remove_pending_task(p);
        return;
    case 404:
        log_ << delete_line(p, text) << std::endl;
        ended();
        remove_pending_task(p);
        // Gone already: a removal seen now, as new as the index's version,
        // so that the stamps of the item's remote side do not refuse it.
        trinity_.remove_remote(p, trinity_.version, trinity_handler_);
        write_state(false);
        return;
    case 423: {
        log_ << delete_line(p, text) << std::endl;
        // The item is locked by another operation. The pending task waits for a fresh list of
        // operations, and what waited for this delete is moved over to it before the delete ends.
        const std::string listing = queue_operations_listing_task();
        const std::string pending = find_task_key_on_path(p, tag_of(task_type::pending_task));
        if (!pending.empty()) {
            add_dependency(pending, listing);
            transfer_dependents(key, pending, 0);
        }
        ended();
        return;
    }
    default:
        log_ << delete_line(p, text) << std::endl;
        // Without network the task stays queued and its pending task goes. Otherwise it is tried
        // again after 5 s, or after 300 s on a 507.
        if (queue_until_network(key))
            remove_pending_task(p);
        else
            retry_task(key, seconds(status == 507 ? 300 : 5), true, 3);
    }
}

} // namespace velbox::core::detail
