// The transfer layer of the core: uploads and downloads, each a path task of
// the task engine whose handlers run on the core strand under the core mutex.
#pragma once

#include "core/core/sync/sync_side.h"

// --- uploads (includes) ---
#include "core/http/stream_request.h"

#include <functional>
#include <map>
#include <optional>
// --- end of uploads (includes) ---
// --- downloads (includes) ---
#include "core/core/digest/digest_build.h"

#include "core/linux/delta_plan.h"

#include <boost/iostreams/filtering_stream.hpp>

#include <map>
// --- direct upload jobs (includes) ---
#include <functional>
#include <memory>
// --- end of direct upload jobs (includes) ---

namespace velbox::core {
class file_sink;
}

namespace velbox::core::detail {

struct body_budget;
class trailing_index;

// --- uploads (free helpers) ---
// The item id of uploaded content: its sha256 with bit 0 of the first byte
// cleared.
item_id new_item_id(const util::sha256& sha);
// The cache key of a path's MIME type: its extension without the dot (may be
// empty for a name ending in a dot); none without an extension or when the
// extension is the whole name.
std::optional<std::string> mime_extension_key(const util::path& p);
// The core error code that a direct upload's status reports; 0 for none.
int direct_upload_error_code(int status);
// Whether a PUT may follow a redirect to `to` (already resolved) from `from`
// after `hops` redirects: never down from https to http, never to another
// scheme, at most five hops.
bool upload_redirect_usable(const std::string& from, const std::string& to, int hops);
// --- end of uploads (free helpers) ---
// --- downloads (free helpers) ---
// "bytes=<size>-" for a regular file at the path, else empty.
std::string partial_range_value(const std::string& temp_path);
// The Range value that asks for the patch's remote parts, one range each in
// file order; empty when none is remote.
std::string delta_range_header(const digest_patch& patch);
// --- direct upload jobs (free helpers) ---
// The caller's handler of a direct upload: the job's status and a message.
using direct_upload_handler = std::shared_ptr<std::function<void(int, const std::string&)>>;
// The listeners of the share that waits for a direct upload; none when empty.
using share_listeners = std::shared_ptr<share_task_base_fields::callback_list>;

// One local file sent to a destination path; its handler gets the outcome.
class direct_upload_job : public basic_job<direct_upload_job> {
public:
    // Flag bits: a numbered name when a different file is in the way, and
    // one even when the same content is already there.
    static constexpr std::uint32_t numbered_on_conflict = 1, numbered_always = 2;
    direct_upload_job(int id, const util::md5& key, run_function function,
                      direct_upload_handler handler, bool on_conflict, bool always);
    direct_upload_handler handler;
    std::uint32_t flags;
};

// The registry key of the direct job of a destination.
util::md5 direct_upload_job_key(const util::path& destination);
// Calls the job's handler; always through a posted call, so that the handler
// runs after its caller returned.
void invoke_upload_handler(const direct_upload_handler& handler, int status,
                           const std::string& message);
// --- end of direct upload jobs (free helpers) ---

class transfer_side : public sync_side {
    friend struct core_test_access;
    friend struct download_test_access;

protected:
    transfer_side();
    ~transfer_side() override;

    // --- uploads ---
public:
    using upload_request = std::shared_ptr<stream_request>;
    using header_ptr = std::shared_ptr<http::header_map>;
    // How the body of one PUT is made: where it starts, gzip, and the delta
    // it carries (none for a whole-file body).
    struct upload_stream_params {
        std::uint64_t offset = 0;
        bool gzip = false;
        std::shared_ptr<digest_diff> patch;
    };
    struct on_upload_delta_gzip_test_params {
        std::shared_ptr<digest_diff> delta;
        std::uint64_t offset = 0;
        header_ptr headers;
        upload_request request;
    };

