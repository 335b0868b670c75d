// Test data shared by the digest tests: reproducible random bytes, the
// digest of a byte string built in one write, and file statuses.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"
#include "core/util/file_status.h"

#include <boost/system/error_code.hpp>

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

inline const boost::system::error_code einval(EINVAL, boost::system::system_category());

// The status of a regular file on device 2049.
inline util::file_status status_of(std::uint64_t ino, std::int64_t mtime, std::uint64_t size) {
    return util::file_status(util::file_kind_regular, util::file_id(2049, ino), size, mtime);
}

} // namespace velbox::core::digest_tests
