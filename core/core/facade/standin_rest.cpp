// Least forms of the REST and data-sync services: the server's operations
// and the configuration snapshot.
#include "core/core/facade/standin_services.h"

#include <json/json.h>

namespace velbox::core::detail {

std::string standin_cloud_operations::start_update(update_handler done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || !client_)
        return std::string();
    std::string id = std::to_string(++next_id_);
    while (updates_.count(id))
        id += "0";
    http::header_map headers;
    headers.emplace("Authorization", "OAuth " + token_);
    auto info = make_generic_request_info("GET", base_ + "/v1/disk/operations", headers, "");
    std::weak_ptr<standin_cloud_operations> weak = shared_from_this();
    updates_[id].done = std::move(done);
    auto canceller =
        client_->request(info, generic_request_params(),
                         [weak, id](const boost::system::error_code& ec,
                                    boost::shared_ptr<generic_response_info> response) {
                             if (auto self = weak.lock())
                                 self->on_reply(id, ec, response);
                         });
    auto found = updates_.find(id);
    if (found != updates_.end())
        found->second.canceller = canceller;
    return id;
}

void standin_cloud_operations::on_reply(const std::string& id, const boost::system::error_code& ec,
                                        const boost::shared_ptr<generic_response_info>& response) {
    update_handler done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = updates_.find(id);
        if (found == updates_.end())
            return;
        done = std::move(found->second.done);
        updates_.erase(found);
    }
    bool success = false;
    if (!ec && response && response->status == 200) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value v;
        const std::string& body = response->body;
        success = reader->parse(body.data(), body.data() + body.size(), &v, nullptr) &&
                  v.isObject() && v["items"].isArray();
    }
    if (done)
        done(success);
}

void standin_cloud_operations::cancel_update(const std::string& id) {
    boost::shared_ptr<request_canceller> canceller;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = updates_.find(id);
        if (found != updates_.end())
            canceller = found->second.canceller;
    }
    if (canceller)
        canceller->cancel();
}

// Every update in flight ends as failed, posted, so that no caller waits
// for it forever (the caller may hold its own lock here).
void standin_cloud_operations::stop() {
    std::map<std::string, update> updates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        updates.swap(updates_);
    }
    for (auto& [id, u] : updates) {
        if (u.canceller)
            u.canceller->cancel();
        if (u.done)
            io_.post([done = std::move(u.done)] { done(false); });
    }
}

namespace {

// A value object of the snapshot as text; false for another shape.
bool value_text(const Json::Value& value, std::string& out) {
    if (!value.isObject() || !value["type"].isString())
        return false;
    const std::string type = value["type"].asString();
    const Json::Value& v = value[type];
    if (type == "string" && v.isString())
        out = v.asString();
    else if (type == "integer" && v.isIntegral())
        out = v.isInt64() ? std::to_string(v.asInt64()) : std::to_string(v.asUInt64());
    else if (type == "double" && v.isDouble())
        out = std::to_string(v.asDouble());
    else if (type == "boolean" && v.isBool())
        out = v.asBool() ? "true" : "false";
    else
        return false;
    return true;
}

} // namespace

std::shared_ptr<velbox_config> parse_config_snapshot(const std::string& body) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    if (!reader->parse(body.data(), body.data() + body.size(), &parsed, nullptr) ||
        !parsed.isObject() || !parsed["records"].isObject())
        return nullptr;
    const Json::Value& v = parsed;
    const Json::Value& id = v["database_id"];
    const Json::Value& revision = v["revision"];
    const Json::Value& items = v["records"]["items"];
    if (!id.isString() || !revision.isUInt() || !items.isArray())
        return nullptr;
    auto config = std::make_shared<velbox_config>();
    config->database_id = id.asString();
    config->revision = revision.asUInt();
    for (const auto& record : items) {
        if (!record.isObject() || !record["fields"].isArray())
            return nullptr;
        for (const auto& field : record["fields"]) {
            std::string text;
            if (!field.isObject() || !field["field_id"].isString() ||
                !value_text(field["value"], text))
                return nullptr;
            config->values[field["field_id"].asString()] = text;
        }
    }
    return config;
}

} // namespace velbox::core::detail