    // The start and the resume probe.
    void upload_start(const util::path& p, const std::string& key) override;
    void on_upload_head_sent(const boost::system::error_code& ec, const std::string& key,
                             const util::path& p, const upload_request& request);
    void on_upload_head_response(const boost::system::error_code& ec, std::int64_t status,
                                 const std::string& key, const util::path& p,
                                 const header_ptr& headers, const upload_request& request);
    void on_upload_progress(std::uint64_t sent, std::uint64_t total, std::uint64_t offset,
                            boost::posix_time::ptime start, std::uint64_t exchange,
                            const std::string& key, const util::path& p);
    void create_resume_marker(const util::sha256& sha);
    bool upload_source_unchanged(boost::system::error_code& ec, const upload_task& t);
    upload_task& task_at(const std::string& key);
    // Common end of an upload with a direct-upload status; false only when a
    // job wants the upload under a numbered name instead.
    bool end_upload_task(const std::string& key, const util::path& p, int status,
                         const std::string& message);

    // A local folder with its missing parents; true when nothing failed.
    bool make_local_directories(const util::path& p) override;

    // Temporary files and MIME types.
    std::string upload_temp_path(const util::sha256& sha);
    bool upload_needs_mime_type(upload_task& t);
    void set_upload_mime_type(const util::path& p, const std::string& type, bool flag) override;
    void report_direct_upload_status(int status, const util::path& p);
    const std::map<std::string, std::string>& mime_type_cache() const { return mime_types_; }

    // The PUT: headers, tests, sending and body.
    void start_upload_put(const std::string& key, const util::path& p, std::uint64_t offset,
                          const upload_request& request);
    void add_upload_body_headers(upload_task& t, std::uint64_t offset, bool gzip, bool screenshot,
                                 const header_ptr& headers, double ratio,
                                 const upload_request& request);
    void on_upload_gzip_test(bool ok, bool screenshot, const std::string& key, const util::path& p,
                             std::uint64_t offset, double ratio, const header_ptr& headers,
                             const upload_request& request);
    void on_upload_delta_gzip_test(bool ok, bool second, double ratio, const std::string& key,
                                   const util::path& p,
                                   const on_upload_delta_gzip_test_params& params);
    void send_upload_put(const std::string& url, const std::string& key, const util::path& p,
                         const upload_stream_params& params, const header_ptr& headers,
                         const upload_request& request);
    void on_upload_digest_read(const boost::system::error_code& ec,
                               const std::shared_ptr<digest>& d, const std::string& url,
                               const std::string& key, const util::path& p,
                               const upload_stream_params& params, const header_ptr& headers,
                               const upload_request& request);
    void on_upload_put_request(const boost::system::error_code& ec, const std::string& key,
                               const util::path& p, const upload_stream_params& params,
                               const header_ptr& headers, const upload_request& request);
    void send_upload_body(const std::string& key, const util::path& p,
                          const upload_stream_params& params, const upload_request& request);
    void on_upload_body_sent(const boost::system::error_code& ec, const std::string& key,
                             const util::path& p, int delta,
                             const std::shared_ptr<std::istream>& body,
                             const upload_request& request);

    // The replies.
    void on_upload_put_status(const boost::system::error_code& ec, std::int64_t status,
                              const std::string& key, const util::path& p,
                              const upload_stream_params& params, const header_ptr& headers,
                              const upload_request& request, const header_ptr& response);
    void on_upload_put_response(const boost::system::error_code& ec, std::int64_t status,
                                const std::string& key, const util::path& p, int delta,
                                const header_ptr& response, const upload_request& request);
    void read_upload_reply_body(const std::string& method, int status, const std::string& key,
                                const util::path& p, const upload_request& request, bool close);
    void on_upload_reply_body(const boost::system::error_code& ec, const std::string& method,
                              int status, const std::string& key, const util::path& p,
                              const std::shared_ptr<std::string>& body,
                              const upload_request& request, bool close);
    void on_upload_insufficient_storage(const std::string& key, const util::path& p, upload_task& t,
                                        const std::string& method, const std::string& body);

