// The sync core's lowest layer: its threads, I/O services, strand and locks,
// identity and settings, request state, pins, status, run states, events,
// jobs, progress, paths and texts. Higher layers derive from it (task engine,
// local changes, ..., facade's core_impl); where this layer must call into
// one of them it declares a protected virtual hook that the higher layer
// overrides.
#pragma once

#include "core/core/base/core_events.h"
#include "core/core/base/core_jobs.h"
#include "core/core/base/core_progress.h"
#include "core/core/base/core_queue_details.h"
#include "core/core/base/core_requests.h"
#include "core/core/base/core_services.h"
#include "core/core/base/core_settings.h"
#include "core/core/base/core_special.h"
#include "core/core/base/core_task_types.h"
#include "core/core/digest/digest_bank.h"
#include "core/core/index/trinity.h"
#include "core/core/object/core_tls.h"
#include "core/core/object/generic_request_info.h"
#include "core/http/http_client.h"
#include "core/http/http_connection.h"
#include "core/linux/tmp_file.h"
#include "core/util/cpu_load_limiter.h"
#include "core/util/dir_remover.h"
#include "core/util/free_space_monitor.h"
#include "core/util/hashes.h"
#include "core/util/listing_delay.h"
#include "core/linux/log_stream.h"
#include "core/util/path.h"
#include "core/util/posted_call.h"
#include "core/util/thread_pool.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velbox::core::detail {

class task_engine;

// A concurrency limit from a reply text, read as a decimal int the way
// boost::lexical_cast reads one (a sign, then digits, nothing else); none
// for a text that does not convert or a value outside 1 to 10.
std::optional<int> parse_concurrency_limit(const std::string& text);

class core_base : public boost::enable_shared_from_this<core_base> {
    friend struct core_test_access;

public:
    // Task of the task engine: the base every queued task derives from.
    // The task engine owns its run state (cancel handler, timer, deadline,
    // override key, attempts, interrupted); see core/core/tasks.
    class task {
    public:
        using start_function = std::function<void(const std::string& key)>;
        using cancel_function = std::function<void()>;
        using end_function =
            std::function<void(int end_type, const std::optional<boost::system::error_code>&)>;

        // A task whose start is its overridden start(); its schedule key
        // follows from its type when it is queued.
        explicit task(std::string key) : key_(std::move(key)) {}
        // A task whose start calls `start` with its key.
        task(start_function start, std::string key, schedule_key own)
            : key_(std::move(key)),
              start_handler_(std::make_shared<start_function>(std::move(start))), own_key_(own),
              own_key_set_(true) {}
        // A running task is cancelled when its last owner lets it go.
        virtual ~task();
        task(const task&) = delete;
        task& operator=(const task&) = delete;

        const std::string& key() const { return key_; }
        virtual std::uint64_t type_tag() const = 0;
        // Path tasks: their path; move and delete tasks: the second path.
        virtual const util::path* task_path() const { return nullptr; }
        virtual const util::path* second_path() const { return nullptr; }
        // Move tasks: the destination changed (the registry re-indexes it).
        virtual void set_second_path(const util::path&) {}
        virtual int schedule_class() const { return 0; }
        // Transfer tasks: their place in a progress table.
        virtual progress_entry* progress() { return nullptr; }
        // Photo tasks: the photo's name.
        virtual std::string task_name() const { return std::string(); }
        // Called by the scheduling pass with the core mutex held: runs the
        // start handler (an empty one throws std::bad_function_call).
        virtual void start();

        // The path, its md5 and the second path; empty when the task has none.
        const util::path& item_path() const;
        const util::md5& path_md5() const { return path_md5_; }
        const util::path& target_path() const;

        bool running() const { return static_cast<bool>(cancel_handler_); }
        bool interrupted() const { return interrupted_; }
        std::uint64_t attempts() const { return attempts_; }
        const schedule_key& own_key() const { return own_key_; }
        const std::optional<schedule_key>& override_key() const { return override_key_; }
        const schedule_key& effective_schedule_key() const {
            return override_key_ ? *override_key_ : own_key_;
        }
        // (deadline, true) when set, else (not-a-date-time, false).
        std::pair<boost::posix_time::ptime, bool> deadline() const {
            return deadline_ ? std::make_pair(*deadline_, true)
                             : std::make_pair(boost::posix_time::ptime(), false);
        }
        bool has_timer() const { return static_cast<bool>(timer_); }
        bool has_dequeue_callback() const { return static_cast<bool>(dequeue_callback_); }
        // --- uploads ---
        // A transfer that makes progress counts its failures afresh.
        void reset_attempts() { attempts_ = 0; }
        // --- end of uploads ---

        void set_end_callback(end_function f) {
            end_callback_ = std::make_shared<end_function>(std::move(f));
        }
        void run_end_callback(int end_type, const std::optional<boost::system::error_code>& e) {
            if (end_callback_)
                (*end_callback_)(end_type, e);
        }
        void run_dequeue_callback() {
            if (auto f = dequeue_callback_)
                (*f)();
        }

    private:
        friend class task_engine;
        // Sets the key from the type and the path md5 from the path (queueing).
        void settle_keys();

        std::string key_;
        std::shared_ptr<start_function> start_handler_;
        std::shared_ptr<cancel_function> cancel_handler_;
        std::shared_ptr<void> timer_;
        std::shared_ptr<std::function<void()>> dequeue_callback_;
        std::shared_ptr<end_function> end_callback_;
        std::optional<boost::posix_time::ptime> deadline_;
        schedule_key own_key_;
        bool own_key_set_ = false;
        std::optional<schedule_key> override_key_;
        std::uint64_t attempts_ = 0;
        bool interrupted_ = false;
        util::md5 path_md5_;
    };

    // One entry of the run-state list.
    struct run_state {
        int state = 0; // 0 start, 1 stop work, 2 teardown
        std::function<bool()> handler;
        std::shared_ptr<std::function<void()>> completion;
        bool active = false;
    };

