// A deterministic set of paths shaped like a synced home folder: a few
// top-level folders, nested projects, mixed case, blanks and some non-ASCII
// names, with file names that share long prefixes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velbox::bench {

inline std::vector<std::string> sample_paths(std::size_t count, std::uint32_t seed = 42) {
    static const char* top[] = {"Documents", "Photos",    "Music",      "Projects",
                                "Desktop",   "Downloads", "Work Files", "\xC3\x84rchiv"};
    static const char* mid[] = {"2019",    "2020",    "2021",   "Holiday",   "src",
                                "include", "Reports", "drafts", "Old Stuff", "\xC3\xA9t\xC3\xA9"};
    static const char* stems[] = {"IMG_",  "report ", "main",  "Invoice-",
                                  "track", "notes",   "Scan ", "module_"};
    static const char* exts[] = {".jpg", ".txt", ".cpp", ".pdf", ".mp3", ".h", ".docx", ""};
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
        std::string p = top[rng() % 8];
        unsigned depth = 1 + rng() % 4;
        for (unsigned d = 0; d < depth; ++d) {
            p += '/';
            p += mid[rng() % 10];
            if (rng() % 3 == 0) {
                p += ' ';
                p += std::to_string(rng() % 50);
            }
        }
        p += '/';
        p += stems[rng() % 8];
        p += std::to_string(rng() % 100000);
        p += exts[rng() % 8];
        out.push_back(std::move(p));
    }
    return out;
}

} // namespace velbox::bench
