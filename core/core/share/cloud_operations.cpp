/*
 * Keeps a table of the server's running disk operations and fires an operation when it is added
 * and again when it ends. An update fetches the server's list, at once or after a timer that keeps
 * lists apart; new entries are added, and a tracked operation missing from the list is asked for
 * its own status. An update_context follows one update through these requests, and the reply that
 * empties its pending map finishes it. The table, its path index, the timer and the contexts are
 * guarded by one recursive mutex, because public methods and reply handlers call each other while
 * holding it.
 */
#include "core/core/share/cloud_operations.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <string_view>

namespace velbox::core::detail {

namespace pt = boost::posix_time;

// Builds the log form of an operation. Kind 1 with status 0, method GET, src "/a" and dst "/b"
// reads: op_move, in-progress, method=GET, src="/a", dst="/b", followed by the id if there is one.
std::string operation_text(const operation_info& op) {
    static const char* const kinds[] = {"op_delete", "op_move", "op_copy", "op_upload",
                                        "op_clean_trash"};
    // The range test guards the array index, as kind is a plain number that may lie outside the
    // table.
    std::string text = op.kind >= 0 && op.kind <= 4 ? kinds[op.kind] : "op_unknown";
    switch (op.status) {
    case -1:
        text += ", request_failed";
        break;
    case 0:
        text += ", in-progress";
        break;
    case 1:
        text += ", success";
        break;
    case 2:
        text += ", failed";
        break;
    case 3:
        text += ", 404";
        break;
    default:
        text += ", unknown_status";
    }
    if (!op.method.empty())
        text += ", method=" + op.method;
    auto quoted = [&](const char* name, const std::string& value) {
        if (!value.empty())
            text += std::string(", ") + name + "=\"" + value + "\"";
    };
    quoted("src", op.src);
    quoted("dst", op.dst);
    quoted("id", op.id);
    if (op.updating)
        text += ", updating";
    return text;
}

namespace {

std::string text_at(const boost::property_tree::ptree& node, const char* path) {
    // Dots in the path step into child nodes, so "link.href" reads href inside link. A missing
    // node gives an empty string, which callers treat like an empty value.
    auto v = node.get_optional<std::string>(path);
    return v ? *v : std::string();
}

int effective_port(const util::uri& u) {
    // A port of 0 means the link named none, so a link that spells out its scheme's default port
    // compares equal to one that omits it.
    return u.port ? u.port : util::uri::default_port(u.scheme);
}

} // namespace

cloud_operations_impl::cloud_operations_impl(boost::shared_ptr<http_client> client,
                                             std::string token, boost::asio::io_service& io,
                                             std::ostream& log, cloud_operations_options options)
    : cloud_operations(io), client_(std::move(client)), token_(std::move(token)), log_(log),
      io_service_(io), options_(std::move(options)) {
    // Built from the members, because the client and token parameters have been moved from by now.
    rest_ = make_rest_api_stub(client_, token_, io_service_, options_.rest);
}

cloud_operations_impl::~cloud_operations_impl() = default;

void cloud_operations_impl::log_line(const std::string& text) {
    log_ << text << std::endl;
}

// --- updates ---

std::string cloud_operations_impl::request_update(update_handler done) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // An empty key tells the caller that no update was started; its done handler is then dropped
    // without being called.
    if (stopped_ || list_in_flight_)
        return std::string();
    std::string key = pt::to_iso_extended_string(options_.rest.clock.now());
    // Two updates within the clock's resolution would share a key, so the second gets the same
    // time with "+" appended and a third gets "++".
    while (updates_.count(key))
        key += "+";
    auto ctx = std::make_shared<update_context>();
    ctx->done = std::move(done);
    ctx->key = key;
    // False means that nothing was sent or armed for this context, so it must not be registered.
    if (!request_operations(ctx))
        return std::string();
    // Registered after the request went out; a reply on another thread waits for mutex_ and so
    // finds the entry in place.
    updates_[key] = ctx;
    return key;
}

