// The sharing layer of the core: the REST API client, publishing and
// unpublishing by public link with the share queries, symbolic links carried
// as items with a client property, the server's asynchronous operations and
// the cached disk information.
#pragma once

#include "core/core/webdav/webdav_side.h"

// --- share tasks (includes) ---
#include <list>
#include <memory>
#include <string>
#include <vector>
// --- link tasks (includes) ---
#include "core/util/dir_remover.h"
// --- end of link tasks (includes) ---

namespace velbox::core::detail {

// --- share tasks (free helpers) ---
using share_callback = share_task_base_fields::callback;
using share_callback_ptr = std::shared_ptr<share_callback>;
using share_callback_list = share_task_base_fields::callback_list;
using share_callback_list_ptr = std::shared_ptr<share_callback_list>;

// A new list holding the callback; the second form leaves an unset callback out.
share_callback_list_ptr make_callback_list(const share_callback_ptr& callback);
share_callback_list_ptr make_callback_list_if_set(const share_callback_ptr& callback);
void append_share_callback(share_callback_list& list, const share_callback_ptr& callback);
void append_share_callbacks(share_callback_list& list, const share_callback_list& more);
// Hands query results to a share requester as share results: query status 0
// is the link (kind 1), 3 a denial (share status 1), any other a failure
// (share status 0); other events pass unchanged.
share_callback_ptr translate_query_events(const share_callback_ptr& callback);
// The callback list of a share, unshare or share query task; null for others.
share_callback_list_ptr share_callbacks_of(const std::shared_ptr<core_base::task>& t);

// The share request kinds: each its method, log word, body and failure value.
enum class share_request_kind { sharing, unsharing, query };
// --- link tasks (free helpers) ---
// The first 16 base32 digits of the SHA-256 of prefix and rest: the check
// of an aliased link value.
std::string symlink_alias_check(const std::string& prefix, const std::string& rest);
// The target made absolute against the directory, "." and ".." folded,
// without a trailing "/".
std::string absolute_link_target(const std::string& directory, const std::string& target);
// --- end of link tasks (free helpers) ---

class share_side : public webdav_side {
    friend struct core_test_access;
    friend struct share_test_access;

protected:
    share_side();
    ~share_side() override;

    // --- share tasks ---
public:
    // Publishing and unpublishing; both take the core mutex. Refusals are
    // answered at once (posted to the event thread).
    void share(const share_callback_ptr& callback, const util::path& p);
    void unshare(const share_callback_ptr& callback, const util::path& p);
    // Asked by the upload's PUT: true when the PUT is to publish the file;
    // a waiting share becomes a share query behind the upload.
    bool queue_share_query_task(const util::path& p) override;
    // The share tasks of a relocated path follow it; the old tasks go.
    void move_share_tasks(const util::path& old_path, const util::path& new_path) override;
    // A task of that type on exactly the path becomes urgent and a
    // prerequisite of the waiter.
    bool boost_task_priority(const util::path& p, std::uint64_t tag, const std::string& waiter);
    bool boost_digest_task_priority(const util::path& p, const std::string& waiter) override;
    bool boost_upload_task_priority(const util::path& p, const std::string& waiter) override;
    bool boost_mkcol_task_priority(const util::path& p, const std::string& waiter);
    // Digest, mkcol and upload tasks on the path and below it become urgent.
    void boost_subtree_tasks(const util::path& p);

    // Deliveries: one event to every callback of the list, which is emptied.
    void report_share_result(const share_callback_list_ptr& list, const util::path& p, int status);
    void report_unshare_result(const share_callback_list_ptr& list, const util::path& p,
                               int status);
    void report_share_link(const share_callback_list_ptr& list, const util::path& p,
                           const std::string& link);
    void report_share_query_result(const share_callback_list_ptr& list, const util::path& p,
                                   int status, const std::string& link);
    void deliver_share_events(const share_callback_list_ptr& list, const core_share_event& e);

protected:
    // The engine's answers for share tasks it ends without a result.
    void report_share_result(const util::path& p, const std::shared_ptr<task>& t,
                             int status) override;
    void report_unshare_result(const util::path& p, const std::shared_ptr<task>& t,
                               int status) override;
    void report_share_query_result(const util::path& p, const std::shared_ptr<task>& t, int status,
                                   const std::string& link) override;
    void share_task_start(const util::path& p, const std::string& key) override;

private:
    std::shared_ptr<task> make_share_kind_task(task_type type, const util::path& p,
                                               const share_callback_list_ptr& callbacks);
    // --- end of share tasks ---

