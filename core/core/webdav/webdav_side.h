// The WebDAV layer of the core: remote structure operations and the local
// structure tasks that mirror remote changes, each a task of the task engine
// whose handlers run on the core strand under the core mutex.
#pragma once

#include "core/core/transfer/transfer_side.h"

// --- multistatus, bodies, item PROPFIND, listing (includes) ---
#include "core/core/webdav/listing.h"
#include "core/core/webdav/multistatus.h"
#include "core/http/http_client.h"
#include "core/http/stream_request.h"

#include <boost/iostreams/filtering_stream.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
// --- remote operations (includes) ---
// --- probes, connectivity, purge (includes) ---
#include "core/core/object/internet_test.h"
#include "core/util/core_error.h"

#include <boost/thread/condition_variable.hpp>

#include <list>
#include <optional>
// --- local structure (includes) ---
#include <boost/filesystem/path.hpp>
// --- end of local structure (includes) ---
// --- client-property PROPPATCH (includes) ---
#include <functional>
// --- end of client-property PROPPATCH (includes) ---
// --- operations listing (includes) ---
#include <vector>
// --- end of operations listing (includes) ---
// --- distribution (includes) ---
#include "core/core/digest/digest.h"
#include "core/linux/file_reader.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/function.hpp>
// --- end of distribution (includes) ---

namespace velbox::core::detail {

// --- multistatus, bodies, item PROPFIND, listing (free helpers) ---
// Reply bodies that are judged (and logged) are read up to this size.
constexpr std::uint64_t webdav_body_limit = 64 * 1024;

// One WebDAV exchange, shared by the handlers of its steps: the stream, the
// URL, the request body, the reply head and the reply body as it arrives.
struct webdav_exchange {
    std::shared_ptr<stream_request> stream;
    std::string url;
    std::string request_body;
    std::unique_ptr<boost::iostreams::filtering_istream> body_in;
    http::header_map headers;
    boost::shared_ptr<std::string> body;
    std::unique_ptr<boost::iostreams::filtering_ostream> body_out;
    // Gives the body stream to the request (a 4096-byte buffer).
    void offer_body(const std::string& text);
    // Starts a new reply body (a string sink of at most `limit` bytes),
    // decompressed first when `gzip` is set.
    std::ostream& receive_body(bool gzip = false, std::uint64_t limit = webdav_body_limit);
    // Closes the reply body stream: false when it failed (a body past the
    // limit among others); `ec` then holds the error when it had one.
    bool close_body(boost::system::error_code& ec);
    // Closes the reply body once its read has ended. A close that fails with
    // an error puts that error in `ec`; one that fails without it (a body
    // past its limit) answers true, a stream error.
    bool close_body_failed(boost::system::error_code& ec);
};
// --- remote operations (free helpers) ---
// --- probes, connectivity, purge (free helpers) ---
constexpr int purge_disk_delete = 0;
constexpr int purge_trash_clean = 1;
struct purge_parameters {
    int kind = purge_disk_delete;
    std::string url;
};
using purge_callback = std::shared_ptr<std::function<void(const std::list<core_purge_event>&)>>;
// One purge while it runs: what it sends, to whom it answers, its request,
// its attempt timer and its wait before a repeat.
struct purge_step {
    purge_parameters params;
    purge_callback callback;
    std::shared_ptr<stream_request> stream;
    std::shared_ptr<void> timer;
    http::header_map headers;
    std::unique_ptr<boost::iostreams::filtering_ostream> discard;
    long backoff_s = 0;
};
// --- local structure (free helpers) ---
// Removes a local item, a directory with everything below it; a link goes
// as the link. With clear_read_only a FAT read-only bit is cleared first.
// True when nothing (not even a dangling link) remains at the path.
bool remove_local_path(const std::string& path, bool clear_read_only);
// The directory remover's per-entry callback: lets the remover remove each
// entry, and after a failed removal removes it once more with its read-only
// bit cleared (answering false).
bool remove_entry_callback(const boost::system::error_code& status,
                           const boost::filesystem::path& entry,
                           const boost::filesystem::path& base);
// A rename that never replaces what stands at the target (EEXIST then);
// across devices a file or link is copied and the source removed.
bool rename_no_replace(const util::path& from, const util::path& to, boost::system::error_code& ec);
// --- end of local structure (free helpers) ---
// --- operations listing (free helpers) ---
// A listing of many pending operations is read up to this size.
constexpr std::uint64_t operations_body_limit = 16 * 1024 * 1024;
// One pending operation of the server, as its reply lists it.
struct listed_operation {
    std::string href;
    std::string path;
    std::string destination;
    std::string method;
};
// The operations of a listing reply, in the order of their normalised
// hrefs; false when the reply does not hold the listed collection itself.
bool read_listed_operations(const xml_tree& tree, std::vector<listed_operation>& out);
// --- end of operations listing (free helpers) ---
// --- distribution (free helpers) ---
// Where the result of a distribution check or download goes: one list of
// one event, on the event thread.
using distrib_handler =
    std::shared_ptr<boost::function<void(const std::list<core_distrib_event>&)>>;
// A running check (keyed by URL) or download (keyed by local path).
struct distrib_request {
    // The exchange the entry belongs to: steps of an older exchange on the
    // same key never touch a newer one's entry.
    std::weak_ptr<void> exchange;
    std::weak_ptr<stream_request> request;
    // Runs on the event thread after the entry's event was handed over.
    std::function<void()> on_done = [] {};
    std::shared_ptr<boost::asio::deadline_timer> timer;
    std::uint64_t timeout_ms = 0;
};
struct distrib_version_context {
    std::string url;
    distrib_handler handler;
    std::uint64_t timeout_ms = 0;
    bool via_fallback_proxy = false;
};
// One download while it runs, shared by its steps.
struct distrib_get_exchange {
    util::path path;
    std::string url; // the address of the current GET (after redirects)
    distrib_handler handler;
    std::shared_ptr<stream_request> stream;
    std::uint64_t offset = 0; // the resume offset of the current GET
    http::header_map headers;
    int redirects = 0;
    std::shared_ptr<boost::iostreams::filtering_ostream> chain;
    std::shared_ptr<file_reader> reader;
    digest_ptr digest;
};
// A check reads at most this much of its reply.
constexpr std::uint64_t distrib_body_limit = 1024 * 1024;
// Redirects followed for one download.
constexpr int distrib_redirect_limit = 5;
// The inactivity limit of a download given none.
constexpr std::uint64_t distrib_default_timeout_ms = 30000;
// The version and entity tag of the first response (in href order) whose
// OK propstat names both; false when none does.
bool read_distrib_version(const xml_tree& tree, std::string& version, std::string& etag);
// The suffix of a failed step's log line: the error's message alone.
std::string distrib_error_suffix(const boost::system::error_code& ec);
// --- end of distribution (free helpers) ---

class webdav_side : public transfer_side {
    friend struct core_test_access;

protected:
    webdav_side();
    ~webdav_side() override;

