// The core side of the sync index: index actions turned into tasks, the
// reduce, listing and remote-index queues, the state file's writer and
// reader, the remote index download, the local listing task and the digest
// tasks.
#pragma once

#include "core/core/local/local_side.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velbox::core::detail {

class sync_side : public local_side {
    friend struct core_test_access;

protected:
    sync_side();
    ~sync_side() override;

    // --- index actions ---
public:
    using node = trinity::node;

    // The sync mode, set from the options when sync starts: 0 normal, 1
    // read-only, 5 read-only with overwrite. Bit 0x1 drops the actions that
    // change the server, bit 0x2 those that change the local tree.
    std::uint32_t sync_mode_ = 0;

    // Every action the index decides on arrives here, synchronously, inside
    // the index operation that decided it.
    void on_trinity_event(node* n, trinity::event e) override;

    // Item state reports.
    void trinity_completed(node* n);
    void trinity_incompleted(node* n);
    void trinity_failed(node* n);
    void on_event_item_gone(node* n);
    void on_event_item_synchronized(node* n);
    void on_event_retry(node* n);

    // Task placement.
    void depend_on_remote_ops(const std::string& dependent, const util::path& p,
                              const std::string& extra);
    void depend_on_local_ops(const std::string& dependent, const util::path& p,
                             const std::string& extra);
    bool pending_remote_target(node* n, std::string* out);
    bool queue_remote_dependency_for(const util::path& p, const std::string& dependent,
                                     bool check_content);
    void settle_subtree_tasks(const util::path& p, const tag_set& keep, const tag_set& clear,
                              const std::string& own);
    void settle_source_subtree_tasks(const util::path& p, const tag_set& keep, const tag_set& clear,
                                     const std::string& own);
    std::optional<item_id> item_id_for(node* n);
    std::optional<item_id> item_id_for(const util::path& p) override;
    bool is_remote_move_candidate(node* n);
    static bool can_be_move_source(const node* n);
    static bool is_local_directory_item(const node* n);
    static bool is_remote_directory_item(const node* n);

    // Moves.
    bool detect_local_move(node* d);
    bool try_local_move_for(node* d);
    bool queue_remote_move(node* s, node* d);
    void queue_local_move(node* s, node* d);
    void release_item_marks(const util::path& p, std::uint32_t mark) override;
    void release_item_marks_pair(const util::path& a, const util::path& b,
                                 std::uint32_t mark) override;

    // Transfers and creations.
    void on_event_download(node* n);
    void on_event_download_link(node* n);
    void on_event_create_directory(node* n);
    void on_event_upload(node* n);
    void on_event_upload_link(node* n);
    void on_event_create_collection(node* n);
    void queue_mkcol(const util::path& p);

    // Deletions and stale work.
    void on_event_remove_local(node* n);
    void on_event_remove_remote(node* n);
    void on_event_remote_gone(node* n);
    void on_event_local_changed(node* n);
    bool queue_local_delete(const util::path& p, const std::string& dependent, bool keep_files);

    // Conflicts.
    void resolve_conflict(node* n);
    bool is_broken_local_link(node* n);

protected:
    // Start routines of the transfer and WebDAV tasks that the index actions
    // queue (the layers above own them).
    virtual void upload_start(const util::path& p, const std::string& key) = 0;
    virtual void download_start(const util::path& p, const std::string& key) = 0;
    virtual void mkcol_start(const util::path& p, int special, const std::string& key) = 0;
    virtual void local_mkdir_start(const util::path& p, const std::string& key) = 0;
    // Verification of slow or failed MKCOL, PUT and DELETE requests.
    virtual void pending_verification(node* n) = 0;
    virtual void pending_delete_verification(node* n) = 0;
    // Links and shares (the sharing layer's).
    virtual std::string queue_link_propfind_task(const util::path& p) = 0;
    virtual std::string queue_link_proppatch_task(const util::path& p, const std::string& target,
                                                  const util::sha256& local_sha) = 0;
    virtual std::string symlink_aliased_path(const util::path& p) = 0;
    virtual std::string absolute_local_path(const std::string& target) = 0;
    virtual std::string make_symlink_alias(const std::string& area, const std::string& target) = 0;
    virtual void boost_upload_task_priority(const util::path& p, const std::string& share_key) = 0;
    // The exclude list's reactions to a server resource arriving or leaving.
    virtual void exclude_on_item_created(node*) {}
    virtual void exclude_on_item_removed(node*) {}

private:
    // A start routine that calls `f` on the core while the core lives.
    template <class F>
    task_base::start_function weak_start(F f) {
        boost::weak_ptr<sync_side> weak = self_as<sync_side>();
        return [weak, f](const std::string& key) {
            if (auto self = weak.lock())
                f(*self, key);
        };
    }
    // The dequeue callback of a move: releases the marks of both its items.
    std::function<void()> release_on_end(const util::path& s, const util::path& d,
                                         std::uint32_t mark);
    void index_local_file(node* n);
    std::string queue_delayed(std::shared_ptr<task> t);
    void listing_after_missing(node* n);
    void resolve_link_conflict(node* n, const util::path& p);
    // --- end of index actions ---
};

} // namespace velbox::core::detail