    using job = core_job;

    // How much work the account lets the client run at once: three optional
    // limits, each between 1 and 10 when set (the setters see to it).
    struct concurrency_limits_type {
        std::optional<int> total, download, upload;

        int total_or_1() const { return total.value_or(1); }
        int download_or_3() const { return download.value_or(3); }
        int upload_or_3() const { return upload.value_or(3); }
        int download_or_1() const { return download.value_or(1); }
        int upload_or_1() const { return upload.value_or(1); }
        // Each sets its limit from a reply text, or clears it when the text
        // gives no limit.
        void set_total(const std::string& text);
        void set_download(const std::string& text);
        void set_upload(const std::string& text);
    };

    core_base();
    virtual ~core_base();
    core_base(const core_base&) = delete;
    core_base& operator=(const core_base&) = delete;

    // Binds the TLS set-up and the index event handler to a weak pointer of
    // the core; called right after the core is put into its shared_ptr.
    void install_callbacks();

    // The sync root with "." and ".." folded, computed once and cached.
    const std::string& normalized_root();

    // Build settings and timer lengths; set before the core is started.
    void set_core_settings(const core_settings& settings);
    void set_core_timers(const core_timers& timers);
    // The steady clock of windows and hold-downs; empty restores the system's.
    void set_steady_clock(steady_clock_function clock);

    // --- services built on demand ------------------------------------------
    boost::shared_ptr<http_client> get_http_client();
    std::shared_ptr<detail::rest_api_stub> rest_api_stub();
    std::shared_ptr<detail::reporter> reporter();
    std::shared_ptr<detail::disk_info> disk_info();
    std::shared_ptr<detail::restore_db> restore_db();
    std::shared_ptr<detail::restore_uploader> restore_uploader();
    void load_restore_db();
    void save_restore_db();
    // What a changed OAuth token does to the services that carry it; called
    // by the token setter with the core mutex held.
    void drop_token_services(const std::string& token);

    // --- run states ----------------------------------------------------------
    void start_sync(const util::path& root, std::shared_ptr<event_sink_function> sink, int flags);
    void stop_work_and_wait();
    void stop_and_wait();
    void shutdown();
    // Arms the core's own clock, once a core is made; it ticks until shutdown.
    void start_periodic_timer();
    void set_log_location(const util::path& dir, const std::string& name);
    void push_run_state(int state, std::function<bool()> handler,
                        std::shared_ptr<std::function<void()>> completion);
    void process_run_states();
    void pop_run_state();
    bool leave_run_state(int state);
    bool is_stopping();
    bool start(const util::path& root, std::shared_ptr<event_sink_function> sink, int flags);
    bool stop_work(bool restart);
    bool teardown();
    void release_start_reference();
    // The teardown's completion, on the core strand: the event of kind 1 with
    // `completion` after it, then the run's state is emptied; `clear` drops
    // the exclude list, else it keeps its entries' URLs only.
    void reset_after_teardown(std::shared_ptr<boost::function<void()>> completion, bool clear);
    void open_logs();
    // Removes the temporaries of atomic file replacements from the metadata
    // folder; the first start of a core does it, before it writes there.
    void remove_stale_temporaries(const util::path& meta);
    util::path local_path_locked(const util::path& p);
    void close_logs();
    // The task engine calls it when its last asynchronous operation ended.
    void on_last_async_ended();

    // --- events --------------------------------------------------------------
    // Posts the event to the sink on the event thread; nothing without a sink.
    void post_core_events(const core_event& e);
    void post_core_event_list(const std::shared_ptr<event_sink_function>& sink,
                              const std::shared_ptr<core_event_list>& list);
    // Also runs `then` on the event thread after the sink; false (nothing
    // posted) without a sink.
    bool post_core_event_then(const core_event& e, std::shared_ptr<boost::function<void()>> then);
    template <class X>
    void deliver_events(const std::shared_ptr<boost::function<void(const std::list<X>&)>>& callback,
                        const X& e) {
        auto list = std::make_shared<std::list<X>>(1, e);
        event_io_service_.post([callback, list] { (*callback)(*list); });
    }
    void deliver_request_events(
        const std::shared_ptr<boost::function<void(const std::list<core_request_event>&)>>&
            callback,
        const core_request_event& e);
    void set_quota(std::uint64_t used, std::uint64_t available, std::uint64_t max_file_size,
                   std::uint64_t trash_used, std::uint64_t extra_size, bool extra_flag,
                   bool report);
    void post_trash_state(int state);
    void report_unlimited_autoupload();
    static void on_disk_info_loaded(const boost::weak_ptr<core_base>& core,
                                    const std::shared_ptr<detail::disk_info>& info,
                                    const std::string& token);
    void report_error_activity();

    // --- status --------------------------------------------------------------
    int current_status();
    void get_status(int* status, int* error_code, typed_path* error_path);
    void set_engine_state(int state);
    void post_status(int status);
    void enter_error_state(int code);
    void enter_index_state();
    void enter_busy_state();
    void refresh_state(bool recheck_quota);
    void arm_error_recheck_timer();
    void arm_periodic_timer();
    void begin_work();
    // A working core compares the whole sync folder again: the restore
    // database re-read, the quota asked for and, while no user id is known,
    // the account; then the index state. Nothing when the core cannot work.
    void restart_sync();
    void set_network_enabled(bool enabled);
    bool is_directory_node(const trinity::node* n);
    void set_config_applied_handler(
        std::function<void(int, const std::shared_ptr<velbox_config>&)> h);

    // --- settings ------------------------------------------------------------
    void set_disk_url(const std::string& url);
    void set_version(const std::string& version);
    void set_installation_id(const std::string& id);
    void set_install_device(const std::string& device_id, const std::string& os);
    void notify_mime_type(const util::path& p, const std::string& type, bool flag);
    void notify_path_changed(const util::path& p, bool flag);
    void write_activity(const std::string& name, bool once);
    void write_activity_code(int code, bool once);
    // `values` is a ","-separated list of the values to record.
    void write_activity_values(const std::string& name, const std::string& values);
    // A negative count records nothing.
    void write_activity_count(const std::string& name, int n);