    // --- multistatus, bodies, item PROPFIND, listing ---
public:
    using exchange_ptr = std::shared_ptr<webdav_exchange>;

    // The request path of a sync-relative path, stripped and decoded as a
    // multistatus href.
    std::string request_path_of(const util::path& p);
    const xml_tree* multistatus_find(const util::path& p, const xml_tree& tree);
    bool multistatus_is_collection_at(const util::path& p, const xml_tree& tree);

    // The item PROPFIND.
    std::string queue_propfind(const util::path& p, std::function<void()> done) override;
    std::string find_or_queue_propfind(const util::path& p);
    std::string queue_propfind_task(std::shared_ptr<propfind_task> t);
    propfind_task& get_propfind_task(const std::string& key) {
        return get_task<propfind_task>(key);
    }
    // The queued task of the key as its class; the key must be registered.
    template <class T>
    T& get_task(const std::string& key) {
        return dynamic_cast<T&>(**tasks_.get<task_index::by_key>().find(key));
    }
    void propfind_start(const std::string& key, const util::path& p);
    bool propfind_link_update(const util::path& p, const std::string& link, const util::md5& id,
                              bool is_directory);


protected:
    // A new exchange on a pooled connection for the URL; null when no
    // request can be made.
    exchange_ptr make_exchange(const std::string& url);
    // A start handler that calls `f` on the core while the core lives (a
    // task must not keep its core alive).
    template <class F>
    task_base::start_function bound_start(F f) {
        boost::weak_ptr<webdav_side> weak = self_as<webdav_side>();
        return [weak, f](const std::string& key) {
            if (auto self = weak.lock())
                f(*self, key);
        };
    }
    // A completion bound to a shared pointer of the core, run on the strand.
    template <class F>
    auto bound(F f) {
        auto self = self_as<webdav_side>();
        return strand_.wrap([self, f](auto&&... args) { f(*self, args...); });
    }
    // The same, posted onto the strand (never run inside the caller).
    template <class F>
    auto dispatch_request_handler(F f) {
        auto self = self_as<webdav_side>();
        return [self, f](auto... args) {
            self->strand_.post([self, f, args...] { f(*self, args...); });
        };
    }
    // The two above through a weak pointer: a completion that finds the
    // core gone does nothing, and a pending exchange keeps no core alive.
    template <class F>
    auto weakly_bound(F f) {
        boost::weak_ptr<webdav_side> weak = self_as<webdav_side>();
        return strand_.wrap([weak, f](auto&&... args) {
            if (auto self = weak.lock())
                f(*self, args...);
        });
    }
    template <class F>
    auto weak_dispatch_request_handler(F f) {
        boost::weak_ptr<webdav_side> weak = self_as<webdav_side>();
        return [weak, f](auto... args) {
            if (auto self = weak.lock())
                self->strand_.post([weak, f, args...] {
                    if (auto core = weak.lock())
                        f(*core, args...);
                });
        };
    }

private:
    void on_propfind_request(const boost::system::error_code& ec, const std::string& key,
                             const util::path& p, const exchange_ptr& x);
    void on_propfind_write(const boost::system::error_code& ec, const std::string& key,
                           const util::path& p, const exchange_ptr& x);
    void on_propfind_response(const boost::system::error_code& ec, std::int64_t status,
                              const std::string& key, const util::path& p, const exchange_ptr& x);
    void on_propfind_receive(boost::system::error_code ec, std::int64_t status,
                             const std::string& key, const util::path& p, const exchange_ptr& x);
    // A counted retry; at its limit reports server failure for the path.
    void propfind_retry_counted(const std::string& key, const util::path& p, bool at_limit_remove);
    // Reads a 207 or 200 reply into the index; false when it is not usable.
    bool read_propfind_reply(const util::path& p, const std::string& body);
    void run_propfind_handlers(const std::string& key);

public:
    // The remote listing of one folder, from the index when it can answer,
    // else from the server; the callback gets one result, posted.
    int add_directory_contents_job(directory_contents_callback_ptr callback, const util::path& p,
                                   bool index_only);

private:
    using weak_listing_callback = std::weak_ptr<directory_contents_callback>;
    using contents_ptr = std::shared_ptr<directory_contents>;
    void run_directory_contents_job(int id, const directory_contents_callback_ptr& callback,
                                    const util::path& p, bool index_only);
    void list_from_index(int id, const directory_contents_callback_ptr& callback,
                         const util::path& p, const contents_ptr& out);
    void send_list_propfind(int id, const directory_contents_callback_ptr& callback,
                            const std::string& url, const contents_ptr& out);
    // One listing exchange: the request, the result it fills and its sink.
    struct listing_exchange {
        exchange_ptr x;
        contents_ptr out;
        std::shared_ptr<directory_contents_sink> sink;
        // The connection went back to the pool: finishing the job must not
        // close it.
        bool pooled = false;
    };
    using listing_ptr = std::shared_ptr<listing_exchange>;
    // Whether a listing step goes on: false when the job has gone (logged
    // as cancelled) or the step failed (logged, code 5 delivered).
    bool list_step_live(int id, const weak_listing_callback& callback, const std::string& url,
                        const std::string& step, const boost::system::error_code& ec,
                        const listing_ptr& l);
    void on_list_propfind_request(const boost::system::error_code& ec, int id,
                                  const weak_listing_callback& callback, const std::string& url,
                                  const listing_ptr& l);
    void on_list_propfind_write(const boost::system::error_code& ec, int id,
                                const weak_listing_callback& callback, const std::string& url,
                                const listing_ptr& l);
    void on_list_propfind_response(const boost::system::error_code& ec, std::int64_t status, int id,
                                   const weak_listing_callback& callback, const std::string& url,
                                   const listing_ptr& l);
    void on_list_propfind_receive(const boost::system::error_code& ec, int id,
                                  const weak_listing_callback& callback, const std::string& url,
                                  const listing_ptr& l);
    void deliver_directory_contents(const directory_contents_callback_ptr& callback, int code,
                                    const contents_ptr& out);
    // --- end of multistatus, bodies, item PROPFIND, listing ---

