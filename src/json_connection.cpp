#include "src/json_connection.h"

#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>

namespace velbox {

namespace {

bool is_array_or_null(const Json::Value& v) {
    return v.type() == Json::arrayValue || v.type() == Json::nullValue;
}

// The members that every message carries: its method and its values ("params"
// of a request, "result" of a reply); false when the message lacks them.
bool message_parts(const Json::Value& m, const char* key, std::string& method,
                   const Json::Value*& values) {
    if (m.type() != Json::objectValue || !m.isMember("method") || !m.isMember(key))
        return false;
    const Json::Value& name = m["method"];
    values = &m[key];
    if (!name.isString() || !is_array_or_null(*values))
        return false;
    method = name.asString();
    return true;
}

bool is_array_of(const Json::Value& v, std::initializer_list<Json::ValueType> types) {
    if (v.type() != Json::arrayValue || v.size() != types.size())
        return false;
    Json::ArrayIndex i = 0;
    for (Json::ValueType t : types)
        if (v[i++].type() != t)
            return false;
    return true;
}

} // namespace

void json_connection_server::on_message(const std::shared_ptr<Json::Value>& message) {
    std::string method;
    const Json::Value* params = nullptr;
    if (!message_parts(*message, "params", method, params)) {
        callback_->on_invalid_message(message);
    } else if (method == "start") {
        callback_->on_start();
    } else if (method == "work") {
        callback_->on_work();
    } else if (method == "sync") {
        callback_->on_sync();
    } else if (method == "status") {
        callback_->on_status();
    } else if (method == "stop") {
        callback_->on_stop();
    } else if (method == "publish" && is_array_of(*params, {Json::stringValue})) {
        callback_->on_publish((*params)[0].asString());
    } else if (method == "unpublish" && is_array_of(*params, {Json::stringValue})) {
        callback_->on_unpublish((*params)[0].asString());
    } else if (method == "sync_options") {
        callback_->on_sync_options();
    } else {
        callback_->on_invalid_message(message);
    }
}

void json_connection_client::on_message(const std::shared_ptr<Json::Value>& message) {
    using T = Json::ValueType;
    std::string method;
    const Json::Value* r = nullptr;
    if (!message_parts(*message, "result", method, r)) {
        callback_->on_invalid_message(message);
    } else if (method == "start" && is_array_of(*r, {T::stringValue})) {
        callback_->on_start((*r)[0].asString());
    } else if (method == "work") {
        callback_->on_work();
    } else if (method == "sync" && is_array_of(*r, {T::booleanValue, T::stringValue})) {
        callback_->on_sync((*r)[0].asBool(), (*r)[1].asString());
    } else if (method == "status" && r->type() == Json::arrayValue && r->size() == 2 &&
               (*r)[1].isString()) {
        callback_->on_status((*r)[0], (*r)[1].asString());
    } else if (method == "stop") {
        callback_->on_stop();
    } else if (method == "publish" &&
               is_array_of(*r, {T::stringValue, T::booleanValue, T::stringValue})) {
        callback_->on_publish((*r)[0].asString(), (*r)[1].asBool(), (*r)[2].asString());
    } else if (method == "unpublish" &&
               is_array_of(*r, {T::stringValue, T::booleanValue, T::stringValue})) {
        callback_->on_unpublish((*r)[0].asString(), (*r)[1].asBool(), (*r)[2].asString());
    } else if (method == "sync_options" && is_array_of(*r, {T::booleanValue, T::booleanValue})) {
        callback_->on_sync_options((*r)[0].asBool(), (*r)[1].asBool());
    } else {
        callback_->on_invalid_message(message);
    }
}

json_connection::json_connection(boost::asio::io_service& io, json_connection_callback* callback)
    : socket_(io), strand_(io), callback_(callback), buffer_(new char[capacity]) {}

json_connection::~json_connection() {
    close();
}

bool json_connection::connect(const std::string& name) {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (open_)
        return true;
    // Throws ENAMETOOLONG for a name that no socket address holds.
    const boost::asio::local::stream_protocol::endpoint endpoint(name);
    boost::system::error_code ec;
    socket_.connect(endpoint, ec);
    // A socket of another user is no daemon of ours.
    if (!ec && !peer_is_own_user_locked())
        ec = boost::asio::error::access_denied;
    if (ec) {
        boost::system::error_code close_ec;
        socket_.close(close_ec);
        if (close_ec)
            throw boost::system::system_error(close_ec, "close");
        return false;
    }
    ++opening_;
    refusal_.clear();
    open_ = true;
    return true;
}

void json_connection::start() {
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        ++opening_;
        refusal_.clear();
        open_ = true;
    }
    auto self = shared_from_this();
    strand_.dispatch([self] { self->start_read(); });
}

