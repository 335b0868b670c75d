// The head of a Boost binary archive, checked before Boost reads it: Boost
// takes the signature's length from the file and allocates that much before
// it can tell that the file is not one of its archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>

namespace velbox::util {

// Throws boost::archive::archive_exception (invalid_signature) unless the
// stream starts with the signature a binary archive of this build writes;
// the stream is back at its position either way.
void check_binary_archive_head(std::istream& in);

// Throws std::length_error when a count or length read from an archive is
// beyond `bound` (what the file can hold): refused before room is made.
inline void check_archive_bound(std::uint64_t n, std::uint64_t bound) {
    if (n > bound)
        throw std::length_error("archive: a count or length beyond the file's size");
}

// Reads a text as a binary archive writes a std::string (its length, then
// its bytes), with the length checked against `bound` first: Boost's own
// reader makes room for whatever length the file names.
template <class Archive>
void load_bounded_text(Archive& ar, std::string& text, std::uint64_t bound) {
    std::size_t n = 0;
    ar.load_binary(&n, sizeof n);
    check_archive_bound(n, bound);
    text.resize(n);
    if (n > 0)
        ar.load_binary(&text[0], n);
}

} // namespace velbox::util
