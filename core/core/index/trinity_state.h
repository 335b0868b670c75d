// The saved state of the index: frames of item records, each closed by an
// end mark, the index version and an md5 of the frame.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include <boost/iostreams/categories.hpp>

#include "core/core/index/trinity.h"
#include "core/util/bytes.h"
#include "core/util/hashes.h"
#include "core/util/node_pool.h"

namespace velbox::core {

enum class trinity_format : int { previous = 0, current = 1 };

// Flag bits of a remote item's word <-> their saved code (shared with the
// remote index stream). Kinds sit in bits 0-1 of the code.
std::uint32_t encode_flag_code(std::uint32_t word);
std::uint32_t decode_flag_code(std::uint32_t code); // flag bits of the word only

// The sync time as the two's complement LEB128 of the saved value.
void write_sync_time(util::byte_output& out, const boost::posix_time::ptime& t);
bool read_sync_time(util::byte_input& in, boost::posix_time::ptime& t);

// Writes one item record; nothing for an item with neither remote nor stable side.
void write_item_record(util::byte_output& out, const util::path& p, const trinity_item& item,
                       trinity_format format);

// Both devices stop reading strings at this length.
inline constexpr std::size_t max_state_string = 102400;
// A record that has not ended within this many bytes is damage.
inline constexpr std::size_t max_state_record = 1 << 20;
// Reads a varint length and the string, keeping at most max_state_string
// bytes and passing over the rest.
bool read_capped_string(util::byte_input& in, std::string& s);

namespace trinity_detail {

// A queue in fixed chunks of their own mappings, added to at the back and
// taken from the front: a first frame holds every item of the index, and an
// item is never moved (moving an item copies its record). Emptied chunks go
// back at once.
template <class T>
class chunk_queue {
public:
    static constexpr std::size_t per_chunk =
        sizeof(T) < (std::size_t(2) << 20) ? (std::size_t(2) << 20) / sizeof(T) : 1;

    chunk_queue() = default;
    chunk_queue(const chunk_queue&) = delete;
    chunk_queue& operator=(const chunk_queue&) = delete;
    ~chunk_queue() { clear(); }

    bool empty() const noexcept { return chunks_.empty(); }
    std::size_t size() const noexcept { return size_; }
    T& front() noexcept { return chunks_.front()[head_]; }

    template <class... A>
    void emplace_back(A&&... a) {
        if (chunks_.empty() || tail_ == per_chunk) {
            chunks_.push_back(nullptr);
            try {
                chunks_.back() = util::large_allocator<T>().allocate(per_chunk);
            } catch (...) {
                chunks_.pop_back();
                throw;
            }
            tail_ = 0;
            if (chunks_.size() == 1)
                head_ = 0;
        }
        new (&chunks_.back()[tail_]) T(std::forward<A>(a)...);
        ++tail_;
        ++size_;
    }
    void pop_front() noexcept {
        chunks_.front()[head_].~T();
        ++head_;
        --size_;
        const bool last = chunks_.size() == 1;
        if (last ? head_ == tail_ : head_ == per_chunk) {
            util::large_allocator<T>().deallocate(chunks_.front(), per_chunk);
            chunks_.pop_front();
            head_ = 0;
        }
    }
    void clear() noexcept {
        while (!empty())
            pop_front();
    }

private:
    std::deque<T*> chunks_;
    std::size_t head_ = 0; // next item of the front chunk
    std::size_t tail_ = 0; // items placed in the back chunk
    std::size_t size_ = 0;
};

// The check sum of a frame's bytes, fed in order. Given a way to run jobs on
// another thread, it hashes there, in blocks copied as they come, beside the
// parse; whatever that thread has not taken by the end of the frame (or
// ever, or while too much waits) is hashed by the feeder, in order.
class frame_hasher;

} // namespace trinity_detail

// The full image of an index, built at once and read out chunk by chunk.
class trinity_source {
public:
    using char_type = char;
    using category = boost::iostreams::source_tag;