    // --- texts ---------------------------------------------------------------
    // The log text of a core error code; "Unknown" for a code without one.
    static std::string error_text(int code);
    // One-line description of the task that the key names.
    std::string task_description(const std::string& key);
    // The same for a task at hand (null: an unknown task), without a look-up.
    std::string task_description(const std::string& key, const task* t);

    // --- requests, connection choice, remote configuration -------------------
    // A random version-4 UUID as 32 lower-case hex digits.
    static std::string new_session_id();
    bool can_work();
    void close_requests();
    void set_oauth_token(const std::string& token);
    // Scheme and authority of a URL.
    static std::string url_origin(const std::string& url);
    void rebuild_user_agent();
    // The operations below want the core mutex held by their caller.
    // A connection for a task, entered as running so that it can go back to
    // the pool; empty while the core may not work or the network is off.
    boost::shared_ptr<http::http_request> make_request(const std::string& url);
    // An idle pooled connection for the URL's scheme, host and port (the
    // longest waiting first), else a new one; never empty, not entered.
    boost::shared_ptr<http::http_request> acquire_http_request(const std::string& url);
    // Authorization (unless no_auth), the cookies of the URL's origin and
    // the User-Agent.
    void add_request_headers(http::header_map& headers, bool no_auth, const std::string& url);
    // First thing in every response handler: the 401/402/503 rule and the
    // cookies that the URL's origin sets. A 401 counts only from an origin
    // that the account's credentials go to.
    void process_response_status(const boost::system::error_code& ec, unsigned status,
                                 const http::header_map& headers, const std::string& url);
    // The URL's origin is the disk's, the REST API's, the data-sync
    // service's or the OAuth server's.
    bool is_account_origin(const std::string& url) const;
    // The cookies that a response sets, kept for the URL's origin only.
    void keep_response_cookies(const http::header_map& headers, const std::string& url);
    // Ends an exchange: closes the connection, or drains the rest of the
    // body (at most the drain limit) and pools it.
    void finish_stream_request(const std::shared_ptr<stream_request>& request, bool release_only);
    void recycle_request(const boost::shared_ptr<http::http_request>& request);
    void release_request(const boost::shared_ptr<http::http_request>& request);
    // The proxy settings of the daemon or the command line.
    void configure_connection(const std::string& kind, const std::string& host, std::uint16_t port,
                              const std::optional<std::string>& user,
                              const std::optional<std::string>& password);
    // The choice itself, with the core mutex held (the internet test calls it).
    void choose_connection(const std::string& kind, const std::string& host, std::uint16_t port,
                           const std::optional<std::string>& user,
                           const std::optional<std::string>& password);
    // The internet test switched the core to its tunnel: for the hold-down,
    // a choice without a kind is ignored (core mutex held).
    void note_tunnel_switch();
    // The proxy kind's activity codes; called with the activity mutex held.
    void report_proxy_activity();
    // What every stream_request::async_request of the core is given.
    const http::http_connection& connection() const { return connection_; }
    const http::tls_setup_function& tls_setup() const { return ssl_context_setup_; }

    // --- generic requests ----------------------------------------------------
    using generic_request_info = core::generic_request_info;
    using generic_request_params = core::generic_request_params;
    using generic_response_info = core::generic_response_info;
    using generic_request_completion = core::generic_request_completion;
    using form_request_completion =
        std::function<void(const boost::system::error_code&, std::int64_t status)>;
    // One free-form exchange on a connection of the pool, closed at its end;
    // adds no header but "Content-Length". Takes no lock and may be called
    // with the core mutex held; the completion is posted, never called here.
    void send_generic_request(std::shared_ptr<generic_request_info> request,
                              generic_request_params params, generic_request_completion completion);
    // A form post that reports the status alone (the 401/402/503 rule and the
    // cookies apply); the body is never read.
    void send_form_request(const std::string& method, const std::string& origin,
                           const std::string& path, const std::string& body,
                           form_request_completion completion);

