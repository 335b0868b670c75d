// The transfer layer of the core: uploads and downloads, each a path task of
// the task engine whose handlers run on the core strand under the core mutex.
#pragma once

#include "core/core/sync/sync_side.h"

// --- uploads (includes) ---
// --- downloads (includes) ---
#include "core/core/digest/digest_build.h"

#include "core/linux/delta_plan.h"

#include <boost/iostreams/filtering_stream.hpp>

#include <map>

namespace velbox::core::detail {

// --- uploads (free helpers) ---
// --- downloads (free helpers) ---
// "bytes=<size>-" for a regular file at the path, else empty.
std::string partial_range_value(const std::string& temp_path);

class transfer_side : public sync_side {
    friend struct core_test_access;
    friend struct download_test_access;

protected:
    transfer_side();
    ~transfer_side() override;

    // --- uploads ---
    // --- end of uploads ---

    // --- downloads ---
public:
    // The remote configuration's download retry limit (`RetryPolicy`):
    // its value when it is a non-zero unsigned number, else 0.
    void apply_retry_policy(const velbox_config* config);
    std::uint32_t download_retry_limit() const { return download_retry_limit_; }

protected:
    using download_chain = boost::iostreams::filtering_ostream;
    // One GET of a download: its stream, the URL it went to, the reply head,
    // the redirects followed so far and the offset the body starts at.
    struct download_exchange {
        std::shared_ptr<stream_request> stream;
        std::string url;
        http::header_map headers;
        int redirects = 0;
        // The Range asked for ("bytes=N-"), and N; empty when none.
        std::string range;
        std::uint64_t range_offset = 0;
    };

    void download_start(const util::path& p, const std::string& key) override;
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
    void download_checked(const std::string& key, const util::path& p, const digest_ptr& d);
    void on_download_failed(const util::path& p, const download_task& t, const digest_ptr& d,
                            int kind);
    void report_download_problem(int kind, const util::path& p, const download_task& t,
                                 const digest_ptr& d);

    std::shared_ptr<download_task> find_download(const std::string& key);
    // Clears the item's remote-listed mark, so that the index lists it again.
    void clear_remote_listed(const util::path& p);

    std::uint32_t download_retry_limit_ = 1;
    // The size re-check timers, by task key.
    std::map<std::string, std::shared_ptr<void>> download_recheck_timers_;
    // --- end of downloads ---
};

} // namespace velbox::core::detail
