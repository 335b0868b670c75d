#pragma once

// The regression inputs of the parsers' fuzz targets, kept in
// tests/fuzz/corpus/<target>/ (tests/fuzz/README.md says how each target
// reads its inputs). Every file there is fed to the parser by a test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace velbox::test {

// (file name, bytes) of every input of the target, in name order.
inline std::vector<std::pair<std::string, std::string>> fuzz_corpus(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(VB_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / target;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.front() == '.')
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        inputs.emplace_back(name, std::string(std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()));
    }
    std::sort(inputs.begin(), inputs.end());
    EXPECT_FALSE(inputs.empty()) << "no inputs in " << dir;
    return inputs;
}

} // namespace velbox::test
