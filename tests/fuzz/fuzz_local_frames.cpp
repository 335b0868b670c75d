// libFuzzer target: the local channel as one end reads it. Byte 0: bit 0
// reads as the daemon (requests) or else as the client (replies); the rest
// of the byte is the size of the pieces (plus one) in which the bytes are
// also framed by hand, as reads of any size deliver them. The other bytes
// are what the peer sends; it then closes its end.
// The connection, over a real socket pair, hands on exactly the messages of
// the frames that lie before the first bad one, then closes: refused with a
// reason when a frame or its text was bad, or without one at the peer's
// close. A message that reads is written back as a text that reads as a
// message, in a frame that reads back as that text; the same message when
// its texts are UTF-8 (the writer puts U+FFFD for bytes that are not).
#include "fuzz/fuzz_input.h"
#include "src/json_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velbox;
namespace fuzz = velbox::fuzz;

namespace {

// Records what each end hands on, whatever the operation.
class recorder : public json_connection_callback {
public:
    explicit recorder(json_connection_callback& adapter) : adapter_(adapter) {}
    void on_disconnect() override {
        FUZZ_CHECK(!disconnected);
        disconnected = true;
        adapter_.on_disconnect();
    }
    void on_message(const std::shared_ptr<Json::Value>& message) override {
        FUZZ_CHECK(!disconnected);
        FUZZ_CHECK(message != nullptr);
        messages.push_back(*message);
        adapter_.on_message(message);
    }
    std::vector<Json::Value> messages;
    bool disconnected = false;

private:
    json_connection_callback& adapter_;
};

class server_checks : public json_connection_server_callback {
public:
    void on_disconnect() override {}
    void on_invalid_message(const std::shared_ptr<Json::Value>& m) override {
        FUZZ_CHECK(m != nullptr);
    }
    void on_work() override {}
    void on_stop() override {}
    void on_sync() override {}
    void on_status() override {}
    void on_start() override {}
    void on_publish(const std::string&) override {}
    void on_unpublish(const std::string&) override {}
    void on_sync_options() override {}
};

class client_checks : public json_connection_client_callback {
public:
    void on_disconnect() override {}
    void on_invalid_message(const std::shared_ptr<Json::Value>& m) override {
        FUZZ_CHECK(m != nullptr);
    }
    void on_work() override {}
    void on_stop() override {}
    void on_sync(bool, const std::string&) override {}
    void on_status(const Json::Value& status, const std::string&) override {
        (void)json_connection::write_json(status);
    }
    void on_start(const std::string&) override {}
    void on_publish(const std::string&, bool, const std::string&) override {}
    void on_unpublish(const std::string&, bool, const std::string&) override {}
    void on_sync_options(bool, bool) override {}
};

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// form, no surrogate, nothing past U+10FFFF.
bool is_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80                ? 1
                              : c >= 0xc2 && c < 0xe0 ? 2
                              : c >= 0xe0 && c < 0xf0 ? 3
                              : c >= 0xf0 && c < 0xf5 ? 4
                                                      : 0;
        if (n == 0 || i + n > text.size())
            return false;
        std::uint32_t code = n == 1 ? c : c & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80)
                return false;
            code = code << 6 | (d & 0x3f);
        }
        if ((n == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (n == 4 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        i += n;
    }
    return true;
}

bool texts_are_utf8(const Json::Value& v) {
    if (v.isString())
        return is_utf8(v.asString());
    if (v.isObject())
        for (const std::string& name : v.getMemberNames())
            if (!is_utf8(name) || !texts_are_utf8(v[name]))
                return false;
    if (v.isArray())
        for (const Json::Value& element : v)
            if (!texts_are_utf8(element))
                return false;
    return true;
}

// The frames of the stream as the reads deliver it in pieces of `piece`
// bytes, up to the first bad frame or text; `bad` tells whether one came.
std::vector<std::string> frame_by_hand(const std::string& stream, std::size_t piece, bool& bad) {
    std::vector<char> buffer(json_connection::capacity);
    std::size_t fill = 0, at = 0;
    std::vector<std::string> texts;
    bad = false;
    while (at < stream.size()) {
        const std::size_t n = std::min({piece, stream.size() - at, buffer.size() - fill});
        std::memcpy(buffer.data() + fill, stream.data() + at, n);
        fill += n;
        at += n;
        for (;;) {
            std::string text;
            const auto state =
                json_connection::extract_frame(buffer.data(), fill, buffer.size(), text);
            if (state == json_connection::frame_state::malformed) {
                bad = true;
                return texts;
            }
            if (state == json_connection::frame_state::none)
                break;
            Json::Value value;
            if (!json_connection::parse_json(text, value)) {
                bad = true;
                return texts;
            }
            texts.push_back(text);
        }
        if (fill == buffer.size()) {
            bad = true;
            return texts;
        }
    }
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::uint8_t control = in.byte();
    const bool daemon = control & 1;
    const std::size_t piece = (control >> 1) + 1u;
    const std::string stream = in.rest();

    bool bad = false;
    const std::vector<std::string> texts = frame_by_hand(stream, piece, bad);
    bool bad_whole = false;
    FUZZ_CHECK(frame_by_hand(stream, stream.size() + 1, bad_whole) == texts);
    FUZZ_CHECK(bad_whole == bad);

    std::vector<Json::Value> expected;
    for (const std::string& text : texts) {
        Json::Value value;
        FUZZ_CHECK(json_connection::parse_json(text, value));
        const std::string written = json_connection::write_json(value);
        Json::Value again;
        FUZZ_CHECK(json_connection::parse_json(written, again));
        if (texts_are_utf8(value))
            FUZZ_CHECK(again == value);
        std::string frame = json_connection::make_frame(written);
        if (frame.size() <= json_connection::capacity) {
            std::size_t fill = frame.size();
            std::string out;
            FUZZ_CHECK(json_connection::extract_frame(frame.data(), fill, json_connection::capacity,
                                                      out) ==
                       json_connection::frame_state::complete);
            FUZZ_CHECK(out == written && fill == 0);
        }
        expected.push_back(value);
    }

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    std::size_t sent = 0;
    while (sent < stream.size()) {
        const ssize_t n = ::write(fds[1], stream.data() + sent, stream.size() - sent);
        FUZZ_CHECK(n > 0);
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    boost::asio::io_service io;
    server_checks server;
    client_checks client;
    json_connection_server server_adapter(&server);
    json_connection_client client_adapter(&client);
    recorder record(daemon ? static_cast<json_connection_callback&>(server_adapter)
                           : static_cast<json_connection_callback&>(client_adapter));
    auto connection = std::make_shared<json_connection>(io, &record);
    connection->socket().assign(boost::asio::local::stream_protocol(), fds[0]);
    connection->start();
    io.run();
    ::close(fds[1]);

    FUZZ_CHECK(record.disconnected);
    FUZZ_CHECK(!connection->is_open());
    FUZZ_CHECK(record.messages == expected);
    FUZZ_CHECK(connection->refusal().empty() == !bad);
    return 0;
}
