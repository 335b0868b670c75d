/*
 * Checks where the installation id comes from and how the token line is encrypted with a key
 * derived from it. The id is looked up in the system-wide file first and then in a per-user file,
 * which is created when there is none to use. The key material joins that id with the user id, the
 * device digest and fixed texts, so the fixture controls the files behind it. The encryption is
 * compared with the openssl tool, and the hex reader is tested by itself at the end.
 */
#include "src/install_id.h"

#include "leaf_test_util.h"
#include "support/private_mounts.h"

#include <gtest/gtest.h>

#include <regex>

namespace velbox {
namespace {

using test::mode_of;
using test::private_mounts;
using test::slurp;
using test::spit;
using test::tool_output;

// Each case sees its own /etc (an overlay: nothing reaches the real one) and
// its own processor description, so the key material is known to the test.
class InstallId : public test::scratch_home {
protected:
    void SetUp() override {
        // The base class goes first, since home() is used below for the file that is bound.
        scratch_home::SetUp();
        if (!mounts_.usable()) {
            GTEST_SKIP() << "no private mount namespace (needs root)";
        }
        ASSERT_EQ(mounts_.overlay("/etc"), "");
        // The overlay still shows what the real /etc holds, so an id installed on this machine is
        // removed from the view before each test.
        std::filesystem::remove_all("/etc/velbox");
        spit(home() + "/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n");
        ASSERT_EQ(mounts_.bind(home() + "/cpuinfo", "/proc/cpuinfo"), "");
    }

    std::string user_file() const { return home() + "/.config/velbox/iid"; }

