// The daemon's side of one accepted client: it hands each request to the
// daemon server with a shared pointer to itself and writes the replies.
#pragma once

#include "src/json_connection.h"

#include <boost/core/noncopyable.hpp>

#include <memory>
#include <string>

namespace velbox {

class daemon_server;

class daemon_connection : public json_connection_server_callback,
                          boost::noncopyable,
                          public std::enable_shared_from_this<daemon_connection> {
public:
    daemon_connection(boost::asio::io_service& io, daemon_server* server);
    ~daemon_connection() override;

    json_connection::socket_type& socket() { return connection_->socket(); }
    bool peer_is_own_user() { return connection_->peer_is_own_user(); }
    void start() { connection_->start(); }
    // Closes once and tells the daemon server.
    void close();
    bool closed() const { return closed_; }

    void reply_start(const std::string& text) { connection_->reply_start(text); }
    void reply_work() { connection_->reply_work(); }
    void reply_sync(bool done, const std::string& text) { connection_->reply_sync(done, text); }
    void reply_status(const Json::Value& status, const std::string& text) {
        connection_->reply_status(status, text);
    }
    void reply_sync_options(bool read_only, bool overwrite) {
        connection_->reply_sync_options(read_only, overwrite);
    }
    void reply_publish(const std::string& path, bool ok, const std::string& text) {
        connection_->reply_publish(path, ok, text);
    }
    void reply_unpublish(const std::string& path, bool ok, const std::string& text) {
        connection_->reply_unpublish(path, ok, text);
    }
    // Once the frame is written (or the write failed): the daemon server's
    // client stop, then the close.
    void reply_stop();

    // json_connection_server_callback
    void on_disconnect() override;
    void on_invalid_message(const std::shared_ptr<Json::Value>&) override { on_disconnect(); }
    void on_work() override;
    void on_stop() override;
    void on_sync() override;
    void on_status() override;
    void on_start() override;
    void on_publish(const std::string& path) override;
    void on_unpublish(const std::string& path) override;
    void on_sync_options() override;

private:
    daemon_server* server_;
    json_connection_server adapter_;
    std::shared_ptr<json_connection> connection_;
    bool closed_ = false;
};

} // namespace velbox
