// Bounded list of texts split at a delimiter.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class CSVHelper {
public:
    CSVHelper(char16_t delimiter, DWORD max_count) : _delimiter(delimiter), _max(max_count) {}
    int AddString(const std::u16string& text);
    int AddStringAll(const std::u16string& text);
    const std::vector<std::u16string>& Items() const { return _csvItems; }
    std::u16string Join() const;

private:
    void add_one(const std::u16string& item, const char* who);
    char16_t _delimiter;
    std::vector<std::u16string> _csvItems;
    DWORD _max;
};
