#include "core/tablecast/tablecast_manager/disk_config_manager.h"

#include <boost/lexical_cast.hpp>

namespace velbox::tablecast {

namespace {

template <class T>
std::optional<T> convert(const velbox_config* config, const std::string& key) {
    if (!config)
        return std::nullopt;
    auto found = config->values.find(key);
    if (found == config->values.end())
        return std::nullopt;
    try {
        return boost::lexical_cast<T>(found->second);
    } catch (const boost::bad_lexical_cast&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::int32_t> config_int32(const velbox_config* config, const std::string& key) {
    return convert<std::int32_t>(config, key);
}

std::optional<std::uint32_t> config_uint32(const velbox_config* config, const std::string& key) {
    return convert<std::uint32_t>(config, key);
}

disk_config_manager_impl::disk_config_manager_impl(std::shared_ptr<tablecast_http_client> transport,
                                                   const std::string& token,
                                                   const std::string& base_url)
    : manager_(make_tablecast_manager(std::move(transport), token, base_url)) {}

void disk_config_manager_impl::set_logger(const std::shared_ptr<tablecast_logger>& logger) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    logger_ = logger;
    manager_->set_logger(logger);
}

std::string disk_config_manager_impl::database_id(const context& c) {
    if (c.stage != 0)
        return own_config_database;
    std::string id = ".pub.";
    if (!c.application.empty())
        id += c.application + "@";
    return id + c.prefix + own_config_database;
}

void disk_config_manager_impl::request_config(const std::string& platform,
                                              const std::string& application,
                                              const std::string& prefix, handler done) {
    context c;
    c.platform = platform;
    c.application = application;
    c.prefix = prefix;
    c.done = std::move(done);
    boost::recursive_mutex::scoped_lock lock(mutex_);
    request_step(c);
}

void disk_config_manager_impl::request_step(const context& c) {
    auto self = shared_from_this();
    manager_->get_database_info(
        database_id(c), static_cast<database_context>(context_),
        [self, c](tablecast_op_result result, std::int64_t status,
                  const std::shared_ptr<database_info>&) { self->on_info(c, result, status); });
}

void disk_config_manager_impl::on_info(const context& c, tablecast_op_result result,
                                       std::int64_t status) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (result == op_success) {
        auto self = shared_from_this();
        manager_->get_database_snapshot(
            database_id(c), static_cast<database_context>(context_),
            [self, c](tablecast_op_result r, std::int64_t,
                      const std::shared_ptr<database_snapshot>& snapshot) {
                self->on_snapshot(c, r, snapshot);
            });
        return;
    }
    // Once the public values are in, the own database only adds to them.
    if (c.stage == 1)
        return finish(c, success, c.configuration);
    if (result == op_http_error)
        return finish(c, status == 404 ? not_found : info_refused, nullptr);
    finish(c, info_failed, nullptr);
}

void disk_config_manager_impl::on_snapshot(const context& c, tablecast_op_result result,
                                           const std::shared_ptr<database_snapshot>& snapshot) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (result != op_success || !snapshot) {
        if (c.stage == 1)
            return finish(c, success, c.configuration);
        return finish(c, result == op_http_error ? snapshot_refused : snapshot_failed, nullptr);
    }
    std::shared_ptr<velbox_config> built;
    try {
        built = make_config(c, *snapshot);
        if (c.stage == 0) {
            context next = c;
            next.configuration = built;
            next.stage = 1;
            request_step(next);
            return;
        }
        // The own database's values win; the id, prefix and revision stay
        // the public database's.
        auto merged = std::make_shared<velbox_config>(*c.configuration);
        for (const auto& [key, value] : built->values)
            merged->values[key] = value;
        finish(c, success, merged);
    } catch (const std::exception&) {
        finish(c, bad_snapshot, built);
    }
}

std::shared_ptr<velbox_config> disk_config_manager_impl::make_config(const context& c,
                                                                     const database_snapshot& s) {
    auto config = std::make_shared<velbox_config>();
    if (s.records)
        for (const database_record& r : *s.records) {
            if (r.record_id != "common" && r.record_id != c.platform)
                continue;
            if (!r.fields)
                continue;
            for (const database_record_field& f : *r.fields) {
                if (f.value.kind != string_type)
                    throw tablecast_exception("A configuration value is not a text");
                config->values[f.field_id] = boost::get<std::string>(f.value.value);
            }
        }
    config->revision = s.revision;
    config->database_id = s.database_id;
    config->prefix = c.prefix;
    return config;
}

void disk_config_manager_impl::finish(const context& c, result_code code,
                                      const std::shared_ptr<velbox_config>& config) {
    if (c.done)
        c.done(code, config);
}

std::shared_ptr<disk_config_manager>
make_disk_config_manager(std::shared_ptr<tablecast_http_client> transport, const std::string& token,
                         const std::string& base_url) {
    return std::make_shared<disk_config_manager_impl>(std::move(transport), token, base_url);
}

} // namespace velbox::tablecast
