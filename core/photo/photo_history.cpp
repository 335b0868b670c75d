#include "core/photo/photo_history.h"

#include "core/linux/file_writer.h"
#include "core/util/bytes.h"
#include "core/util/file_status.h"
#include "core/util/path.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

namespace velbox::core::detail {

namespace {

constexpr unsigned history_file_count = 10;
constexpr std::uint64_t history_read_buffer = 16384;
constexpr std::uint64_t history_write_buffer = 16384;
// A record that joins a waiting batch starts a new file past this size.
constexpr std::uint64_t history_file_limit = 262144;
constexpr char history_bel = '\x07';

std::string history_path(const std::string& folder, unsigned number) {
    return (util::path(folder) / util::path(history_file_name(number))).string();
}

bool history_is_regular(const std::string& p, std::uint64_t* size = nullptr) {
    util::file_status st;
    boost::system::error_code ec;
    if (!util::get_file_status(st, ec, util::path(p), true) || !st.kind.is_regular())
        return false;
    if (size)
        *size = st.size;
    return true;
}

bool history_is_directory(const std::string& p) {
    util::file_status st;
    boost::system::error_code ec;
    return util::get_file_status(st, ec, util::path(p), true) && st.kind.is_directory();
}

bool same_history_folder(const std::string& a, const std::string& b) {
    return boost::filesystem::path(a) == boost::filesystem::path(b);
}

std::uint64_t varint_length(std::uint64_t v) {
    std::uint64_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

std::uint64_t history_record_length(const std::string& name, std::uint64_t size) {
    return varint_length(name.size()) + name.size() + varint_length(size) + 32;
}

} // namespace

std::string history_file_name(unsigned number) {
    char text[16];
    std::snprintf(text, sizeof text, "~history-%03u", number);
    return text;
}

util::md5 history_item_key(const std::string& name, std::uint64_t size) {
    return util::compute_md5(name + "/" + std::to_string(size));
}

class photo_history::implementation : public std::enable_shared_from_this<implementation> {
public:
    implementation(boost::asio::io_service& io, std::ostream& log) : io_(io), log_(log) {}

    struct history_item {
        util::md5 hash_;
        std::string name;
        std::uint64_t size = 0;
        util::sha256 sha256_hash_;
    };
    struct hash_tag {};
    struct sha256_tag {};
    using item_set = boost::multi_index_container<
        history_item,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_non_unique<
                boost::multi_index::tag<hash_tag>,
                boost::multi_index::member<history_item, util::md5, &history_item::hash_>,
                util::md5::hash>,
            boost::multi_index::hashed_non_unique<
                boost::multi_index::tag<sha256_tag>,
                boost::multi_index::member<history_item, util::sha256,
                                           &history_item::sha256_hash_>,
                util::sha256::hash>>>;

    // Decodes the records of one file as its bytes arrive. A record that has
    // not fully arrived waits in the queue for the next run.
    class history_sink {
    public:
        explicit history_sink(std::shared_ptr<item_set> items) : items_(std::move(items)) {}
        std::int64_t write(const char* data, std::size_t n) {
            queue_.insert(queue_.end(), data, data + n);
            for (;;) {
                history_item item;
                util::byte_input_vector<std::deque<char>> in(queue_);
                // The whole name, however long: a shorter read would take the
                // rest of the name for the next fields.
                in >> item.name >> item.size >> item.sha256_hash_;
                if (in.failed)
                    break;
                item.hash_ = history_item_key(item.name, item.size);
                items_->insert(std::move(item));
            }
            return static_cast<std::int64_t>(n);
        }
        void flush() {}

    private:
        std::shared_ptr<item_set> items_;
        std::deque<char> queue_;
    };

    struct open_request {
        std::string folder;
        open_handler handler;
        std::shared_ptr<core::file_reader> reader;
    };

    struct buffer_type {
        std::vector<char> bytes;
        std::uint64_t end_size = 0;
        bool ready = false;
        bool writing = false;
        bool new_file = false;
        std::uint64_t read_pos = 0;
        // The file its write went to, once it started.
        std::string path;

