// A text that its copies share, in four bytes: the remote names and version
// stamps that every index item carries are few distinct texts (most names
// are empty, most versions are the stamps of a handful of index requests),
// so equal texts are kept once, process-wide, and freed with their last
// holder. Reads like a const std::string.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace velbox::util {

class shared_text {
public:
    shared_text() noexcept = default;
    shared_text(std::string_view s) : id_(intern(s)) {}   // NOLINT: stands in for a std::string
    shared_text(const std::string& s) : id_(intern(s)) {} // NOLINT
    shared_text(const char* s) : id_(intern(s)) {}        // NOLINT
    shared_text(const shared_text& o) noexcept : id_(o.id_) {
        if (id_)
            block_of(id_)->refs.fetch_add(1, std::memory_order_relaxed);
    }
    shared_text(shared_text&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    shared_text& operator=(const shared_text& o) noexcept {
        shared_text t(o);
        swap(t);
        return *this;
    }
    shared_text& operator=(shared_text&& o) noexcept {
        shared_text t(std::move(o));
        swap(t);
        return *this;
    }
    shared_text& operator=(std::string_view s) {
        shared_text t(s);
        swap(t);
        return *this;
    }
    shared_text& operator=(const std::string& s) { return *this = std::string_view(s); }
    shared_text& operator=(const char* s) { return *this = std::string_view(s); }
    ~shared_text() {
        if (id_)
            release(id_);
    }

    void swap(shared_text& o) noexcept { std::swap(id_, o.id_); }
    void clear() noexcept {
        shared_text t;
        swap(t);
    }

    const std::string& str() const noexcept { return id_ ? block_of(id_)->text : empty_text(); }
    operator const std::string&() const noexcept { return str(); } // NOLINT
    bool empty() const noexcept { return id_ == 0; }
    std::size_t size() const noexcept { return str().size(); }
    const char* c_str() const noexcept { return str().c_str(); }
    const char* data() const noexcept { return str().data(); }

    friend bool operator==(const shared_text& a, const shared_text& b) noexcept {
        return a.id_ == b.id_; // equal texts share their block
    }
    friend bool operator==(const shared_text& a, std::string_view b) noexcept {
        return std::string_view(a.str()) == b;
    }
    friend bool operator==(const shared_text& a, const std::string& b) noexcept {
        return a.str() == b;
    }
    friend bool operator==(const shared_text& a, const char* b) noexcept { return a.str() == b; }
    friend auto operator<=>(const shared_text& a, const shared_text& b) noexcept {
        return a.str() <=> b.str();
    }
    friend auto operator<=>(const shared_text& a, const std::string& b) noexcept {
        return a.str() <=> b;
    }
    friend auto operator<=>(const shared_text& a, const char* b) noexcept {
        return a.str() <=> std::string_view(b);
    }
    friend std::string operator+(const shared_text& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const std::string& a, const shared_text& b) { return a + b.str(); }
    friend std::string operator+(const shared_text& a, const char* b) { return a.str() + b; }
    friend std::string operator+(const char* a, const shared_text& b) { return a + b.str(); }
    friend std::ostream& operator<<(std::ostream& out, const shared_text& t) {
        return out << t.str();
    }

    // Distinct texts held now; for tests.
    static std::size_t distinct_count();

private:
    struct block {
        std::atomic<std::uint32_t> refs;
        std::string text;
    };

    // The number of a text's block, one more holder counted; 0 for the
    // empty text. A number is reused once its text is gone.
    static std::uint32_t intern(std::string_view s);
    static void release(std::uint32_t id) noexcept;
    static block* block_of(std::uint32_t id) noexcept;
    static const std::string& empty_text() noexcept;

    std::uint32_t id_ = 0;
};

} // namespace velbox::util
