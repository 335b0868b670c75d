#include "core/core/digest/digest_build.h"

namespace velbox::core {

digest_build_sink::digest_build_sink(digest_ptr d, chunk_callback callback)
    : digest_(std::move(d)), callback_(std::move(callback)) {
    file_md5_.reset();
    file_sha256_.reset();
    block_md5_.reset();
}

void digest_build_sink::run_callback() const {
    if (callback_ && *callback_)
        (*callback_)();
}

void digest_build_sink::start_block() {
    if (in_block_ != 0)
        return;
    block_md5_.reset();
    block_crc_.reset();
    if (digest_->frames.empty()) {
        file_md5_.reset();
        file_sha256_.reset();
        total_ = 0;
    }
}

void digest_build_sink::complete_block() {
    digest::frame f;
    f.offset = static_cast<std::uint64_t>(digest_->block_size) * digest_->frames.size();
    f.crc = block_crc_.value;
    digest_->frames.insert(block_md5_.finish(), f);
    digest_->crcs.insert(f.crc);
    in_block_ = 0;
}

std::streamsize digest_build_sink::write(const char* s, std::streamsize n) {
    if (!digest_)
        return 0;
    if (n <= 0) {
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
    auto left = static_cast<std::uint64_t>(n);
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