    private_mounts mounts_;
};

// The fixed 4 is the version digit. The digit after the next dash has its top two bits set to 10,
// which leaves 8, 9, a or b.
const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(InstallId, SystemWideIdWinsAndThePerUserFileIsLeftAlone) {
    spit("/etc/velbox/iid", "machine-wide-id\nsecond line\n");
    spit(user_file(), "user-id");
    EXPECT_EQ(installation_id(), "machine-wide-id");

    // While a system-wide id exists, a missing per-user file is not created either.
    std::filesystem::remove(user_file());
    EXPECT_EQ(installation_id(), "machine-wide-id");
    EXPECT_FALSE(std::filesystem::exists(user_file()));
}

TEST_F(InstallId, WithoutSystemIdTheUserIdIsCreatedOnceAndKept) {
    spit("/etc/velbox/iid", ""); // an empty system-wide file counts as none
    const std::string id = installation_id();
    EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
    EXPECT_EQ(slurp(user_file()), id); // no line break
    EXPECT_EQ(mode_of(user_file()), 0600u);
    EXPECT_EQ(installation_id(), id);

    // An id read from the file is taken as it is, whatever its form.
    spit(user_file(), "not a uuid\nmore");
    EXPECT_EQ(installation_id(), "not a uuid");

    // An empty per-user file gets a new id.
    spit(user_file(), "");
    const std::string fresh = installation_id();
    EXPECT_TRUE(std::regex_match(fresh, uuid_v4));
    EXPECT_NE(fresh, id);
}

TEST_F(InstallId, CreatedIdsAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // Without this the id of the first round would be read back each time.
        std::filesystem::remove(user_file());
        const std::string id = installation_id();
        ASSERT_TRUE(std::regex_match(id, uuid_v4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xff in a signed char would be negative and index
    // before the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The token file's line as OpenSSL's own tool computes it from the key
// material that the test assembles from its parts.
std::string oracle_line(const std::string& home, const std::string& token) {
    const auto& cfg = token_cipher_config();
    const std::string device = tool_output("md5sum /proc/cpuinfo | cut -c1-32");
    const std::string material =
        cfg.key_prefix + installation_id() + std::to_string(::getuid()) + device + cfg.client_text;
    // The key is the first 16 bytes of the material, filled up with blanks if it is shorter. With
    // a prefix of 2 bytes, 14 characters of the id "fixed-installation" fit in: "fixed-installa".
    std::string key = material.substr(0, 16);
    key.resize(16, ' ');
    const std::string iv(cfg.iv.begin(), cfg.iv.end());
    spit(home + "/plain", token);
    // The key and the start vector are given as hex, so openssl derives nothing from a password.
    // Blowfish needs the legacy provider, and once a provider is named the default one has to be
    // named too.
    return tool_output("openssl enc -bf-cfb -provider legacy -provider default -nosalt -K " +
                       hex_of(key) + " -iv " + hex_of(iv) + " -in " + home +
                       "/plain | od -An -v -tx1 | tr -d ' \\n'");
}

TEST_F(InstallId, TokenLineMatchesOpenSslAndDecryptsBack) {
    spit("/etc/velbox/iid", "fixed-installation");
    for (const std::string& token : {std::string("y0_AgAAAAAAA-token_Value.123"), std::string("a"),
                                    std::string(200, 'Z')}) {
        const std::string line = encrypt_token(token);
        // The cipher works as a stream without padding, so each byte of the token becomes two hex
        // digits, even for a token of one byte.
        EXPECT_EQ(line.size(), 2 * token.size());
        EXPECT_EQ(line, oracle_line(home(), token)) << token;
        EXPECT_EQ(decrypt_token(line), token);
    }
}

TEST_F(InstallId, EmptyTokenIsTheEmptyLine) {
    EXPECT_EQ(encrypt_token(""), "");
    EXPECT_EQ(decrypt_token(""), std::string());
}

TEST_F(InstallId, UpperCaseDigitsReadTheSameAndAnOddLastDigitIsIgnored) {
    const std::string line = encrypt_token("token-text");
    std::string upper = line;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(decrypt_token(upper), "token-text");
    // The added digit has no partner to form a byte with and is dropped.
    EXPECT_EQ(decrypt_token(line + "7"), "token-text");
}

TEST_F(InstallId, DamagedLineOrAnotherKeyGivesAnotherText) {
    spit("/etc/velbox/iid", "first-installation");
    const std::string token = "a-token-of-some-length-0123456789";
    const std::string line = encrypt_token(token);
    std::string damaged = line;
    // Characters 4 and 5 form the third byte, so the first two bytes still decrypt to the token's
    // own.
    damaged[4] = 'g';
    // The stream cipher: the damaged byte and those after it differ.
    const std::string from_damaged = decrypt_token(damaged);
    EXPECT_EQ(from_damaged.size(), token.size());
    EXPECT_EQ(from_damaged.substr(0, 2), token.substr(0, 2));
    EXPECT_NE(from_damaged, token);
    // Two characters that are no digits still make one byte.
    EXPECT_EQ(decrypt_token("zz").size(), 1u);

    // Another installation id gives another key: another text of the length.
    spit("/etc/velbox/iid", "second-installation");
    const std::string other = decrypt_token(line);
    EXPECT_EQ(other.size(), token.size());
    EXPECT_NE(other, token);
}

TEST_F(InstallId, KeyMaterialIsBuiltFromItsParts) {
    spit("/etc/velbox/iid", "iid-value");
    const auto& cfg = token_cipher_config();
    EXPECT_EQ(token_key_material(), cfg.key_prefix + "iid-value" + std::to_string(::getuid()) +
                                        tool_output("md5sum /proc/cpuinfo | cut -c1-32") +
                                        cfg.client_text);
    EXPECT_EQ(cfg.key_prefix.size(), 2u);
    EXPECT_EQ(cfg.client_text.size(), 15u);
}

TEST(HexDecode, PairsAreBytesOfEitherCase) {
    std::shared_ptr<unsigned char[]> bytes;
    // Starts at a value that no case here expects, to show that the count is written.
    std::size_t count = 99;
    hex_decode("00fFa1", bytes, count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xff);
    EXPECT_EQ(bytes[2], 0xa1);
    hex_decode("7", bytes, count);
    EXPECT_EQ(count, 0u);
    // A character that is no digit counts as 0.
    hex_decode("0xg1", bytes, count);
    // The x and the g count as 0, so "0x" is the byte 0x00 and "g1" is 0x01.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x01);
}

} // namespace
} // namespace velbox