    // --- remote operations ---
public:
    // Start handlers of the MKCOL, MOVE and DELETE tasks.
    void mkcol_start(const util::path& p, int special, const std::string& key) override;
    void remote_move_start(const util::path& destination, const util::path& source,
                           const std::string& key) override;
    void remote_delete_start(const util::path& p, const std::string& key) override;
    // Verification of slow or failed operations on a marked path.
    void pending_verification(node* n) override;
    void pending_delete_verification(node* n) override;

    // A failed MKCOL, MOVE or PUT whose parent is missing on the server.
    bool queue_remote_dependency(const std::string& key, const util::path& p) override;
    // 60 s plus (1 + counted items) / 3 s over the path's subtree.
    duration subtree_request_timeout(const util::path& p);
    bool check_move_source(const std::string& key, const util::path& source);
    bool delay_remote_delete(const std::string& key, const util::path& p);
    bool find_expected_move(const std::string& key, const util::path& p);
    bool wait_for_move_pending(const std::string& key, node* n);
    void depend_on_pending_chain(const std::string& key, const std::string& pending_key);

private:
    // Whether the path's node holds the id in its alias record.
    bool has_alias(const util::path& p, const item_id& id);
    // Item status 6 (recursive), then the path's remote tasks and its
    // pending task go.
    void server_failure_close(const util::path& p);
    // The reply body, read into the exchange; then `done` on the strand.
    using body_done = std::function<void(webdav_side&, const boost::system::error_code&)>;
    void read_reply_body(const exchange_ptr& x, body_done done);

