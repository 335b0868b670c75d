// A restore uploader that records what the core hands it, put in the core's
// place so that tests see the core's side alone.
#pragma once

#include "core/core/base/core_services.h"

#include <mutex>
#include <string>
#include <vector>

namespace velbox::core::detail::test {

// The calls that touch a member and the getters hold the same mutex, so a test may read while the
// core calls in from another thread.
class recording_uploader : public restore_uploader {
public:
    // The fields are values, not references, so an entry outlives the arguments it was made from.
    struct request {
        util::path file;
        std::string md5, sha256;
        std::uint64_t size;
    };
    void drop_unlinked() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++drops_;
    }
    void upload(const util::path& file, const std::string& md5, const std::string& sha256,
                std::uint64_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request{file, md5, sha256, size});
    }
    void resume() override {}
    void pause() override {}
    std::vector<int> take_activity_codes() override {
        // The exchange hands over the queued codes and leaves an empty list, so a code added once
        // is returned by one call only.
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(codes_, {});
    }

    std::vector<request> requests() {
        // The copy is made under the lock; later uploads do not change it.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int drops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return drops_;
    }
    void add_activity_code(int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(code);
    }

private:
    std::mutex mutex_;
    std::vector<request> requests_;
    std::vector<int> codes_;
    int drops_ = 0;
};

} // namespace velbox::core::detail::test
