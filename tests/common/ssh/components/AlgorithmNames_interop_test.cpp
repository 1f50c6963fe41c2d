// Our algorithm names and ciphers against OpenSSH's and OpenSSL's command-line tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "support/Process.h"
#include "support/TempDir.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/ssh/components/vask/ProviderLists.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"

namespace quorlin::common {
namespace {

// Asks the installed ssh client for the names it supports, one per line, as a sorted set without
// duplicates.
std::set<std::string> sshQuery(const std::string& what) {
    std::istringstream in(quorlin::test::runChecked({"ssh", "-Q", what}));
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

template <typename T>
std::set<std::string> ourNames(const std::vector<FactoryMaker<T>>& list) {
    std::set<std::string> names;
    // Creates one instance per factory just to ask for its names. Only the first key is compared;
    // further keys of the same algorithm are left out.
    for (auto make : list) names.insert(make()->getKeys().front());
    return names;
}

// Letters and digits only, lower case: names that differ in spelling alone compare equal.
std::string loose(const std::string& s) {
    // "AES128-CTR" and "aes128_ctr" both become "aes128ctr". The casts to unsigned char are needed
    // because the character functions are undefined for negative values.
    std::string out;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares every pair of names: two that match loosely must match exactly. Names known to one side
// alone are ignored, as the sets may differ between installations.
void expectSameSpelling(const std::set<std::string>& theirs, const std::set<std::string>& ours,
                        const std::vector<std::string>& mustShare) {
    for (const auto& t : theirs)
        for (const auto& o : ours)
            if (loose(t) == loose(o)) {
                EXPECT_EQ(o, t) << "spelt differently";
            }
    // Without this list the test would pass when the two sets have nothing in common, for example
    // if our list were empty.
    for (const auto& n : mustShare) {
        EXPECT_TRUE(theirs.count(n)) << n << " unknown to ssh";
        EXPECT_TRUE(ours.count(n)) << n << " missing from our provider list";
    }
}

TEST(AlgorithmNamesInteropTest, SshSpellsSharedCipherAndMacNamesAsWeDo) {
    expectSameSpelling(sshQuery("cipher"), ourNames(ProviderLists::ciphers()),
                       {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc",
                        "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"});
    expectSameSpelling(sshQuery("mac"), ourNames(ProviderLists::hmacs()),
                       {"hmac-sha1", "hmac-sha1-96", "hmac-sha2-256", "hmac-sha2-512", "hmac-md5", "hmac-md5-96",
                        "hmac-sha1-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                        "hmac-md5-etm@openssh.com"});
}

// Random key, IV and data through our cipher and through `openssl enc`.
TEST(AlgorithmNamesInteropTest, CiphersAgreeWithOpensslCommandLine) {
    quorlin::test::TempDir dir;
    // Pairs our cipher with the name the command line uses for it; legacy marks one that may not
    // be available there.
    struct Row {
        std::unique_ptr<SshCipher> c;
        const char* opensslName;
        bool legacy;
    } rows[] = {
        {std::make_unique<AES192Cbc>(), "aes-192-cbc", false},
        {std::make_unique<AES192Ctr>(), "aes-192-ctr", false},
        {std::make_unique<TripleDesCbc>(), "des-ede3-cbc", false},
        {std::make_unique<BlowfishCbc>(), "bf-cbc", true},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.opensslName);
        const auto key = SecureRandom::bytes(static_cast<std::size_t>(r.c->getKeyLength()));
        const auto iv = SecureRandom::bytes(static_cast<std::size_t>(r.c->getBlockSize()));
        // 37 whole blocks, because -nopad accepts no partial block. The odd number also makes the
        // two halves below unequal.
        const auto data = SecureRandom::bytes(static_cast<std::size_t>(r.c->getBlockSize()) * 37);
        const std::string in = dir.file("in.bin"), out = dir.file("out.bin");
        quorlin::test::writeTextFile(in, std::string(data.begin(), data.end()));
        std::vector<std::string> argv = {"openssl", "enc", std::string("-") + r.opensslName, "-K", text::toHex(key),
                                         "-iv", text::toHex(iv), "-nopad", "-in", in, "-out", out};
        // Naming a provider explicitly stops OpenSSL from loading the default one by itself, so
        // both are listed.
        if (r.legacy) argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
        auto res = quorlin::test::runCommand(argv);
        // Skips the row and does not fail, since an installation may lack the legacy provider; for
        // the other ciphers a failed command is an error.
        if (r.legacy && res.exitCode != 0) continue;  // no legacy provider for the command line
        ASSERT_EQ(res.exitCode, 0) << res.output;
        const auto expected = quorlin::test::readTextFile(out);
        // A copy, as the cipher works in place on this buffer.
        auto buf = data;
        r.c->init(SshCipher::ENCRYPT_MODE, iv, key);
        // Encrypts in two calls to check that the chaining value or counter carries over from one
        // to the next. With 16-byte blocks, 592 bytes give 296 / 16 = 18 blocks, so 288 bytes go
        // first and the other 304 follow.
        r.c->transform(buf, 0, buf, 0, static_cast<int>(buf.size() / 2 / r.c->getBlockSize() * r.c->getBlockSize()));
        // The same length as in the call above, rounded down to a block boundary, and so the
        // offset where the second call starts.
        const int done = static_cast<int>(buf.size() / 2 / r.c->getBlockSize() * r.c->getBlockSize());
        r.c->transform(buf, static_cast<std::size_t>(done), buf, static_cast<std::size_t>(done),
                       static_cast<int>(buf.size()) - done);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), expected);
    }
}

}  // namespace
}  // namespace quorlin::common
