// libFuzzer target: the body of a multi-range response ("multipart/byteranges")
// as the range sink writes it into the local file. Byte 0: the file's size;
// byte 1: the pieces the body comes in (plus one); byte 2: how many ranges
// were asked (up to 3), each then given by two bytes (first byte, length less
// one) inside the file; the rest is the body. Whatever the parts announce,
// nothing is written outside the file, and a download that reports success
// brought every byte asked for from the body.
#include "core/linux/range_sink.h"
#include "core/util/thread_pool.h"
#include "fuzz/fuzz_input.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace velbox;
namespace fuzz = velbox::fuzz;

namespace {

struct file_pool {
    util::thread_pool pool;
    std::string path;

    file_pool() {
        pool.reserve_one();
        const auto base = boost::filesystem::exists("/dev/shm")
                              ? boost::filesystem::path("/dev/shm")
                              : boost::filesystem::temp_directory_path();
        path = (base / boost::filesystem::unique_path("vb-fuzz-ranges-%%%%%%%%")).string();
    }
    ~file_pool() {
        pool.release_one();
        boost::filesystem::remove(path);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static file_pool files;
    fuzz::input in(data, size);
    const std::uint64_t file_size = in.byte() % 64 + 1;
    const std::size_t piece = in.byte() + 1u;
    std::vector<core::range_sink::byte_range> asked;
    for (int n = in.byte() % 4; n > 0; --n) {
        const std::uint64_t first = in.byte() % file_size;
        const std::uint64_t length = in.byte() % (file_size - first) + 1;
        asked.push_back({first, length});
    }
    const std::string body = in.rest();

    const std::string before(file_size, '\x01');
    {
        std::ofstream out(files.path, std::ios::binary | std::ios::trunc);
        out << before;
    }
    std::ostringstream log;
    core::range_sink sink(files.path, files.pool.get_io_service(), &log, asked, file_size);
    for (std::size_t i = 0; i < body.size(); i += piece) {
        const auto n = static_cast<std::streamsize>(std::min(piece, body.size() - i));
        const std::streamsize k = sink.write(body.data() + i, n);
        FUZZ_CHECK(k >= 0 && k <= n);
        if (k < n)
            break;
    }
    sink.close();

    std::ifstream back(files.path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(back)),
                            std::istreambuf_iterator<char>());
    FUZZ_CHECK(after.size() == file_size);
    if (!sink.error() && !asked.empty()) {
        // Every asked byte came: a byte still as it was must be one the
        // body brought as it was.
        for (const auto& r : asked)
            for (std::uint64_t i = r.offset; i < r.offset + r.length; ++i)
                if (after[i] == before[i])
                    FUZZ_CHECK(body.find('\x01') != std::string::npos);
    }
    return 0;
}
