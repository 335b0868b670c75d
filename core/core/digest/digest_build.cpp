#include "core/core/digest/digest_build.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace velbox::core {

namespace detail {

// Hashes a large input on three helper threads at once: one runs the
// whole-file md5, one the sha256 and the blocks' weak checksums, one the
// blocks' md5s. The writer copies the bytes into a few large slabs, which
// every helper reads in the order they were filled; a slab is filled again
// once all three have read it. The md5 of the whole file, which cannot be
// split, so sets the pace instead of the sum of all four passes.
class build_lanes {
public:
    static constexpr std::size_t slab_bytes = std::size_t(1) << 20;
    static constexpr std::size_t slab_count = 4;

    explicit build_lanes(std::uint32_t block_size) : block_size_(block_size) {
        for (auto& s : slabs_)
            s.data.resize(slab_bytes);
        file_md5_.reset();
        sha256_.reset();
        block_md5_.reset();
        std::size_t started = 0;
        try {
            for (; started < lane_count; ++started)
                threads_[started] = std::thread([this, started] { run(started); });
        } catch (...) {
            stop(true);
            throw;
        }
    }

    // Lets the helpers go without hashing what is still queued.
    ~build_lanes() { stop(true); }

    // Copies the bytes into the slabs; every full slab goes to the helpers.
    // Waits while every slab is still being read.
    void put(const unsigned char* p, std::uint64_t n) {
        while (n > 0) {
            slab& s = slabs_[filling_ % slab_count];
            if (!fresh_) {
                wait_for_free_slab();
                s.filled = 0;
                fresh_ = true;
            }
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, slab_bytes - s.filled));
            std::memcpy(s.data.data() + s.filled, p, take);
            s.filled += take;
            p += take;
            n -= take;
            if (s.filled == slab_bytes)
                submit();
        }
    }

    // Waits until the helpers have read every full slab and stops them; the
    // sink takes their states back and hashes the bytes of the slab that was
    // still filling itself.
    void join(digest_build_sink& sink) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            freed_.wait(lock, [this] { return all_done(); });
        }
        stop(false);
        sink.file_md5_ = file_md5_;
        sink.file_sha256_ = sha256_;
        sink.block_md5_ = block_md5_;
        sink.block_md5_is_file_ = false;
        sink.block_crc_ = crc_;
        sink.in_block_ = md5_in_block_;
        sink.total_ = total_;
        digest& d = *sink.digest_;
        for (std::size_t k = 0; k < block_md5s_.size(); ++k) {
            digest::frame f;
            f.offset = static_cast<std::uint64_t>(d.block_size) * d.frames.size();
            f.crc = block_crcs_[k];
            d.frames.insert(block_md5s_[k], f);
            d.crcs.insert(f.crc);
        }
        if (fresh_) {
            const slab& s = slabs_[filling_ % slab_count];
            sink.hash_serially(s.data.data(), s.filled);
        }
    }