    // Judged reply bodies are read up to this many bytes; a longer one is
    // cut there.
    static constexpr std::size_t judged_body_limit = 65536;

protected:
    // Hooks of the layers above, neutral until they are built.
    // The missing parent's remote operation, queued with the task behind it.
    virtual bool queue_remote_dependency(const std::string& key, const util::path& p) {
        (void)key;
        (void)p;
        return false;
    }
    // True when a share of the path waited for its upload (sharing layer).
    virtual bool queue_share_query_task(const util::path& p) {
        (void)p;
        return false;
    }
    // An upload refused for the shared folder owner's space: the path waits
    // in the owner's registry and the retry timer is armed (WebDAV layer).
    virtual void wait_for_owner_quota(const util::path& p, std::uint64_t size) {
        overquota_owner_.add(p, size);
    }
    // The path that the owner's-space retry is waiting on (WebDAV layer).
    virtual bool is_special_request_path(const util::path& p) {
        (void)p;
        return false;
    }
    // The target path of a symbolic link's property text; until the link
    // aliases exist, the text itself as a normalised path (sharing layer).
    virtual util::path unalias_symlink_path(const std::string& text) {
        const util::path out =
            text.empty() ? util::path() : util::path(text, util::path::normalized);
        log_ << "SYMLINK unaliased path \"" << text << "\" -> \"" << out.native() << "\""
             << std::endl;
        return out;
    }

private:
    // The upload's "pair" for the log: path, and the source when set.
    static std::string upload_pair(const upload_task& t);
    std::shared_ptr<upload_task> find_upload(const std::string& key);
    // Continues with the PUT from the offset after the HEAD reply.
    void continue_upload_put(const std::string& key, const util::path& p, std::uint64_t offset,
                             const upload_request& request, bool close);
    // The retry of a failed exchange; at the limit the task ends as removed
    // with core error 6 (direct job: status 12). True when retried.
    bool retry_upload_or_fail(const std::string& key, const util::path& p,
                              boost::posix_time::time_duration d, bool count, std::uint64_t limit,
                              bool recursive);
    // Ends the upload: end type for the sync road, the status for a direct job.
    void end_upload(const std::string& key, const util::path& p, int end_type, int status,
                    const std::string& message = std::string());
    void upload_forbidden(const std::string& key, const util::path& p, bool direct);
    void upload_not_found(const std::string& key, const util::path& p, int status, bool delta);
    void upload_not_allowed(const std::string& key, const util::path& p);
    // The server answered the item's content as stored (the index learns
    // that it held it, whatever it shows later).
    void note_stored_upload(const upload_task& t, const util::path& p);
    void upload_succeeded(const std::string& key, const util::path& p,
                          const upload_request& request, bool close);
    // A photostream 409 "already exists": the local file goes only once a
    // PROPFIND shows this content on the server and the file is unchanged.
    void upload_photostream_duplicate(const std::string& method, const std::string& key,
                                      const util::path& p);
    void remove_photostream_duplicate(const std::string& method, const util::path& p,
                                      const util::sha256& sha, const util::file_status& st);
    void start_upload_test(const std::string& key, const util::path& p, upload_task& t,
                           std::uint64_t offset, const header_ptr& headers,
                           const upload_request& request,
                           const std::shared_ptr<digest_diff>& delta);

    std::map<std::string, std::string> mime_types_;
    int direct_upload_error_ = 0;
    util::path direct_upload_error_path_;
    // --- end of uploads ---

    // --- downloads ---
public:
    // The remote configuration's download retry limit (`RetryPolicy`):
    // its value when it is a non-zero unsigned number, else 0.
    void apply_retry_policy(const velbox_config* config);
    std::uint32_t download_retry_limit() const { return download_retry_limit_; }
    // The remote configuration's cap on a delta GET's Range value
    // (`DeltaRangeHeaderMaxLength`): its value when non-zero, else 32768.
    void apply_delta_range_limit(const velbox_config* config);

protected:
    using download_chain = boost::iostreams::filtering_ostream;
    // One GET of a download: its stream, the URL it went to, the reply head,
    // the redirects followed so far and the offset the body starts at.
    struct download_exchange {
        // The GET it is: the file (whole or continued), its block digest
        // ("?digest"), or the remote parts of a delta.
        enum class road { file, digest, delta };
        road kind = road::file;
        std::shared_ptr<stream_request> stream;
        std::string url;
        http::header_map headers;
        int redirects = 0;
        // The Range asked for ("bytes=N-"), and N; empty when none.
        std::string range;
        std::uint64_t range_offset = 0;
        // The delta road: the plan whose remote parts are asked for, and the
        // digest of the new content.
        std::shared_ptr<digest_patch> patch;
        digest_ptr reference;
        // What the body may still write into the temporary file.
        std::shared_ptr<body_budget> budget;
        // The whole file's indexing read, following the body's writes.
        std::shared_ptr<trailing_index> trail;
    };

