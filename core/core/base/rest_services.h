// The core's view of the cloud REST API and of what it keeps from it: the
// REST client with its results, the tracker of the server's background
// operations, the cached disk information, and the listener registry the
// last two carry. The implementations live in the sharing layer.
#pragma once

#include "core/core/index/index_services.h"
#include "core/http/http_client.h"
#include "core/util/uri.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velbox::core::detail {

// --- listener registry ---

// Listeners by id (from 1); a publication calls each, in id order, through
// a strand of the I/O service, never on the publishing thread.
template <class F, class A>
class event_source_base {
public:
    explicit event_source_base(boost::asio::io_service& io) : io_service_(io), strand_(io) {}
    virtual ~event_source_base() = default;
    event_source_base(const event_source_base&) = delete;
    event_source_base& operator=(const event_source_base&) = delete;

    // An empty function registers nothing: 0.
    std::uint64_t connect(F f) {
        if (!f)
            return 0;
        boost::recursive_mutex::scoped_lock lock(listener_mutex_);
        const std::uint64_t id = next_listener_id_++;
        listeners_.emplace(id, std::move(f));
        return id;
    }
    void disconnect(std::uint64_t id) {
        boost::recursive_mutex::scoped_lock lock(listener_mutex_);
        listeners_.erase(id);
    }
    void fire(const A& argument) {
        std::map<std::uint64_t, F> listeners;
        {
            boost::recursive_mutex::scoped_lock lock(listener_mutex_);
            listeners = listeners_;
        }
        for (auto& [id, f] : listeners)
            if (f)
                strand_.post([f = std::move(f), argument] { f(argument); });
    }

protected:
    boost::asio::io_service& event_source_io_service() { return io_service_; }

private:
    boost::recursive_mutex listener_mutex_;
    std::uint64_t next_listener_id_ = 1;
    std::map<std::uint64_t, F> listeners_;
    boost::asio::io_service& io_service_;
    boost::asio::io_service::strand strand_;
};

// --- REST client ---

class action_base_result {
public:
    virtual ~action_base_result() = default;
    virtual bool succeeded() const = 0;
    virtual bool accepted() const = 0;
    virtual const std::string& href() const = 0;
};

// The outcome of one REST call.
class rest_api_result : public action_base_result {
public:
    enum result_code : std::int32_t {
        success = 0,
        network_problem = 1, // transport error, no reply, or cancelled
        non_2xx_status = 2,
        failed_to_parse_json = 3,
    };

    // "success", "network problem", "non 2xx status", "failed to parse
    // json"; "(bad error code)" for any other value.
    static std::string error_name(int code);

    bool succeeded() const override { return code == success; }
    bool accepted() const override { return http_status == 202; }
    const std::string& href() const override { return href_value; }

    std::int64_t http_status = 0; // 0 when no reply arrived
    result_code code = success;
    std::string href_value; // "href" of a 202 reply
    std::string method;     // "method" of a 202 reply
    // The members of a non-2xx reply's JSON body.
    std::string message, description, error;
};

// The client of the cloud REST API; every call is answered once through its
// handler, never by a throw.
class rest_api_stub {
public:
    using handler_type =
        std::function<void(const rest_api_result&, const boost::property_tree::ptree&)>;

    virtual ~rest_api_stub() = default;
    // Sends `method` on the base URL followed by `path`; returns the call's
    // canceller, which stays the call's across re-sends after 429 replies.
    virtual boost::shared_ptr<request_canceller>
    send(const std::string& path, const std::string& method, const util::query_parameters& query,
         const handler_type& handler, const std::string& log_tag, const std::string& body,
         bool retry_on_too_many_requests) = 0;
    virtual const std::string& token() const = 0;
    virtual const boost::shared_ptr<http_client>& client() const = 0;
    virtual const std::string& base_url() const = 0;
};

// --- server operations ---

// The server's background operations as the client tracks them: fetched
// from "/v1/disk/operations", asked for their status once they leave that
// list, dropped once they have ended.
class cloud_operations
    : public velbox::core::cloud_operations,
      public event_source_base<std::function<void(const operation_info&)>, operation_info> {
public:
    using update_handler = std::function<void(bool success)>;
    explicit cloud_operations(boost::asio::io_service& io) : event_source_base(io) {}

    // Starts tracking an operation (typing it first when needed).
    virtual void add(operation_info& op) = 0;
    // The new update's key, or empty when none started (`done` is then
    // never called); else `done` runs once, posted.
    virtual std::string request_update(update_handler done) = 0;
    virtual void cancel_update(const std::string& key) = 0;
    // Ends a tracked operation from outside: failed with an error, else done.
    virtual void on_operation_status(const boost::system::error_code& ec,
                                     const std::string& id) = 0;
    virtual void republish() = 0;
    virtual void stop() = 0;
};

// --- disk information ---

// The last reply of GET "/v1/disk", refreshed on request at most once in
// five seconds.
class disk_info : public event_source_base<std::function<void(const std::shared_ptr<disk_info>&)>,
                                           std::shared_ptr<disk_info>> {
public:
    using loaded_handler = std::function<void(const std::shared_ptr<disk_info>&)>;
    explicit disk_info(boost::asio::io_service& io) : event_source_base(io) {}

    // Each empty when the reply lacks the member or its text does not convert.
    virtual std::optional<std::string> login() = 0;
    virtual std::optional<std::int64_t> trash_size() = 0;
    virtual std::optional<std::int64_t> total_space() = 0;
    virtual std::optional<std::int64_t> used_space() = 0;
    virtual std::optional<std::int64_t> max_file_size() = 0;
    virtual std::optional<bool> is_paid() = 0;
    virtual std::optional<bool> unlimited_autoupload_enabled() = 0;
    virtual std::optional<std::string> applications_folder() = 0;
    virtual std::optional<std::string> downloads_folder() = 0;
    virtual std::optional<std::string> photostream_folder() = 0;
    virtual std::optional<std::string> screenshots_folder() = 0;

    // `callback` gets this object with the stored reply soon, or with the
    // new one after a successful GET; after a failed GET it is not called.
    virtual void update(loaded_handler callback) = 0;
    virtual void cancel_update() = 0;
    virtual void stop() = 0;
    virtual void save(const std::string& file) = 0;
    virtual void load(const std::string& file) = 0;
};

} // namespace velbox::core::detail
