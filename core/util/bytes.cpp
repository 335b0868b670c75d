#include "core/util/bytes.h"

namespace velbox::util {

namespace {

// Texts are read piecewise so that a corrupt length cannot make us allocate
// more than has actually arrived.
constexpr std::size_t text_chunk = 64 * 1024;

} // namespace

byte_output& byte_output::write_bytes(const void* data, std::size_t size) {
    if (failed)
        return *this;
    std::size_t n = buffer->write(data, size);
    total += n;
    if (n < size) {
        failed = true;
        buffer->rollback(total);
    }
    return *this;
}

byte_output& byte_output::write_varint(std::uint64_t value) {
    if (failed)
        return *this;
    unsigned char buf[max_varint_size];
    return write_bytes(buf, encode_varint(value, buf));
}

byte_input& byte_input::read_bytes(void* data, std::size_t size) {
    if (failed)
        return *this;
    std::size_t n = buffer->read(data, size);
    total += n;
    if (n < size) {
        failed = true;
        buffer->unread(total);
    }
    return *this;
}

byte_input& byte_input::read_varint(std::uint64_t& value) {
    if (failed)
        return *this;
    varint_decoder decoder;
    for (;;) {
        unsigned char b;
        std::size_t n = buffer->read(&b, 1);
        total += n;
        if (n == 0)
            break;
        if (decoder.feed(b) == varint_decoder::state::done) {
            value = decoder.value();
            return *this;
        }
    }
    failed = true;
    buffer->unread(total);
    return *this;
}

byte_output& operator<<(byte_output& out, std::uint64_t value) {
    return out.write_varint(value);
}

byte_output& operator<<(byte_output& out, const md5& value) {
    return out.write_bytes(value.data(), value.size());
}

byte_output& operator<<(byte_output& out, const sha256& value) {
    return out.write_bytes(value.data(), value.size());
}

byte_output& operator<<(byte_output& out, const std::string& text) {
    out.write_varint(text.size());
    return out.write_bytes(text.data(), text.size());
}

byte_input& operator>>(byte_input& in, std::uint64_t& value) {
    return in.read_varint(value);
}

byte_input& operator>>(byte_input& in, md5& value) {
    return in.read_bytes(value.data(), value.size());
}

byte_input& operator>>(byte_input& in, sha256& value) {
    return in.read_bytes(value.data(), value.size());
}

byte_input& operator>>(byte_input& in, std::string& text) {
    std::uint64_t length = 0;
    in.read_varint(length);
    if (in.failed)
        return in;
    std::string s;
    while (!in.failed && s.size() < length) {
        std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - s.size(), text_chunk));
        std::size_t old = s.size();
        s.resize(old + piece);
        in.read_bytes(s.data() + old, piece);
    }
    if (!in.failed)
        text = std::move(s);
    return in;
}

} // namespace velbox::util
