#include <gtest/gtest.h>

#include "common/util/BCrypt.h"
#include "common/util/BCryptKDF.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "support/Bytes.h"
#include "support/Errors.h"

using namespace quorlin::common;
using quorlin::test::bytes;
using quorlin::test::hex;
using quorlin::test::typeAndMessageOf;

namespace {

}  // namespace

// The first row is OpenBSD's own test vector; the others were computed with an independent
// implementation (python-bcrypt) and cover strides 1 to 4 (one to four blocks), odd lengths, 1 round and non-ASCII text.
TEST(BCryptKDF, KnownAnswers) {
    struct Case {
        const char* pass;
        const char* salt;
        int rounds;
        int length;
        const char* expected;
    } cases[] = {
        {"70617373776f7264", "73616c74", 4, 32, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
        {"70617373776f7264", "73616c74", 4, 48,
         "5ba4bfc60c7ac272931458407f4c1c4936ea356c55125c5a279b791d65bf9842d49d7e1b572a9052715ebfa9421e7e94"},
        {"70617373776f7264", "73616c74", 1, 1, "7a"},
        {"00", "01", 1, 33, "65f54437cb9460b403b22b194b21c89df4dafe6858de05fef0ad34a02753ce1945"},
        {"70c3a4737377c3b67264", "000102030405060708090a0b0c0d0e0f", 2, 64,
         "bbf063fb8269d3f43ea536b37f948cfeddbf127fdd35ee3be81669b2321386549c8b2d7c6b150e02c1c664f9ba6ebe66db3a6db4128a"
         "26269fe6a03c16010776"},
        {"70617373", "30313233343536373839616263646566", 16, 48,
         "3acc151c8f9af5378fd5dbc4bb3d9773874f62b10010efa2fe1f68530702929cc7726f336d81e292afeeb28f2f61bbac"},
        {"7468726565", "626c6f636b73", 2, 80,  // three blocks: a pair and a single one
         "b9ea9bf2747ef311701605d536d607f1fe6fac2235729173bd4cfff1643ed9571f492d1cff2dce026e1b271b2c65e9e5cd5cf5c0c0e"
         "c18f929278fba903db747d7f028f90ef5c5a4b6ac8ff4ac0f8fde"},
        {"7878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878"
         "7878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878",
         "79797979797979", 3, 100,
         "a50162bcb9464a58e565fc19c167bdd293b09dd073451ee9710a51bc4032d2c0c34e84bd141e669ea94b5423a0e96a39569b89b2b1"
         "65b1f1f0b860ebccb6084baf9c53a2e2ea204402133ec004772bc074995b58e6fb93c5b18121808e571f4961e002e7"},
    };
    for (const auto& c : cases) {
        auto out = BCryptKDF::bcrypt_pbkdf(hex(c.pass), hex(c.salt), c.length, c.rounds);
        EXPECT_EQ(text::toHex(out), c.expected) << c.pass << " " << c.salt << " " << c.rounds << " " << c.length;
    }
}

TEST(BCryptKDF, SaltOfAnyLengthIsAccepted) {
    std::vector<std::uint8_t> salt((1u << 20) + 1);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i % 251);
    EXPECT_EQ(text::toHex(BCryptKDF::bcrypt_pbkdf(bytes("pw"), salt, 40, 2)),
              "40d7c510da8b8104302ccf42b6f272af6a0fd82d6c0ce442319d0178f3a8af31c9175a77094c390c");
}

TEST(BCryptKDF, OutputIsSpreadOverTheStride) {
    // With 48 bytes (stride 2) the even positions hold the first block's result, which is also the
    // start of a 24-byte output (stride 1, first block only).
    auto pass = bytes("secret");
    auto salt = bytes("NaCl-salt");
    auto wide = BCryptKDF::bcrypt_pbkdf(pass, salt, 48, 2);
    auto narrow = BCryptKDF::bcrypt_pbkdf(pass, salt, 24, 2);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(wide[2 * i], narrow[i]) << i;

    auto max = BCryptKDF::bcrypt_pbkdf(pass, salt, 1024, 1);
    EXPECT_EQ(max.size(), 1024u);
    auto changed = pass;
    changed[0] ^= 1;
    EXPECT_NE(BCryptKDF::bcrypt_pbkdf(changed, salt, 24, 2), narrow);
    EXPECT_EQ(BCryptKDF::bcrypt_pbkdf(pass, salt, 24, 2), narrow);
}

TEST(BCryptKDF, ArgumentErrorsInTheirOrder) {
    auto p = bytes("p");
    auto s = bytes("s");
    std::vector<std::uint8_t> none;
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { BCryptKDF::bcrypt_pbkdf(none, none, 32, 0); }, "IllegalArgumentException: Not enough rounds."},
        {[&] { BCryptKDF::bcrypt_pbkdf(p, s, 32, -3); }, "IllegalArgumentException: Not enough rounds."},
        {[&] { BCryptKDF::bcrypt_pbkdf(none, s, 32, 1); }, "IllegalArgumentException: Invalid pass, salt or key."},
        {[&] { BCryptKDF::bcrypt_pbkdf(p, none, 32, 1); }, "IllegalArgumentException: Invalid pass, salt or key."},
        {[&] { BCryptKDF::bcrypt_pbkdf(p, s, 0, 1); }, "IllegalArgumentException: Invalid pass, salt or key."},
        {[&] { BCryptKDF::bcrypt_pbkdf(p, s, 1025, 1); }, "IllegalArgumentException: Invalid pass, salt or key."},
        {[&] { BCryptKDF::bcrypt_pbkdf(p, s, -1, 0); }, "NegativeArraySizeException: -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(typeAndMessageOf(c.call), c.message);
}

TEST(BCrypt, InitialStateAndCyclicKeyStream) {
    BCrypt bf;
    EXPECT_EQ(bf.pArray()[0], 0x243f6a88u);
    EXPECT_EQ(bf.pArray()[17], 0x8979fb1bu);
    EXPECT_EQ(bf.sBoxes()[0], 0xd1310ba6u);
    EXPECT_EQ(bf.sBoxes()[1023], 0x3ac372e6u);

    auto data = hex("0102030405");
    std::size_t pos = 0;
    EXPECT_EQ(BCrypt::streamtoword(data, pos, 5), 0x01020304u);
    EXPECT_EQ(BCrypt::streamtoword(data, pos, 5), 0x05010203u);  // wraps round to the start
    EXPECT_EQ(pos, 3u);
    pos = 0;
    EXPECT_EQ(BCrypt::streamtoword(data, pos, 3), 0x01020301u);  // shorter length given
    std::vector<std::uint8_t> empty;
    pos = 0;
    EXPECT_THROW(BCrypt::streamtoword(empty, pos, 0), IllegalArgumentException);
}

// Plain Blowfish after the ordinary key schedule (key then enciphering the all-zero block) matches
// Eric Young's published test vectors, which checks encipher and key against the cipher itself.
TEST(BCrypt, BlowfishVectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    };
    for (const auto& c : cases) {
        BCrypt bf;
        auto k = hex(c.key);
        bf.key(k, k.size());
        auto p = hex(c.plain);
        std::uint32_t block[2] = {
            (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3],
            (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7]};
        bf.encipher(block, 0);
        EXPECT_EQ(text::format("%08x%08x", block[0], block[1]), c.cipher) << c.key;
    }
}