        std::size_t read(char* out, std::size_t n) {
            std::size_t left = bytes.size() - static_cast<std::size_t>(read_pos);
            std::size_t m = std::min(n, left);
            std::memcpy(out, bytes.data() + read_pos, m);
            read_pos += m;
            return m;
        }
    };
    using buffer_ptr = std::shared_ptr<buffer_type>;

    struct writer_type {
        writer_type(boost::asio::io_service& io, std::string p, std::uint64_t at)
            : writer(std::make_shared<core::file_writer>(io, p, history_write_buffer)),
              path(std::move(p)), offset(at) {}
        std::shared_ptr<core::file_writer> writer;
        std::string path;
        std::uint64_t offset;
    };

    // --- operations (each takes the mutex) ---
    void open(const std::string& requested, open_handler handler) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!folder_.empty() && same_history_folder(requested, folder_)) {
            if (closing_) {
                pending_opens_.push_back(open_request{requested, std::move(handler), nullptr});
                return;
            }
            ++locks_;
            if (release_timer_armed_)
                timer_.reset();
            post_open(std::move(handler), {});
            return;
        }
        if (!folder_.empty()) {
            if (locks_ != 0) {
                post_open(std::move(handler), boost::asio::error::operation_aborted);
                return;
            }
            pending_opens_.push_back(open_request{requested, std::move(handler), nullptr});
            if (!closing_) {
                closing_ = true;
                flush_buffers();
            }
            return;
        }
        if (pending_opens_.empty()) {
            pending_opens_.push_back(open_request{requested, std::move(handler), nullptr});
            load();
            return;
        }
        if (!same_history_folder(pending_opens_.back().folder, requested)) {
            // Superseded: the load in progress ends at its next completion.
            pending_opens_.back().reader.reset();
            pending_opens_.push_back(open_request{requested, std::move(handler), nullptr});
            load();
            return;
        }
        pending_opens_.push_back(open_request{requested, std::move(handler), nullptr});
    }

    bool lock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (folder_.empty() || closing_) {
            log_ << "HISTORY lock failed" << std::endl;
            return false;
        }
        log_ << "HISTORY locking, locks = " << locks_ << std::endl;
        ++locks_;
        if (release_timer_armed_)
            timer_.reset();
        return true;
    }

    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        log_ << "HISTORY releasing, locks = " << locks_ << std::endl;
        if (locks_ > 0)
            --locks_;
        if (locks_ == 0 && !folder_.empty() && !closing_)
            flush_buffers();
    }

    bool contains_sha256(const util::sha256& digest) {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.get<sha256_tag>().count(digest) != 0;
    }

    bool contains_name_size(const std::string& name, std::uint64_t size) {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.get<hash_tag>().count(history_item_key(name, size)) != 0;
    }

    void add(const std::string& name, std::uint64_t size, const util::sha256& digest) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (folder_.empty() || closing_)
            return;
        items_.insert(history_item{history_item_key(name, size), name, size, digest});
        append_record(name, size, digest);
    }

    void flush() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!folder_.empty() && !closing_) {
            closing_ = true;
            flush_buffers();
        }
    }

    bool is_open() {
        std::lock_guard<std::mutex> guard(mutex_);
        return !folder_.empty();
    }

    void set_timer_durations(boost::posix_time::time_duration buffer,
                             boost::posix_time::time_duration release) {
        std::lock_guard<std::mutex> guard(mutex_);
        buffer_delay_ = buffer;
        release_delay_ = release;
    }

