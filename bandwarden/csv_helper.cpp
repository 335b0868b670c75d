#include "bandwarden/csv_helper.h"

#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <cstdio>

void CSVHelper::add_one(const std::u16string& item, const char* who) {
    if (_csvItems.size() >= _max) {
        printf("%s [_csvItems.size() %zu >= max %llu] Removing old item= %s\n", who,
               _csvItems.size(), static_cast<unsigned long long>(_max),
               bw::to_utf8(_csvItems.front()).c_str());
        fflush(stdout);
        _csvItems.erase(_csvItems.begin());
    }
    _csvItems.push_back(item);
}

int CSVHelper::AddString(const std::u16string& text) {
    std::vector<std::u16string> pieces;
    SplitString(text, _delimiter, pieces);
    for (const auto& p : pieces)
        if (!p.empty()) {
            add_one(p, "CSVHelper::AddString()");
            return 1;
        }
    return -1;
}

int CSVHelper::AddStringAll(const std::u16string& text) {
    std::vector<std::u16string> pieces;
    SplitString(text, _delimiter, pieces);
    int n = 0;
    for (const auto& p : pieces)
        if (!p.empty()) {
            add_one(p, "CSVHelper::AddStringAll()");
            ++n;
        }
    return n;
}

std::u16string CSVHelper::Join() const {
    std::u16string out;
    for (size_t i = 0; i < _csvItems.size(); ++i) {
        if (i)
            out += _delimiter;
        out += _csvItems[i];
    }
    return out;
}