    class buffer_type final : public util::byte_output_buffer {
    public:
        std::size_t write(const void* data, std::size_t size) override;
        void rollback(std::uint64_t size) override;
        void append(const void* data, std::size_t size) { write(data, size); }
        const char* data() const { return data_.get(); }
        std::size_t size() const { return length_; }
        std::size_t capacity() const { return capacity_; }

    private:
        std::unique_ptr<char[]> data_;
        std::size_t capacity_ = 0;
        std::size_t length_ = 0;
    };

    trinity_source(trinity& index, const std::string& version,
                   trinity_format format = trinity_format::current);

    std::streamsize read(char* s, std::streamsize n);
    std::size_t image_length() const { return image_length_; }

private:
    util::md5_hasher hasher_;
    std::shared_ptr<buffer_type> buffer_;
    std::size_t position_ = 0;
    std::size_t image_length_ = 0;
    trinity_format format_;
    bool check_appended_ = false;
};

// What a state read learned about the file: the length of its complete
// frames and their number.
struct trinity_sink_data {
    std::uint64_t valid_length = 0;
    std::uint64_t frames = 0;
};

// Rebuilds an index from a state stream fed chunk by chunk. The records of a
// frame enter the index only once the frame's check value holds. Format
// errors throw boost::system::system_error (22) while the first frame is
// read; later they detach the sink, which keeps the last complete frame.
class trinity_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    trinity_sink(std::shared_ptr<trinity> index, trinity_format format,
                 std::shared_ptr<trinity_sink_data> data);
    trinity_sink(std::shared_ptr<trinity> index, trinity_format format)
        : trinity_sink(std::move(index), format, nullptr) {}

    std::streamsize write(const char* s, std::streamsize n);
    // The end of the input: a first frame that never completed leaves the
    // index empty, and says so in the index's log.
    void close();
    bool detached() const { return !state_->index; }
    // Runs jobs on another thread: the frames' check sums are computed there,
    // beside the parse. Before the first write.
    using side_post = std::function<void(std::function<void()>)>;
    void use_side_thread(side_post post);
    bool first_frame_done() const { return state_->first_frame_done; }

private:
    // A record waiting for its frame's check value; its path text lies in
    // the state's pending_text.
    struct pending_record {
        std::size_t text_at = 0;
        std::size_t text_length = 0;
        trinity_item item;
    };
    struct state {
        std::shared_ptr<trinity_detail::frame_hasher> hasher;
        std::shared_ptr<trinity> index;
        std::shared_ptr<trinity_sink_data> data;
        // The bytes of a record that a write cut, carried to the next.
        std::vector<char> unparsed;
        // The bytes being read: the caller's, or `unparsed` joined with
        // their start; those before `parsed` are already taken.
        const char* view = nullptr;
        std::size_t view_size = 0;
        std::size_t parsed = 0;
        // Taken bytes before this one are fed to the hasher: the records of
        // one write are hashed as one run, not record by record.
        std::size_t hashed = 0;
        bool first_frame_done = false;
        std::uint64_t consumed = 0;
        trinity_detail::chunk_queue<pending_record> pending;
        std::vector<char, util::large_allocator<char>> pending_text;
        // An index that starts empty gets its first frame built in an index
        // of its own, handed over whole once the check value holds.
        std::unique_ptr<trinity> staging;
        trinity::node* staging_folder = nullptr; // folder of the last new node
        std::string staging_folder_text;
        // Where each staged item takes the frame's version, while every
        // staged record made a node of its own in place.
        std::vector<util::shared_text*, util::large_allocator<util::shared_text*>> staging_slots;
        bool staging_slots_whole = true;
        trinity_format format;
    };
    void parse(const char* s, std::size_t n);
    void parse_view(const char* data, std::size_t size);
    void parse_records();
    void hash_taken();
    std::shared_ptr<state> state_;
};

// The whole image of an index in one byte vector (end mark, version and md5 included).
std::vector<char> serialize_image(trinity& index, trinity_format format = trinity_format::current);

} // namespace velbox::core
