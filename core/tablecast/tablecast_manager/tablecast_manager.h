// The client of the cloud data API: databases of records kept by the service
// for the application ("app") or for the signed-in user ("user"). Each
// request operation sends one HTTPS request through a transport and ends in
// one call of its handler; the client keeps no cache, no queue and no
// revision of its own, and never retries.
#pragma once

#include "core/tablecast/tablecast_manager/generic_response_info.h"
#include "core/util/json_depth.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>
#include <boost/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velbox::tablecast {

// --- outcomes and kinds ---

enum tablecast_op_result : std::int32_t {
    op_success = 0,
    op_http_error = 1, // a reply outside the operation's success statuses
    op_failure = 2,    // no usable reply: transport error, status 0, unreadable body
};

// 1 selects the path word "user"; every other value "app".
enum database_context : std::int32_t {
    app_context = 0,
    user_context = 1,
};

enum field_value_type : std::int32_t {
    string_type = 0,
    double_type = 1,
    integer_type = 2,
    boolean_type = 3,
    not_yet_supported_type = 4,
};

enum record_change_type : std::int32_t {
    record_insert = 0,
    record_update = 1,
    record_set = 2,
    record_delete = 3,
};

enum field_change_type : std::int32_t {
    field_set = 0,
    field_delete = 1,
};

// What the JSON readers throw; the manager catches it.
class tablecast_exception : public std::exception {
public:
    explicit tablecast_exception(std::string message) : message_(std::move(message)) {}
    ~tablecast_exception() override = default;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// --- values ---

// Text, double, 32-bit integer or boolean. Give texts as std::string: a bare
// string literal would select the boolean.
using field_variant = boost::variant<std::string, double, std::int32_t, bool>;

struct database_record_field_value {
    // Of kind not_yet_supported_type, holding the integer 0.
    database_record_field_value();
    database_record_field_value(field_value_type kind, field_variant value);
    // From a snapshot's value object ("type" and the member it names);
    // throws tablecast_exception when a known kind's member is missing or
    // does not read. An unknown "type" gives not_yet_supported_type.
    explicit database_record_field_value(const boost::property_tree::ptree& json);

    // Writes "type" and the member named by the kind, with the value's text.
    // A value of kind not_yet_supported_type has no JSON form: throws.
    void serialize_to_ptree(boost::property_tree::ptree& out) const;

    field_value_type kind;
    field_variant value;
};

struct database_record_field {
    std::string field_id;
    database_record_field_value value;
};

struct database_record {
    std::string record_id;
    std::string collection_id;
    std::shared_ptr<std::list<database_record_field>> fields;
    int revision = 0;
};

struct database_info {
    int records_count = 0;
    std::string created;
    std::string modified;
    std::string database_id;
    std::string title;
    int revision = 0;
    int size = 0;

    // Throws tablecast_exception("Invalid database info JSON").
    static database_info from_json(const std::string& body);
};

struct database_snapshot {
    int records_count = 0;
    std::string created;
    std::string modified;
    std::shared_ptr<std::list<database_record>> records;
    std::string database_id;
    int revision = 0;
    int size = 0;

    // Both throw tablecast_exception("Invalid snapshot JSON").
    static database_snapshot from_json(const std::string& body);
    static database_snapshot from_ptree(const boost::property_tree::ptree& tree);
};

struct field_change {
    field_change_type kind = field_set;
    std::string field_id;
    database_record_field_value value;
};

struct record_change {
    record_change_type kind = record_insert;
    std::string collection_id;
    std::string record_id;
    std::shared_ptr<std::list<field_change>> changes = std::make_shared<std::list<field_change>>();
};

struct database_delta {
    std::string delta_id;
    std::shared_ptr<std::list<record_change>> changes =
        std::make_shared<std::list<record_change>>();

