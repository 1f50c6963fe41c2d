#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

#include "common/util/BCryptKDF.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/OpenSsl.h"
#include "common/util/Rfc4648.h"
#include "common/util/Text.h"
#include "support/Bytes.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/Require.h"

using namespace quorlin::common;
using quorlin::test::runChecked;
using quorlin::test::TempDir;
using quorlin::test::bytes;

namespace {

// The binary body of an "openssh-key-v1" file.
std::vector<std::uint8_t> keyBody(const std::string& path) {
    std::string textForm = quorlin::test::readTextFile(path);
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----";
    auto b = textForm.find(begin);
    auto e = textForm.find(end);
    if (b == std::string::npos || e == std::string::npos) throw std::runtime_error("not an OpenSSH key");
    std::string b64;
    for (char c : textForm.substr(b + begin.size(), e - b - begin.size())) {
        if (c != '\n' && c != '\r') b64 += c;
    }
    return rfc4648::decodeBase64(b64);
}

struct EncryptedKey {
    std::string cipher;
    std::vector<std::uint8_t> salt;
    int rounds = 0;
    std::vector<std::uint8_t> encrypted;
};

EncryptedKey parse(const std::vector<std::uint8_t>& body) {
    const std::string magic("openssh-key-v1");
    if (body.size() < magic.size() + 1 || std::string(body.begin(), body.begin() + magic.size()) != magic) {
        throw std::runtime_error("bad magic");
    }
    ByteArrayReader r(std::span<const std::uint8_t>(body).subspan(magic.size() + 1));
    EncryptedKey k;
    k.cipher = r.readString();
    EXPECT_EQ(r.readString(), "bcrypt");
    auto options = r.readBinaryString();
    ByteArrayReader o(options);
    k.salt = o.readBinaryString();
    k.rounds = static_cast<int>(o.readInt());
    EXPECT_EQ(r.readInt(), 1);  // one key
    r.readBinaryString();       // public key
    k.encrypted = r.readBinaryString();
    return k;
}

std::vector<std::uint8_t> aesCtr(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv,
                                 const std::vector<std::uint8_t>& in) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<std::uint8_t> out(in.size() + 16);
    int n = 0;
    int fin = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
        throw std::runtime_error("AES-CTR failed");
    }
    out.resize(static_cast<std::size_t>(n + fin));
    return out;
}

}  // namespace

// A key that ssh-keygen encrypted with a passphrase opens with the key and IV derived here: the
// two check integers at the start of the private section agree only when both are right.
TEST(BCryptInterop, OpensAKeyEncryptedBySshKeygen) {
    TempDir dir;
    std::string key = dir.file("id_ed25519");
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "pass", "-a", "16", "-C", "test", "-f", key});
    EncryptedKey k = parse(keyBody(key));
    ASSERT_EQ(k.cipher, "aes256-ctr");
    ASSERT_EQ(k.rounds, 16);
    ASSERT_EQ(k.salt.size(), 16u);

    auto derived = BCryptKDF::bcrypt_pbkdf(bytes("pass"), k.salt, 48, k.rounds);
    std::vector<std::uint8_t> aesKey(derived.begin(), derived.begin() + 32);
    std::vector<std::uint8_t> iv(derived.begin() + 32, derived.end());
    auto plain = aesCtr(aesKey, iv, k.encrypted);
    ByteArrayReader r(plain);
    auto check1 = r.readInt();
    auto check2 = r.readInt();
    EXPECT_EQ(check1, check2);
    EXPECT_EQ(r.readString(), "ssh-ed25519");

    auto wrong = BCryptKDF::bcrypt_pbkdf(bytes("pasS"), k.salt, 48, k.rounds);
    auto garbage = aesCtr(std::vector<std::uint8_t>(wrong.begin(), wrong.begin() + 32),
                          std::vector<std::uint8_t>(wrong.begin() + 32, wrong.end()), k.encrypted);
    ByteArrayReader g(garbage);
    EXPECT_NE(g.readInt(), g.readInt());
}

// Random inputs against python-bcrypt: lengths that are not multiples of four, all strides.
TEST(BCryptInterop, AgreesWithPythonBcrypt) {
    QUORLIN_REQUIRE(quorlin::test::runCommand({"/usr/bin/python3", "-c", "import bcrypt"}).exitCode == 0,
                    "python3-bcrypt");
    std::mt19937 rng(20261218);
    const int lengths[] = {1, 7, 31, 32, 33, 48, 65, 96, 200, 512};
    for (int length : lengths) {
        std::vector<std::uint8_t> pass(1 + rng() % 80);
        std::vector<std::uint8_t> salt(1 + rng() % 40);
        for (auto& b : pass) b = static_cast<std::uint8_t>(rng());
        for (auto& b : salt) b = static_cast<std::uint8_t>(rng());
        int rounds = 1 + static_cast<int>(rng() % 3);
        std::string script = "import bcrypt,sys,warnings; warnings.simplefilter('ignore'); "
                             "print(bcrypt.kdf(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), "
                             "int(sys.argv[3]), int(sys.argv[4])).hex())";
        std::string expected = runChecked({"/usr/bin/python3", "-c", script, text::toHex(pass), text::toHex(salt),
                                           std::to_string(length), std::to_string(rounds)});
        while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
        EXPECT_EQ(text::toHex(BCryptKDF::bcrypt_pbkdf(pass, salt, length, rounds)), expected)
            << "length " << length << " rounds " << rounds;
    }
}
