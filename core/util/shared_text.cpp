#include "core/util/shared_text.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace velbox::util {

namespace {

struct text_table {
    std::mutex mutex;
    // Keyed by a view of the block's own text.
    std::unordered_map<std::string_view, void*> blocks;
};

// Never destroyed: texts may be released by other static destructors.
text_table& table() {
    static text_table* t = new text_table;
    return *t;
}

} // namespace

const std::string& shared_text::empty_text() noexcept {
    static const std::string* e = new std::string;
    return *e;
}

shared_text::block* shared_text::intern(std::string_view s) {
    if (s.empty())
        return nullptr;
    text_table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    auto it = t.blocks.find(s);
    if (it != t.blocks.end()) {
        auto* b = static_cast<block*>(it->second);
        b->refs.fetch_add(1, std::memory_order_relaxed);
        return b;
    }
    auto* b = new block{{1}, std::string(s)};
    try {
        t.blocks.emplace(std::string_view(b->text), b);
    } catch (...) {
        delete b;
        throw;
    }
    return b;
}

void shared_text::release(block* b) noexcept {
    // Only the last holder takes the lock: a text at one holder may be found
    // again by intern, which counts under the lock, until it is removed.
    std::uint32_t r = b->refs.load(std::memory_order_relaxed);
    while (r > 1)
        if (b->refs.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
            return;
    text_table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        t.blocks.erase(std::string_view(b->text));
        delete b;
    }
}

std::size_t shared_text::distinct_count() {
    text_table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    return t.blocks.size();
}

} // namespace velbox::util
