// One spare block buffer kept for the next operation of the same owner.
//
// Readers and writers go block after block, each with a buffer of their own
// that the file-service thread fills or drains; allocating (and zeroing) a
// fresh one for every block costs more than the hand-off itself. A buffer
// handed out here returns to the spare slot when its last holder lets go, on
// whichever thread that is, and the next get takes it from there.
#pragma once

#include <memory>
#include <mutex>

namespace velbox::core::detail {

template <typename T>
class spare_buffer {
public:
    // The spare buffer when there is one, else make()'s; the caller sets
    // every field it relies on, since a spare one keeps its last contents.
    template <typename Make>
    std::shared_ptr<T> get(Make&& make) {
        std::unique_ptr<T> p;
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            p = std::move(slot_->spare);
        }
        if (!p)
            p = make();
        // The slot is shared with the deleter, so a buffer still held by a
        // completion after its owner is gone is freed rather than lost.
        return std::shared_ptr<T>(p.release(), [slot = slot_](T* t) {
            std::unique_ptr<T> done(t);
            std::lock_guard<std::mutex> lock(slot->mutex);
            if (!slot->spare)
                slot->spare = std::move(done);
        });
    }

private:
    struct slot {
        std::mutex mutex;
        std::unique_ptr<T> spare;
    };
    std::shared_ptr<slot> slot_ = std::make_shared<slot>();
};

} // namespace velbox::core::detail
