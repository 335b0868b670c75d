// Runs a fuzz target once over saved inputs, without libFuzzer: every file
// of the folders (or the files) named on the command line goes through the
// target's entry point, so that the saved inputs are checked in every build
// of the test suite. A broken check aborts, as it does under the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool run_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    if (in.bad()) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return false;
    }
    std::fprintf(stderr, "input %s (%zu bytes)\n", p.c_str(), bytes.size());
    // A copy of exactly the input's size, so that a read past its end is
    // seen by AddressSanitizer as it is under the fuzzer.
    std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int inputs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file())
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                ok = run_file(f) && ok;
                ++inputs;
            }
        } else if (std::filesystem::exists(arg, ec)) {
            ok = run_file(arg) && ok;
            ++inputs;
        }
    }
    // The empty input is one every parser must take.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::fprintf(stderr, "%d saved inputs and the empty one: no check failed\n", inputs);
    return ok ? 0 : 1;
}