    void on_mkcol_request(const boost::system::error_code& ec, const std::string& key,
                          const util::path& p, bool special, const exchange_ptr& x);
    void on_mkcol_response(const boost::system::error_code& ec, std::int64_t status,
                           const std::string& key, const util::path& p, bool special,
                           const exchange_ptr& x);
    void on_mkcol_body(const boost::system::error_code& ec, std::int64_t status,
                       const std::string& key, const util::path& p, const exchange_ptr& x);
    void mkcol_retry(const std::string& key, const util::path& p);

    void on_move_request(const boost::system::error_code& ec, const std::string& key,
                         const util::path& d, const util::path& s, const exchange_ptr& x);
    void on_move_response(const boost::system::error_code& ec, std::int64_t status,
                          const std::string& key, const util::path& d, const util::path& s,
                          const exchange_ptr& x);
    void on_move_body(const boost::system::error_code& ec, std::int64_t status,
                      const std::string& key, const util::path& d, const util::path& s,
                      const exchange_ptr& x);
    void move_close(const util::path& d, const util::path& s);
    // Moves the source's index node to the destination (unless the index
    // is locked for updates).
    void move_retry(const std::string& key, const util::path& d, const util::path& s);

    void on_delete_request(const boost::system::error_code& ec, const std::string& key,
                           const util::path& p, const exchange_ptr& x);
    void on_delete_response(const boost::system::error_code& ec, std::int64_t status,
                            const std::string& key, const util::path& p, const exchange_ptr& x);
    // --- end of remote operations ---

