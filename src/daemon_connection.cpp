#include "src/daemon_connection.h"

#include "src/daemon_server.h"

namespace velbox {

daemon_connection::daemon_connection(boost::asio::io_service& io, daemon_server* server)
    : server_(server), adapter_(this), connection_(std::make_shared<json_connection>(io, &adapter_)) {}

daemon_connection::~daemon_connection() {
    if (!closed_) {
        closed_ = true;
        connection_->close();
    }
}

void daemon_connection::close() {
    if (closed_)
        return;
    closed_ = true;
    connection_->close();
    server_->post_connection_closed(shared_from_this());
}

void daemon_connection::on_disconnect() {
    close();
}

void daemon_connection::reply_stop() {
    auto self = shared_from_this();
    connection_->reply_stop([self] {
        self->server_->on_client_stop();
        self->close();
    });
}

void daemon_connection::on_work() {
    server_->post_work_request(shared_from_this());
}
void daemon_connection::on_stop() {
    server_->post_stop_request(shared_from_this());
}
void daemon_connection::on_sync() {
    server_->post_sync_request(shared_from_this());
}
void daemon_connection::on_status() {
    server_->post_status_request(shared_from_this());
}
void daemon_connection::on_start() {
    server_->post_start_request(shared_from_this());
}
void daemon_connection::on_publish(const std::string& path) {
    server_->post_publish_request(shared_from_this(), path);
}
void daemon_connection::on_unpublish(const std::string& path) {
    server_->post_unpublish_request(shared_from_this(), path);
}
void daemon_connection::on_sync_options() {
    server_->post_sync_options_request(shared_from_this());
}

} // namespace velbox