private:
    enum lane { file_md5_lane, sha256_crc_lane, block_md5_lane, lane_count };

    struct slab {
        std::vector<unsigned char> data;
        std::size_t filled = 0;
    };

    // The mutex is held.
    bool all_done() const {
        for (std::uint64_t d : done_)
            if (d != submitted_)
                return false;
        return true;
    }

    void wait_for_free_slab() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] {
            for (std::uint64_t d : done_)
                if (d + slab_count <= filling_)
                    return false;
            return true;
        });
    }

    void submit() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            submitted_ = ++filling_;
        }
        fresh_ = false;
        work_.notify_all();
    }

    void stop(bool abandon) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            abandoned_ = abandon;
        }
        work_.notify_all();
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }

    void run(std::size_t which) {
        std::uint64_t next = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return stopping_ || submitted_ > next; });
                if (abandoned_ || submitted_ == next)
                    return;
            }
            const slab& s = slabs_[next % slab_count];
            hash(which, s.data.data(), s.filled);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[which] = ++next;
            }
            freed_.notify_all();
        }
    }

    // Feeds one block-wise hash; `in_block` counts the bytes of the current
    // block, `done` receives each completed block.
    template <typename Update, typename Done>
    void blockwise(const unsigned char* p, std::size_t n, std::uint32_t& in_block, Update&& update,
                   Done&& done) {
        while (n > 0) {
            const std::size_t room = block_size_ - in_block;
            const std::size_t take = std::min(n, room);
            update(p, take);
            p += take;
            n -= take;
            if (take == room) {
                done();
                in_block = 0;
            } else {
                in_block += static_cast<std::uint32_t>(take);
            }
        }
    }

    void hash(std::size_t which, const unsigned char* p, std::size_t n) {
        switch (which) {
        case file_md5_lane:
            file_md5_.update(p, n);
            total_ += n;
            break;
        case sha256_crc_lane:
            sha256_.update(p, n);
            blockwise(
                p, n, crc_in_block_,
                [this](const unsigned char* q, std::size_t k) { crc_.update(q, k); },
                [this] {
                    block_crcs_.push_back(crc_.value);
                    crc_.reset();
                });
            break;
        case block_md5_lane:
            blockwise(
                p, n, md5_in_block_,
                [this](const unsigned char* q, std::size_t k) { block_md5_.update(q, k); },
                [this] {
                    block_md5s_.push_back(block_md5_.finish());
                    block_md5_.reset();
                });
            break;
        }
    }

    const std::uint32_t block_size_;

    // Each state below belongs to one helper while it runs and to the sink
    // after join.
    util::md5_hasher file_md5_;
    std::uint64_t total_ = 0;
    util::sha256_hasher sha256_;
    rolling_checksum crc_;
    std::uint32_t crc_in_block_ = 0;
    std::vector<rolling_crc> block_crcs_;
    util::md5_hasher block_md5_;
    std::uint32_t md5_in_block_ = 0;
    std::vector<util::md5> block_md5s_;

    // The writer's side: the sequence number of the slab being filled, and
    // whether that slab is free to fill.
    std::array<slab, slab_count> slabs_;
    std::uint64_t filling_ = 0;
    bool fresh_ = false;

    std::mutex mutex_;
    std::condition_variable work_;                 // helpers wait for slabs
    std::condition_variable freed_;                // the writer waits for slabs to be read
    std::uint64_t submitted_ = 0;                  // slabs handed to the helpers
    std::array<std::uint64_t, lane_count> done_{}; // slabs each helper has read
    bool stopping_ = false;
    bool abandoned_ = false;
    std::array<std::thread, lane_count> threads_;
};

} // namespace detail

digest_build_sink::digest_build_sink(digest_ptr d, chunk_callback callback)
    : digest_(std::move(d)), callback_(std::move(callback)) {
    file_md5_.reset();
    file_sha256_.reset();
    block_md5_.reset();
}

digest_build_sink::digest_build_sink(const digest_build_sink& o)
    : digest_(o.digest_), callback_(o.callback_) {
    *this = o;
}

digest_build_sink& digest_build_sink::operator=(const digest_build_sink& o) {
    if (this == &o)
        return *this;
    // Writes are not const, so a sink with helpers was never made const.
    if (o.lanes_)
        const_cast<digest_build_sink&>(o).leave_parallel();
    lanes_.reset();
    digest_ = o.digest_;
    callback_ = o.callback_;
    file_md5_ = o.file_md5_;
    file_sha256_ = o.file_sha256_;
    block_md5_ = o.block_md5_;
    block_md5_is_file_ = o.block_md5_is_file_;
    block_crc_ = o.block_crc_;
    in_block_ = o.in_block_;
    total_ = o.total_;
    parallel_tried_ = o.parallel_tried_;
    return *this;
}

digest_build_sink::digest_build_sink(digest_build_sink&&) noexcept = default;
digest_build_sink& digest_build_sink::operator=(digest_build_sink&&) noexcept = default;
digest_build_sink::~digest_build_sink() = default;