    // --- probes, connectivity, purge ---
public:
    // The pending task's start: wait, ask for the remote index, PROPFIND the
    // path, then give up on the marks.
    void pending_probe_start(const util::path& p, const std::string& key) override;

private:
    // The path's node still holds alias entries (the pending marks).
    bool has_pending_marks(const util::path& p);
    // The key of a remote index request brought forward to now.
    std::string request_remote_index_now();

public:
    // Empties the trash (by default the disk's "trash/?clean") or deletes a
    // remote resource for good; each returns once its request is about to
    // go, the callback later gets one event. A delete of the remote root or
    // of an empty URL is refused (EINVAL, a failed event).
    int purge_trash(purge_callback callback, const std::optional<std::string>& url);
    int purge_disk(purge_callback callback, const std::optional<std::string>& url);
    // Cancels the running purge and returns once it has ended.
    void stop_purge_requests() override;
    // A purge waits to repeat its request (core mutex held).
    bool purge_waiting() const { return static_cast<bool>(purge_waiting_); }

private:
    using purge_step_ptr = std::shared_ptr<purge_step>;
    int blocking_purge_start(int kind, purge_callback callback,
                             const std::optional<std::string>& url);
    void cancel_purge_then(std::function<void()> next);
    void begin_purge(const purge_parameters& params, const purge_callback& callback,
                     const std::function<void()>& notify);
    void send_purge_request(const purge_step_ptr& step);
    void end_purge(const purge_step_ptr& step, int event);
    void on_purge_request_sent(const boost::system::error_code& ec, const purge_step_ptr& step);
    void on_purge_response(const boost::system::error_code& ec, std::int64_t status,
                           const purge_step_ptr& step);
    void on_purge_body_read(const boost::system::error_code& ec, const purge_step_ptr& step);
    void repeat_purge_later(const purge_step_ptr& step);
    void finish_purge();
    void post_purge_event(const purge_callback& callback, int kind);

    std::function<void()> purge_done_;
    std::weak_ptr<stream_request> current_purge_;
    purge_step_ptr purge_waiting_;

public:
    // The connectivity test. Requests that fail with a transport error call
    // internet_test_due (core mutex held); when it started a test they add a
    // waiter, whose retry runs when the test has moved the core onto the
    // fallback proxy and whose give-up runs otherwise.
    bool internet_test_due();
    // Back to direct connections at once when the core uses the fallback proxy.
    void restart_internet_test();
    void start_internet_test(bool probe_flag);
    void on_internet_probe(const boost::system::error_code& ec,
                           const std::shared_ptr<generic_response_info>& response,
                           const std::shared_ptr<internet_test_context>& context,
                           const std::string& url);
    // Switches to the fallback proxy, or tells whether the proxy in use is it.
    bool use_fallback_proxy();
    void add_internet_test_waiter(std::function<void()> retry, std::function<void()> give_up);
    // Closes the probes in flight and returns once their completions have run.
    void stop_connection_tests_and_wait() override;
    // The core's connections go through the fallback proxy (core mutex held).
    bool on_fallback_proxy() const { return !proxy_kind_.empty() && is_fallback_proxy_host(); }
    // A test ended without a switch and counts for the spacing (core mutex held).
    bool internet_test_counted() const { return !internet_test_last_.is_special(); }

private:
    void send_internet_probe(const std::shared_ptr<internet_test_context>& context,
                             const std::string& url);
    bool is_fallback_proxy_host() const;

    std::list<std::pair<std::function<void()>, std::function<void()>>> internet_test_waiters_;
    // The probes in flight, each with its closer; guarded by probes_mutex_.
    boost::mutex probes_mutex_;
    boost::condition_variable probes_done_;
    std::list<std::shared_ptr<generic_request_cancel>> probes_in_flight_;
    bool connection_tests_stopped_ = false;
    // --- end of probes, connectivity, purge ---

    // --- local structure ---
public:
    // Start handlers of the local move, directory creation, delete and
    // conflict rename tasks.
    void local_move_start(const util::path& destination, const util::path& source,
                          const std::string& key) override;
    void local_mkdir_start(const util::path& p, const std::string& key) override;
    void local_delete_start(const util::path& p, const std::string& key) override;
    void conflict_rename_start(const util::path& p, const std::string& key) override;
    // Completion of a directory tree's background removal.
    void on_local_delete_done(const boost::system::error_code& ec, const std::string& key,
                              const util::path& p);
    // Brings the index up to date after a local item is gone.
    void record_local_delete(const util::path& p);

protected:
    // Refreshes and reduces the link items of the node's subtree; true when
    // it found any (then the disk is left alone). The link layer owns it.
    virtual bool update_trinity_links(node*) { return false; }
    // --- end of local structure ---

