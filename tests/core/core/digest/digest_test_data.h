// Test data shared by the digest tests: reproducible random bytes and the
// digest of a byte string built in one write.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"

namespace velbox::core::digest_tests {

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

inline digest_ptr build(const std::string& data) {
    auto d = std::make_shared<digest>(digest::block_size_for(data.size()), data.size());
    digest_build_sink sink(d);
    sink.write(data.data(), static_cast<std::streamsize>(data.size()));
    sink.close();
    return d;
}

} // namespace velbox::core::digest_tests