// Wants mutex_ held. Sends the list request, or arms the timer when the last one is too recent.
// True means that ctx will be finished later by a reply or the timer; on false the caller has to
// end it.
bool cloud_operations_impl::request_operations(const context_ptr& ctx) {
    const pt::ptime now = options_.rest.clock.now();
    // A clock that went back (or stands still) lets the list go at once.
    if (!last_list_request_.is_special() && last_list_request_ < now) {
        // Counted in whole seconds, with fractions of the elapsed time dropped: with a spacing of
        // 10 s, a list 4 s ago leaves 6 s to wait, and one 9.9 s ago still leaves 1 s.
        const long wait =
            options_.spacing.total_seconds() - (now - last_list_request_).total_seconds();
        if (wait > 0)
            return schedule_update(pt::seconds(wait), ctx);
    }
    // Set before sending, so that request_update turns further callers away until the reply clears
    // it.
    list_in_flight_ = true;
    last_list_request_ = now;
    log_line("OPERATIONS GET");
    // The reply handler owns a reference, so the object outlives the request.
    auto self = shared_from_this();
    auto canceller = rest_->send(
        "/v1/disk/operations", "GET", {},
        [self, ctx](const rest_api_result& r, const boost::property_tree::ptree& reply) {
            self->on_request_operations(r, reply, ctx);
        },
        tag_, "", true);
    if (!canceller) {
        list_in_flight_ = false; // nothing was sent: no reply will clear it
        return false;
    }
    // The empty key stands for the list request. Status requests are filed under operation ids,
    // which are not empty, so the two cannot clash.
    ctx->pending[""] = canceller;
    return true;
}

// Arms the one shared timer for ctx. False means that ctx was not attached to it, either after
// stop or because an earlier wait serves.
bool cloud_operations_impl::schedule_update(pt::time_duration wait, const context_ptr& ctx) {
    if (stopped_)
        return false;
    if (!timer_)
        timer_ = std::make_unique<timer_state>();
    const pt::ptime now = options_.rest.clock.now();
    const pt::ptime expiry = timer_->expiry;
    // A wait already armed that ends soon enough serves instead.
    if (!expiry.is_special() && expiry > now && expiry - now <= wait + pt::seconds(1))
        return false;
    arm_timer(wait, ctx);
    return true;
}

// Needs timer_ to exist. There is one timer, so the update waiting on the previous one is ended as
// failed first.
void cloud_operations_impl::arm_timer(pt::time_duration wait, const context_ptr& ctx) {
    abort_wait();
    timer_->expiry = options_.rest.clock.now() + wait;
    timer_->context = ctx;
    // A callback of the replaced timer may already be queued; its older number lets
    // on_update_timer recognise and ignore it.
    const std::uint64_t generation = ++timer_->generation;
    // Weak, unlike the request handlers: a waiting timer must not keep the object alive.
    std::weak_ptr<cloud_operations_impl> weak = shared_from_this();
    timer_->wait = options_.rest.clock.arm(io_service_, timer_->expiry, [weak, generation, ctx] {
        if (auto self = weak.lock())
            self->on_update_timer(generation, ctx);
    });
}

void cloud_operations_impl::abort_wait() {
    if (!timer_ || !timer_->context)
        return;
    // The context is taken out of the timer before it is finished, so the same wait cannot be
    // ended twice.
    context_ptr ctx = std::move(timer_->context);
    timer_->context.reset();
    timer_->wait.reset();
    finish_update(ctx, false);
}

void cloud_operations_impl::on_update_timer(std::uint64_t generation, const context_ptr& ctx) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // A wait that was dropped or replaced meanwhile has been ended already.
    if (!timer_ || timer_->generation != generation || timer_->context != ctx)
        return;
    // Cleared before arm_timer below, whose abort_wait would otherwise end ctx as failed just as
    // it is due.
    timer_->context.reset();
    timer_->wait.reset();
    // Keeps the polling going while operations are tracked. The fresh context has no key and no
    // done handler, so nobody is notified when it finishes.
    if (!operations_.empty())
        arm_timer(options_.period, std::make_shared<update_context>());
    if (request_operations(ctx))
        return;
    finish_update(ctx, false);
}