    // --- share requests ---
public:
    void send_sharing_proppatch(const std::string& key, const util::path& p,
                                const share_callback_list_ptr& callbacks, const std::string& url);
    void unsharing_proppatch_start(const std::string& key, const util::path& p);
    void share_propfind_start(const std::string& key, const util::path& p);
    // The waiter waits for an upload, digest or mkcol task of exactly the path.
    bool wait_for_path_tasks(const std::string& waiter, const util::path& p);

private:
    // What the steps of one share exchange carry.
    struct share_exchange {
        share_request_kind kind;
        std::string key;
        util::path path;
        share_callback_list_ptr callbacks;
        exchange_ptr x;
    };
    using share_exchange_ptr = std::shared_ptr<share_exchange>;
    // The start of the unshare and share query tasks.
    void start_share_task(share_request_kind kind, const std::string& key, const util::path& p);
    // Sends the request of the kind on the exchange's connection.
    void start_share_request(const share_exchange_ptr& s);
    void share_request_sent(const boost::system::error_code& ec, const share_exchange_ptr& s);
    void share_body_sent(const boost::system::error_code& ec, const share_exchange_ptr& s);
    void share_response(const boost::system::error_code& ec, std::int64_t status,
                        const share_exchange_ptr& s);
    void share_received(boost::system::error_code ec, const share_exchange_ptr& s);
    // The step's task has gone: the connection closes and the requesters
    // get the failure value.
    bool share_step_cancelled(const share_exchange_ptr& s, const std::string& line);
    // A failed step: the connection closes, a counted retry or the failure.
    void share_step_failed(const share_exchange_ptr& s, const std::string& line);
    void deliver_share_failure(share_request_kind kind, const share_callback_list_ptr& callbacks,
                               const util::path& p);
    void deliver_share_status(const share_exchange_ptr& s, std::int64_t status);
    void deliver_share_body(const share_exchange_ptr& s, const std::string& body);
    // --- end of share requests ---

    // --- share start step ---
public:
    // The share task's start: refuses, waits for the work that must come
    // first, retries, or sends the sharing PROPPATCH.
    void check_share_read_only(const std::string& key, const util::path& p);
    // --- end of share start step ---

    // --- link values ---
public:
    // The local path's part below the sync root ("/"-joined); empty when
    // it is not below the root or is the root.
    std::string root_relative_path(const std::string& local);
    std::string make_symlink_alias(const std::string& prefix, const std::string& rest) override;
    // The link value of a local symbolic link (aliased or absolute).
    std::string symlink_aliased_path(const util::path& p) override;
    util::path unalias_symlink_path(const std::string& value) override;
    std::string absolute_local_path(const std::string& target) override;
    std::string queue_link_proppatch_task(const util::path& p, const std::string& value,
                                          const item_id& id) override;
    // The PROPPATCH stored the link value: the item's pending check waits
    // for the id.
    void on_link_proppatch_done(const std::string& name, const util::path& p, bool success,
                                const item_id& id);
    // --- end of link values ---

    // --- link update ---
public:
    std::string queue_link_update_task(const util::path& p, const std::string& target);
    void link_update_start(const std::string& key, const util::path& p, const std::string& target);
    void on_link_target_removed(const boost::system::error_code& ec, const std::string& key,
                                const util::path& p, const std::string& target);
    void create_local_link(const std::string& key, const util::path& p, const std::string& target);
    // Nothing below the local folder differs from what the server last had.
    bool local_tree_synced(const util::path& p);

private:
    void link_update_failed(const std::string& key, const util::path& p, bool timed);
    // --- end of link update ---

    // --- link PROPFIND ---
public:
    std::string queue_link_propfind_task(const util::path& p) override;
    void link_propfind_start(const std::string& key, const util::path& p);
    // True when a link to the target may not be made in the sync folder:
    // only targets strictly below the sync root are allowed.
    bool is_link_policy_conflict(const std::string& target);
    void demote_remote_link(const util::path& p);

private:
    void link_propfind_step(const boost::system::error_code& ec, std::int64_t status,
                            const std::string& key, const util::path& p, const exchange_ptr& x,
                            int step);
    void link_propfind_retry(const std::string& key, const util::path& p);
    void link_propfind_reply(const std::string& key, const util::path& p,
                             const std::string& body);
    // --- end of link PROPFIND ---
};

} // namespace velbox::core::detail
