// chacha20-poly1305@openssh.com packets sealed by AsyncSSH's implementation of the OpenSSH
// construction, compared byte for byte with ours, and ours opened by AsyncSSH.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/ssh/components/vask/ChaCha20Poly1305.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/Require.h"

using namespace quorlin::common;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each input line holds key, sequence number, body length, plain body and our sealed packet. The
// sequence number becomes an 8-byte big-endian nonce and the length a 4-byte big-endian header. A
// sealed packet is cut into 4 length bytes, the body and a 16-byte tag, so a body of 8 arrives as
// 28 bytes. One line goes out per line read: the packet as AsyncSSH seals it, then its verdict on
// ours.
const char* kScript = R"PY(
import sys
from asyncssh.crypto.chacha import ChachaCipher
for line in open(sys.argv[1]):
    key, seq, length, body, sealed = line.split()
    key, body, sealed = bytes.fromhex(key), bytes.fromhex(body), bytes.fromhex(sealed)
    nonce = int(seq).to_bytes(8, 'big')
    c = ChachaCipher(key)
    data, tag = c.encrypt_and_sign(int(length).to_bytes(4, 'big'), body, nonce)
    opened = c.verify_and_decrypt(sealed[:4], sealed[4:-16], nonce, sealed[-16:])
    print((data + tag).hex(), 'ok' if opened == body else 'refused')
)PY";

}  // namespace

TEST(ChaCha20Poly1305InteropTest, AsyncSshSealsAndOpensTheSamePackets) {
    const char* python = "/usr/bin/python3";
    QUORLIN_REQUIRE(quorlin::test::runCommand({python, "-c", "import asyncssh.crypto.chacha"}).exitCode == 0,
                    "python3-asyncssh");
    quorlin::test::TempDir dir;
    std::ostringstream cases;
    std::vector<std::string> ours;
    for (std::size_t size : {8, 64, 136, 1000, 32768}) {
        for (std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{0xFFFFFFFF}}) {
            const Bytes key = SecureRandom::bytes(64);
            const Bytes body = SecureRandom::bytes(size);
            ChaCha20Poly1305 c;
            // The 8 zero bytes only fill the IV argument; what varies per packet is the sequence
            // number given below.
            c.init(SshCipher::ENCRYPT_MODE, Bytes(8), key);
            Bytes buf(4 + size + 16);
            // This has to precede transform, which takes no sequence number of its own and depends
            // on the one passed here.
            const auto len = c.writePacketLength(static_cast<int>(size), UnsignedInteger64::fromUnsigned(seq));
            std::memcpy(buf.data(), len.data(), 4);
            std::memcpy(buf.data() + 4, body.data(), size);
            // The count includes the tag room: 24 for a body of 8.
            c.transform(buf, 4, buf, 4, static_cast<int>(size + 16));
            ours.push_back(text::toHex(buf));
            cases << text::toHex(key) << ' ' << seq << ' ' << size << ' ' << text::toHex(body) << ' '
                  << ours.back() << '\n';
        }
    }
    quorlin::test::writeTextFile(dir.file("cases.txt"), cases.str());
    quorlin::test::writeTextFile(dir.file("seal.py"), kScript);
    const std::string out =
        quorlin::test::runChecked({python, "-W", "ignore", dir.file("seal.py"), dir.file("cases.txt")});
    std::istringstream lines(out);
    std::string sealed, verdict;
    for (const std::string& expected : ours) {
        // Results are matched by order alone, so a missing line stops the test and prints the
        // script's output.
        ASSERT_TRUE(lines >> sealed >> verdict) << out;
        EXPECT_EQ(sealed, expected);
        EXPECT_EQ(verdict, "ok");
    }
}