void cloud_operations_impl::on_request_operations(const rest_api_result& r,
                                                  const boost::property_tree::ptree& reply,
                                                  const context_ptr& ctx) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Done ahead of the stopped check, so that pending holds just the status requests started
    // below.
    ctx->pending.erase("");
    if (stopped_) {
        finish_update(ctx, false);
        return;
    }
    // Cleared on failure as well, or no later update could start.
    list_in_flight_ = false;
    if (r.http_status != 0)
        log_line("OPERATIONS on_request_operations http: " + std::to_string(r.http_status) +
                 ", rest: " + std::to_string(r.code));
    else
        log_line("OPERATIONS on_request_operations rest: " + std::to_string(r.code));
    bool success = r.succeeded();
    auto items = success ? reply.get_child_optional("items") : boost::none;
    // A list without its items is no list: nothing is known to have ended.
    if (success && !items)
        success = false;
    if (success) {
        std::map<std::string, operation_info> listed;
        for (const auto& [unused, item] : *items) {
            const std::string type = text_at(item, "type");
            const std::string href = text_at(item, "link.href");
            const std::string method = text_at(item, "link.method");
            // The link is both the operation's id and what its status is asked with, so an item
            // lacking a part of it cannot be tracked.
            if (type.empty() || href.empty() || method.empty())
                continue;
            const std::string path = from_disk_path(text_at(item, "data.path"));
            const std::string from = from_disk_path(text_at(item, "data.from"));
            operation_info op;
            // The item's path is the source for a delete but the destination for a move, copy or
            // upload.
            if (type == "delete") {
                op.kind = 0;
                op.src = path;
            } else if (type == "move" || type == "copy") {
                op.kind = type == "move" ? 1 : 2;
                op.src = from;
                op.dst = path;
            } else if (type == "upload") {
                op.kind = 3;
                op.dst = path;
            } else {
                continue; // "trash" and anything unknown
            }
            op.id = href;
            op.method = method;
            listed[op.id] = std::move(op);
        }
        // An unfinished operation that left the list has probably ended, but the list does not say
        // how, so its own link is asked. Those still listed, finished, or not asked are just
        // logged.
        for (auto& [id, op] : operations_) {
            if (!listed.count(id) && !op.finished() && request_operation_status(op, ctx))
                continue;
            log_line("OPERATIONS list: " + operation_text(op));
        }
        // add ignores ids it already knows, so the list does not overwrite tracked entries.
        for (auto& [id, op] : listed)
            add(op);
    }
    // With status requests outstanding, the last of their replies finishes the update instead: two
    // missing operations mean that the second reply does it.
    if (ctx->pending.empty())
        finish_update(ctx, success);
}

bool cloud_operations_impl::request_operation_status(operation_info& op, const context_ptr& ctx) {
    // Another update is already asking. Its reply will settle the operation, and this context gets
    // nothing pending for it.
    if (op.updating)
        return false;
    http::header_map headers;
    headers.emplace("Accept-Encoding", "gzip");
    // The link comes from the server's reply and may point to another host, so the token is
    // attached only when it has the API's own origin.
    if (!token_.empty() && is_api_origin(op.id))
        headers.emplace("Authorization", "OAuth " + token_);
    auto info = boost::make_shared<generic_request_info>();
    info->url = op.id;
    info->method = op.method;
    info->headers = std::move(headers);
    info->log_tag = tag_;
    generic_request_params params;
    params.read_body = true;
    params.redirects_left = 5;
    params.drop_authorization = 0; // the client still drops it on another origin
    // Set before the request goes out and taken back below if nothing was sent; left set, it would
    // block later status requests.
    op.updating = true;
    log_line("OPERATIONS GET status: " + operation_text(op));
    auto self = shared_from_this();
    // Copied because the table entry that op refers to may be erased before the reply arrives.
    const std::string id = op.id;
    auto canceller =
        client_->request(info, params,
                         [self, id, ctx](const boost::system::error_code& ec,
                                         boost::shared_ptr<generic_response_info> response) {
                             self->on_operation_status(ec, response, id, ctx);
                         });
    if (!canceller) {
        op.updating = false;
        return false;
    }
    ctx->pending[id] = canceller;
    return true;
}