std::uint64_t json_connection::opening() {
    return opening_.load();
}

std::string json_connection::refusal() const {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    return refusal_;
}

bool json_connection::peer_is_own_user() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    return peer_is_own_user_locked();
}

bool json_connection::peer_is_own_user_locked() {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (!socket_.is_open() ||
        ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
        size != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

void json_connection::close() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (!open_.exchange(false))
        return;
    boost::system::error_code ignored;
    socket_.shutdown(socket_type::shutdown_both, ignored);
    socket_.close(ignored);
}

void json_connection::close_and_notify() {
    close();
    callback_->on_disconnect();
}

void json_connection::refuse(const char* reason) {
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        refusal_ = reason;
    }
    fill_ = 0;
    close_and_notify();
}

void json_connection::start_read() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (reading_ || !open_)
        return;
    reading_ = true;
    auto self = shared_from_this();
    const std::uint64_t opening = opening_;
    socket_.async_read_some(
        boost::asio::buffer(buffer_.get() + fill_, capacity - fill_),
        strand_.wrap([self, opening](const boost::system::error_code& ec, std::size_t n) {
            self->on_read(opening, ec, n);
        }));
}

void json_connection::on_read(std::uint64_t opening, const boost::system::error_code& ec,
                              std::size_t bytes) {
    reading_ = false;
    // The bytes of a closed connection are dropped (only this handler and
    // the reads it starts touch the buffer). A read of an earlier opening
    // ends here too; the connection opened since then has had no read, as
    // only one is pending at a time, so its first one starts now.
    if (!open_ || opening != this->opening()) {
        fill_ = 0;
        start_read();
        return;
    }
    if (ec) {
        fill_ = 0;
        close_and_notify();
        return;
    }
    fill_ += bytes;
    frame_state state = frame_state::none;
    while (open_) {
        std::string text;
        state = extract_frame(buffer_.get(), fill_, capacity, text);
        if (state != frame_state::complete)
            break;
        if (nests_deeper_than(text, max_depth)) {
            refuse("a message nested deeper than 64 levels");
            return;
        }
        // The depth is checked above, with its own reason.
        auto value = std::make_shared<Json::Value>();
        if (text.empty() || !parse_checked(text, *value)) {
            refuse("a message that is not JSON");
            return;
        }
        callback_->on_message(value);
    }
    // A full buffer without a frame could never take more bytes.
    if (open_ && state == frame_state::malformed) {
        refuse("a malformed frame header");
        return;
    }
    if (open_ && fill_ == capacity) {
        refuse("a frame longer than 16384 bytes");
        return;
    }
    if (!open_)
        fill_ = 0;
    start_read();
}

json_connection::frame_state json_connection::extract_frame(char* buffer, std::size_t& fill,
                                                            std::size_t cap, std::string& text) {
    if (fill == 0)
        return frame_state::none;
    const std::size_t window = std::min(fill, header_limit);
    const char* blank = static_cast<const char*>(std::memchr(buffer, ' ', window));
    if (!blank || blank == buffer)
        return fill >= header_limit ? frame_state::malformed : frame_state::none;
    const std::size_t digits = static_cast<std::size_t>(blank - buffer);
    unsigned long long length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (buffer[i] < '0' || buffer[i] > '9')
            return frame_state::malformed;
        length = length * 10 + static_cast<unsigned>(buffer[i] - '0');
    }
    // A frame longer than the buffer can never be received.
    if (length == 0 || length > cap - digits - 1)
        return frame_state::malformed;
    const std::size_t available = fill - digits - 1;
    if (available < length)
        return frame_state::none;
    text.assign(blank + 1, static_cast<std::size_t>(length));
    const std::size_t used = digits + 1 + static_cast<std::size_t>(length);
    std::memmove(buffer, buffer + used, fill - used);
    fill -= used;
    return frame_state::complete;
}

// The channel's wire form is that of jsoncpp's classic reader and fast writer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool json_connection::parse_json(const std::string& text, Json::Value& value) {
    if (text.empty() || nests_deeper_than(text, max_depth))
        return false;
    return parse_checked(text, value);
}

bool json_connection::parse_checked(const std::string& text, Json::Value& value) {
    // One reader per thread: making one allocates its stacks, which costs
    // more than parsing a request. Each parse starts from a clean state.
    thread_local Json::Reader reader;
    // The reader throws on limits of its own; any such text is no message.
    try {
        return reader.parse(text.data(), text.data() + text.size(), value, true);
    } catch (const std::exception&) {
        return false;
    }
}

std::string json_connection::write_json(const Json::Value& value) {
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(value);
}
#pragma GCC diagnostic pop