private:
    void post_open(open_handler handler, boost::system::error_code ec) {
        io_.post([handler = std::move(handler), ec] { handler(ec); });
    }

    // --- loading ---
    void load() {
        loading_ = std::make_shared<item_set>();
        load_folder_ = pending_opens_.back().folder;
        for (unsigned n = 0; n < history_file_count; ++n)
            if (read_file(n))
                return;
        if (history_is_directory(load_folder_)) {
            folder_ = load_folder_;
            items_ = std::move(*loading_);
        }
        loading_.reset();
        finish_load();
    }

    bool read_file(unsigned n) {
        std::string p = history_path(load_folder_, n);
        if (!history_is_regular(p))
            return false;
        auto sink = std::make_shared<history_sink>(loading_);
        auto reader = std::make_shared<core::file_reader>(io_, p, history_read_buffer);
        pending_opens_.back().reader = reader;
        std::weak_ptr<core::file_reader> weak = reader;
        auto self = shared_from_this();
        auto items = loading_;
        reader->async_read(*sink, core::file_reader::everything, 0,
                           [self, weak, sink, items, n](const boost::system::error_code&,
                                                        std::uint64_t bytes) {
                               self->on_read(weak, items, n, bytes);
                           });
        log_ << "HISTORY reading file \"" << history_file_name(n) << "\"" << std::endl;
        return true;
    }

    void on_read(const std::weak_ptr<core::file_reader>& weak,
                 const std::shared_ptr<item_set>& items, unsigned n, std::uint64_t bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!weak.lock() || items != loading_) {
            log_ << "HISTORY file \"" << history_file_name(n) << "\" read cancelled" << std::endl;
            return;
        }
        log_ << "HISTORY file \"" << history_file_name(n) << "\" " << bytes << " bytes read"
             << std::endl;
        for (unsigned next = n + 1; next < history_file_count; ++next)
            if (read_file(next))
                return;
        items_ = std::move(*loading_);
        loading_.reset();
        folder_ = load_folder_;
        finish_load();
    }

    void finish_load() {
        if (folder_.empty())
            log_ << "HISTORY initialization failed" << std::endl;
        else if (!items_.empty())
            log_ << "HISTORY " << items_.size() << " items read" << std::endl;
        else
            log_ << "HISTORY empty" << std::endl;
        auto requests = std::move(pending_opens_);
        pending_opens_.clear();
        for (auto& r : requests) {
            if (!folder_.empty() && same_history_folder(r.folder, folder_)) {
                ++locks_;
                post_open(std::move(r.handler), {});
            } else {
                post_open(std::move(r.handler), boost::asio::error::operation_aborted);
            }
        }
    }

    // --- adding and writing ---
    buffer_ptr new_buffer(std::uint64_t at) {
        auto b = std::make_shared<buffer_type>();
        b->end_size = at;
        b->new_file = at == 0;
        return b;
    }

    void append_record(const std::string& name, std::uint64_t size, const util::sha256& digest) {
        const std::uint64_t length = history_record_length(name, size);
        if (buffers_.empty()) {
            if (!writer_)
                writer_ = open_last_file();
            buffers_.push_back(new_buffer(writer_->offset));
        } else {
            auto last = buffers_.back();
            if (last->end_size + length > history_file_limit) {
                last->ready = true;
                write_next();
                buffers_.push_back(new_buffer(0));
            } else if (last->ready) {
                buffers_.push_back(new_buffer(last->end_size));
            }
        }
        auto& b = *buffers_.back();
        util::byte_output_vector<std::vector<char>> out(b.bytes);
        out << name << size << digest;
        b.end_size += length;
        if (timer_ && !release_timer_armed_)
            return;
        set_timer(buffer_delay_, buffers_.back());
    }

    // The writer that continues the highest-numbered history file.
    std::shared_ptr<writer_type> open_last_file() {
        for (unsigned n = history_file_count; n-- > 0;) {
            std::uint64_t size = 0;
            std::string p = history_path(folder_, n);
            if (history_is_regular(p, &size))
                return std::make_shared<writer_type>(io_, p, size);
        }
        return std::make_shared<writer_type>(io_, history_path(folder_, 0), 0);
    }

    void rotate() {
        if (writer_) {
            log_ << "HISTORY file is full" << std::endl;
            writer_->writer->close();
            writer_.reset();
        }
        std::vector<unsigned> present;
        for (unsigned n = 0; n < history_file_count && history_is_regular(history_path(folder_, n));
             ++n)
            present.push_back(n);
        if (present.size() == history_file_count) {
            log_ << "HISTORY removing file \"" << history_file_name(0) << "\"" << std::endl;
            boost::system::error_code ignored;
            boost::filesystem::remove(history_path(folder_, 0), ignored);
            present.erase(present.begin());
        }
        for (unsigned i = 0; i < present.size(); ++i) {
            if (present[i] == i)
                continue;
            log_ << "HISTORY renaming file \"" << history_file_name(present[i]) << "\" to \""
                 << history_file_name(i) << "\"" << std::endl;
            boost::system::error_code ignored;
            boost::filesystem::rename(history_path(folder_, present[i]), history_path(folder_, i),
                                      ignored);
        }
        writer_ = std::make_shared<writer_type>(
            io_, history_path(folder_, static_cast<unsigned>(present.size())), 0);
    }

    void write_next() {
        timer_.reset();
        if (buffers_.empty()) {
            on_queue_empty();
            return;
        }
        auto b = buffers_.front();
        if (!b->ready || b->writing)
            return;
        if (b->new_file) {
            rotate();
            // A retry of this buffer continues the file made for it.
            b->new_file = false;
        } else if (!writer_) {
            // After a failed write: the file this buffer belongs to, at the
            // offset where its bytes go.
            std::string p = !b->path.empty() ? b->path : last_path_;
            if (p.empty())
                p = history_path(folder_, 0);
            writer_ = std::make_shared<writer_type>(io_, p, b->end_size - b->bytes.size());
        }
        last_path_ = writer_->path;
        b->path = writer_->path;
        b->writing = true;
        b->read_pos = 0;
        auto w = writer_;
        std::weak_ptr<writer_type> weak = w;
        auto self = shared_from_this();
        const std::uint64_t count = b->bytes.size();
        w->writer->async_write(
            *b, count, w->offset,
            [self, weak, b, count](const boost::system::error_code& ec, std::uint64_t written) {
                boost::system::error_code result = ec;
                if (!result && written < count)
                    result = boost::system::errc::make_error_code(
                        boost::system::errc::invalid_argument);
                self->on_write(weak, b, result, written);
            });
        log_ << "HISTORY writing " << count << " bytes" << std::endl;
    }

    void on_write(const std::weak_ptr<writer_type>& weak, const buffer_ptr& b,
                  boost::system::error_code ec, std::uint64_t written) {
        std::lock_guard<std::mutex> guard(mutex_);
        b->writing = false;
        auto w = weak.lock();
        if (!w) {
            log_ << "HISTORY write cancelled" << std::endl;
            return;
        }
        // The file stream keeps what it was given until it is closed; a batch
        // counts as written once it is in the file. The next write opens the
        // file again.
        if (!ec)
            ec = w->writer->close();
        if (ec) {
            log_ << "HISTORY write" << " error " << history_bel << " (\"" << ec.value() << ", "
                 << ec.message() << "\")" << std::endl;
            if (writer_ == w)
                writer_.reset();
            set_timer(buffer_delay_, b);
            return;
        }
        w->offset += written;
        log_ << "HISTORY " << written << " bytes written" << std::endl;
        if (!buffers_.empty() && buffers_.front() == b)
            buffers_.pop_front();
        if (buffers_.empty()) {
            on_queue_empty();
        } else if (buffers_.front()->ready) {
            write_next();
        } else {
            set_timer(buffer_delay_, buffers_.front());
        }
    }

    void flush_buffers() {
        log_ << "HISTORY flushing" << std::endl;
        timer_.reset();
        for (auto& b : buffers_)
            b->ready = true;
        // Also a buffer that waits for the retry of a failed write goes now,
        // so that a close completes.
        write_next();
    }

    void on_queue_empty() {
        if (closing_) {
            folder_.clear();
            items_.clear();
            writer_.reset();
            last_path_.clear();
            closing_ = false;
            log_ << "HISTORY closed" << std::endl;
        }
        if (!pending_opens_.empty())
            load();
        else if (locks_ == 0 && !folder_.empty())
            set_timer(release_delay_, nullptr);
    }

    // --- the timer slot ---
    void set_timer(boost::posix_time::time_duration delay, const buffer_ptr& b) {
        auto t = std::make_shared<boost::asio::deadline_timer>(io_, delay);
        timer_ = t;
        release_timer_armed_ = !b;
        log_ << (b ? "HISTORY setting buffer timer" : "HISTORY setting release timer")
             << std::endl;
        std::weak_ptr<boost::asio::deadline_timer> weak = t;
        auto self = shared_from_this();
        t->async_wait([self, weak, b](const boost::system::error_code&) { self->on_timer(weak, b); });
    }

    void on_timer(const std::weak_ptr<boost::asio::deadline_timer>& weak, const buffer_ptr& b) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto t = weak.lock();
        if (!t || t != timer_) {
            log_ << (b ? "HISTORY buffer timer cancelled" : "HISTORY release timer cancelled")
                 << std::endl;
            return;
        }
        timer_.reset();
        if (b) {
            log_ << "HISTORY buffer timer signaled" << std::endl;
            b->ready = true;
            write_next();
        } else {
            log_ << "HISTORY release timer signaled" << std::endl;
            folder_.clear();
            items_.clear();
            writer_.reset();
            last_path_.clear();
        }
    }

    boost::asio::io_service& io_;
    std::ostream& log_;
    std::mutex mutex_;
    std::list<open_request> pending_opens_;
    std::string folder_;
    std::uint64_t locks_ = 0;
    item_set items_;
    std::list<buffer_ptr> buffers_;
    std::shared_ptr<boost::asio::deadline_timer> timer_;
    bool release_timer_armed_ = false;
    bool closing_ = false;
    std::shared_ptr<writer_type> writer_;

    // The load in progress: its folder and the set it fills.
    std::string load_folder_;
    std::shared_ptr<item_set> loading_;
    // The file the last write went to.
    std::string last_path_;
    boost::posix_time::time_duration buffer_delay_ = boost::posix_time::seconds(5);
    boost::posix_time::time_duration release_delay_ = boost::posix_time::seconds(15);
};