    void download_start(const util::path& p, const std::string& key) override;
    // "GET ", "GET digest " or "GET delta ", then the quoted path.
    static std::string download_line(const util::path& p, download_exchange::road r);
    // The temporary folder ".sync/tmp", and the files of a task and a content in it.
    std::string download_temp_folder();
    std::string download_temp_path(const download_task& t);
    std::string verified_download_path(const util::sha256& sha);
    // A directory at the path, replacing files and dangling links in the way;
    // never the sync root.
    bool ensure_directory(const std::string& p);
    // The temporary folder as a real directory: a link there is removed first.
    bool ensure_download_folder();
    bool local_file_changed(const util::path& p);
    void on_download_copy(const boost::system::error_code& ec, const std::string& key,
                          const util::path& p, const util::path& source);
    void apply_verified_download(const std::string& key, const util::path& p,
                                 const util::sha256& sha, const std::string& temp);
    bool replace_local_file(std::string& resolved, util::file_status& st, const std::string& key,
                            const util::path& p, const util::sha256& sha);
    void on_empty_download_created(const boost::system::error_code& ec, const std::string& key,
                                   const util::path& p);

    // The plain GET and its body.
    void download_get(const std::string& key, const util::path& p,
                      std::shared_ptr<download_exchange> x);
    void send_download_get(const std::string& key, const util::path& p,
                           const std::shared_ptr<download_exchange>& x);
    void on_download_request_sent(const boost::system::error_code& ec, const std::string& key,
                                  const util::path& p, const std::shared_ptr<download_exchange>& x);
    void on_download_response(const boost::system::error_code& ec, std::int64_t status,
                              const std::string& key, const util::path& p,
                              const std::shared_ptr<download_exchange>& x);
    void follow_download_redirect(std::int64_t status, const std::string& key, const util::path& p,
                                  const std::shared_ptr<download_exchange>& x);
    void receive_download(const std::string& key, const util::path& p,
                          const std::shared_ptr<download_exchange>& x, std::int64_t status);
    // The start of a GET body's chain: gzip decoding when the reply says so,
    // the budget of the body, then the progress reports; the caller pushes
    // the sink, unless it gives it here: then the progress reports and the
    // sink share the chain's last link.
    std::shared_ptr<download_chain> receive_chain(bool gzip, std::uint64_t expected,
                                                  std::uint64_t offset, const util::path& p,
                                                  const std::shared_ptr<body_budget>& budget,
                                                  const file_sink* sink = nullptr);
    void on_download_progress(std::uint64_t done, std::uint64_t total, std::uint64_t offset,
                              boost::posix_time::ptime started, const util::path& p, bool gzip);
    void on_download_receive(boost::system::error_code ec, const std::string& key,
                             const util::path& p, const digest_ptr& d,
                             std::shared_ptr<download_chain> chain,
                             std::shared_ptr<download_exchange> x, std::size_t attempt,
                             bool stream_error = false);
    void on_download_size_recheck(const boost::system::error_code& ec, const std::string& key,
                                  const util::path& p, const digest_ptr& d, std::size_t attempt);
    // Ends a failed network step: retried, else removed with item status 6.
    void retry_download(const std::string& key, const util::path& p);

    // The check of a received file and the failure policy.
    void on_download_integrity_check(boost::system::error_code ec, const std::string& key,
                                     const util::path& p, const digest_ptr& reference,
                                     const std::shared_ptr<digest_patch>& patch,
                                     const digest_ptr& rebuilt,
                                     std::shared_ptr<download_chain> chain);
    void on_download_indexed(boost::system::error_code ec, const std::string& key,
                             const util::path& p, const digest_ptr& built,
                             std::shared_ptr<download_chain> chain);
    void index_download(const std::string& key, const util::path& p, const std::string& file,
                        std::uint64_t size);
    // The same once a trailing read has followed the body: only its tail is
    // left to read. False when the trail cannot finish this file.
    bool finish_trailing_index(const std::string& key, const util::path& p,
                               const std::shared_ptr<trailing_index>& trail, std::uint64_t size);
    void download_checked(const std::string& key, const util::path& p, const digest_ptr& d);
    void on_download_failed(const util::path& p, const download_task& t, const digest_ptr& d,
                            int kind);
    void report_download_problem(int kind, const util::path& p, const download_task& t,
                                 const digest_ptr& d);