    // --- owner-quota waits ---
public:
    // Cancels the retry timer and forgets the path it waited on, then
    // re-evaluates the smallest upload waiting for the shared folder owner's
    // space and arms the timer for the next; false when the list ran empty
    // without one.
    bool retry_next_owner_quota_upload() override;
    // Re-evaluates every upload waiting for the account's own space that
    // fits into `available` on its own, largest first.
    void retry_uploads_fitting(std::uint64_t available) override;
    static void on_special_request_timer(const boost::system::error_code& ec,
                                         const boost::weak_ptr<webdav_side>& core);
    const util::path& special_request_path() const { return special_request_path_; }
    bool special_request_timer_armed() const { return static_cast<bool>(special_request_timer_); }

protected:
    void wait_for_owner_quota(const util::path& p, std::uint64_t size) override;
    bool is_special_request_path(const util::path& p) override;
    // The stop of work and a state without errors also drop the retry timer.
    void clear_idle_tables() override;

private:
    // Re-evaluates the path through the index; false when it has no real
    // local file any more.
    bool reevaluate_waiting_upload(const util::path& p);
    void arm_special_request_timer();

    std::shared_ptr<void> special_request_timer_;
    util::path special_request_path_;
    // --- end of owner-quota waits ---

    // --- client-property PROPPATCH ---
public:
    // One client property of one item to set (a non-empty value) or remove
    // (an empty value), shared by the task that carries it and the steps of
    // its exchange.
    struct proppatch_value : std::enable_shared_from_this<proppatch_value> {
        using completion_function = std::function<void(const std::shared_ptr<proppatch_value>&,
                                                       bool success, int status)>;
        proppatch_value(std::string name, std::string value, util::path path,
                        completion_function completion)
            : name(std::move(name)), value(std::move(value)), path(std::move(path)),
              completion(std::move(completion)) {}
        std::string name;
        std::string value;
        util::path path;
        completion_function completion; // may be empty
        // Status 0 goes with success; 4: the path has no URL form; 6: the
        // server exchange failed for good.
        void complete(bool success, int status);
    };
    using proppatch_ptr = std::shared_ptr<proppatch_value>;
    // The start handler of the task that carries the record: one PROPPATCH
    // of Depth 0 on the item, while the core lives.
    static void client_property_request(const boost::weak_ptr<webdav_side>& core,
                                        const std::string& key, const proppatch_ptr& value);

private:
    void client_property_start(const std::string& key, const proppatch_ptr& value);
    void client_property_request_sent(const boost::system::error_code& ec, const std::string& key,
                                      const proppatch_ptr& value, const exchange_ptr& x);
    void client_property_body_sent(const boost::system::error_code& ec, const std::string& key,
                                   const proppatch_ptr& value, const exchange_ptr& x);
    void client_property_response(const boost::system::error_code& ec, std::int64_t status,
                                  const std::string& key, const proppatch_ptr& value,
                                  const exchange_ptr& x);
    void client_property_received(boost::system::error_code ec, std::int64_t status,
                                  const std::string& key, const proppatch_ptr& value,
                                  const exchange_ptr& x);
    // A counted retry in 5 s; at the third failure the task is removed and
    // the completion hears (false, 6).
    void client_property_retry(const std::string& key, const proppatch_ptr& value);
    // --- end of client-property PROPPATCH ---

    // --- operations listing ---
public:
    // The key of the one listing of the server's pending operations; it is
    // queued when none is (core mutex held).
    std::string queue_operations_listing_task();
    // Makes the paths that the operations name pending (core mutex held).
    void mark_listed_operations(const std::vector<listed_operation>& records);
    // The sync-relative path that a "path" or "destination" value names
    // ("/disk/..." or "<uid>:/disk/...", not decoded); empty for a value
    // outside the synchronised disk or one that climbs out of it.
    util::path operation_sync_path(const std::string& value);

private:
    void operations_listing_start(const std::string& key);
    // The request head's send (body false), then the body's (true).
    void operations_listing_sent(const boost::system::error_code& ec, const std::string& key,
                                 const exchange_ptr& x, bool body);
    void operations_listing_response(const boost::system::error_code& ec, std::int64_t status,
                                     const std::string& key, const exchange_ptr& x);
    void operations_listing_received(boost::system::error_code ec, std::int64_t status,
                                     const std::string& key, const exchange_ptr& x);
    // A counted retry in 5 s; removed at the third failure.
    void operations_listing_retry(const std::string& key);
    // --- end of operations listing ---

