/*
 * Keeps many digests in one bucket file: records from offset 0, each tying a content and file
 * version to a digest's place, then a checksummed trailer, then the digests behind the space
 * reserved for records. Opening parses the file chunk by chunk until a trailer checks out. New
 * content has its digest written and flushed first; its record then joins a buffer that goes out
 * with a fresh trailer over the old one. One mutex guards the shared state, and one write runs at
 * a time. digest_bucket forwards to an implementation object that it replaces on each open or
 * create.
 */
#include "core/core/digest/digest_bucket.h"
#include "core/util/system_error.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/function/function_base.hpp>
#include <boost/system/system_error.hpp>

#include "core/core/digest/digest_stream.h"
#include "core/linux/posix_file.h"
#include "core/util/node_pool.h"
#include "core/util/varint.h"

namespace velbox::core {

using util::file_status;

// Fourteen characters and the closing NUL. The tag is fed to the checksum but not written to the
// file, whose first byte already belongs to a record or the trailer; changing it makes the
// trailers of existing files fail their check.
const char bucket_version_tag[15] = "velbox-digest1";

namespace {

using boost::system::error_code;

using util::system_error_code;

// Opening takes a read shorter than this for the end of the file, so the size asked for and the
// size compared must stay the same.
constexpr std::size_t chunk_size = 4096;
// No file offset lies past this (off_t is signed).
constexpr std::uint64_t max_file_offset = std::numeric_limits<std::int64_t>::max();
// 0.2 seconds, counted from when the timer is armed, in which further records can join the same
// write.
constexpr std::uint64_t flush_delay_us = 200000;
// A stored digest longer than this is taken for damage, not read: it would
// stand for a file of more than 10 TB.
constexpr std::uint64_t max_digest_bytes = 64ull << 20;

// The difference between more and bad decides whether opening reads another chunk or gives the
// file up.
enum class varint_read { done, more, bad };

// Reads an unsigned LEB128 value. No writer makes one longer than ten bytes;
// a longer run is damage, and waiting for its end would keep every further
// chunk of the file in memory and scan it again each time.
varint_read read_varint(const unsigned char* p, std::size_t n, std::size_t& at,
                        std::uint64_t& out) {
    // Seven bits a byte, lowest first: the bytes 0xAC 0x02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    // `at` and `out` change only when the value is complete, so a caller can retry from the same
    // place once more bytes are there.
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (std::size_t i = at; i < n; ++i) {
        if (i - at == util::max_varint_size)
            return varint_read::bad;
        v |= static_cast<std::uint64_t>(p[i] & 0x7f) << (shift % 64);
        shift += 7;
        if (!(p[i] & 0x80)) {
            at = i + 1;
            out = v;
            return varint_read::done;
        }
    }
    // The loop can also run out of input exactly at the longest length with every byte asking for
    // another; no further byte could make that valid, so it is already bad.
    return n - at >= util::max_varint_size ? varint_read::bad : varint_read::more;
}

// Layout of a record: digest offset, 32 bytes of sha256, 16 bytes of md5, then device, inode,
// mtime and size. parse_records reads the same order, so the two must change together. The offset
// must not be 0, because a leading zero marks the trailer.
std::vector<unsigned char> make_record(std::uint64_t digest_offset, const util::sha256& sha,
                                       const util::md5& md5, const file_status& s) {
    std::vector<unsigned char> r;
    r.reserve(80);
    util::append_varint(r, digest_offset);
    r.insert(r.end(), sha.data(), sha.data() + 32);
    r.insert(r.end(), md5.data(), md5.data() + 16);
    util::append_varint(r, s.id.device);
    util::append_varint(r, s.id.inode);
    // A time before 1970 wraps to a large unsigned value, -1 to 2^64 - 1 for example, and takes
    // ten bytes; the cast back in parse_records restores the sign.
    util::append_varint(r, static_cast<std::uint64_t>(s.mtime));
    util::append_varint(r, s.size);
    return r;
}

} // namespace

std::string format_bucket_number(std::uint32_t number) {
    char buf[16];
    // Pads to at least three digits and does not cut longer numbers: 7 gives "007" and 1234 gives
    // "1234" behind the prefix. Ten digits, the most a 32-bit number has, fit the buffer.
    std::snprintf(buf, sizeof buf, "%03u", number);
    return std::string(bucket_file_prefix) + buf;
}

// Accepts the prefix in either letter case followed by one or more decimal digits; the prefix
// alone is refused. The number of digits is not limited, so a name that passes need not fit a
// 32-bit number.
bool is_bucket_name(const std::string& name) {
    const std::string prefix = bucket_file_prefix;
    if (name.size() <= prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// The length depends on the limit alone, not on how many records there are. A limit of 1000 needs
// a two-byte varint, so its trailer has 1 + 2 + 32 = 35 bytes and the digest area begins at 1035.
std::uint64_t bucket_trailer_length(std::uint64_t size_limit) {
    unsigned char buf[util::max_varint_size];
    return 1 + util::encode_varint(size_limit, buf) + 32;
}

std::vector<unsigned char> bucket_trailer(const util::sha256_hasher& running,
                                          std::uint64_t size_limit) {
    std::vector<unsigned char> t;
    // Stands where a record would have its digest offset. Real digests lie behind the trailer and
    // so have offsets above 0, which lets the parser tell the two apart.
    t.push_back(0);
    util::append_varint(t, size_limit);
    // Works on a copy, so that the caller's hasher can go on with further records. The sum covers
    // the tag, the records, the zero byte and the limit, but not the digests.
    util::sha256_hasher h(running);
    h.update(t.data(), t.size());
    const util::sha256& sum = h.finish();
    t.insert(t.end(), sum.data(), sum.data() + 32);
    return t;
}

// Decides whether a record for this file already exists. A changed mtime or size makes another
// version even with the same id, and then the same content gets a further record.
bool same_file_version(const file_status& a, const file_status& b) {
    return a.kind.kind() == b.kind.kind() && a.id == b.id && a.mtime == b.mtime && a.size == b.size;
}

// Pending file operations hold this object through shared_from_this, so it may outlive the
// digest_bucket that made it. Their completions also hold the file they were started on and
// compare it with file_: a mismatch means the bucket was closed meanwhile, and the callers get
// ECANCELED.
class digest_bucket::implementation : public std::enable_shared_from_this<implementation> {
public:
    // The bucket writes no log lines of its own: its owner logs the outcomes.
    implementation(boost::asio::io_service& io, std::ostream*) : io_(io) {}

    void async_open(const std::string& path, handler h);
    void async_create(const std::string& path, std::uint64_t limit, handler h);
    void async_read(const util::sha256& key, read_handler h);
    bool add_item(const file_status& s, const util::sha256& key, handler h);
    bool add(const file_status& s, const digest_ptr& d, handler h);
    void commit();
    void close();
    bucket_stats stats() const;
    void for_each_item(const item_function& f) const;

private:
    using lock = std::unique_lock<std::mutex>;
    using file_ptr = std::shared_ptr<pos::posix_file>;
    using work_ptr = std::shared_ptr<boost::asio::io_service::work>;

    // The place of one content for one file version. Further versions added later copy the offset
    // of the first item with that sha256, so they share one stored digest.
    struct bucket_item {
        file_status status;
        util::md5 md5;
        std::uint64_t offset = 0;
    };
    // What an accepted record changed, so that a record that never reaches
    // the file can be taken back out of the map and the counters.
    struct undo_info {
        util::sha256 key;
        file_status status;
        std::uint64_t length = 0;
    };
    // Ops leave the queue in the order they came. One with an offset writes its digest before its
    // record is buffered; one without only waits its turn, so that its record cannot get ahead of
    // the digest it points at.
    struct bucket_op {
        std::vector<unsigned char> record; // empty: a commit marker
        digest_ptr digest;
        std::uint64_t offset = 0; // where to write the digest; 0: nothing to write
        handler done;
        undo_info undo;
    };
    // Records gathered for one write; handlers and undos have one entry for each record in bytes.
    // flush appends the trailer to bytes, so the length of the records has to be noted before
    // that.
    struct write_buffer {
        std::vector<unsigned char> bytes;
        std::vector<handler> handlers;
        std::vector<undo_info> undos;
    };

    void open_file(const std::string& path);
    // Handlers are posted instead of called, because most callers hold the mutex here, and a
    // handler that called back into the bucket would lock it a second time. An empty handler is
    // skipped.
    void post(const handler& h, const error_code& ec) {
        if (h)
            io_.post([h, ec] { h(ec); });
    }
    // Held by the completion of a file operation, this keeps the io_service's run() from returning
    // for lack of work before the operation is finished.
    work_ptr keep_busy() { return std::make_shared<boost::asio::io_service::work>(io_); }

    void read_chunk(std::uint64_t offset, const handler& h);
    void on_open_chunk(const error_code& ec, std::size_t n, std::uint64_t offset,
                       const std::shared_ptr<std::vector<unsigned char>>& chunk,
                       const file_ptr& file, const handler& h);
    // Parses what the chunks brought; 1: valid trailer, -1: damaged (bad checksum,
    // overlong varint), 0: need more.
    int parse_records();

    void push_op(bucket_op op);
    void pop_front_op();
    void append(bucket_op& op);
    void arm_flush_timer();
    void on_flush_timer();
    void flush();
    void pump();
    void on_block_written(const error_code& ec, std::size_t written,
                          const std::shared_ptr<write_buffer>& buffer, std::size_t n,
                          const file_ptr& file);
    void on_digest_written(const error_code& ec, std::size_t written, std::size_t size,
                           const file_ptr& file);
    void fail_all(const error_code& ec);
    void rollback(const undo_info& u);
    void remember_item(const util::sha256& key, const bucket_item& item) {
        items_map_.emplace(key, item); // behind the equal keys
    }

    boost::asio::io_service& io_;
    mutable std::mutex mutex_;

    // One node for each record of the file, for as long as the bank runs:
    // from the pool of long-lived objects, as the bank's entries.
    std::multimap<util::sha256, bucket_item, std::less<util::sha256>,
                  util::pool_allocator<std::pair<const util::sha256, bucket_item>>>
        items_map_;
    file_ptr file_;
    std::uint64_t items_ = 0;
    // Bytes of all accepted records, also those still queued or buffered, so that the limit counts
    // them before they are written.
    std::uint64_t used_ = 0;
    std::uint64_t limit_ = 0;
    // Where the written records end and the current trailer begins. It moves only after a
    // successful write and lags behind used_ while records wait.
    std::uint64_t write_pos_ = 0;
    // Where the next new digest goes. It is 0 until an open or create has finished, which add
    // takes as not ready.
    std::uint64_t digest_end_ = 0;
    // Hash of the tag and the records up to write_pos_, without a trailer. It must advance by
    // exactly the bytes written, or the next trailer would not match the file.
    util::sha256_hasher running_;
    std::shared_ptr<write_buffer> pending_;
    std::shared_ptr<boost::asio::deadline_timer> timer_;
    std::deque<bucket_op> queue_;
    // Queued ops by the sha256 of their digest: how many, and the digest.
    std::unordered_map<util::sha256, std::pair<std::size_t, digest_ptr>, util::sha256::hash>
        queued_;
    // Set while a digest, a block of records or the first trailer is being written; reads do not
    // set it. flush and pump return while it is set, and the completion starts the next step.
    bool in_flight_ = false;
    // Lets flush write although the timer is still armed. It stays set if a write is in flight
    // when the timer fires, so that the buffer goes out at the next chance.
    bool forced_ = false;

    // Opening: unparsed bytes of the chunks read so far, and where the
    // records read so far place their digests.
    std::vector<unsigned char> parse_;
    std::size_t parse_at_ = 0;
    // Starts at the largest value so that the first record's offset replaces it.
    std::uint64_t lowest_offset_ = ~std::uint64_t(0);
};

// Resets the parse and position state; a path gives a fresh file object that is not opened yet,
// and an empty one leaves the bucket closed. The hasher must get the tag again here, before the
// first record or trailer is hashed.
void digest_bucket::implementation::open_file(const std::string& path) {
    items_map_.clear();
    if (path.empty())
        file_.reset();
    else
        file_ = std::make_shared<pos::posix_file>(io_);
    running_.reset();
    running_.update(bucket_version_tag, bucket_version_tag_length);
    items_ = used_ = limit_ = write_pos_ = digest_end_ = 0;
    lowest_offset_ = ~std::uint64_t(0);
    parse_.clear();
    parse_at_ = 0;
}

void digest_bucket::implementation::async_open(const std::string& path, handler h) {
    lock l(mutex_);
    if (file_) {
        post(h, system_error_code(EINVAL));
        return;
    }
    open_file(path);
    auto self = shared_from_this();
    auto file = file_;
    file_->async_open(path, false, [self, file, h, work = keep_busy()](const error_code& ec) {
        lock l(self->mutex_);
        // close() may have run while the file was being opened; carrying on would fill a bucket
        // its owner has given up.
        if (self->file_ != file) {
            self->post(h, system_error_code(ECANCELED));
            return;
        }
        if (ec) {
            self->open_file("");
            self->post(h, ec);
            return;
        }
        self->read_chunk(0, h);
    });
}

// The completion shares ownership of the chunk, which must stay alive until the read has filled
// it.
void digest_bucket::implementation::read_chunk(std::uint64_t offset, const handler& h) {
    auto chunk = std::make_shared<std::vector<unsigned char>>(chunk_size);
    auto self = shared_from_this();
    auto file = file_;
    file_->async_read(
        chunk->data(), chunk_size, offset,
        [self, file, chunk, offset, h, work = keep_busy()](const error_code& ec, std::size_t n) {
            self->on_open_chunk(ec, n, offset, chunk, file, h);
        });
}

int digest_bucket::implementation::parse_records() {
    const unsigned char* p = parse_.data();
    const std::size_t n = parse_.size();
    for (;;) {
        // Parsing starts at the last whole record each time. A record cut by the end of a chunk is
        // read again from its first byte when more has come, and neither the hasher nor the
        // counters have seen it before.
        std::size_t at = parse_at_;
        std::uint64_t first;
        // Reads one varint field; anything but a whole value ends the parse.
        auto field = [&](std::uint64_t& v) { return read_varint(p, n, at, v); };
        auto verdict = [](varint_read r) { return r == varint_read::bad ? -1 : 0; };
        if (auto r = field(first); r != varint_read::done)
            return verdict(r);
        if (first != 0) {
            // 32 bytes of sha256 and 16 of md5 have to be there before they are copied.
            if (n - at < 48)
                return 0;
            util::sha256 sha;
            util::md5 md5;
            std::memcpy(sha.data(), p + at, 32);
            std::memcpy(md5.data(), p + at + 32, 16);
            at += 48;
            std::uint64_t dev, ino, mtime, size;
            for (std::uint64_t* v : {&dev, &ino, &mtime, &size})
                if (auto r = field(*v); r != varint_read::done)
                    return verdict(r);
            // Hashes the bytes as they stand in the file, not a new encoding of the values, since
            // the checksum was made over those bytes.
            running_.update(p + parse_at_, at - parse_at_);
            bucket_item item;
            item.status = file_status(util::file_kind_regular, util::file_id(dev, ino), size,
                                      static_cast<std::int64_t>(mtime));
            item.md5 = md5;
            item.offset = first;
            remember_item(sha, item);
            ++items_;
            used_ += at - parse_at_;
            // A digest that would end past any file offset is damage: new
            // digests behind it would wrap into the records.
            const std::uint64_t length = digest::stream_size_for(size);
            if (first > max_file_offset - length)
                return -1;
            digest_end_ = std::max(digest_end_, first + length);
            lowest_offset_ = std::min(lowest_offset_, first);
            parse_at_ = at;
            continue;
        }
        std::uint64_t limit;
        if (auto r = field(limit); r != varint_read::done)
            return verdict(r);
        if (n - at < 32)
            return 0;
        // parse_at_ is still at the zero byte, so this adds the zero byte and the limit to the
        // records, as bucket_trailer does.
        util::sha256_hasher check(running_);
        check.update(p + parse_at_, at - parse_at_);
        const util::sha256& sum = check.finish();
        if (std::memcmp(sum.data(), p + at, 32) != 0)
            return -1;
        // The records must fit the area their trailer declares, and every
        // digest lie behind the largest trailer: else new records and
        // digests would overwrite each other.
        const std::uint64_t trailer = bucket_trailer_length(limit);
        // With a limit of 1000 and a trailer of 35 bytes, the records may take up to 1000 bytes
        // and no digest may start before 1035. The first test keeps limit + trailer from passing
        // the largest offset.
        if (limit > max_file_offset - trailer || limit < used_ ||
            (items_ > 0 && lowest_offset_ < limit + trailer))
            return -1;
        limit_ = limit;
        return 1;
    }
}

void digest_bucket::implementation::on_open_chunk(
    const error_code& ec, std::size_t n, std::uint64_t offset,
    const std::shared_ptr<std::vector<unsigned char>>& chunk, const file_ptr& file,
    const handler& h) {
    lock l(mutex_);
    if (!file_ || file_ != file) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    parse_.insert(parse_.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(n));
    // A digest area cut short shows only when a digest is read from it.
    int state = parse_records();
    // Parsing comes before the check for a short read, because the trailer may lie in the last,
    // short chunk.
    if (state > 0) {
        // The next write starts on the old trailer: with 300 bytes of records it puts the new ones
        // at 300 and a new trailer behind them.
        write_pos_ = used_;
        // Without records the digest area starts behind the largest trailer.
        digest_end_ = std::max(digest_end_, limit_ + bucket_trailer_length(limit_));
        parse_.clear();
        parse_at_ = 0;
        post(h, {});
        return;
    }
    if (state < 0) {
        open_file("");
        post(h, system_error_code(EINVAL));
        return;
    }
    // Drop what is parsed; keep the record or trailer that is still incomplete.
    parse_.erase(parse_.begin(), parse_.begin() + static_cast<std::ptrdiff_t>(parse_at_));
    parse_at_ = 0;
    // The file has ended, or the read failed, and no valid trailer was found.
    if (n < chunk_size) {
        // A failed read is the disk's fault, not proof of a damaged bucket:
        // report it as it is, so that the file is kept.
        bool real_error = ec && ec != boost::asio::error::eof;
        open_file("");
        post(h, real_error ? ec : system_error_code(EINVAL));
        return;
    }
    read_chunk(offset + n, h);
}

// Writes a trailer for an empty bucket at offset 0 and reports success only after it is flushed.
// The first records later overwrite that trailer, while digests start at limit plus trailer
// length, which the records cannot reach.
void digest_bucket::implementation::async_create(const std::string& path, std::uint64_t limit,
                                                 handler h) {
    lock l(mutex_);
    if (file_) {
        post(h, system_error_code(EINVAL));
        return;
    }
    open_file(path);
    auto trailer = std::make_shared<std::vector<unsigned char>>(bucket_trailer(running_, limit));
    const std::uint64_t start = limit + trailer->size();
    // Set before the file exists, so that no other write can start until the trailer is in place.
    in_flight_ = true;
    auto self = shared_from_this();
    auto file = file_;
    auto finish = [self, file, limit, start, h](const error_code& ec) {
        lock l(self->mutex_);
        if (self->file_ != file) {
            self->post(h, system_error_code(ECANCELED));
            return;
        }
        self->in_flight_ = false;
        if (!ec) {
            self->limit_ = limit;
            self->used_ = self->items_ = self->write_pos_ = 0;
            self->digest_end_ = start;
        } else {
            self->open_file("");
        }
        self->post(h, ec);
        if (!ec)
            self->pump();
    };
    file_->async_create_exclusive(
        path, [file, trailer, finish, work = keep_busy()](const error_code& ec) {
            if (ec) {
                finish(ec);
                return;
            }
            file->async_write(trailer->data(), trailer->size(), 0,
                              [file, trailer, finish, work](const error_code& ec, std::size_t n) {
                                  // A write that stops short without an error counts as failed
                                  // too, because the trailer would be incomplete.
                                  error_code e = ec;
                                  if (!e && n < trailer->size())
                                      e = system_error_code(EIO);
                                  if (!e)
                                      e = file->flush();
                                  finish(e);
                              });
        });
}

// Answers from memory while the digest is still queued, since its bytes may not be in the file
// yet; otherwise reads and decodes it. A closed bucket gives ECANCELED, an unknown content EINVAL.
void digest_bucket::implementation::async_read(const util::sha256& key, read_handler h) {
    lock l(mutex_);
    if (!file_) {
        io_.post([h] { h(system_error_code(ECANCELED), nullptr); });
        return;
    }
    auto it = items_map_.find(key);
    if (it == items_map_.end()) {
        io_.post([h] { h(system_error_code(EINVAL), nullptr); });
        return;
    }
    auto q = queued_.find(key);
    if (q != queued_.end()) {
        digest_ptr d = q->second.second;
        io_.post([h, d] { h({}, d); });
        return;
    }
    const std::uint64_t size = it->second.status.size;
    const std::uint64_t length = digest::stream_size_for(size);
    // The length follows from a size read from the file, so it is checked before memory of that
    // length is allocated.
    if (length > max_digest_bytes) {
        io_.post([h] { h(system_error_code(EINVAL), nullptr); });
        return;
    }
    auto bytes = std::make_shared<std::vector<char>>(length);
    auto self = shared_from_this();
    auto file = file_;
    file_->async_read(
        bytes->data(), length, it->second.offset,
        [self, file, bytes, key, size, h, work = keep_busy()](const error_code& ec, std::size_t n) {
            // Decode outside the lock: the bytes are ours alone.
            auto d = std::make_shared<digest>(digest::block_size_for(size), size);
            bool parsed = true;
            try {
                digest_stream_sink sink(d);
                sink.write(bytes->data(), static_cast<std::streamsize>(n));
                sink.close();
            } catch (const boost::system::system_error&) {
                parsed = false;
            }
            lock l(self->mutex_);
            if (!self->file_ || self->file_ != file) {
                self->io_.post([h] { h(system_error_code(ECANCELED), nullptr); });
                return;
            }
            // Reaching the end of the file is not reported by itself; whether the bytes that did
            // arrive make a whole digest is left to the decoder and the comparison below.
            if (ec && ec != boost::asio::error::eof) {
                self->io_.post([h, ec] { h(ec, nullptr); });
                return;
            }
            // The decoded digest must carry the sha256 that was asked for; other bytes at that
            // offset are not handed out even if they parse.
            if (!parsed || d->sha256 != key) {
                self->io_.post([h] { h(system_error_code(EINVAL), nullptr); });
                return;
            }
            self->io_.post([h, d] { h({}, d); });
        });
}

// Adds a record for content the bucket already has, without needing the digest. False means that
// nothing was taken and h will not be called: the bucket is closed, does not hold the content or
// has no room for the record.
bool digest_bucket::implementation::add_item(const file_status& s, const util::sha256& key,
                                             handler h) {
    lock l(mutex_);
    if (!file_)
        return false;
    auto range = items_map_.equal_range(key);
    if (range.first == range.second)
        return false;
    for (auto it = range.first; it != range.second; ++it) {
        if (same_file_version(it->second.status, s)) {
            post(h, {});
            return true;
        }
    }
    const bucket_item& first = range.first->second;
    bucket_op op;
    op.record = make_record(first.offset, key, first.md5, s);
    // With a limit of 1000 and 950 bytes used, a record of 70 is refused and one of 50 still fits.
    if (used_ + op.record.size() > limit_)
        return false;
    ++items_;
    used_ += op.record.size();
    op.done = std::move(h);
    op.undo = undo_info{key, s, op.record.size()};
    bucket_item item{s, first.md5, first.offset};
    auto q = queued_.find(key);
    // The digest is not yet in the file, so the record has to queue behind it; otherwise it can go
    // straight to the buffer.
    if (q != queued_.end()) {
        op.digest = q->second.second;
        push_op(std::move(op));
    } else {
        append(op);
    }
    remember_item(key, item);
    return true;
}

// For new content, reserves a place at digest_end_ and queues the digest with its record; for
// known content, adds only a record. On false nothing is reserved and h is not called.
bool digest_bucket::implementation::add(const file_status& s, const digest_ptr& d, handler h) {
    lock l(mutex_);
    // A bucket whose open or create has not completed has no digest area yet.
    if (!file_ || digest_end_ == 0)
        return false;
    std::uint64_t at = digest_end_;
    auto range = items_map_.equal_range(d->sha256);
    for (auto it = range.first; it != range.second; ++it) {
        if (same_file_version(it->second.status, s)) {
            post(h, {});
            return true;
        }
        // Takes the offset of the first equal item. Stored digests begin before digest_end_, so
        // `at` still being equal to it after the loop means that the content is new.
        if (at == digest_end_)
            at = it->second.offset;
    }
    bucket_op op;
    op.record = make_record(at, d->sha256, d->md5, s);
    if (used_ + op.record.size() > limit_)
        return false;
    ++items_;
    used_ += op.record.size();
    op.done = std::move(h);
    op.undo = undo_info{d->sha256, s, op.record.size()};
    op.digest = d;
    bucket_item item{s, d->md5, at};
    if (at == digest_end_) {
        // The place is taken at once, not when the write finishes, so that the next new digest
        // goes behind this one. If digest_end_ is 5000 and the digest has 400 bytes, the next one
        // gets 5400.
        digest_end_ += d->stream_size();
        op.offset = at;
        push_op(std::move(op));
        remember_item(d->sha256, item);
        pump();
        // The record is not buffered until its digest is written, but the delay already runs from
        // here.
        if (!pending_)
            arm_flush_timer();
        return true;
    }
    if (queued_.count(d->sha256)) {
        op.offset = 0;
        push_op(std::move(op));
    } else {
        append(op);
    }
    remember_item(d->sha256, item);
    return true;
}

// The entry in queued_ lets async_read answer from memory and tells add and add_item that a record
// must wait in the queue.
void digest_bucket::implementation::push_op(bucket_op op) {
    if (op.digest) {
        auto& entry = queued_[op.digest->sha256];
        ++entry.first;
        entry.second = op.digest;
    }
    queue_.push_back(std::move(op));
}

void digest_bucket::implementation::pop_front_op() {
    auto& op = queue_.front();
    if (op.digest) {
        auto it = queued_.find(op.digest->sha256);
        // One content may stand in several queued ops, a digest and records for further versions
        // of it, so the entry goes with the last one counted.
        if (it != queued_.end() && --it->second.first == 0)
            queued_.erase(it);
    }
    queue_.pop_front();
}

// Moves the handler and copies the undo data, but leaves op.digest in place, because pop_front_op
// still needs it to update queued_.
void digest_bucket::implementation::append(bucket_op& op) {
    if (!pending_) {
        pending_ = std::make_shared<write_buffer>();
        arm_flush_timer();
    }
    pending_->bytes.insert(pending_->bytes.end(), op.record.begin(), op.record.end());
    pending_->handlers.push_back(std::move(op.done));
    pending_->undos.push_back(op.undo);
}

void digest_bucket::implementation::arm_flush_timer() {
    // A running timer is not restarted, so a steady stream of records cannot put off the write for
    // ever.
    if (timer_)
        return;
    timer_ = std::make_shared<boost::asio::deadline_timer>(io_);
    timer_->expires_from_now(boost::posix_time::microseconds(flush_delay_us));
    auto self = shared_from_this();
    timer_->async_wait([self](const error_code&) { self->on_flush_timer(); });
}

// Also runs after a close, as the callback keeps the object alive; flush then finds no file and
// does nothing.
void digest_bucket::implementation::on_flush_timer() {
    lock l(mutex_);
    if (!timer_)
        return;
    timer_.reset();
    forced_ = true;
    flush();
}

// Writes the buffered records and a new trailer in one piece. It waits while another write runs,
// or while the timer is armed and nobody has forced it.
void digest_bucket::implementation::flush() {
    if (!file_ || in_flight_)
        return;
    if (!pending_ || (timer_ && !forced_))
        return;
    auto buffer = std::move(pending_);
    pending_.reset();
    const std::size_t n = buffer->bytes.size();
    // Hashes on a copy: running_ takes in these records only when they are on disk, so a failed
    // write leaves it matching write_pos_.
    util::sha256_hasher copy(running_);
    copy.update(buffer->bytes.data(), n);
    auto trailer = bucket_trailer(copy, limit_);
    buffer->bytes.insert(buffer->bytes.end(), trailer.begin(), trailer.end());
    in_flight_ = true;
    forced_ = false;
    auto self = shared_from_this();
    auto file = file_;
    // With write_pos_ at 300 and two records of 80 bytes, n is 160: the records fill 300 to 459
    // and the trailer follows at 460, where the next write will start.
    file_->async_write(
        buffer->bytes.data(), buffer->bytes.size(), write_pos_,
        [self, file, buffer, n, work = keep_busy()](const error_code& ec, std::size_t written) {
            self->on_block_written(ec, written, buffer, n, file);
        });
}

void digest_bucket::implementation::on_block_written(const error_code& ec, std::size_t written,
                                                     const std::shared_ptr<write_buffer>& buffer,
                                                     std::size_t n, const file_ptr& file) {
    error_code e = ec;
    if (!e && written < buffer->bytes.size())
        e = system_error_code(EIO);
    // Flushed before the mutex is taken, so that other callers do not wait for the disk.
    if (!e)
        e = file->flush();
    lock l(mutex_);
    if (!file_ || file_ != file) {
        for (const auto& h : buffer->handlers)
            post(h, system_error_code(ECANCELED));
        in_flight_ = false;
        fail_all(system_error_code(ECANCELED));
        return;
    }
    in_flight_ = false;
    if (e) {
        for (const auto& u : buffer->undos)
            rollback(u);
        for (const auto& h : buffer->handlers)
            post(h, e);
        fail_all(e);
        return;
    }
    // Takes in the first n bytes only; the trailer behind them is not part of the running hash and
    // will be overwritten.
    running_.update(buffer->bytes.data(), n);
    write_pos_ += n;
    for (const auto& h : buffer->handlers)
        post(h, {});
    pump();
}

// Works off the queue up to the next digest that has to be written, then leaves the rest to that
// write's completion. When the queue is empty, the buffered records get their chance in flush.
void digest_bucket::implementation::pump() {
    if (!file_ || in_flight_)
        return;
    for (;;) {
        if (queue_.empty()) {
            flush();
            return;
        }
        bucket_op& front = queue_.front();
        // A commit marker: the records ahead of it are in the buffer by now, so they go out
        // without waiting for the timer. The completion of that write pumps the ops behind the
        // marker.
        if (front.record.empty()) {
            pop_front_op();
            if (pending_) {
                forced_ = true;
                flush();
                return;
            }
            continue;
        }
        if (front.offset == 0) {
            append(front);
            pop_front_op();
            continue;
        }
        break;
    }
    // The op stays at the front during the write, as on_digest_written expects to find it there,
    // and async_read can still serve its digest from memory.
    bucket_op& front = queue_.front();
    auto bytes = std::make_shared<std::vector<char>>();
    bytes->reserve(front.digest->stream_size());
    digest_stream_source source(front.digest);
    char buf[chunk_size];
    for (std::streamsize got; (got = source.read(buf, sizeof buf)) > 0;)
        bytes->insert(bytes->end(), buf, buf + got);
    in_flight_ = true;
    auto self = shared_from_this();
    auto file = file_;
    file_->async_write(
        bytes->data(), bytes->size(), front.offset,
        [self, file, bytes, work = keep_busy()](const error_code& ec, std::size_t written) {
            self->on_digest_written(ec, written, bytes->size(), file);
        });
}

// Only after the digest is flushed does its record go to the buffer, so no record reaches the file
// ahead of the digest it points at.
void digest_bucket::implementation::on_digest_written(const error_code& ec, std::size_t written,
                                                      std::size_t size, const file_ptr& file) {
    error_code e = ec;
    if (!e && written < size)
        e = system_error_code(EIO);
    if (!e)
        e = file->flush();
    lock l(mutex_);
    in_flight_ = false;
    if (!file_ || file_ != file) {
        fail_all(system_error_code(ECANCELED));
        return;
    }
    if (queue_.empty())
        return;
    if (e) {
        // No record may point at the digest that failed: take back its own
        // record and every record queued behind it for the same content.
        bucket_op failed = std::move(queue_.front());
        pop_front_op();
        rollback(failed.undo);
        post(failed.done, e);
        const util::sha256 key = failed.digest->sha256;
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->digest && it->offset == 0 && it->digest->sha256 == key && !it->record.empty()) {
                rollback(it->undo);
                post(it->done, e);
                auto q = queued_.find(key);
                if (q != queued_.end() && --q->second.first == 0)
                    queued_.erase(q);
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        // The ops behind it go on: nothing else may come to pump them, and
        // their callers (the core's stop among them) would wait for ever.
        pump();
        return;
    }
    append(queue_.front());
    pop_front_op();
    // The timer ran out during this write, so the buffered records go before the next digest;
    // on_block_written then pumps the rest.
    if (forced_)
        flush();
    else
        pump();
}

// Takes out the item of just this file version, leaving others of the same content. digest_end_
// stays where it is, since digests accepted later already have places behind it.
void digest_bucket::implementation::rollback(const undo_info& u) {
    auto range = items_map_.equal_range(u.key);
    for (auto it = range.first; it != range.second; ++it) {
        if (same_file_version(it->second.status, u.status)) {
            items_map_.erase(it);
            break;
        }
    }
    if (items_ > 0)
        --items_;
    used_ = used_ >= u.length ? used_ - u.length : 0;
}

// Undoes and answers what is queued or buffered. Commit markers have no record to undo and no
// handler to call.
void digest_bucket::implementation::fail_all(const error_code& ec) {
    for (auto& op : queue_) {
        if (!op.record.empty())
            rollback(op.undo);
        post(op.done, ec);
    }
    queue_.clear();
    queued_.clear();
    if (pending_) {
        for (const auto& u : pending_->undos)
            rollback(u);
        for (const auto& h : pending_->handlers)
            post(h, ec);
        pending_.reset();
    }
}

// Queues a marker so that everything accepted before it is written without the timer's delay. With
// digests A and B queued, both records normally share the write that the marker starts. A marker
// already at the end of the queue serves this call as well.
void digest_bucket::implementation::commit() {
    lock l(mutex_);
    if (!file_)
        return;
    if (queue_.empty() && !pending_)
        return;
    if (!queue_.empty() && queue_.back().record.empty())
        return;
    queue_.push_back(bucket_op{});
    pump();
}

// Dropping file_ is what makes pending completions answer ECANCELED; they still hold the file
// itself. The items and counters are kept, apart from what fail_all takes back, so stats and
// for_each_item still answer afterwards.
void digest_bucket::implementation::close() {
    lock l(mutex_);
    if (!file_)
        return;
    file_.reset();
    // A write in flight finishes the waiting handlers when it returns;
    // otherwise nobody would, so answer them now.
    if (!in_flight_)
        fail_all(system_error_code(ECANCELED));
}

// The counts include records that are accepted but not yet written.
bucket_stats digest_bucket::implementation::stats() const {
    lock l(mutex_);
    return bucket_stats{items_, used_, limit_};
}

// Calls f with the mutex held, so f must not call back into this bucket: the mutex is not
// recursive.
void digest_bucket::implementation::for_each_item(const item_function& f) const {
    if (!f)
        throw boost::bad_function_call();
    lock l(mutex_);
    for (const auto& [key, item] : items_map_)
        f(item.status, hash_pair{key, item.md5});
}

digest_bucket::digest_bucket(boost::asio::io_service& io, std::ostream* log) : io_(io), log_(log) {}

// Handlers still waiting are answered through the io_service, which therefore has to outlive the
// bucket.
digest_bucket::~digest_bucket() {
    close();
    impl_.reset();
}

// Starts on a fresh implementation and then closes the old one, whose waiting handlers get
// ECANCELED. The old bucket is given up even if the new open fails later.
void digest_bucket::async_open(const std::string& path, handler h) {
    auto fresh = std::make_shared<implementation>(io_, log_);
    fresh->async_open(path, std::move(h));
    std::swap(fresh, impl_);
    if (fresh)
        fresh->close();
}

void digest_bucket::async_create(const std::string& path, std::uint64_t size_limit, handler h) {
    auto fresh = std::make_shared<implementation>(io_, log_);
    fresh->async_create(path, size_limit, std::move(h));
    std::swap(fresh, impl_);
    if (fresh)
        fresh->close();
}

void digest_bucket::async_read(const util::sha256& key, read_handler h) {
    // No open or create has been called yet; this gives EINVAL, where a closed bucket gives
    // ECANCELED.
    if (!impl_) {
        io_.post([h] { h(system_error_code(EINVAL), nullptr); });
        return;
    }
    impl_->async_read(key, std::move(h));
}

bool digest_bucket::add_item(const file_status& status, const util::sha256& key, handler h) {
    return impl_ && impl_->add_item(status, key, std::move(h));
}

bool digest_bucket::add(const file_status& status, const digest_ptr& d, handler h) {
    return impl_ && impl_->add(status, d, std::move(h));
}

// For content without a known file version: the record's status is built from the size alone, so
// adding the same digest again this way finds the existing record.
bool digest_bucket::add(const digest_ptr& d, handler h) {
    return add(file_status(d->size), d, std::move(h));
}

void digest_bucket::commit() {
    if (impl_)
        impl_->commit();
}

void digest_bucket::close() {
    if (impl_)
        impl_->close();
}

bucket_stats digest_bucket::stats() const {
    return impl_ ? impl_->stats() : bucket_stats{};
}

void digest_bucket::for_each_item(const item_function& f) const {
    // Checked here as well, so that an empty function throws even when no bucket was ever opened.
    if (!f)
        throw boost::bad_function_call();
    if (impl_)
        impl_->for_each_item(f);
}

} // namespace velbox::core
