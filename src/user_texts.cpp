#include "src/user_texts.h"

#include "src/messages.h"

#include <charconv>

namespace velbox {

namespace {

template <std::size_t N>
std::string from_table(const char* context, const char* const (&table)[N], std::int32_t index,
                       const char* otherwise) {
    const bool known = index >= 0 && static_cast<std::size_t>(index) < N && table[index];
    return translate(context, known ? table[index] : otherwise);
}

} // namespace

std::string core_status_name(std::int32_t status) {
    static const char* const words[] = {"paused",       "idle",       "index",       "busy",
                                        "error",        "photo search", "photo copy",
                                        "photo upload"};
    return from_table(context::core_status, words, status, "unknown error");
}

std::string core_error_text(std::int32_t error) {
    static const char* const texts[] = {
        nullptr,
        "unknown error",
        "the file is oversized",
        "access error",
        "Name of directory or file contains invalid UNICODE symbols",
        "Not possible to record data to read-only directory",
        "server failure",
        "Disk low",
        "quota on Disk exceeded",
        "No space in shared folder",
        "invalid OAuth token",
        "banned",
        nullptr,
        "file could not be found or was changed",
        "destination directory not found",
        "there is already a folder or file at this directory",
        "resource blocked",
        "single-direction syncing could not be completed since doing so would lead to a loss of "
        "changes",
        "symlink loop",
        "symlink target could not be found",
    };
    return from_table(context::core_error, texts, error, "unknown error");
}

std::string publish_error_text(std::int32_t result) {
    static const char* const texts[] = {
        "unknown publish error",
        "access denied",
        "Directory is read-only",
        "Unable to open access to the item if it is located in a read-only folder",
        "Unable to open access directory if the subdirectory is available in read-only",
    };
    return from_table(context::publish_error, texts, result, "unknown publish error");
}

std::string unpublish_error_text(std::int32_t result) {
    static const char* const texts[] = {"OK", "error denied"};
    return from_table(context::unpublish_error, texts, result, "unknown unpublish error");
}

std::string human_readable_size(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    std::size_t unit = 0;
    std::uint64_t scaled = bytes;
    std::uint64_t divisor = 1;
    while (scaled > 1024) {
        ++unit;
        scaled >>= 10;
        divisor *= 1024;
    }
    // to_chars writes as the classic locale does, whatever the global one.
    char digits[64];
    const auto end = bytes % divisor == 0
                         ? std::to_chars(digits, digits + sizeof digits, scaled).ptr
                         : std::to_chars(digits, digits + sizeof digits,
                                         static_cast<double>(bytes) / static_cast<double>(divisor),
                                         std::chars_format::fixed, 2)
                               .ptr;
    std::string out(digits, end);
    out += ' ';
    out += units[unit];
    return out;
}

} // namespace velbox