    // --- distribution ---
public:
    // Each blocks its caller (never the event thread, the core strand or a
    // holder of the core mutex) until the request is registered, after any
    // request on the same key has ended; the handler later gets one event.
    void check_distrib_version(distrib_handler handler, const std::string& url,
                               std::uint64_t timeout_ms);
    void get_distrib(distrib_handler handler, const util::path& path, const std::string& url,
                     std::uint64_t timeout_ms);
    // Close the running request of the key and return once its event was
    // handed to its handler; at once when none runs.
    void cancel_distrib_version(const std::string& url);
    void cancel_get_distrib(const util::path& path);
    // Cancel every download (then check) and return when none is left.
    void stop_distrib_requests_and_wait() override;
    void stop_distrib_requests_and_wait_2() override;
    // Whether a request runs on the key (core mutex held).
    bool distrib_version_running(const std::string& url) const {
        return distrib_version_requests_.count(url) != 0;
    }
    bool distrib_get_running(const util::path& path) const {
        return distrib_get_requests_.count(path) != 0;
    }

private:
    using distrib_version_ptr = std::shared_ptr<distrib_version_context>;
    using distrib_get_ptr = std::shared_ptr<distrib_get_exchange>;
    // Runs `next` (core mutex held) once the key's running request has
    // ended, at once when none runs; closes the running one.
    template <class Map>
    void stop_distrib_then(Map& registry, const typename Map::key_type& key,
                           std::function<void()> next);
    // The entry of the key while it belongs to the exchange, else null.
    template <class Map>
    distrib_request* distrib_entry(Map& registry, const typename Map::key_type& key,
                                   const void* exchange);
    template <class Map>
    void distrib_blocking(Map& registry, const typename Map::key_type& key,
                          std::function<void(std::function<void()>)> schedule);
    template <class Map>
    void distrib_stop_all(Map& registry);
    // Erases the exchange's entry and posts the event, then the entry's
    // continuation; nothing when the entry is not the exchange's.
    template <class Map>
    void end_distrib(Map& registry, const typename Map::key_type& key, const void* exchange,
                     const distrib_handler& handler, const core_distrib_event& e);
    // The time limit of the key's entry passed: closes its request; false
    // for a wait that was cancelled or a timer replaced since (core mutex
    // held).
    template <class Map>
    bool expire_distrib(Map& registry, const typename Map::key_type& key,
                        const boost::system::error_code& ec,
                        const std::weak_ptr<boost::asio::deadline_timer>& timer);
    void deliver_distrib_events(const distrib_handler& handler, const core_distrib_event& e,
                                std::function<void()> on_done);
    std::shared_ptr<boost::asio::deadline_timer>
    arm_distrib_timer(distrib_request& entry, std::uint64_t ms,
                      std::function<void(webdav_side&, const boost::system::error_code&,
                                         const std::weak_ptr<boost::asio::deadline_timer>&)>
                          expired);

    void start_distrib_version(const std::string& url, const distrib_handler& handler,
                               const std::function<void()>& signal, std::uint64_t timeout_ms);
    void send_distrib_version(const distrib_version_ptr& context, const exchange_ptr& x);
    void on_distrib_version_request(const boost::system::error_code& ec,
                                    const distrib_version_ptr& context, const exchange_ptr& x);
    void on_distrib_version_body_sent(const boost::system::error_code& ec,
                                      const distrib_version_ptr& context, const exchange_ptr& x);
    void on_distrib_version_response(const boost::system::error_code& ec, std::int64_t status,
                                     const distrib_version_ptr& context, const exchange_ptr& x);
    void on_distrib_version_body(boost::system::error_code ec, const distrib_version_ptr& context,
                                 const exchange_ptr& x);
    // `with_request`: the exchange's connection is still to be ended.
    void fail_distrib_version(const boost::system::error_code& ec,
                              const distrib_version_ptr& context, const exchange_ptr& x,
                              bool with_request, bool cancel);
    void on_distrib_version_timeout(const boost::system::error_code& ec, const std::string& url,
                                    const std::weak_ptr<boost::asio::deadline_timer>& timer);

