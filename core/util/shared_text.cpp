#include "core/util/shared_text.h"

#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace velbox::util {

namespace {

// Blocks by number in pages that never move, so that a holder reads its
// text without the lock; the page list is a fixed zero array of static
// storage, whose untouched part takes no memory.
constexpr std::uint32_t page_bits = 12;
constexpr std::uint32_t page_size = std::uint32_t(1) << page_bits;
constexpr std::uint32_t page_count = std::uint32_t(1) << (32 - page_bits);

struct text_table {
    std::mutex mutex;
    // Keyed by a view of the block's own text.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> free_ids;
    std::uint32_t next_id = 1; // 0 is the empty text
};

void** pages[page_count];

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

shared_text::block* shared_text::block_of(std::uint32_t id) noexcept {
    return static_cast<block*>(pages[id >> page_bits][id & (page_size - 1)]);
}

std::uint32_t shared_text::intern(std::string_view s) {
    if (s.empty())
        return 0;
    text_table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    auto it = t.ids.find(s);
    if (it != t.ids.end()) {
        block_of(it->second)->refs.fetch_add(1, std::memory_order_relaxed);
        return it->second;
    }
    std::uint32_t id;
    if (!t.free_ids.empty()) {
        id = t.free_ids.back();
    } else {
        if (t.next_id == 0)
            throw std::length_error("too many distinct texts");
        id = t.next_id;
        void**& page = pages[id >> page_bits];
        if (!page)
            page = new void*[page_size]();
    }
    auto* b = new block{{1}, std::string(s)};
    try {
        t.ids.emplace(std::string_view(b->text), id);
    } catch (...) {
        delete b;
        throw;
    }
    pages[id >> page_bits][id & (page_size - 1)] = b;
    if (!t.free_ids.empty() && t.free_ids.back() == id)
        t.free_ids.pop_back();
    else
        ++t.next_id;
    return id;
}

void shared_text::release(std::uint32_t id) noexcept {
    block* b = block_of(id);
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
        t.ids.erase(std::string_view(b->text));
        pages[id >> page_bits][id & (page_size - 1)] = nullptr;
        delete b;
        try {
            t.free_ids.push_back(id);
        } catch (...) { // the number is lost, nothing else
        }
    }
}

std::size_t shared_text::distinct_count() {
    text_table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    return t.ids.size();
}

} // namespace velbox::util
