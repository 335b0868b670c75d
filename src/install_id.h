// The installation id, which names this installation to the service and
// takes part in the token file's key, and the encryption of the OAuth token
// for the token file: Blowfish in 64-bit cipher-feedback mode under a key
// built at run time from fixed texts, the installation id, the user id and
// the device identifier; the file's line is the ciphertext in lower-case hex.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace velbox {

// The fixed parts of the token key and the cipher's initialisation vector.
// They are settings so that no key text is only in the code; changing any of
// them makes existing token files unreadable.
struct token_cipher_settings {
    std::string key_prefix = "vX";              // 2 characters
    std::string client_text = "velbox-cli-lnx1"; // 15 characters
    std::array<unsigned char, 8> iv = {0x5e, 0x21, 0xa7, 0x3c, 0x90, 0x4d, 0xf2, 0x18};
};

// The settings in force; set them before the first token is read or written.
token_cipher_settings& token_cipher_config();

// --- installation id ---
// The first line of the system-wide file when it has one; else the per-user
// file's first line; else a new random version-4 UUID, stored in the per-user
// file (mode 0600, no line break) and returned.
std::string installation_id();
// --- end of installation id ---

// --- token encryption ---
// Built anew on each call, never stored: prefix, installation id, real user
// id, device identifier, client text.
std::string token_key_material();

// The token file's line for a token: 2 hex digits per byte. Throws
// std::runtime_error only when the cipher cannot be had at all.
std::string encrypt_token(const std::string& token);

// The token of a token file's line; a line made under another key gives
// another text of the same length. Throws only like encrypt_token.
std::string decrypt_token(const std::string& line);

// The decoding step: `count` = half the text's length (an odd last character
// is ignored); each pair of either case is one byte, a character that is no
// hexadecimal digit counting as 0.
void hex_decode(const std::string& hex, std::shared_ptr<unsigned char[]>& out, std::size_t& count);

// The decryption step under a given key material; throws like decrypt_token.
std::string decrypt_hex_text(const std::string& hex, const std::string& key_text);
// --- end of token encryption ---

} // namespace velbox
