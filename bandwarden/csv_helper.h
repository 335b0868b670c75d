// Bounded list of texts split at a delimiter.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class CSVHelper {
public:
    // A maximum of 0 keeps one item: the list always has room for the newest.
    CSVHelper(char16_t delimiter, ULONGLONG max_count)
        : _delimiter(delimiter), _max(max_count ? max_count : 1) {}
    int AddString(const std::u16string& text);
    int AddStringAll(const std::u16string& text);
    std::u16string Join() const;

    // The items, oldest first; users read and clear them directly.
    std::vector<std::u16string> _csvItems;

private:
    void add_one(const std::u16string& item, const char* who);
    char16_t _delimiter;
    ULONGLONG _max;
};