    void start_get_distrib(const util::path& path, const std::string& url,
                           const distrib_handler& handler, const std::function<void()>& signal,
                           std::uint64_t timeout_ms);
    // Sends the GET of the exchange's URL from its offset.
    void send_distrib_get(const distrib_get_ptr& x);
    void on_distrib_get_request(const boost::system::error_code& ec, const distrib_get_ptr& x);
    void on_distrib_get_response(const boost::system::error_code& ec, std::int64_t status,
                                 const distrib_get_ptr& x);
    // Moves the exchange onto a new connection for `url`.
    void follow_distrib_redirect(const distrib_get_ptr& x);
    void receive_distrib_body(const distrib_get_ptr& x, std::int64_t status);
    void on_distrib_get_progress(const util::path& path, const std::weak_ptr<void>& exchange);
    void on_distrib_get_timeout(const boost::system::error_code& ec, const util::path& path,
                                const std::weak_ptr<boost::asio::deadline_timer>& timer);
    void on_distrib_get_body(boost::system::error_code ec, const distrib_get_ptr& x);
    void start_distrib_integrity(const distrib_get_ptr& x, std::uint64_t n);
    void on_distrib_integrity_done(boost::system::error_code ec, const distrib_get_ptr& x);
    // `with_request`: the exchange's connection is still to be ended.
    void fail_get_distrib(const distrib_get_ptr& x, bool with_request, bool cancel);

    std::map<std::string, distrib_request> distrib_version_requests_;
    std::map<util::path, distrib_request, util::path_less> distrib_get_requests_;
    // --- end of distribution ---

    // --- trash and quota queries ---
public:
    // The trash PROPFIND. An empty holder makes it forced: a request of its
    // own, kept as the forced trash request, whose answer goes to the trash
    // listener. Otherwise it is ordinary and runs on the holder's connection
    // (the quota query's). Core mutex held.
    void trash_propfind(std::shared_ptr<stream_request>& holder) override;
    // Reason 0 sends a forced quota query now; 2 (soon) and 3 (soon, then the
    // state) start or join the ordinary poll, spaced 5 s apart. Core mutex
    // held.
    void schedule_quota_poll(int reason) override;
    // After a failed ordinary query: reason 2 again in 5 s, while the core
    // can work.
    void restart_quota_poll();
    void quota_propfind(int reason, const std::shared_ptr<stream_request>& holder);
    // The first reply with figures since the start of work has been read.
    bool quota_reply_seen() const { return first_quota_reply_; }
    // The ordinary poll's pending reason (0 when none) and whether its timer
    // waits; core mutex held.
    int quota_poll_reason() const {
        return trash_poll_.reasons.empty() ? 0 : trash_poll_.reasons.front();
    }
    bool quota_poll_timer_armed() const { return static_cast<bool>(trash_poll_.timer); }

protected:
    void clear_run_tables() override;

private:
    // One trash or quota exchange while it runs.
    struct disk_query {
        bool trash = false;
        bool forced = false;
        int reason = 0; // of a quota query
        exchange_ptr x;
        // The quota exchange's 30-second limit: it closes the connection
        // when it fires while the exchange still holds it.
        std::shared_ptr<void> deadline;
        std::string name() const { return trash ? "Trash PROPFIND" : "Quota PROPFIND"; }
    };
    using query_ptr = std::shared_ptr<disk_query>;
    void arm_quota_poll_timer(duration d);
    void on_quota_poll_timer(const std::weak_ptr<void>& timer);
    void send_disk_query(const query_ptr& q, const char* body);
    void on_disk_query_sent(const boost::system::error_code& ec, const query_ptr& q);
    void on_disk_query_body_sent(const boost::system::error_code& ec, const query_ptr& q);
    void on_disk_query_response(const boost::system::error_code& ec, std::int64_t status,
                                const query_ptr& q);
    // The failure path of the first three steps.
    void disk_query_failed(const query_ptr& q, const std::string& step,
                           const boost::system::error_code& ec);
    void on_trash_propfind_response(boost::system::error_code ec, std::int64_t status,
                                    const query_ptr& q);
    void on_quota_propfind_response(boost::system::error_code ec, std::int64_t status,
                                    const query_ptr& q);
    // Applies the reply's properties to the figures, in document order.
    void read_quota_properties(const xml_tree& prop, std::array<std::uint64_t, 4>& figures);

    bool first_quota_reply_ = false;
    // --- end of trash and quota queries ---
};

} // namespace velbox::core::detail