void cloud_operations_impl::on_operation_status(
    const boost::system::error_code& ec, const boost::shared_ptr<generic_response_info>& response,
    const std::string& id, const context_ptr& ctx) {
    // Stays -1 for whatever cannot be read as a known status: a transport error, an unreadable
    // body, an unknown word or another HTTP code. A 404 gives 3 even when it arrives together with
    // an error.
    int status = -1;
    if (ec || !response) {
        status = response && response->status == 404 ? 3 : -1;
    } else if (response->status == 200) {
        boost::property_tree::ptree body;
        if (read_json_text(response->body, body)) {
            const std::string s = text_at(body, "status");
            status = s == "success" ? 1 : s == "in-progress" ? 0 : s == "failed" ? 2 : -1;
        }
    } else if (response->status == 404) {
        status = 3;
    }
    // Taken after the body has been parsed, so parsing does not hold up other threads.
    boost::recursive_mutex::scoped_lock lock(mutex_);
    ctx->pending.erase(id);
    const bool last = ctx->pending.empty();
    if (stopped_) {
        if (last)
            finish_update(ctx, false);
        return;
    }
    // The entry may have gone while the request ran, for instance through the other
    // on_operation_status.
    auto it = operations_.find(id);
    if (it != operations_.end()) {
        it->second.updating = false;
        it->second.status = status;
        log_line("OPERATIONS on_operation_status: " + operation_text(it->second));
        if (it->second.finished()) {
            // Copied because erase destroys the entry, and erased before firing so that the table
            // no longer holds the operation when its end is announced.
            const operation_info ended = it->second;
            erase(id);
            fire(ended);
        }
    }
    // True because the list itself succeeded; a single status request that failed does not change
    // that.
    if (last)
        finish_update(ctx, true);
}

void cloud_operations_impl::cancel_update(const std::string& key) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    auto it = updates_.find(key);
    if (it == updates_.end())
        return;
    // Holds the context after its entry is erased. An update still waiting on the timer has no
    // requests pending, so nothing is cancelled for it and the timer stays armed.
    context_ptr ctx = it->second;
    updates_.erase(it);
    // Collected first, since completions erase from ctx->pending and one that ran during a cancel
    // would disturb a loop over that map.
    std::vector<boost::shared_ptr<request_canceller>> cancellers;
    for (const auto& [id, c] : ctx->pending)
        if (c)
            cancellers.push_back(c);
    // Done now, once: the completions of the cancelled requests find no
    // `done` left.
    post_done(ctx, false);
    for (const auto& c : cancellers)
        c->cancel();
}

void cloud_operations_impl::finish_update(const context_ptr& ctx, bool success) {
    if (!ctx->key.empty()) {
        auto it = updates_.find(ctx->key);
        // The entry must still be this very context; a periodic one has an empty key and was not
        // registered.
        if (it != updates_.end() && it->second == ctx)
            updates_.erase(it);
    }
    post_done(ctx, success);
}

void cloud_operations_impl::post_done(const context_ptr& ctx, bool success) {
    if (!ctx->done)
        return;
    update_handler done = std::move(ctx->done);
    // A moved-from std::function has no specified content, so it is cleared explicitly; this is
    // what makes a second post_done do nothing.
    ctx->done = nullptr;
    // Posted, not called, so the handler does not run inside the caller's hold on mutex_.
    io_service_.post([done = std::move(done), success] { done(success); });
}

// --- the table ---