photo_history::photo_history(boost::asio::io_service& io, std::ostream& log)
    : impl_(std::make_shared<implementation>(io, log)) {}

photo_history::~photo_history() {
    impl_->flush();
}

void photo_history::open(const std::string& folder, open_handler handler) {
    impl_->open(folder, std::move(handler));
}
bool photo_history::lock() {
    return impl_->lock();
}
void photo_history::release() {
    impl_->release();
}
bool photo_history::contains_sha256(const util::sha256& digest) {
    return impl_->contains_sha256(digest);
}
bool photo_history::contains_name_size(const std::string& name, std::uint64_t size) {
    return impl_->contains_name_size(name, size);
}
void photo_history::add(const std::string& name, std::uint64_t size, const util::sha256& digest) {
    impl_->add(name, size, digest);
}
void photo_history::flush() {
    impl_->flush();
}
bool photo_history::is_open() {
    return impl_->is_open();
}
void photo_history::set_timer_durations(boost::posix_time::time_duration buffer,
                                        boost::posix_time::time_duration release) {
    impl_->set_timer_durations(buffer, release);
}

boost::posix_time::ptime photo_history::latest_write_time(const std::string& folder) {
    boost::posix_time::ptime latest(boost::posix_time::neg_infin);
    if (folder.empty())
        return latest;
    bool found = false;
    std::time_t best = 0;
    for (unsigned n = 0; n < history_file_count; ++n) {
        struct stat st;
        if (::stat(history_path(folder, n).c_str(), &st) != 0)
            continue;
        if (!found || st.st_mtime > best)
            best = st.st_mtime;
        found = true;
    }
    if (found)
        latest = boost::posix_time::from_time_t(best);
    return latest;
}

} // namespace velbox::core::detail