    bool empty() const { return !changes || changes->empty(); }
    // The request body: compact JSON, every scalar a string, empty arrays as
    // "[]", no line breaks.
    std::string to_json() const;
};

// --- transport ---

struct generic_request_info {
    std::string method;
    std::string base_url; // "https://" and the host
    std::string path;
    std::map<std::string, std::optional<std::string>> query;
    core::http::header_map headers;
    std::string body;
};

// Carries the client's requests; the system's transport sends them through
// the sync core's own request machinery (tablecast_http_client.h).
class tablecast_http_client {
public:
    using completion = std::function<void(const boost::system::error_code&,
                                          const std::shared_ptr<generic_response_info>&)>;
    virtual ~tablecast_http_client() = default;
    // Returns at once; `done` runs at most once, later, on another thread.
    virtual void send(const std::shared_ptr<generic_request_info>& request, int option,
                      completion done) = 0;
};

// Receives one finished log entry at a time.
class tablecast_logger {
public:
    virtual ~tablecast_logger() = default;
    virtual void log(const std::string& entry) = 0;
};

// --- the client ---

using info_handler =
    std::function<void(tablecast_op_result, std::int64_t status, const std::shared_ptr<database_info>&)>;
using snapshot_handler = std::function<void(tablecast_op_result, std::int64_t status,
                                            const std::shared_ptr<database_snapshot>&)>;
using delta_handler =
    std::function<void(tablecast_op_result, std::int64_t status, int new_revision)>;
using delete_handler = std::function<void(tablecast_op_result, std::int64_t status)>;

// Collects record and field changes into one delta and sends it on commit.
class tablecast_db_modifier {
public:
    virtual ~tablecast_db_modifier() = default;
    virtual void insert_record(const std::string& record_id, const std::string& collection_id) = 0;
    virtual void update_record(const std::string& record_id, const std::string& collection_id) = 0;
    virtual void set_record(const std::string& record_id, const std::string& collection_id) = 0;
    virtual void delete_record(const std::string& record_id, const std::string& collection_id) = 0;
    // Both add to the last record change of these ids; nothing without one.
    virtual void set_field(const std::string& field_id, const field_variant& value,
                           const std::string& record_id, const std::string& collection_id) = 0;
    virtual void delete_field(const std::string& field_id, const std::string& record_id,
                              const std::string& collection_id) = 0;
    virtual void commit() = 0;
    virtual void reset() = 0;
};

// Request operations return once the request is with the transport; their
// handler then runs once, from the transport's completion. A database id
// that cannot go into a URL path (empty, or holding "/", "?", "#", "%", a
// blank or a control byte) is refused without a request: the handler runs at
// once with op_failure and status 0.
class tablecast_manager {
public:
    virtual ~tablecast_manager() = default;
    virtual void set_token(const std::string& token) = 0;
    virtual void set_logger(const std::shared_ptr<tablecast_logger>& logger) = 0;
    virtual void create_database(const std::string& database_id, database_context context,
                                 info_handler handler) = 0;
    virtual void get_database_info(const std::string& database_id, database_context context,
                                   info_handler handler) = 0;
    virtual void get_database_snapshot(const std::string& database_id, database_context context,
                                       snapshot_handler handler) = 0;
    virtual void apply_delta(const std::string& database_id, database_context context,
                             const database_delta& delta, int revision, delta_handler handler) = 0;
    virtual std::shared_ptr<tablecast_db_modifier>
    open_modifier(const std::string& database_id, database_context context, int revision,
                  delta_handler handler) = 0;
    virtual void delete_database(const std::string& database_id, database_context context,
                                 delete_handler handler) = 0;
};

// The cloud data API's base URL when the owner gives none.
inline constexpr const char default_data_api_base[] = "https://data-sync.orvenna.com";

// `transport` must not be empty; `base_url` ("https://" and the host) forms
// the requests' base URL and their "Host" header.
std::shared_ptr<tablecast_manager>
make_tablecast_manager(std::shared_ptr<tablecast_http_client> transport, const std::string& token,
                       const std::string& base_url = default_data_api_base);

// A database id that may go into a request path.
bool valid_database_id(const std::string& database_id);

// The JSON reader recurses once for each level of arrays and objects: a
// reply nested deeper than this is refused before it is parsed. The
// service's forms go seven levels deep.
inline constexpr std::size_t max_json_depth = 64;

// True when the text's arrays and objects nest at most `limit` deep
// (brackets inside strings do not count).
inline bool json_depth_within(const std::string& text, std::size_t limit = max_json_depth) {
    return util::json_depth_within(text, limit);
}

// The revision an "ETag" value names: a decimal 32-bit number with an
// optional sign and nothing else.
std::optional<int> revision_from_etag(const std::string& value);

} // namespace velbox::tablecast