void cloud_operations_impl::add(operation_info& op) {
    if (op.id.empty())
        return;
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Also catches a second arrival: if two lists each started a type request for the same
    // operation, the later reply finds it stored and is dropped.
    if (operations_.count(op.id))
        return;
    if (op.type.empty()) {
        if (op.kind == 3) {
            op.type = "file";
        } else if (op.kind >= 0 && op.kind <= 2) {
            // The operation stays out of the table meanwhile; on_resource_type calls add again
            // with the type filled in.
            request_resource_type(op, true);
            return; // tracked once the type is known
        } else {
            op.type = "undefined";
        }
    }
    // The first operation starts the periodic polling, so this test has to come before store.
    if (operations_.empty())
        schedule_update(options_.period, std::make_shared<update_context>());
    log_line("OPERATIONS add: " + operation_text(op));
    store(op);
    fire(op);
}

void cloud_operations_impl::request_resource_type(const operation_info& op, bool use_source) {
    util::query_parameters query;
    query.emplace("path", to_disk_path(use_source ? op.src : op.dst));
    query.emplace("limit", "0");
    // The lambda carries its own copy of op, as no table entry exists yet.
    auto self = shared_from_this();
    rest_->send(
        "/v1/disk/resources", "GET", query,
        [self, op, use_source](const rest_api_result& r, const boost::property_tree::ptree& reply) {
            self->on_resource_type(r, reply, op, use_source);
        },
        tag_, "", true);
}

void cloud_operations_impl::on_resource_type(const rest_api_result& r,
                                             const boost::property_tree::ptree& reply,
                                             operation_info op, bool use_source) {
    if (r.succeeded()) {
        op.type = text_at(reply, "type");
    } else if (use_source && (op.kind == 1 || op.kind == 2)) {
        // The second attempt passes use_source as false, so the destination is tried once and a
        // further failure ends as "undefined".
        request_resource_type(op, false); // the source may be gone already
        return;
    } else if (op.kind == 0) {
        // A failed lookup for a delete falls back to "dir", since there is no destination to ask
        // about.
        op.type = "dir";
    }
    // The type must not be empty here, or add would ask for it again without end.
    if (op.type.empty())
        op.type = "undefined";
    add(op);
}

namespace {

// to_disk_path(p) without its "disk:/", as a view into p.
std::string_view disk_path_rest(std::string_view p) {
    // "disk:/a/b", "/a/b" and "a/b" all give "a/b", so the different spellings meet under one key.
    // The view is valid as long as p's text is.
    if (p.substr(0, 6) == "disk:/")
        return p.substr(6);
    if (!p.empty() && p[0] == '/')
        return p.substr(1);
    return p;
}

} // namespace

void cloud_operations_impl::store(const operation_info& op) {
    // by_path_ keeps pointers to this stored copy, so the id must be new, which add checks, and
    // removal has to go through erase.
    const operation_info& stored = operations_[op.id] = op;
    for (const std::string* p : {&stored.src, &stored.dst}) {
        if (p->empty())
            continue;
        const std::string_view key = disk_path_rest(*p);
        auto entry = by_path_.find(key);
        // A std::string key is built only for a path not seen before; the lookup itself works on
        // the view.
        if (entry == by_path_.end())
            entry = by_path_.emplace(std::string(key), std::vector<const operation_info*>()).first;
        entry->second.push_back(&stored);
    }
}

void cloud_operations_impl::erase(const std::string& id) {
    auto it = operations_.find(id);
    if (it == operations_.end())
        return;
    // The pointers must leave by_path_ before the entry they point to is destroyed.
    for (const std::string* p : {&it->second.src, &it->second.dst}) {
        if (p->empty())
            continue;
        auto entry = by_path_.find(disk_path_rest(*p));
        // Happens when source and destination share a key: the first round removed both pointers
        // and perhaps the whole list.
        if (entry == by_path_.end())
            continue;
        auto& list = entry->second;
        list.erase(std::remove(list.begin(), list.end(), &it->second), list.end());
        if (list.empty())
            by_path_.erase(entry);
    }
    operations_.erase(it);
}