    // --- certificate pinning -------------------------------------------------
    // Called for every TLS stream of a core request before its handshake.
    void setup_ssl_stream(http::tls_stream* stream);
    // The authorities a TLS stream of the core trusts (the system's and the
    // CA setting's); throws boost::system::system_error when the CA file
    // does not load.
    void install_trust_store(SSL* stream);
    // The verify callback of the core's TLS streams; takes the pin lock.
    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& ctx);
    // Asks the pin service now; the callback runs once after the reply (or
    // its failure) was handled, with the core mutex and the pin lock held,
    // and must take neither.
    void wait_for_pins(std::function<void()> callback);
    pin_set learned_pins();

    // --- remote configuration ------------------------------------------------
    using config_completion = std::function<void(int, const std::shared_ptr<velbox_config>&)>;
    // The reload timer's handler: asks again while a configuration is held.
    static void on_config_reload_timer(const boost::system::error_code& ec,
                                       const boost::weak_ptr<core_base>& core,
                                       const std::weak_ptr<boost::asio::deadline_timer>& timer);
    // Posts send_config_request through the core strand; returns at once.
    void request_remote_config(const std::string& prefix, config_completion completion);
    // The request step, on the core strand.
    void send_config_request(const std::string& prefix, const config_completion& completion);
    // A push of a configuration database's new revision: arms the reload for
    // the loaded configuration's database when it moved on, and for the
    // application's own database always; core mutex held.
    void on_config_db_push(const std::string& database_id, std::int32_t revision);
    // (Re)creates the reload timer with a random delay below the
    // configuration's `ConfigUpdateDelaySec` (1800 s by default); core mutex held.
    void arm_config_reload();
    // A good user-information reply with its database prefix: the run's
    // first one asks for the configuration when none is held (the reload
    // only renews a held one); core mutex held.
    void on_userinfo_db_prefix(const std::string& prefix);

    // --- quota and trash state -----------------------------------------------
    // One query of each kind at a time: a new one waits behind the one in
    // flight and closes its connection so that it ends early.
    using quota_listener = boost::function<void(const std::list<core_quota_event>&)>;
    using trash_state_listener = boost::function<void(const std::list<core_trash_state_event>&)>;
    using chain_step = std::function<void()>;
    // Runs `completion` now when nothing is in flight, else after the query
    // in flight and what was chained before; core mutex held.
    void request_quota(chain_step completion);
    void request_trash_state(chain_step completion);
    // Strand handlers: start a query for the listener, then run `completion`.
    void query_quota(std::shared_ptr<quota_listener> listener, chain_step completion);
    void query_trash_state(std::shared_ptr<trash_state_listener> listener, chain_step completion);
    // The reply handlers end their query here, core mutex held. Kind 2
    // carries the figures (quota_) or the state (trash_state_) just read.
    void finish_quota_request(int kind);
    void finish_trash_state_request(const std::shared_ptr<stream_request>& request, int kind,
                                    bool cancel);
    // One-event lists posted to the event thread; nothing without a listener.
    void deliver_quota_events(const std::shared_ptr<quota_listener>& listener,
                              const core_quota_event& e);
    void deliver_trash_state_events(const std::shared_ptr<trash_state_listener>& listener,
                                    const core_trash_state_event& e);
    // Synchronous forms; never on the core strand nor with the core mutex.
    // The first two return once the query was sent (or answered at once),
    // the other two once everything in flight or chained before has ended.
    void query_quota_and_wait(std::shared_ptr<quota_listener> listener);
    void query_trash_state_and_wait(std::shared_ptr<trash_state_listener> listener);
    void request_quota_sync();
    void request_trash_state_sync();

    // --- garbage collection --------------------------------------------------
    // Starts a pass over the metadata folder unless one runs; core mutex held.
    void collect_garbage();
    // The pass's filter: true for the entries to remove (paths relative to
    // the metadata folder); takes the core mutex.
    bool collect_garbage_match(const boost::system::error_code& ec,
                               const boost::filesystem::path& entry);
    void on_garbage_collected(const util::directory_remover_impl* pass);

    // --- cloud operations ----------------------------------------------------
    // An update of the server's operations, run as a task with a time limit
    // and retried after a delay, three attempts in all.
    class cloud_operation_task : public task {
    public:
        cloud_operation_task(start_function start, std::string key, std::uint64_t attempt);
        std::uint64_t type_tag() const override { return tag_of(task_type::cloud_operation_task); }
        std::uint64_t attempt() const { return attempt_; }

    private:
        std::uint64_t attempt_;
    };
    static constexpr std::uint64_t cloud_operation_last_attempt = 2;
    // Made on first use; empty without an HTTP service or a token.
    std::shared_ptr<detail::cloud_operations> cloud_operations();
    // Core mutex held; a positive delay parks the task behind its timer.
    std::string queue_cloud_operation_task(boost::posix_time::time_duration delay,
                                           std::uint64_t attempt);
    // The task's start (the engine holds the core mutex).
    void start_cloud_operation(const std::string& key, std::uint64_t attempt);
    static void on_cloud_operation_task_finished(bool success, const std::string& key,
                                                 std::uint64_t attempt,
                                                 const boost::weak_ptr<core_base>& core);
    static void cancel_cloud_operation(const std::string& key, const std::string& update_id,
                                       const boost::weak_ptr<core_base>& core);

    // --- install events ------------------------------------------------------
    // One report at a time; a newer one closes the one in flight, whose
    // listener gets kind 0. Neither waits for an outcome, and neither may
    // run on the core strand.
    using install_listener = boost::function<void(const std::list<core_install_event>&)>;
    // Returns once this report has started.
    int report_install(std::shared_ptr<install_listener> listener, bool desktop);
    // Aborts a report in flight and returns once the steps queued before it ran.
    void flush_install_events();
    void deliver_install_events(const std::shared_ptr<install_listener>& listener, int kind);

    // --- restore uploads -----------------------------------------------------
    // The restore database's change handler: uploads the items whose content
    // a local file holds. Takes the core mutex.
    static void upload_restore_copies(const boost::weak_ptr<core_base>& core,
                                      const std::shared_ptr<detail::restore_db>& db);
    // Registers that handler on the held restore database.
    void listen_to_restore_db();

    // --- jobs ----------------------------------------------------------------
    template <class T>
    using basic_job = detail::basic_job<T>;
    // Job identifiers count from 1 for the process run; callers hold the core mutex.
    static int next_job_id();
    // All below but the two posted handlers want the core mutex held.
    int add_job(std::shared_ptr<job> j);
    bool is_job_finished(int id);
    void finish_job(int id);
    void cancel_job(int id);
    void resume_cancelled_jobs();
    void post_complete_job(int id);
    void complete_job(int id); // posted handler: takes the core mutex
    void complete_all_jobs();
    void schedule_jobs();
    void run_jobs(); // posted handler: takes the core mutex
    void add_job_waiter(int id, boost::function<void()> callback, const std::string& key);
    const std::string& queue_task_for_job(int id, std::shared_ptr<task> t);
    bool has_job_waits(int id);
    void end_job_tasks(int id);
    void release_job_waits(const std::string& task_key);
    void move_job_waits(const std::string& old_key, const std::string& new_key);
    // The standard waiter of a job's task: ends the task as removed.
    boost::function<void()> task_end_waiter(const std::string& key);
    const job_registry& jobs() const { return jobs_; }
    const job_wait_table& job_waits() const { return job_waits_; }

    // --- progress and queue details ------------------------------------------
    void reset_task_progress(const std::string& key);
    void finish_task_progress(const std::string& key);
    // Empties the two speed windows and the three progress tables.
    void clear_progress();
    // Fills the record under the core mutex; null is ignored.
    void get_queue_details(core_queue_details* details);
    // At most 10 recent items from the index.
    void collect_recent_items(recent_item_list& list);
    // While the index is loaded: the list from the index, written to the
    // ".sync" folder.
    void save_recent_files();
    using request_event_callback = boost::function<void(const std::list<core_request_event>&)>;
    // Posts one reply at a time; a request while one is pending gets none.
    void request_queue_details(std::shared_ptr<request_event_callback> receiver);
    void reply_queue_details(const std::shared_ptr<request_event_callback>& receiver);

    // --- remote paths and special folders ------------------------------------
    // None takes a lock: callers run on the core strand or hold the core mutex.
    std::string disk_url();
    // The disk URL origin followed by "/disk".
    std::string remote_root();
    // The path with the components the index knows in their remote names.
    std::string to_remote_names(const util::path& p);
    // The special-folder kind of the path (-1 for none) and the rest below
    // the special folder, in remote names.
    std::pair<int, std::string> classify_special_path(const util::path& p);
    bool is_in_photostream_folder(const util::path& p);
    bool is_special_folder_item(const util::path& p);
    // The item's URL on the storage server; with `alias`, through the alias
    // URL of the special folder it lies in.
    std::string remote_path(const util::path& p, bool alias);
    std::string special_folder_url(int kind, bool* safe = nullptr);
    util::path index_path_of(int kind, bool* safe = nullptr);
    // The "/"-separated text with its leading components in the local names
    // that the index holds.
    util::path match_path_in_index(const std::string& text);

    // --- local paths ---------------------------------------------------------
    bool is_sync_meta_path(const util::path& p);
    util::path local_path(const util::path& p);
    bool is_directory(const util::path& p);
    // Whole-text matches of the ignore expression; false without one.
    bool is_ignored_file(const util::path& p);
    bool is_ignored_dir(const util::path& p);
    bool is_ignored(const util::path& p, bool directory);
    // Takes the core mutex; an invalid pattern throws and changes nothing,
    // an empty one turns ignoring off.
    void set_ignore_pattern(const std::string& text);
    // Stamps the index node that the task works on with the current time.
    void stamp_task_item(const std::shared_ptr<task>& t);

    // --- activity and the file-tree tag --------------------------------------
    // Starts the activity logger, or only renews its identity when one runs
    // with the same storage file.
    void start_activity_logger(const util::path& storage, const std::string& uid,
                               const std::string& version, const std::string& installation_id);
    // Records the restore uploader's activity codes and recomputes the tree
    // digest; then asks the logger to send.
    void report_activity_settings();
    // The rest want the core mutex held.
    // Reads the tag file once per run; with `create`, also recomputes the digest.
    void update_activity_tree_hash(bool create);
    // XOR one item into or out of the digest and arm the delayed write.
    void tree_hash_add_item(const util::path& p, const util::file_status& st);
    void tree_hash_remove_item(const util::path& p, const util::file_status& st);
    void tree_hash_remove_subtree(const util::path& p);
    // Schedules (now false) or performs (now true) the write of the tag file.
    void arm_tree_hash_writer(bool now);

    // Test access.
    boost::mutex& core_mutex() { return mutex_; }
    boost::asio::io_service::strand& core_strand() { return strand_; }
    bool test_mode() const { return test_mode_; }
    const std::string& test_parameter() const { return test_parameter_; }