    // The block digest: from the bank or by "?digest".
    void send_digest_get(const std::string& key, const util::path& p);
    void on_digest_read(const boost::system::error_code& ec, const digest_ptr& d,
                        const std::string& key, const util::path& p);
    void receive_digest(const std::string& key, const util::path& p,
                        const std::shared_ptr<download_exchange>& x);
    void on_digest_receive(boost::system::error_code ec, const std::string& key,
                           const util::path& p, const digest_ptr& d,
                           std::shared_ptr<download_chain> chain,
                           const std::shared_ptr<download_exchange>& x);

    // The delta: comparison, assembly of the parts at hand, the ranged GET.
    void download_delta(const std::string& key, const util::path& p, const digest_ptr& d);
    void on_delta_indexed(boost::system::error_code ec, const std::string& key, const util::path& p,
                          const digest_ptr& d, const std::shared_ptr<digest_patch>& patch,
                          std::shared_ptr<download_chain> chain, const util::file_status& source);
    void on_delta_copied(const boost::system::error_code& ec, const std::string& key,
                         const util::path& p, const digest_ptr& d,
                         const std::shared_ptr<digest_patch>& patch,
                         const util::file_status& source);
    void delta_get(const std::string& key, const util::path& p, const digest_ptr& d,
                   const std::shared_ptr<digest_patch>& patch,
                   const std::shared_ptr<download_exchange>& x);
    void receive_delta(const std::string& key, const util::path& p,
                       const std::shared_ptr<download_exchange>& x);
    // Reads the file through a comparison with the digest into the
    // integrity check.
    void check_download(const std::string& key, const util::path& p, const digest_ptr& d,
                        const std::string& file, std::uint64_t size);
    // A chain that reports its count to the digest progress of the task.
    std::shared_ptr<download_chain> digest_progress_chain(const std::string& key,
                                                          const util::path& p, std::uint64_t total);
    std::uint32_t delta_range_limit() const { return delta_range_header_max_length_; }

    std::shared_ptr<download_task> find_download(const std::string& key);
    // Clears the item's remote-listed mark, so that the index lists it again.
    void clear_remote_listed(const util::path& p);

    std::uint32_t download_retry_limit_ = 1;
    // The size re-check timers, by task key.
    std::map<std::string, std::shared_ptr<void>> download_recheck_timers_;
    // --- end of downloads ---

    // --- direct upload jobs ---
    friend struct direct_upload_test_access;

public:
    // Queues a job that uploads the local file to the destination; 0 when an
    // unfinished job for the destination exists. Takes the core mutex.
    int queue_direct_upload(direct_upload_handler handler, share_listeners listeners,
                            const util::path& destination, const std::string& local,
                            bool numbered_on_conflict, bool numbered_always);

protected:
    // The job function: queues the digest or the upload for the job.
    void run_direct_upload_job(int id, const direct_upload_handler& handler,
                               const share_listeners& listeners, const util::path& destination,
                               const std::string& local);
    // The engine's end of a job's upload or digest task.
    void end_direct_upload_job(const std::string& key, const util::path& p, int status,
                               const std::string& message) override;
    // Queues the same upload under the first free numbered name beside it.
    void requeue_upload_numbered(upload_task& t);
    // The share task's start (sharing layer); until it exists, the share
    // ends as removed.
    virtual void share_task_start(const util::path& p, const std::string& key) {
        (void)p;
        end_task(key, task_end_type::removed, std::nullopt);
    }

private:
    std::shared_ptr<upload_task> make_direct_upload(const util::path& p, const std::string& source,
                                                    const util::file_status& st,
                                                    const util::md5& md5, const util::sha256& sha,
                                                    const std::string& job);
    std::shared_ptr<share_task> make_share_task(const util::path& p,
                                                const share_listeners& listeners);
    void post_upload_handler(const direct_upload_handler& handler, int status,
                             const std::string& message);
    // --- end of direct upload jobs ---
};

} // namespace velbox::core::detail