void cloud_operations_impl::on_operation_status(const boost::system::error_code& ec,
                                                const std::string& id) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (stopped_)
        return;
    auto it = operations_.find(id);
    if (it == operations_.end())
        return;
    it->second.updating = false;
    // Ends the operation with status 2 on an error and 1 otherwise, without asking the server. A
    // status reply still under way will then find no entry and just settle its own context.
    it->second.status = ec ? 2 : 1;
    log_line("OPERATIONS on_operation_status: " + operation_text(it->second));
    const operation_info ended = it->second;
    erase(id);
    fire(ended);
}

void cloud_operations_impl::republish() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Repeats what is tracked, in id order, and asks the server for nothing.
    for (const auto& [id, op] : operations_)
        fire(op);
}

void cloud_operations_impl::stop() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Requests under way are not cancelled here: their replies see the flag and finish their
    // updates as failed.
    stopped_ = true;
    // Has to precede the reset, which would drop the waiting context without its done handler
    // being posted.
    abort_wait();
    timer_.reset();
}

// --- questions of the index ---

// Calls f with every unfinished operation whose source or destination is
// the path or one of its ancestors, in table order, until f answers false.
// An operation path matches when it equals the path or is a prefix of it
// that ends before a "/": only those prefixes of the path are looked up.
template <class F>
void cloud_operations_impl::visit_operations_on(const std::string& path, F f) {
    if (path.empty() || by_path_.empty())
        return;
    const std::string_view a = disk_path_rest(path);
    std::vector<const operation_info*> found;
    auto look = [&](std::size_t length) {
        auto entry = by_path_.find(a.substr(0, length));
        if (entry != by_path_.end())
            found.insert(found.end(), entry->second.begin(), entry->second.end());
    };
    // For "/a/b/c" the lookups are "a", "a/b" and finally "a/b/c". An operation on "a/b" is thus
    // found for "a/b/c" but not for "a/bc".
    for (std::size_t slash = a.find('/'); slash != std::string_view::npos;
         slash = a.find('/', slash + 1))
        look(slash);
    look(a.size());
    // Table order is id order; an operation on the path and on an ancestor
    // of it counts once.
    auto by_id = [](const operation_info* x, const operation_info* y) { return x->id < y->id; };
    // unique drops equal neighbours only, so the sort is needed for removing duplicates as well as
    // for the order.
    std::sort(found.begin(), found.end(), by_id);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // f gets references into the table, so it must not add or erase operations, and the caller
    // holds mutex_ throughout.
    for (const operation_info* op : found)
        if (!op->finished() && !f(*op))
            return;
}

std::vector<operation_info> cloud_operations_impl::operations_on(const std::string& path) {
    std::vector<operation_info> out;
    boost::recursive_mutex::scoped_lock lock(mutex_);
    visit_operations_on(path, [&](const operation_info& op) {
        // Copied, because a reference into the table would lose the mutex's protection once this
        // returns.
        out.push_back(op);
        return true;
    });
    return out;
}

bool cloud_operations_impl::has_operations_on(const std::string& path) {
    bool any = false;
    boost::recursive_mutex::scoped_lock lock(mutex_);
    visit_operations_on(path, [&](const operation_info&) {
        any = true;
        // Stops at the first match, as one is enough for the answer.
        return false;
    });
    return any;
}

bool cloud_operations_impl::is_api_origin(const std::string& url) const {
    // Scheme, host and port are compared as parsed parts, not as a text prefix: a host that merely
    // begins with the API's host name does not match.
    const util::uri link(url), api(options_.rest.base_url);
    return link.scheme == "https" && !link.host.empty() && link.host == api.host &&
           effective_port(link) == effective_port(api);
}

std::shared_ptr<cloud_operations>
make_cloud_operations(const boost::shared_ptr<http_client>& client, const std::string& token,
                      boost::asio::io_service& io, std::ostream& log,
                      const cloud_operations_options& options) {
    // Callers have to expect a null result. The object must be held by a shared_ptr, since its
    // requests and timers use shared_from_this.
    if (!client || token.empty())
        return nullptr;
    return std::make_shared<cloud_operations_impl>(client, token, io, log, options);
}

} // namespace velbox::core::detail
