// The typed events of one push notification: what changed (a file or folder,
// a publication, a shared folder, a server operation, a feed notification, a
// data-sync database revision, a log request, the trash) as plain data, and
// the visitor that the receiver walks them with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velbox::websock::event {

class event_visitor;

class base_event {
public:
    virtual ~base_event() = default;
    // Calls the visitor's operation for the concrete class of this event.
    virtual void accept(event_visitor& v) const = 0;
};

class file_folder_event : public base_event {
public:
    enum change_type : std::int32_t {
        type_new = 0,
        type_deleted = 1,
        type_changed = 2,
        type_publication = 3,
    };
    enum resource_kind : std::int32_t {
        resource_file = 0,
        resource_dir = 1,
        resource_other = 2,
    };

    ~file_folder_event() override = default;
    void accept(event_visitor& v) const override;

    change_type type = type_new;
    std::string key;
    std::string fid;
    resource_kind resource_type = resource_file;
};

class publication_event : public file_folder_event {
public:
    enum publication_kind : std::int32_t {
        published = 0,
        unpublished = 1,
    };

    publication_event() { type = type_publication; }
    ~publication_event() override = default;
    void accept(event_visitor& v) const override;

    publication_kind publication = published;
};

class sharing_event : public base_event {
public:
    enum addressee_kind : std::int32_t {
        for_other = 0,
        for_actor = 1,
        for_owner = 2,
        for_user = 3,
    };

    ~sharing_event() override = default;

    std::string owner_name;
    std::string owner_uid;
    std::string folder_name;
    std::string folder_hash;
    std::uint64_t rights = 0;
    std::string gid;
    std::string path;
    addressee_kind addressee = for_other;
};

// One concrete class per kind of sharing notification; they differ only in
// the visitor operation they reach.
#define VELBOX_SHARING_EVENT(name)                                                                 \
    class name : public sharing_event {                                                            \
    public:                                                                                        \
        ~name() override = default;                                                                \
        void accept(event_visitor& v) const override;                                              \
    };
VELBOX_SHARING_EVENT(invite_new_event)
VELBOX_SHARING_EVENT(invite_removed_event)
VELBOX_SHARING_EVENT(invite_rejected_event)
VELBOX_SHARING_EVENT(invite_approved_event)
VELBOX_SHARING_EVENT(user_has_left_event)
VELBOX_SHARING_EVENT(user_was_banned_event)
VELBOX_SHARING_EVENT(rights_changed_event)
VELBOX_SHARING_EVENT(folder_unshared_event)
#undef VELBOX_SHARING_EVENT

class operation_event : public base_event {
public:
    ~operation_event() override = default;
    void accept(event_visitor& v) const override;

    std::int32_t status = 0;
    std::string oid;
};

class quelva_notification_event : public base_event {
public:
    ~quelva_notification_event() override = default;
    void accept(event_visitor& v) const override;

    // The notification as one line of compact JSON.
    std::string json;
};

class tablecast_database_revision_event : public base_event {
public:
    ~tablecast_database_revision_event() override = default;
    void accept(event_visitor& v) const override;

    std::string service; // "tablecast" or "tablecast-broadcast"
    std::string database_id;
    std::int32_t revision = 0;
};

class log_event : public base_event {
public:
    ~log_event() override = default;
    void accept(event_visitor& v) const override;
};

class trash_clean_event : public base_event {
public:
    ~trash_clean_event() override = default;
    void accept(event_visitor& v) const override;
};

class event_visitor {
public:
    virtual ~event_visitor() = default;
    virtual void visit(const file_folder_event& e) = 0;
    virtual void visit(const publication_event& e) = 0;
    virtual void visit(const invite_new_event& e) = 0;
    virtual void visit(const invite_removed_event& e) = 0;
    virtual void visit(const invite_rejected_event& e) = 0;
    virtual void visit(const invite_approved_event& e) = 0;
    virtual void visit(const user_has_left_event& e) = 0;
    virtual void visit(const user_was_banned_event& e) = 0;
    virtual void visit(const rights_changed_event& e) = 0;
    virtual void visit(const folder_unshared_event& e) = 0;
    virtual void visit(const operation_event& e) = 0;
    virtual void visit(const quelva_notification_event& e) = 0;
    virtual void visit(const tablecast_database_revision_event& e) = 0;
    virtual void visit(const log_event& e) = 0;
    virtual void visit(const trash_clean_event& e) = 0;
};

// One accepted notification: its events in the order of the message's items.
struct push {
    // The committer of a "diff" change set; empty for every other message.
    std::string committer_username;
    std::vector<std::shared_ptr<base_event>> events;
};

} // namespace velbox::websock::event
