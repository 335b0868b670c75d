#include "core/services/file_tree_hash.h"

#include "core/util/bytes.h"
#include "core/util/hashes.h"
#include "core/util/unicode.h"

#include <algorithm>
#include <cstdint>

namespace velbox::util {

// --- the value ---------------------------------------------------------------------

file_tree_hash::half_type& file_tree_hash::half_type::operator^=(const unsigned char* digest) {
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] ^= digest[i];
    return *this;
}

void file_tree_hash::clear() {
    content.clear();
    access.clear();
}

bool file_tree_hash::empty() const {
    return *this == file_tree_hash();
}

byte_output& operator<<(byte_output& out, const file_tree_hash& h) {
    out.write_bytes(h.content.bytes.data(), h.content.bytes.size());
    out.write_bytes(h.access.bytes.data(), h.access.bytes.size());
    return out;
}

file_tree_hash::source::source(const file_tree_hash& h) {
    queue_.insert(queue_.end(), h.content.bytes.begin(), h.content.bytes.end());
    queue_.insert(queue_.end(), h.access.bytes.begin(), h.access.bytes.end());
}

std::size_t file_tree_hash::source::read(char* data, std::size_t n) {
    const std::size_t give = std::min(n, queue_.size());
    std::copy_n(queue_.begin(), give, data);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(give));
    return give;
}

std::streamsize file_tree_hash::source::read(char* data, std::streamsize n) {
    return static_cast<std::streamsize>(read(data, static_cast<std::size_t>(std::max<std::streamsize>(n, 0))));
}

std::size_t file_tree_hash::sink::write(const char* data, std::size_t n) {
    if (!target_)
        return 0;
    queue_.insert(queue_.end(), data, data + n);
    while (target_ && queue_.size() >= half_type::size) {
        half_type& half = placed_ == 0 ? target_->content : target_->access;
        std::copy_n(queue_.begin(), half_type::size, half.bytes.begin());
        queue_.erase(queue_.begin(), queue_.begin() + half_type::size);
        if (placed_ == 0)
            placed_ = 1;
        else
            target_ = nullptr;
    }
    return n;
}

std::streamsize file_tree_hash::sink::write(const char* data, std::streamsize n) {
    return static_cast<std::streamsize>(write(data, static_cast<std::size_t>(std::max<std::streamsize>(n, 0))));
}

// --- entry digests -----------------------------------------------------------------

namespace {

void append_le64(sha256_hasher& h, std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>((u >> (8 * i)) & 0xff);
    h.update(bytes, sizeof bytes);
}

} // namespace

void file_tree_hasher::xor_name_digest(file_tree_hash& h, const std::string& name) {
    h.content ^= compute_sha256(name).data();
}

void file_tree_hasher::xor_file_digest(file_tree_hash& h, const std::string& name,
                                       const file_status& st) {
    sha256_hasher content;
    content.update(name.data(), name.size());
    append_le64(content, st.mtime);
    append_le64(content, static_cast<std::int64_t>(st.size));
    h.content ^= content.finish().data();
    sha256_hasher access;
    access.update(name.data(), name.size());
    append_le64(access, st.atime);
    h.access ^= access.finish().data();
}

// --- walks -------------------------------------------------------------------------

file_tree_hasher::hasher::hasher(boost::asio::io_service& io, path root,
                                 std::unique_ptr<boost::regex> filter, completion done)
    : walker_(io), root_(std::move(root)), filter_(std::move(filter)), done_(std::move(done)) {}

void file_tree_hasher::hasher::start() {
    auto self = shared_from_this();
    walker_.start(root_.native(),
                  [self](const boost::filesystem::path& relative,
                         const boost::system::error_code&) { return self->on_entry(relative); });
}

// Runs on the walk's steps, one after another, so the accumulator needs no lock.
bool file_tree_hasher::hasher::on_entry(const boost::filesystem::path& relative) {
    if (relative.empty()) {
        auto done = std::move(done_);
        done_ = nullptr;
        done(boost::system::error_code(), accumulator_);
        return false;
    }
    const std::string name = relative.string();
    file_status st;
    get_file_status_nothrow(st, root_ / path(name), true);
    if (st == file_status(false) && st.atime == 0)
        return false; // gone, unreadable, a broken link, or neither file nor directory
    const bool directory = st.kind.is_directory();
    if (filter_ &&
        boost::regex_match(utf8_to_lower(name) + (directory ? "/" : ""), *filter_))
        return false;
    if (directory)
        xor_name_digest(accumulator_, name);
    else
        xor_file_digest(accumulator_, name, st);
    return true;
}

void file_tree_hasher::hash_tree(const path& root, completion done) {
    start(root, nullptr, std::move(done));
}

void file_tree_hasher::hash_tree_filtered(const path& root, const boost::regex& filter,
                                          completion done) {
    start(root, std::make_unique<boost::regex>(filter), std::move(done));
}

void file_tree_hasher::start(const path& root, std::unique_ptr<boost::regex> filter,
                             completion done) {
    current_ = std::make_shared<hasher>(io_, root, std::move(filter), std::move(done));
    current_->start();
}

void file_tree_hasher::cancel() {
    if (auto h = std::move(current_))
        h->cancel();
}

} // namespace velbox::util
