// The compression test of an upload: a gzip compressor in front of a byte
// counter, fed from the file or the patch by a stream copier on the pool.
#include "core/core/transfer/upload_compression.h"

#include "core/linux/delta_plan.h"
#include "core/linux/file_source.h"
#include "core/linux/patch_source.h"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <algorithm>

namespace velbox::core::detail {

search_filter::search_filter(std::function<void()> callback, const std::string& pattern)
    : callback_(std::move(callback)), pattern_(pattern) {}

void search_filter::inspect(const char* s, std::size_t n) {
    if (found_ || n == 0 || pattern_.empty())
        return;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] == pattern_[matched_]) {
            ++matched_;
        } else {
            // Restart at the mismatching byte itself.
            matched_ = s[i] == pattern_[0] ? 1 : 0;
        }
        if (matched_ == pattern_.size()) {
            found_ = true;
            if (callback_)
                callback_();
            return;
        }
    }
}

gzip_sample gzip_sample_of(std::uint64_t n) {
    if (n <= 1024)
        return {0, n};
    const std::uint64_t s = std::clamp<std::uint64_t>(n / 100, 1024, 2048000);
    return {(n - s) / 2, s};
}

struct upload_gzip_test::run_state {
    std::shared_ptr<std::uint64_t> counter = std::make_shared<std::uint64_t>(0);
    boost::iostreams::filtering_ostream out;
    boost::iostreams::filtering_istream in;
    gzip_test_completion completion;
};

void upload_gzip_test::async_run(const std::shared_ptr<upload_gzip_test>& test,
                                 const std::string& file, std::uint64_t offset,
                                 std::uint64_t length, const std::string& pattern,
                                 std::shared_ptr<const digest_diff> patch,
                                 gzip_test_completion completion) {
    auto state = std::make_shared<run_state>();
    state->completion = std::move(completion);
    if (!pattern.empty()) {
        upload_gzip_test* raw = test.get();
        state->out.push(search_filter([raw] { raw->found_ = true; }, pattern), 128);
    }
    state->out.push(boost::iostreams::gzip_compressor(boost::iostreams::gzip_params()));
    state->out.push(counter_sink{state->counter}, 4096);
    if (patch)
        state->in.push(patch_source(file, std::move(patch), offset, test->io_));
    else
        state->in.push(file_source(file, offset, test->io_));
    boost::mutex::scoped_lock lock(test->mutex_);
    if (test->cancelled_)
        return;
    test->copier_ = std::make_unique<stream_copier>(test->io_);
    test->copier_->async_copy(
        state->out, state->in, length,
        [test, state](const boost::system::error_code& ec, std::uint64_t read) {
            on_copied(test, ec, read, state);
        });
}

void upload_gzip_test::on_copied(const std::shared_ptr<upload_gzip_test>& test,
                                 const boost::system::error_code& ec, std::uint64_t read,
                                 const std::shared_ptr<run_state>& state) {
    bool closed = true;
    try {
        state->out.reset(); // the compressor's rest and trailer reach the counter
    } catch (...) {
        closed = false;
    }
    state->in.reset();
    {
        boost::mutex::scoped_lock lock(test->mutex_);
        if (test->cancelled_)
            return;
    }
    const std::uint64_t k = *state->counter;
    auto completion = std::move(state->completion);
    if (!ec && closed && read >= 1024 && read * 95 / 100 >= k)
        completion(true, test->found_, static_cast<double>(k) / static_cast<double>(read));
    else
        completion(false, test->found_, 1.0);
}

void upload_gzip_test::cancel() {
    boost::mutex::scoped_lock lock(mutex_);
    cancelled_ = true;
    copier_.reset();
}

} // namespace velbox::core::detail
