// Byte streams for the core's packed records. A record is written whole or
// not at all, and a record that has not fully arrived reads again later from
// its first byte: a short write or read fails the stream and takes back
// everything done through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/util/hashes.h"
#include "core/util/varint.h"

namespace velbox::util {

// A buffer is always owned by the stream that embeds it, hence no virtual
// destructor.
class byte_output_buffer {
public:
    // Returns the number of bytes accepted, which may be fewer than offered.
    virtual std::size_t write(const void* data, std::size_t size) = 0;
    // Forgets the last `size` bytes accepted.
    virtual void rollback(std::uint64_t size) = 0;

protected:
    ~byte_output_buffer() = default;
};

class byte_input_buffer {
public:
    // Returns the number of bytes delivered (0 at the end of the data).
    virtual std::size_t read(void* data, std::size_t size) = 0;
    // Steps back so that the last `size` bytes are delivered again.
    virtual void unread(std::uint64_t size) = 0;

protected:
    ~byte_input_buffer() = default;
};

class byte_output {
public:
    explicit byte_output(byte_output_buffer* b) noexcept : buffer(b) {}
    byte_output(const byte_output&) = delete;
    byte_output& operator=(const byte_output&) = delete;

    byte_output& write_varint(std::uint64_t value);
    byte_output& write_varint32(std::uint32_t value) { return write_varint(value); }
    // Hands one piece to the buffer in one call.
    byte_output& write_bytes(const void* data, std::size_t size);

    byte_output_buffer* buffer;
    std::uint64_t total = 0; // bytes accepted through this stream
    bool failed = false;
};

class byte_input {
public:
    explicit byte_input(byte_input_buffer* b) noexcept : buffer(b) {}
    byte_input(const byte_input&) = delete;
    byte_input& operator=(const byte_input&) = delete;

    // Leaves `value` unchanged unless the whole varint was read. A malformed
    // varint (over 10 bytes, or past 64 bits) fails the stream like a short one.
    byte_input& read_varint(std::uint64_t& value);
    // Reads exactly `size` bytes straight into `data`.
    byte_input& read_bytes(void* data, std::size_t size);

    byte_input_buffer* buffer;
    std::uint64_t total = 0; // bytes delivered through this stream
    bool failed = false;
};

byte_output& operator<<(byte_output& out, std::uint64_t value);
byte_output& operator<<(byte_output& out, const md5& value);
byte_output& operator<<(byte_output& out, const sha256& value);
byte_output& operator<<(byte_output& out, const std::string& text);

byte_input& operator>>(byte_input& in, std::uint64_t& value);
byte_input& operator>>(byte_input& in, md5& value);
byte_input& operator>>(byte_input& in, sha256& value);
byte_input& operator>>(byte_input& in, std::string& text);

// An output stream that appends to a caller's growable byte container.
template <class Container>
class byte_output_vector : public byte_output {
public:
    class buffer_type final : public byte_output_buffer {
    public:
        explicit buffer_type(Container& c) noexcept : container_(&c), size_(c.size()) {}
        std::size_t write(const void* data, std::size_t size) override {
            auto p = static_cast<const typename Container::value_type*>(data);
            container_->insert(container_->end(), p, p + size);
            size_ += size;
            return size;
        }
        void rollback(std::uint64_t size) override {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_));
            size_ -= n;
            container_->resize(size_);
        }

    private:
        Container* container_;
        std::size_t size_;
    };

    explicit byte_output_vector(Container& c) : byte_output(&buffer_), buffer_(c) {}

private:
    buffer_type buffer_;
};

// An output stream into a fixed memory area.
class byte_output_array : public byte_output {
public:
    class buffer_type final : public byte_output_buffer {
    public:
        buffer_type(void* data, std::size_t size) noexcept
            : cursor_(static_cast<char*>(data)), room_(size) {}
        std::size_t write(const void* data, std::size_t size) override {
            std::size_t n = std::min(size, room_);
            std::memcpy(cursor_, data, n);
            cursor_ += n;
            room_ -= n;
            return n;
        }
        void rollback(std::uint64_t size) override {
            cursor_ -= size;
            room_ += size;
        }
        char* cursor() const noexcept { return cursor_; }
        std::size_t room() const noexcept { return room_; }

    private:
        char* cursor_;
        std::size_t room_;
    };

    byte_output_array(void* data, std::size_t size) noexcept
        : byte_output(&buffer_), buffer_(data, size) {}

    char* cursor() const noexcept { return buffer_.cursor(); }
    std::size_t room() const noexcept { return buffer_.room(); }

private:
    buffer_type buffer_;
};

// An input stream over received bytes at the front of a deque. The bytes
// consumed through it are erased from the deque when it is destroyed; after
// a failed read nothing was consumed, so the incomplete record stays.
template <class Container>
class byte_input_vector : public byte_input {
public:
    class buffer_type final : public byte_input_buffer {
    public:
        buffer_type(Container& c, std::size_t start) noexcept
            : container_(&c), start_(start), offset_(start) {}
        std::size_t read(void* data, std::size_t size) override {
            if (size == 1 && offset_ < container_->size()) { // varints come byte by byte
                *static_cast<typename Container::value_type*>(data) = (*container_)[offset_++];
                return 1;
            }
            std::size_t left = container_->size() > offset_ ? container_->size() - offset_ : 0;
            std::size_t n = std::min(size, left);
            auto first = container_->begin() + static_cast<std::ptrdiff_t>(offset_);
            std::copy(first, first + static_cast<std::ptrdiff_t>(n),
                      static_cast<typename Container::value_type*>(data));
            offset_ += n;
            return n;
        }
        void unread(std::uint64_t size) override {
            offset_ -= static_cast<std::size_t>(std::min<std::uint64_t>(size, offset_ - start_));
        }
        std::size_t start() const noexcept { return start_; }
        std::size_t offset() const noexcept { return offset_; }
        Container& container() const noexcept { return *container_; }

    private:
        Container* container_;
        std::size_t start_;
        std::size_t offset_;
    };

    explicit byte_input_vector(Container& c, std::size_t start = 0)
        : byte_input(&buffer_), buffer_(c, start) {}
    ~byte_input_vector() {
        auto& c = buffer_.container();
        auto first = c.begin() + static_cast<std::ptrdiff_t>(buffer_.start());
        c.erase(first, first + static_cast<std::ptrdiff_t>(buffer_.offset() - buffer_.start()));
    }

    // Read offset from the deque's front.
    std::size_t offset() const noexcept { return buffer_.offset(); }

private:
    buffer_type buffer_;
};

} // namespace velbox::util