bool json_connection::nests_deeper_than(const std::string& text, std::size_t limit) {
    // Brackets count outside strings and outside the comments that the
    // reader skips ("//" to the end of the line, "/*" to "*/").
    std::size_t depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n' && text[i] != '\r')
                ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            if (end == std::string::npos)
                break;
            i = end + 1;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string json_connection::make_frame(const std::string& text) {
    std::string frame = std::to_string(text.size());
    frame.reserve(frame.size() + 1 + text.size());
    frame += ' ';
    frame += text;
    return frame;
}

void json_connection::send(const std::shared_ptr<Json::Value>& message) {
    send(message, {});
}

void json_connection::send(const std::shared_ptr<Json::Value>& message,
                           std::function<void()> completion) {
    auto self = shared_from_this();
    // A message belongs to the opening it was sent on.
    const std::uint64_t opening = this->opening();
    strand_.post([self, message, opening, completion = std::move(completion)]() mutable {
        self->writes_.push_back({std::make_shared<std::string>(make_frame(write_json(*message))),
                                 std::move(completion), opening});
        if (!self->writing_)
            self->write_next();
    });
}

void json_connection::write_next() {
    while (!writes_.empty()) {
        std::unique_lock<std::mutex> lock(socket_mutex_);
        // Frames of an earlier opening go nowhere; their completions still run.
        if (writes_.front().opening != opening_) {
            lock.unlock();
            std::function<void()> completion = std::move(writes_.front().completion);
            writes_.pop_front();
            if (completion)
                completion();
            continue;
        }
        writing_ = true;
        auto self = shared_from_this();
        auto frame = writes_.front().frame;
        const std::uint64_t opening = opening_;
        boost::asio::async_write(
            socket_, boost::asio::buffer(*frame),
            strand_.wrap([self, frame, opening](const boost::system::error_code& ec, std::size_t) {
                self->on_write(opening, ec);
            }));
        return;
    }
}

void json_connection::on_write(std::uint64_t opening, const boost::system::error_code& ec) {
    writing_ = false;
    std::function<void()> completion = std::move(writes_.front().completion);
    writes_.pop_front();
    if (open_ && opening == this->opening()) {
        if (ec)
            close_and_notify();
        else
            start_read();
    }
    if (completion)
        completion();
    write_next();
}

std::shared_ptr<Json::Value> json_connection::make_message(const char* key, const char* method,
                                                           Json::Value values) {
    auto m = std::make_shared<Json::Value>(Json::objectValue);
    (*m)["method"] = method;
    (*m)[key] = std::move(values);
    return m;
}

namespace {

Json::Value array_of(std::initializer_list<Json::Value> items) {
    Json::Value a(Json::arrayValue);
    for (const auto& i : items)
        a.append(i);
    return a;
}

} // namespace

void json_connection::request_start() {
    send(make_message("params", "start", Json::nullValue));
}
void json_connection::request_work() {
    send(make_message("params", "work", Json::nullValue));
}
void json_connection::request_sync() {
    send(make_message("params", "sync", Json::nullValue));
}
void json_connection::request_status() {
    send(make_message("params", "status", Json::nullValue));
}
void json_connection::request_stop() {
    send(make_message("params", "stop", Json::nullValue));
}
void json_connection::request_sync_options() {
    send(make_message("params", "sync_options", Json::nullValue));
}
void json_connection::request_publish(const std::string& path) {
    send(make_message("params", "publish", array_of({path})));
}
void json_connection::request_unpublish(const std::string& path) {
    send(make_message("params", "unpublish", array_of({path})));
}
void json_connection::reply_start(const std::string& text) {
    send(make_message("result", "start", array_of({text})));
}
void json_connection::reply_work() {
    send(make_message("result", "work", Json::nullValue));
}
void json_connection::reply_sync(bool done, const std::string& text) {
    send(make_message("result", "sync", array_of({done, text})));
}
void json_connection::reply_status(const Json::Value& status, const std::string& text) {
    // The status object is copied once, not through an initializer list.
    Json::Value result(Json::arrayValue);
    result.append(status);
    result.append(text);
    send(make_message("result", "status", std::move(result)));
}
void json_connection::reply_stop(std::function<void()> completion) {
    send(make_message("result", "stop", Json::nullValue), std::move(completion));
}
void json_connection::reply_sync_options(bool read_only, bool overwrite) {
    send(make_message("result", "sync_options", array_of({read_only, overwrite})));
}
void json_connection::reply_publish(const std::string& path, bool ok, const std::string& text) {
    send(make_message("result", "publish", array_of({path, ok, text})));
}
void json_connection::reply_unpublish(const std::string& path, bool ok, const std::string& text) {
    send(make_message("result", "unpublish", array_of({path, ok, text})));
}

} // namespace velbox