void digest_build_sink::run_callback() const {
    if (callback_ && *callback_)
        (*callback_)();
}

void digest_build_sink::start_block() {
    if (in_block_ != 0)
        return;
    block_crc_.reset();
    if (digest_->frames.empty()) {
        file_md5_.reset();
        file_sha256_.reset();
        total_ = 0;
        // The first block's md5 runs over the same bytes as the file's: one
        // pass serves both, which halves the md5 work of a one-block file.
        block_md5_is_file_ = true;
    } else {
        block_md5_.reset();
    }
}

void digest_build_sink::complete_block() {
    digest::frame f;
    f.offset = static_cast<std::uint64_t>(digest_->block_size) * digest_->frames.size();
    f.crc = block_crc_.value;
    if (block_md5_is_file_) {
        block_md5_ = file_md5_;
        block_md5_is_file_ = false;
    }
    digest_->frames.insert(block_md5_.finish(), f);
    digest_->crcs.insert(f.crc);
    in_block_ = 0;
}

void digest_build_sink::hash_serially(const unsigned char* p, std::uint64_t left) {
    const std::uint32_t bs = digest_->block_size;
    while (left > 0) {
        start_block();
        // Without a block size no block can ever fill; the bytes still count
        // towards the whole-file hashes and the size, and close records them
        // as one block.
        std::uint64_t room = bs == 0 ? left + 1 : bs - in_block_;
        std::uint64_t take = left < room ? left : room;
        file_md5_.update(p, take);
        total_ += take;
        file_sha256_.update(p, take);
        if (!block_md5_is_file_)
            block_md5_.update(p, take);
        block_crc_.update(p, take);
        p += take;
        left -= take;
        if (take == room) {
            complete_block();
        } else {
            std::uint64_t held = in_block_ + take;
            in_block_ = held > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(held);
        }
    }
}

bool digest_build_sink::hash_in_parallel(const unsigned char* p, std::uint64_t n) {
    if (!parallel_tried_) {
        parallel_tried_ = true;
        // Only a large input from its very start: the helpers begin with
        // fresh states, and starting threads would outweigh a small file.
        const bool fresh = total_ == 0 && in_block_ == 0 && digest_->frames.empty();
        if (fresh && digest_->block_size > 0 && digest_->size >= parallel_threshold &&
            std::thread::hardware_concurrency() > 1) {
            try {
                lanes_ = std::make_unique<detail::build_lanes>(digest_->block_size);
            } catch (const std::system_error&) {
                // No threads to be had: hash here, as small inputs are.
            }
        }
    }
    if (!lanes_)
        return false;
    lanes_->put(p, n);
    return true;
}

void digest_build_sink::leave_parallel() {
    if (!lanes_)
        return;
    auto lanes = std::move(lanes_);
    lanes->join(*this);
}

std::streamsize digest_build_sink::write(const char* s, std::streamsize n) {
    if (!digest_)
        return 0;
    if (n <= 0) {
        leave_parallel();
        // End of the data: the short last block, or the single empty block of an empty file.
        if (in_block_ > 0 || digest_->frames.empty()) {
            if (in_block_ == 0)
                start_block();
            complete_block();
        }
        run_callback();
        return 0;
    }
    auto p = reinterpret_cast<const unsigned char*>(s);
    if (!hash_in_parallel(p, static_cast<std::uint64_t>(n)))
        hash_serially(p, static_cast<std::uint64_t>(n));
    run_callback();
    return n;
}

void digest_build_sink::close() {
    if (!digest_)
        return;
    write(nullptr, 0);
    digest_->md5 = file_md5_.finish();
    digest_->sha256 = file_sha256_.finish();
    digest_->size = total_;
    digest_.reset();
}

void digest_build_sink::close(std::ios_base::openmode which) {
    if (which & std::ios_base::out)
        close();
}

} // namespace velbox::core
