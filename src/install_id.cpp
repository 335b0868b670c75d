#include "src/install_id.h"

#include "src/client_utils.h"
#include "src/install_device.h"
#include "src/text_utils.h"
#include "src/user_paths.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace velbox {

namespace {

constexpr std::size_t key_text_width = 32;

// Blowfish lives in OpenSSL 3's legacy provider. It is loaded, with the
// default provider, into a library context of our own, so that the rest of
// the process keeps OpenSSL's own defaults.
class blowfish_cfb {
public:
    blowfish_cfb() {
        context_ = OSSL_LIB_CTX_new();
        if (!context_) {
            return;
        }
        legacy_ = OSSL_PROVIDER_load(context_, "legacy");
        default_ = OSSL_PROVIDER_load(context_, "default");
        if (legacy_ && default_) {
            cipher_ = EVP_CIPHER_fetch(context_, "BF-CFB", nullptr);
        }
    }
    // Kept for the life of the process: the context may be in use by another
    // thread while static objects go.
    const EVP_CIPHER* cipher() const { return cipher_; }

private:
    OSSL_LIB_CTX* context_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

const EVP_CIPHER* token_cipher() {
    static const blowfish_cfb* bf = new blowfish_cfb;
    if (!bf->cipher()) {
        throw std::runtime_error("the Blowfish cipher of OpenSSL's legacy provider is not available");
    }
    return bf->cipher();
}

// Stream mode: the output has as many bytes as the input.
std::vector<unsigned char> run_cipher(const unsigned char* data, std::size_t size,
                                      const std::string& key_material, bool encrypt) {
    const std::string key = fit_to_width(key_material, key_text_width);
    const EVP_CIPHER* cipher = token_cipher();
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    // The cipher's default key length (16 bytes) takes the key text's first bytes.
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto& iv = token_cipher_config().iv;
    std::vector<unsigned char> out(size + 16);
    int n = 0;
    int tail = 0;
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, key_bytes, iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(size)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        throw std::runtime_error("the token cipher failed");
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string new_installation_id() {
    // A generator of its own for each id: a Mersenne Twister seeded from
    // /dev/urandom by Boost.Uuid's seed generator. Boost's own engine, since
    // Boost.Uuid seeds only an engine with a plain seed() member, which
    // std::mt19937 lacks: that one would give the same id every time.
    boost::uuids::basic_random_generator<boost::random::mt19937> generate;
    return boost::uuids::to_string(generate());
}

} // namespace

token_cipher_settings& token_cipher_config() {
    static token_cipher_settings settings;
    return settings;
}

std::string installation_id() {
    std::string line;
    if (read_text_file(system_iid_path(), line) && !line.empty()) {
        return line;
    }
    const std::string user_file = user_iid_path();
    read_text_file(user_file, line);
    if (line.empty()) {
        line = new_installation_id();
        // Without its folder the id could not be kept, and each call would
        // make another one, so that a token encrypted under one id could not
        // be read under the next.
        std::error_code ec;
        std::filesystem::create_directories(user_config_dir(), ec);
        replace_file(user_file, line, 0600);
    }
    return line;
}

std::string token_key_material() {
    std::string device_id;
    std::string os_text;
    install_device_info(device_id, os_text);
    const auto& settings = token_cipher_config();
    return settings.key_prefix + installation_id() + current_uid_text() + device_id +
           settings.client_text;
}

std::string encrypt_token(const std::string& token) {
    const auto bytes = run_cipher(reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                                  token_key_material(), true);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0f];
    }
    return hex;
}

std::string decrypt_token(const std::string& line) {
    return decrypt_hex_text(line, token_key_material());
}

void hex_decode(const std::string& hex, std::shared_ptr<unsigned char[]>& out, std::size_t& count) {
    count = hex.size() / 2;
    out.reset(new unsigned char[count > 0 ? count : 1]);
    // A character that is no hexadecimal digit counts as 0.
    const auto digit = [](char c) { return std::max(hex_digit(c), 0); };
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
}

std::string decrypt_hex_text(const std::string& hex, const std::string& key_text) {
    std::shared_ptr<unsigned char[]> bytes;
    std::size_t count = 0;
    hex_decode(hex, bytes, count);
    // Under another key this is another text of the same length.
    const auto plain = run_cipher(bytes.get(), count, key_text, false);
    return std::string(plain.begin(), plain.end());
}

} // namespace velbox
