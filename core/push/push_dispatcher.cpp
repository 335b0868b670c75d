#include "core/push/push_dispatcher.h"

#include "core/util/json_depth.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace velbox::websock {

namespace {

using boost::property_tree::ptree;
using event::file_folder_event;
using event::publication_event;

ptree read_tree(const std::string& text) {
    ptree tree;
    util::read_json_bounded(text, tree);
    return tree;
}

template <class T>
void set_if_present(const ptree& tree, const char* path, T& member) {
    if (auto v = tree.get_optional<T>(path))
        member = *v;
}

} // namespace

push_dispatcher_impl::push_dispatcher_impl(subscription_handler* h) : handler(h) {
    auto file = [](int type) {
        return [type](const ptree& t, event_list& e) { parse_file_folder(t, e, type); };
    };
    auto publication = [](int kind) {
        return [kind](const ptree& t, event_list& e) { parse_publication(t, e, kind); };
    };
    disk_parsers["new"] = file(file_folder_event::type_new);
    disk_parsers["deleted"] = file(file_folder_event::type_deleted);
    disk_parsers["changed"] = file(file_folder_event::type_changed);
    disk_parsers["published"] = publication(publication_event::published);
    disk_parsers["unpublished"] = publication(publication_event::unpublished);
    disk_parsers["log"] = [](const ptree&, event_list& e) {
        e.push_back(std::make_shared<event::log_event>());
    };
    disk_parsers["clean"] = [](const ptree&, event_list& e) {
        e.push_back(std::make_shared<event::trash_clean_event>());
    };
    disk_parsers["operation"] = &parse_operation;
    disk_parsers["notification_web_desktop_v1"] = &parse_quelva_notification;

    sharing_parsers["invite_new"] = &parse_sharing_event<event::invite_new_event>;
    sharing_parsers["invite_removed"] = &parse_sharing_event<event::invite_removed_event>;
    sharing_parsers["invite_rejected"] = &parse_sharing_event<event::invite_rejected_event>;
    sharing_parsers["invite_approved"] = &parse_sharing_event<event::invite_approved_event>;
    sharing_parsers["user_has_left"] = &parse_sharing_event<event::user_has_left_event>;
    sharing_parsers["user_was_banned"] = &parse_sharing_event<event::user_was_banned_event>;
    sharing_parsers["rights_changed"] = &parse_sharing_event<event::rights_changed_event>;
    sharing_parsers["folder_unshared"] = &parse_sharing_event<event::folder_unshared_event>;
}

void push_dispatcher_impl::on_message(const std::string& frame) {
    const ptree envelope = read_tree(frame);
    const auto operation = envelope.get_optional<std::string>("operation");
    if (!operation)
        return;
    if (*operation == "ping") {
        const auto interval = envelope.get_optional<std::uint64_t>("server-interval-sec");
        if (handler)
            handler->on_ping(interval ? static_cast<std::int64_t>(*interval) : -1);
        return;
    }
    const auto message = envelope.get_optional<std::string>("message");
    const auto service = envelope.get_optional<std::string>("service");
    if (!message || !service)
        return;
    if (handler)
        handler->on_message(*message);
    dispatch(*service, read_tree(*message));
}

void push_dispatcher_impl::dispatch(const std::string& service, const ptree& message) {
    auto p = std::make_shared<event::push>();
    if (service == "tablecast" || service == "tablecast-broadcast") {
        const auto database_id = message.get_optional<std::string>("database_id");
        const auto context = message.get_optional<std::string>("context");
        const auto revision = message.get_optional<std::int32_t>("revision");
        if (!database_id || !context || !revision || *context != "app")
            return;
        auto e = std::make_shared<event::tablecast_database_revision_event>();
        e->service = service;
        e->database_id = *database_id;
        e->revision = *revision;
        p->events.push_back(std::move(e));
    } else if (service == "disk-json" || service == "disk-notifier") {
        const auto tag = message.get_optional<std::string>("root.tag");
        if (!tag)
            return;
        if (*tag == "share") {
            if (const auto type = message.get_optional<std::string>("root.parameters.type")) {
                auto it = sharing_parsers.find(*type);
                if (it != sharing_parsers.end())
                    it->second(message, p->events);
            }
        } else if (*tag == "diff") {
            parse_diff(message, *p);
        } else if (*tag == "operation") {
            parse_operation(message, p->events);
        } else if (*tag == "notification_web_desktop_v1") {
            parse_quelva_notification(message, p->events);
        }
    }
    if (handler)
        handler->on_push(p);
}

