// The unviewed notifications count: a snapshot of the notifications database
// of the data API, asked for at start and when a push announces a newer
// revision of that database.
#include "core/core/base/core_requests.h"
#include "core/core/push/push_side.h"
#include "core/util/json_depth.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace velbox::core::detail {

namespace {

constexpr int unviewed_count_kind = 26;
const char notifications_snapshot[] =
    "/v1/data/app/databases/.ext.notifier@notifications_disk/snapshot";

// The count of the first "unviewed_count" integer field of the records.
std::optional<int> unviewed_count(const boost::property_tree::ptree& snapshot) {
    const auto items = snapshot.get_child_optional("records.items");
    if (!items)
        return std::nullopt;
    for (const auto& item : *items) {
        const auto fields = item.second.get_child_optional("fields");
        if (!fields)
            continue;
        for (const auto& field : *fields) {
            const auto& f = field.second;
            if (f.get_optional<std::string>("field_id") != std::string("unviewed_count") ||
                f.get_optional<std::string>("value.type") != std::string("integer"))
                continue;
            if (const auto count = f.get_optional<int>("value.integer"))
                return *count;
        }
    }
    return std::nullopt;
}

} // namespace

void push_side::post_notifications_count_request(std::int32_t revision) {
    boost::weak_ptr<push_side> weak = self_as<push_side>();
    pool_.get_io_service().post([weak, revision] {
        if (auto core = weak.lock()) {
            boost::mutex::scoped_lock lock(core->mutex_);
            core->request_notifications_count(revision);
        }
    });
}

void push_side::request_notifications_count(std::int32_t revision) {
    const bool unconditional = revision == 0;
    if (!(unconditional || (revision > notifications_revision() &&
                            revision > notifications_requested_revision())) ||
        token_.empty())
        return;
    notifications_requested_revision() = revision;
    auto request = std::make_shared<generic_request_info>();
    request->method = "GET";
    request->origin = settings_.data_sync_base;
    request->path = notifications_snapshot;
    request->query.emplace("collection_id", std::string("meta"));
    add_request_headers(request->headers, false, request->url());
    boost::weak_ptr<push_side> weak = self_as<push_side>();
    send_generic_request(request, generic_request_params{},
                         [weak, unconditional](const boost::system::error_code& ec,
                                               std::shared_ptr<generic_response_info> response) {
                             if (auto core = weak.lock()) {
                                 boost::mutex::scoped_lock lock(core->mutex_);
                                 core->on_notifications_count(unconditional, ec, response);
                             }
                         });
    log_ << "NOTIFICATIONS GET unviewed count" << std::endl;
}

void push_side::on_notifications_count(bool unconditional, const boost::system::error_code& ec,
                                       const std::shared_ptr<generic_response_info>& response) {
    notifications_requested_revision() = 0;
    if (!ec && response && response->status >= 200 && response->status <= 299 &&
        response->status != 204) {
        boost::property_tree::ptree snapshot;
        bool parsed = true;
        try {
            util::read_json_bounded(response->body, snapshot);
        } catch (const boost::property_tree::ptree_error&) {
            parsed = false;
        }
        const auto revision = parsed ? snapshot.get_optional<std::int32_t>("revision")
                                     : boost::optional<std::int32_t>();
        if (revision) {
            if (!unconditional && notifications_revision() > 0 &&
                notifications_revision() >= *revision) {
                log_ << "NOTIFICATIONS GET unviewed count - old revision:" << *revision << ", "
                     << notifications_revision() << std::endl;
                return;
            }
            if (const auto count = unviewed_count(snapshot)) {
                notifications_revision() = *revision;
                post_core_events(core_event::core_event_with_value(unviewed_count_kind, *count));
                log_ << "NOTIFICATIONS unviewed count: " << *count << ", revision: " << *revision
                     << std::endl;
                return;
            }
        }
    }
    log_ << "NOTIFICATIONS GET unviewed count ";
    if (ec)
        log_ << " error \a (\"" << ec.value() << ", " << ec.message() << "\")";
    else if (response)
        log_ << "http_status: " << http_status_text(static_cast<int>(response->status));
    else
        log_ << "unknown error";
    log_ << std::endl;
}

} // namespace velbox::core::detail