protected:
    // The core's strong and weak self pointers, as the layer above's type.
    template <class T>
    boost::shared_ptr<T> self_as() {
        return boost::static_pointer_cast<T>(shared_from_this());
    }
    template <class T>
    boost::weak_ptr<T> weak_self_as() {
        return self_as<T>();
    }

    steady_time steady_now() const;
    // The quota poll started afresh and, while no user id is known, a
    // user-information GET; core mutex held.
    void ask_quota_and_account_again();

    // --- hooks: services of the layers above ---------------------------------
    virtual std::shared_ptr<detail::rest_api_stub>
    make_rest_api_stub(const boost::shared_ptr<http_client>& client, const std::string& token) = 0;
    virtual std::shared_ptr<detail::reporter>
    make_reporter_impl(const std::shared_ptr<detail::rest_api_stub>& stub, std::ostream& log) = 0;
    virtual std::shared_ptr<detail::disk_info>
    make_disk_info(const std::shared_ptr<detail::rest_api_stub>& stub,
                   boost::asio::io_service& io) = 0;
    virtual std::shared_ptr<detail::restore_db>
    make_restore_db(const std::shared_ptr<detail::rest_api_stub>& stub, boost::asio::io_service& io,
                    std::ostream& log) = 0;
    virtual std::shared_ptr<detail::restore_uploader>
    make_restore_uploader(boost::asio::io_service& io, const boost::shared_ptr<http_client>& client,
                          const std::string& token, std::ostream& log) = 0;

    virtual std::shared_ptr<activity_logger_impl>
    make_activity_logger(boost::asio::io_service& io, const util::path& storage,
                         const std::string& uid, const std::string& version,
                         const std::string& installation_id,
                         const activity_connection_settings& connection,
                         const http::tls_setup_function& tls_setup) = 0;
    virtual std::shared_ptr<file_tree_hasher>
    make_file_tree_hasher(boost::asio::io_service& io) = 0;

    // --- hooks: task engine ----------------------------------------------------
    virtual const std::string& queue_task(std::shared_ptr<task> t) = 0;
    virtual std::shared_ptr<task> find_task(const std::string& key) = 0;
    virtual bool end_task(const std::string& key, int end_type,
                          std::optional<boost::system::error_code> error) = 0;
    virtual std::size_t task_registry_size() = 0;
    virtual void abort_queued_tasks(bool restart) = 0;
    // Names of the outstanding asynchronous operations, in order.
    virtual std::vector<std::string> async_operation_names() = 0;
    virtual void begin_async(const std::string& key) = 0;
    virtual void end_async(const std::string& key) = 0;
    virtual void queue_fallback_for() = 0;
    virtual bool queue_until_network(const std::string& key) = 0;
    virtual std::string queue_activity_guard() = 0;
    virtual void end_activity_guard() = 0;
    virtual bool wait_for_activity_guard(const std::string& key) = 0;
    // Queues the fallback task once with a random delay (server back-off).
    virtual void queue_fallback_backoff() = 0;
    // Empties the per-run tables of the layers above (stop work).
    virtual void clear_run_tables() = 0;

    // --- hooks: local changes, index, transfers -------------------------------
    virtual void on_trinity_event(trinity::node* n, trinity::event e) = 0;
    virtual void read_exclude(std::function<void()> done, int flags) = 0;
    virtual void read_special(const util::path& root, std::function<void()> done) = 0;
    virtual void write_exclude(bool now, std::function<void()> done) = 0;
    virtual bool exclude_write_pending() = 0;
    virtual void save_special_if_open(bool now) = 0;
    virtual void note_local_change(const util::path& p, bool a, bool b, bool c, bool normalise) = 0;
    virtual void write_state(bool now) = 0;
    virtual bool state_write_pending() = 0;
    virtual void reset_state_writer() = 0;
    virtual bool make_local_directories(const util::path& p) = 0;
    virtual void set_upload_mime_type(const util::path& p, const std::string& type, bool flag) = 0;
    virtual void recompute_item_errors() = 0;
    virtual bool pending_local_changes() = 0;
    virtual void clear_pending_local_changes() = 0;
    virtual void update_local_item(const util::path& p, int a, int b, int c) = 0;
    // Empties the prepared deltas, the tables waiting for space and the
    // running special-folder request (the run is idle).
    virtual void clear_idle_tables() = 0;
    // The error re-check's second pass: the items that failed for lack of
    // access or a broken link are noted as local changes again.
    virtual void recheck_local_errors() = 0;
    virtual void initialize_digests() = 0;
    // After a teardown: with `clear` the exclude list is emptied, else it
    // keeps one entry per URL, to be bound to the local tree again.
    virtual void reset_exclude_list(bool clear) = 0;

    // --- hooks: the task engine's parking, timers and dependencies -----------
    // (the engine's members of these names)
    virtual void start_timer_after(const std::string& key, boost::posix_time::time_duration d) = 0;
    virtual void schedule_key_assign(const std::string& key, int schedule_class) = 0;
    virtual void start_task_with_timeout(const std::string& key, std::function<void()> cancel,
                                         boost::posix_time::time_duration limit) = 0;
    virtual void transfer_dependents(const std::string& old_key, const std::string& new_key,
                                     int keep) = 0;

    // --- hooks: REST, WebDAV and data-sync services ----------------------------
    virtual std::shared_ptr<detail::cloud_operations>
    make_cloud_operations(const boost::shared_ptr<http_client>& client, const std::string& token,
                          boost::asio::io_service& io, std::ostream& log) = 0;
    // The trash PROPFIND (Depth 0 on the trash folder). With an empty
    // holder it is forced and sets trash_state_request_ exactly when it was
    // sent; core mutex held.
    virtual void trash_propfind(std::shared_ptr<stream_request>& holder) = 0;
    // A new configuration reader on the data-sync transport of the core's
    // requests.
    virtual std::shared_ptr<tablecast::disk_config_manager>
    make_disk_config_manager(const std::string& token) = 0;
    // The configuration's completion, on the core strand: takes the core
    // mutex. `reader` is held only so that it lives until here.
    virtual void apply_remote_config(int code, const std::shared_ptr<velbox_config>& config,
                                     const config_completion& completion,
                                     const std::shared_ptr<tablecast::disk_config_manager>& reader) = 0;

    // --- hooks: account, WebDAV, push, client services -------------------------
    virtual void stop_auth_and_wait() = 0;
    virtual void start_userinfo_get(const std::string& url, int timeout_ms, bool flag) = 0;
    virtual void post_notifications_count_request(std::int32_t revision) = 0;
    virtual void stop_userinfo_and_wait() = 0;
    virtual void stop_connection_tests_and_wait() = 0;
    virtual void stop_distrib_requests_and_wait() = 0;
    virtual void stop_distrib_requests_and_wait_2() = 0;
    virtual void stop_purge_requests() = 0;
    // The quota query: reason 0 forced (quota_request_ is set exactly when
    // it was sent), 2 soon, 3 soon and then the state; core mutex held.
    virtual void schedule_quota_poll(int reason) = 0;
    virtual void start_push_channel() = 0;
    virtual void stop_push_channel() = 0;

    // --- members ---------------------------------------------------------------
    // Threads and I/O services.
    bool shut_down_ = false;
    boost::asio::io_service io_service_;
    std::unique_ptr<boost::asio::io_service::work> io_work_;
    std::shared_ptr<boost::thread> io_thread_;
    util::thread_pool pool_;
    boost::asio::io_service::strand strand_;
    std::shared_ptr<util::cpu_load_limiter> cpu_limiter_;
    boost::mutex mutex_;
    util::path root_;
    int start_flags_ = 0;
    // The sync mode word, taken from the start flags when sync starts: 0
    // normal, 1 read-only, 5 read-only with overwrite.
    std::uint32_t sync_mode_ = 0;
    boost::asio::io_service event_io_service_;
    std::unique_ptr<boost::asio::io_service::work> event_work_;
    boost::thread event_thread_;

    // Settings and clock of this core.
    core_settings settings_;
    core_timers timers_;
    steady_clock_function steady_clock_;

    // Services built on demand.
    boost::shared_ptr<http_client> http_client_;
    std::shared_ptr<detail::rest_api_stub> rest_api_;
    std::shared_ptr<detail::reporter> reporter_;
    std::shared_ptr<detail::restore_uploader> restore_uploader_;
    std::shared_ptr<detail::restore_db> restore_db_;
    std::uint64_t restore_db_listener_ = 0;
    std::shared_ptr<detail::disk_info> disk_info_;
    std::shared_ptr<detail::cloud_operations> cloud_operations_;

    // Run state and event delivery.
    std::list<run_state> run_states_;
    std::shared_ptr<event_sink_function> event_sink_;
    std::unique_ptr<boost::regex> ignore_regex_;

    // Identity and settings strings.
    std::string disk_url_;
    // Cookies by origin ("scheme://host:port"), then by name.
    std::map<std::string, std::map<std::string, std::string>> cookies_;
    std::string token_;
    std::string last_token_;
    std::string client_id_;
    std::string client_secret_;
    std::string login_;
    std::string password_;
    std::string uid_;
    std::string user_agent_;
    std::string version_;
    std::string os_;
    std::string installation_id_;
    std::string session_id_;
    std::string distribution_;
    std::string install_manufacturer_, install_product_, install_serial_number_, install_device_id_,
        install_os_;
    std::set<std::string> oem_;
    std::string captcha_key_, captcha_answer_;
    std::string proxy_kind_, proxy_host_;
    std::uint16_t proxy_port_ = 0;
    std::string proxy_user_, proxy_password_;

    // Request state.
    http::http_connection connection_;
    std::unique_ptr<http::http_connection> direct_connection_;
    bool network_enabled_ = true;
    // The account's limits, written only by the user-information GET, and
    // the override that takes precedence (core mutex).
    concurrency_limits_type concurrency_limits_;
    std::unique_ptr<concurrency_limits_type> concurrency_override_;
    std::list<steady_time> unauthorized_times_, payment_required_times_, unavailable_times_;
    std::multimap<request_pool_key, idle_request> idle_requests_;
    running_request_table running_requests_;
    // The connections of the generic exchanges in flight; the shutdown closes
    // them, since nothing else ends an exchange.
    std::list<boost::weak_ptr<http::http_request>> generic_requests_;
    // When the internet test switched to its tunnel, on the steady clock.
    std::optional<steady_time> tunnel_switch_time_;
    // Shared by the TLS sockets of the core's connections.
    std::shared_ptr<boost::asio::ssl::context> request_tls_context_;

    // Certificate pins.
    boost::mutex pins_mutex_;
    std::set<std::vector<unsigned char>> pinned_keys_;
    std::set<std::vector<unsigned char>> learned_keys_;
    std::shared_ptr<void> pin_request_;
    std::optional<steady_time> pin_request_time_;
    std::vector<std::function<void()>> pin_waiters_;
    pin_fingerprint leaf_pin_;
    std::mt19937 pin_random_{std::random_device{}()};
    bool pins_off_logged_ = false;
    // The TLS policy handed to every core connection (authorities, pins).
    std::shared_ptr<tls_settings> tls_settings_;
    trust_store_cache trust_store_;

    // Logs (declared before the members that keep a pointer to the core log).
    util::log_stream log_;
    util::log_stream push_log_;

    // Digests, special folders, status and quota.
    digest_bank digest_bank_;
    local_special_table special_folders_;
    default_special_table default_special_folders_;
    int start_refs_ = 0;
    bool index_ready_ = false;
    bool remote_index_ready_ = false;
    // Set while a received remote index is applied in slices: no task
    // starts until the whole index is in, as none could while it went in at
    // once.
    bool remote_index_applying_ = false;
    bool rescan_needed_ = false;
    bool trash_known_ = false;
    bool quota_known_ = false;
    // The last quota reply came but could not be read (too large, broken, no
    // figures in it): what waits for the figures fails as the server's
    // failure instead of waiting unseen.
    bool quota_unreadable_ = false;
    std::array<std::uint64_t, 4> quota_{};
    struct trash_poll_state {
        std::list<int> reasons;
        std::unique_ptr<boost::posix_time::ptime> last;
        std::shared_ptr<void> timer; // a handle on the task clock
    } trash_poll_;

    // Status.
    int status_ = 0;
    // Set while a photo operation runs: 5 search, 6 copy, 7 upload; else 0.
    int photo_status_ = 0;
    util::path error_path_;
    int error_code_ = 0;
    util::path pending_error_path_;
    int pending_error_code_ = 0;
    std::shared_ptr<boost::asio::deadline_timer> error_recheck_timer_;

    // The index.
    trinity trinity_;
    util::listing_delay listing_delay_;

    // Remote configuration values.
    boost::posix_time::time_duration forced_diff_delay_;
    int retry_policy_ = 1;
    std::uint32_t push_max_reconnect_delay_ = 300;
    std::uint32_t delta_range_header_max_length_ = 32768;
    std::unique_ptr<std::string> normalized_root_;

    // Progress.
    speed_window download_speed_, upload_speed_;
    progress_table queue_progress_, upload_progress_, download_progress_;
    recent_item_list recent_items_;
    util::path log_dir_;
    std::string log_name_;

    // Request state of this layer's queries.
    boost::posix_time::ptime internet_test_time_, internet_test_last_;
    boost::mutex queue_details_mutex_;
    std::map<int, std::function<void()>> queue_details_requests_;
    std::shared_ptr<chain_step> install_continuation_;
    std::weak_ptr<stream_request> install_request_;
    std::shared_ptr<trash_state_listener> trash_state_listener_;
    std::shared_ptr<chain_step> trash_state_callback_;
    std::weak_ptr<stream_request> trash_state_request_;
    // The trash state last read (1 empty), for the kind 2 event.
    int trash_state_ = 0;
    std::shared_ptr<quota_listener> quota_listener_;
    std::shared_ptr<chain_step> quota_callback_;
    std::shared_ptr<stream_request> quota_request_;
    std::shared_ptr<util::directory_remover_impl> garbage_collector_;

    // Jobs, photos, activity and the rest.
    job_registry jobs_;
    job_wait_table job_waits_;
    bool jobs_posted_ = false;
    std::shared_ptr<detail::photo_history_service> photo_history_;
    boost::recursive_mutex activity_mutex_;
    std::shared_ptr<activity_logger_impl> activity_logger_;
    std::unique_ptr<file_tree_hash> tree_hash_;
    std::shared_ptr<tmp_writer> tree_tag_writer_;
    std::shared_ptr<boost::asio::deadline_timer> tree_tag_timer_;
    bool tree_tag_rewrite_ = false;
    bool tree_tag_read_ = false;
    bool test_mode_ = false;
    std::string test_parameter_;
    bool temporaries_swept_ = false;
    struct config_state {
        std::shared_ptr<velbox_config> config;
        config_completion applied;
        // This run has had its first user-information reply.
        bool userinfo_seen = false;
    } config_state_;
    std::shared_ptr<boost::asio::deadline_timer> config_reload_timer_;
    std::shared_ptr<boost::asio::deadline_timer> periodic_timer_;
    std::uint64_t periodic_ticks_ = 0;
    std::shared_ptr<util::space_monitor> space_monitor_;
    trinity::event_handler trinity_handler_;
    http::tls_setup_function ssl_context_setup_;
    int push_connect_code_ = 0;
    std::array<int, 2> unviewed_notifications_{};

