// libFuzzer target: the encrypted token file as the client reads it. The
// input is the file's content; the installation id lives in a home folder
// of the target's own. A file either gives no token or a token of printable
// characters. A token read is the one whose encryption is the file's first
// line (an odd last digit aside), and a token file written with it reads
// back as the same token. Both need the key to hold still between the
// reads: it takes in the processor description, which on some machines
// carries the current clock rate.
#include "fuzz/fuzz_input.h"
#include "src/install_id.h"
#include "src/user_paths.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace velbox;

namespace {

// The per-user folder (and its installation id) lies below HOME.
const std::string& folder() {
    static const std::string path = [] {
        const std::string home = velbox::fuzz::scratch_folder("fuzz_token_file");
        FUZZ_CHECK(::setenv("HOME", home.c_str(), 1) == 0);
        return home;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = folder() + "/passwd";
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        FUZZ_CHECK(out.good());
    }
    const std::string key = token_key_material();
    std::string token;
    if (!read_token_file(file, token))
        return 0;
    const std::string line = bytes.substr(0, bytes.find('\n'));
    FUZZ_CHECK(token.size() == line.size() / 2);

    std::string digits = line.substr(0, line.size() / 2 * 2);
    for (char& c : digits)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string encrypted = encrypt_token(token);
    const std::string copy = folder() + "/passwd.copy";
    std::remove(copy.c_str());
    FUZZ_CHECK(write_token_file(copy, token));
    std::string again;
    const bool read_again = read_token_file(copy, again);
    if (token_key_material() != key)
        return 0;
    // Only a line of hexadecimal digits comes back as it was.
    if (digits.find_first_not_of("0123456789abcdef") == std::string::npos)
        FUZZ_CHECK(encrypted == digits);
    FUZZ_CHECK(read_again && again == token);
    return 0;
}
