// The data-sync client and its modifier. The manager takes no lock: its
// calls and completions must not overlap (its users make them under a lock
// of their own and chain their requests).
#pragma once

#include "core/tablecast/tablecast_manager/tablecast_manager.h"

#include <sstream>

namespace velbox::tablecast {

class tablecast_manager_impl : public tablecast_manager,
                               public std::enable_shared_from_this<tablecast_manager_impl> {
public:
    tablecast_manager_impl(std::shared_ptr<tablecast_http_client> transport, std::string token,
                           std::string base_url);

    void set_token(const std::string& token) override;
    void set_logger(const std::shared_ptr<tablecast_logger>& logger) override;
    void create_database(const std::string& database_id, database_context context,
                         info_handler handler) override;
    void get_database_info(const std::string& database_id, database_context context,
                           info_handler handler) override;
    void get_database_snapshot(const std::string& database_id, database_context context,
                               snapshot_handler handler) override;
    void apply_delta(const std::string& database_id, database_context context,
                     const database_delta& delta, int revision, delta_handler handler) override;
    std::shared_ptr<tablecast_db_modifier> open_modifier(const std::string& database_id,
                                                         database_context context, int revision,
                                                         delta_handler handler) override;
    void delete_database(const std::string& database_id, database_context context,
                         delete_handler handler) override;

private:
    using weak_self = std::weak_ptr<tablecast_manager_impl>;
    using reply = std::shared_ptr<generic_response_info>;

    // The request of one operation, logged; `done` gets the transport's
    // error and reply.
    void send_request(const std::string& words, const std::string& method,
                      const std::string& database_id, database_context context,
                      const std::string& suffix, std::string body,
                      const std::optional<int>& if_match,
                      std::function<void(const boost::system::error_code&, const reply&)> done);
    // Logs the reply; true when there is a usable one.
    bool received(const std::string& words, const boost::system::error_code& ec,
                  const reply& response);

    void write_request_dump(const generic_request_info& request);
    void write_reply_dump(const generic_response_info& response);
    void write_body(const std::string& body);
    void flush_log();
    bool logging() const { return static_cast<bool>(logger_); }

    std::shared_ptr<tablecast_http_client> transport_;
    std::string token_;
    std::ostringstream log_buffer_;
    std::shared_ptr<tablecast_logger> logger_;
    std::string base_url_;
    std::string host_;
};

class tablecast_db_modifier_impl : public tablecast_db_modifier {
public:
    tablecast_db_modifier_impl(std::shared_ptr<tablecast_manager> manager, std::string database_id,
                               database_context context, int revision, delta_handler handler);

    void insert_record(const std::string& record_id, const std::string& collection_id) override;
    void update_record(const std::string& record_id, const std::string& collection_id) override;
    void set_record(const std::string& record_id, const std::string& collection_id) override;
    void delete_record(const std::string& record_id, const std::string& collection_id) override;
    void set_field(const std::string& field_id, const field_variant& value,
                   const std::string& record_id, const std::string& collection_id) override;
    void delete_field(const std::string& field_id, const std::string& record_id,
                      const std::string& collection_id) override;
    void commit() override;
    void reset() override;

    const database_delta& pending_delta() const { return delta_; }

private:
    void add_record_change(const std::string& record_id, const std::string& collection_id,
                           record_change_type kind);
    record_change* find_last_record_change(const std::string& record_id,
                                           const std::string& collection_id);

    database_delta delta_;
    std::shared_ptr<tablecast_manager> manager_;
    std::string database_id_;
    database_context context_;
    int revision_;
    delta_handler handler_;
};

// Every delta a modifier creates carries this id.
inline constexpr const char modifier_delta_id[] = "Modification by tablecast_manager";

} // namespace velbox::tablecast