private:
    activity_connection_settings activity_connection() const;
    util::path tree_tag_path();
    void on_tree_tag_read(const file_tree_hash& read, bool create);
    void create_tree_hash();
    void on_tree_hash_created(const file_tree_hash& result);
    void on_tree_tag_written(const std::shared_ptr<tmp_writer>& writer,
                             const boost::system::error_code& ec, bool committed);
    // Which tasks give items of a queue-details section: type tag, under the
    // task's path (else the empty path), with the elapsed time.
    using item_rule = std::vector<std::tuple<std::uint64_t, bool, bool>>;
    void fill_queue_section(core_queue_details::section& s, const progress_table& table,
                            speed_window* speed, const item_rule& rule);
    std::string remote_name_step(trinity::node*& at, std::string_view component);

    // Requests.
    std::string user_agent_text(bool with_session) const;
    void on_drain_done(const boost::system::error_code& ec,
                       const std::shared_ptr<stream_request>& request);
    void on_drain_timeout(const boost::system::error_code& ec,
                          const std::weak_ptr<stream_request>& request);
    void on_idle_connection_expired(const request_pool_key& key,
                                    const std::weak_ptr<boost::asio::deadline_timer>& timer);

    // Certificate pinning; the pin lock is held by the caller of refresh_pins.
    void refresh_pins(const pin_fingerprint& unknown, bool force);
    void request_pins(const pin_fingerprint& unknown);
    void on_pins_response(const boost::system::error_code& ec,
                          const std::shared_ptr<generic_response_info>& response,
                          const pin_fingerprint& unknown);
    void on_pin_refresh_timer(const boost::system::error_code& ec, const pin_fingerprint& unknown);

    // Generic requests.
    struct generic_exchange;
    struct form_exchange;
    void start_generic_request(const std::shared_ptr<generic_exchange>& x);
    void track_generic_request(const boost::shared_ptr<http::http_request>& request);
    void close_generic_requests();
    void start_form_request(const std::shared_ptr<form_exchange>& x);
    // The steps both exchanges share: the head sent, the body written, the
    // response head read (then on_response_head). A failed step closes the
    // connection and ends the exchange through fail_exchange.
    template <class X>
    void send_exchange(const std::shared_ptr<X>& x, const std::string& method,
                       const http::header_map& headers, const http::http_connection& connection);
    void fail_exchange(const std::shared_ptr<generic_exchange>& x,
                       const boost::system::error_code& ec);
    void fail_exchange(const std::shared_ptr<form_exchange>& x,
                       const boost::system::error_code& ec);
    void on_response_head(const boost::system::error_code& ec, std::int64_t status,
                          const std::shared_ptr<generic_exchange>& x);
    void on_response_head(const boost::system::error_code& ec, std::int64_t status,
                          const std::shared_ptr<form_exchange>& x);
    void on_generic_body_read(boost::system::error_code ec,
                              const std::shared_ptr<generic_exchange>& x);
    void follow_generic_redirect(const std::shared_ptr<generic_exchange>& x);
    void finish_generic_request(const std::shared_ptr<generic_exchange>& x,
                                const boost::system::error_code& ec, bool with_response);
    void finish_form_request(const std::shared_ptr<form_exchange>& x,
                             const boost::system::error_code& ec, std::int64_t status);

    // Quota and trash queries.
    template <class F>
    chain_step on_strand(F f);
    void start_quota_query(const std::shared_ptr<quota_listener>& listener,
                           const chain_step& completion);
    void start_trash_state_query(const std::shared_ptr<trash_state_listener>& listener,
                                 const chain_step& completion);

    // Install reports.
    void schedule_install_event(bool desktop, const std::shared_ptr<install_listener>& listener,
                                const std::shared_ptr<posted_call>& started);
    void chain_install_step(chain_step step);
    void resume_install_chain();
    void queue_install_event(bool desktop, const std::shared_ptr<install_listener>& listener,
                             const std::shared_ptr<posted_call>& started);
    void send_install_event(bool desktop, const std::shared_ptr<install_listener>& listener,
                            const std::shared_ptr<stream_request>& request);
    void on_install_request_sent(const boost::system::error_code& ec, bool desktop,
                                 const std::shared_ptr<install_listener>& listener,
                                 const std::shared_ptr<stream_request>& request);
    void on_install_reply(const boost::system::error_code& ec, std::int64_t status, bool desktop,
                          const std::shared_ptr<install_listener>& listener,
                          const std::shared_ptr<http::header_map>& headers,
                          const std::shared_ptr<stream_request>& request);

    std::shared_ptr<job> take_job(int id);
    std::vector<int> take_job_waits(const std::string& task_key);

    void start_threads();
    void read_test_mode();
    template <class F>
    std::function<bool()> weak_handler(F f);
};

// Sets the task's second path (the destination of a move) to the text.
void task_set_target(const std::shared_ptr<core_base::task>& t, const std::string& text);

} // namespace velbox::core::detail