void push_dispatcher_impl::parse_diff(const ptree& message, event::push& p) {
    set_if_present(message, "root.parameters.committer_username", p.committer_username);
    for (const auto& item : message.get_child("values")) {
        const auto tag = item.second.get_optional<std::string>("tag");
        if (!tag || *tag != "op")
            continue;
        const ptree& params = item.second.get_child("parameters");
        const auto type = params.get_optional<std::string>("type");
        if (!type || !params.get_optional<std::string>("key"))
            continue;
        auto it = disk_parsers.find(*type);
        if (it != disk_parsers.end())
            it->second(params, p.events);
    }
}

void push_dispatcher_impl::parse_file_folder(const ptree& params, event_list& events, int type) {
    auto e = std::make_shared<file_folder_event>();
    e->type = static_cast<file_folder_event::change_type>(type);
    set_if_present(params, "key", e->key);
    set_if_present(params, "fid", e->fid);
    const auto kind = params.get_optional<std::string>("resource_type");
    if (kind && *kind == "file")
        e->resource_type = file_folder_event::resource_file;
    else if (kind && *kind == "dir")
        e->resource_type = file_folder_event::resource_dir;
    else
        e->resource_type = file_folder_event::resource_other;
    events.push_back(std::move(e));
}

void push_dispatcher_impl::parse_publication(const ptree& params, event_list& events, int kind) {
    auto e = std::make_shared<publication_event>();
    e->publication = static_cast<publication_event::publication_kind>(kind);
    set_if_present(params, "key", e->key);
    set_if_present(params, "fid", e->fid);
    events.push_back(std::move(e));
}

void push_dispatcher_impl::parse_operation(const ptree& tree, event_list& events) {
    auto e = std::make_shared<event::operation_event>();
    set_if_present(tree, "root.parameters.oid", e->oid);
    events.push_back(std::move(e));
}

void push_dispatcher_impl::parse_quelva_notification(const ptree& tree, event_list& events) {
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    std::string text = out.str();
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    auto e = std::make_shared<event::quelva_notification_event>();
    e->json = std::move(text);
    events.push_back(std::move(e));
}

template <class E>
void push_dispatcher_impl::parse_sharing_event(const ptree& message, event_list& events) {
    auto e = std::make_shared<E>();
    if (const auto to = message.get_optional<std::string>("root.parameters.for")) {
        if (*to == "actor")
            e->addressee = event::sharing_event::for_actor;
        else if (*to == "owner")
            e->addressee = event::sharing_event::for_owner;
        else if (*to == "user")
            e->addressee = event::sharing_event::for_user;
    }
    for (const auto& item : message.get_child("values")) {
        const auto tag = item.second.get_optional<std::string>("tag");
        if (!tag)
            continue;
        const ptree& params = item.second.get_child("parameters");
        if (*tag == "owner") {
            set_if_present(params, "name", e->owner_name);
            set_if_present(params, "uid", e->owner_uid);
        } else if (*tag == "folder") {
            set_if_present(params, "name", e->folder_name);
            set_if_present(params, "hash", e->folder_hash);
            set_if_present(params, "rights", e->rights);
            set_if_present(params, "gid", e->gid);
            set_if_present(params, "path", e->path);
        }
    }
    events.push_back(std::move(e));
}

std::shared_ptr<push_dispatcher> make_push_dispatcher(subscription_handler* handler) {
    return std::make_shared<push_dispatcher_impl>(handler);
}

} // namespace velbox::websock
