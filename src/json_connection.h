// One end of the local channel between a client and the daemon of its sync
// folder: a Unix-domain stream socket carrying frames ("<length> <json>"),
// each holding one request or reply, and the two adapters that check the
// messages of the daemon's and the client's side and dispatch them.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/shared_array.hpp>

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velbox {

// What a connection hands to its owner.
class json_connection_callback {
public:
    virtual ~json_connection_callback() = default;
    virtual void on_disconnect() = 0;
    virtual void on_message(const std::shared_ptr<Json::Value>& message) = 0;
};

// The daemon's side: one operation per request.
class json_connection_server_callback {
public:
    virtual ~json_connection_server_callback() = default;
    virtual void on_disconnect() = 0;
    virtual void on_invalid_message(const std::shared_ptr<Json::Value>& message) = 0;
    virtual void on_work() = 0;
    virtual void on_stop() = 0;
    virtual void on_sync() = 0;
    virtual void on_status() = 0;
    virtual void on_start() = 0;
    virtual void on_publish(const std::string& path) = 0;
    virtual void on_unpublish(const std::string& path) = 0;
    virtual void on_sync_options() = 0;
};

// The client's side: one operation per reply.
class json_connection_client_callback {
public:
    virtual ~json_connection_client_callback() = default;
    virtual void on_disconnect() = 0;
    virtual void on_invalid_message(const std::shared_ptr<Json::Value>& message) = 0;
    virtual void on_work() = 0;
    virtual void on_stop() = 0;
    virtual void on_sync(bool done, const std::string& text) = 0;
    virtual void on_status(const Json::Value& status, const std::string& text) = 0;
    virtual void on_start(const std::string& text) = 0;
    virtual void on_publish(const std::string& path, bool ok, const std::string& text) = 0;
    virtual void on_unpublish(const std::string& path, bool ok, const std::string& text) = 0;
    virtual void on_sync_options(bool read_only, bool overwrite) = 0;
};

class json_connection_server : boost::noncopyable, public json_connection_callback {
public:
    explicit json_connection_server(json_connection_server_callback* callback)
        : callback_(callback) {}
    void on_disconnect() override { callback_->on_disconnect(); }
    void on_message(const std::shared_ptr<Json::Value>& message) override;

private:
    json_connection_server_callback* callback_;
};

class json_connection_client : boost::noncopyable, public json_connection_callback {
public:
    explicit json_connection_client(json_connection_client_callback* callback)
        : callback_(callback) {}
    void on_disconnect() override { callback_->on_disconnect(); }
    void on_message(const std::shared_ptr<Json::Value>& message) override;

private:
    json_connection_client_callback* callback_;
};

class json_connection : boost::noncopyable,
                        public std::enable_shared_from_this<json_connection> {
public:
    using socket_type = boost::asio::local::stream_protocol::socket;
    static constexpr std::size_t capacity = 16384;
    // The length field and its blank lie within this many bytes of a frame.
    static constexpr std::size_t header_limit = 16;
    // No message of the channel nests deeper; a deeper text is refused
    // unparsed (the parser would recurse once a level).
    static constexpr std::size_t max_depth = 64;

    json_connection(boost::asio::io_service& io, json_connection_callback* callback);
    virtual ~json_connection();

    // Connects to `name` (a leading NUL selects the abstract namespace) and
    // keeps the connection only when the peer runs as this user; a name of
    // more than 107 bytes throws ENAMETOOLONG. True at once when open.
    bool connect(const std::string& name);
    // For a socket that an acceptor has just filled: opens and reads.
    void start();
    socket_type& socket() { return socket_; }
    bool is_open() const { return open_; }
    void close();
    // Why the connection last closed on what its peer sent (a bad frame or
    // text); empty when it closed for any other reason.
    std::string refusal() const;

    // True when the peer of the connected socket runs as this process's user.
    bool peer_is_own_user();

    void send(const std::shared_ptr<Json::Value>& message);
    // `completion` runs once the write has finished, whatever its outcome.
    void send(const std::shared_ptr<Json::Value>& message, std::function<void()> completion);

    void request_start();
    void request_work();
    void request_sync();
    void request_status();
    void request_stop();
    void request_sync_options();
    void request_publish(const std::string& path);
    void request_unpublish(const std::string& path);
    void reply_start(const std::string& text);
    void reply_work();
    void reply_sync(bool done, const std::string& text);
    void reply_status(const Json::Value& status, const std::string& text);
    void reply_stop(std::function<void()> completion);
    void reply_sync_options(bool read_only, bool overwrite);
    void reply_publish(const std::string& path, bool ok, const std::string& text);
    void reply_unpublish(const std::string& path, bool ok, const std::string& text);

    // --- framing ---
    enum class frame_state { none, complete, malformed };
    // Takes the first frame off the front of `buffer` (`fill` bytes); on
    // `complete` the text is in `text` and the rest moved to the front.
    static frame_state extract_frame(char* buffer, std::size_t& fill, std::size_t capacity,
                                     std::string& text);
    static bool parse_json(const std::string& text, Json::Value& value);
    // True when arrays and objects in the text nest deeper than `limit`.
    static bool nests_deeper_than(const std::string& text, std::size_t limit);
    static std::string write_json(const Json::Value& value);
    static std::string make_frame(const std::string& text);
    // --- end of framing ---

private:
    // parse_json on a text whose depth has been checked.
    static bool parse_checked(const std::string& text, Json::Value& value);
    static std::shared_ptr<Json::Value> make_message(const char* key, const char* method,
                                                     Json::Value values);
    bool peer_is_own_user_locked();
    std::uint64_t opening();
    void start_read();
    void on_read(std::uint64_t opening, const boost::system::error_code& ec, std::size_t bytes);
    void close_and_notify();
    void refuse(const char* reason);
    void write_next();
    void on_write(std::uint64_t opening, const boost::system::error_code& ec);

    struct pending_write {
        std::shared_ptr<std::string> frame;
        std::function<void()> completion;
        std::uint64_t opening;
    };

    // The owner's thread closes and connects while the I/O thread starts
    // reads and writes: the socket object is touched under this lock.
    mutable std::mutex socket_mutex_;
    socket_type socket_;
    boost::asio::io_service::strand strand_;
    json_connection_callback* callback_;
    std::size_t fill_ = 0;
    boost::shared_array<char> buffer_;
    std::atomic<bool> open_{false};
    // Counts the openings (changed under socket_mutex_): a read or write
    // started before a close completes late, and must neither end nor feed
    // the connection opened after it. Read without the lock: a send from the
    // owner's thread must not wait while the I/O thread starts a read.
    std::atomic<std::uint64_t> opening_{0};
    bool reading_ = false;
    std::string refusal_; // on the strand, read under socket_mutex_
    // Frames wait here; one write is in flight at a time.
    std::deque<pending_write> writes_;
    bool writing_ = false;
};

} // namespace velbox
