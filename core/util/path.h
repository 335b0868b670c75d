// The core's name of a local or remote item: UTF-8 text whose components are
// joined by "/", ordered by path_less in every index of items.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace velbox::util {

class path {
public:
    // Selects the constructor that normalises its text.
    struct normalize_tag {};
    static constexpr normalize_tag normalized{};

    path() = default;
    path(const char* text) : text_(text) {}
    path(std::string text) : text_(std::move(text)) {}
    path(std::string text, normalize_tag) : text_(std::move(text)) { normalize(); }
    path(const wchar_t* text);
    path(const std::wstring& text);

    path& operator=(const char* text) {
        text_ = text;
        return *this;
    }
    path& operator=(std::string text) {
        text_ = std::move(text);
        return *this;
    }
    path& operator=(const wchar_t* text);
    path& operator=(const std::wstring& text);

    std::string string() const { return text_; }
    const std::string& native() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.c_str(); }
    bool empty() const noexcept { return text_.empty(); }
    bool is_absolute() const noexcept { return !text_.empty() && text_[0] == '/'; }

    // Lexical normalisation in place: drops empty and "." components and
    // resolves ".." against the component before it.
    void normalize();

    // True when this path lies strictly below `ancestor`.
    bool is_inside(const path& ancestor, bool case_insensitive = false) const noexcept;

    // Component operations with the POSIX rules of Boost.Filesystem paths.
    path parent_path() const;
    path filename() const;
    path extension() const;
    path& operator/=(const path& other);
    friend path operator/(path left, const path& right) {
        left /= right;
        return left;
    }

    // The parent path joined with the next numbered variant of the file name;
    // empty when no variant fits `byte_limit`.
    path with_numbered_name(bool is_directory, std::size_t byte_limit) const;

    // Forward iteration over components: a leading "/" is one component, and
    // a trailing "/" yields a last component ".".
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = const std::string_view&;

        const_iterator() = default;
        reference operator*() const noexcept { return element_; }
        pointer operator->() const noexcept { return &element_; }
        const_iterator& operator++() noexcept;
        const_iterator operator++(int) noexcept {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.pos_ == b.pos_;
        }

    private:
        friend class path;
        const_iterator(std::string_view text, std::size_t pos) noexcept;
        void load() noexcept;
        std::string_view text_;
        std::size_t pos_ = 0;
        std::string_view element_;
    };
    const_iterator begin() const noexcept { return const_iterator(text_, 0); }
    const_iterator end() const noexcept { return const_iterator(text_, text_.size()); }

    friend bool operator==(const path& a, const path& b) noexcept { return a.text_ == b.text_; }

private:
    std::string text_;
};

// The order of paths: "/" before every other character, the blank after
// every other character, the rest by lower-case mapping, the raw code
// points deciding between texts that are equal ignoring case, and the bytes
// between texts that read as the same code points (a bad byte reads as "?").
bool path_text_less(std::string_view a, std::string_view b) noexcept;

struct path_less {
    bool operator()(const path& a, const path& b) const noexcept {
        return path_text_less(a.native(), b.native());
    }
};

inline bool operator<(const path& a, const path& b) noexcept {
    return path_text_less(a.native(), b.native());
}

// `q` equals `p` or lies below it when case is ignored (an empty `p` holds
// everything). Maps ordered by path_less put the paths below "A" among those
// below "a": a walk over a subtree passes over such a path, and only one
// that fails this ends the walk.
inline bool at_or_below_ignoring_case(const path& q, const path& p) {
    return p.empty() || path(q.native() + "/x").is_inside(p, true);
}

// True when `directory` is the same file-system object as `p` or as one of
// its parent paths.
bool is_within_by_identity(const boost::filesystem::path& p,
                           const boost::filesystem::path& directory);

// The next numbered variant of a name ("report.txt" -> "report (2).txt",
// "report (2).txt" -> "report (3).txt"), keeping the last `extension_length`
// bytes after the number. Limits of 0 mean none; empty when they cannot be met.
std::string make_next_numbered_name(const std::string& name, std::size_t char_limit,
                                    std::size_t byte_limit, std::size_t extension_length);

// make_next_numbered_name with the extension found from the last ".".
std::string numbered_name(const std::string& name, bool is_directory, std::size_t byte_limit);

// The next numbered variant within 255 characters.
std::string next_numbered_file_name(const std::string& name, bool keep_extension);

// Removes the last character of the stem when the name is longer than
// `byte_limit` bytes; one character per call.
std::string shorten_name_step(const std::string& name, bool is_directory, std::size_t byte_limit);
std::string shorten_name_step(const std::wstring& name, bool is_directory, std::size_t byte_limit);
// The name after as many shorten_name_step calls as bring it within
// `byte_limit` bytes, in one pass over it; empty when the steps would leave
// nothing.
std::string shorten_name(const std::string& name, bool is_directory, std::size_t byte_limit);

} // namespace velbox::util
