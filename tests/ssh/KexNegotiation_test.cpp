// KEXINIT payloads and the negotiation of algorithms, on bytes and name-lists alone.
#include <gtest/gtest.h>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "common/util/Utils.h"
#include "support/Process.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/KexNegotiation.h"

namespace quorlin::ssh {
namespace {

TEST(KexInit, EncodesAndReadsBackTheTenLists) {
    KexInitLists lists{"curve25519-sha256,ext-info-c", "ssh-ed25519", "aes128-ctr", "aes256-ctr", "hmac-sha2-256",
                       "hmac-sha2-512", "none", "zlib", "", "", false};
    std::array<std::uint8_t, 16> cookie{};
    cookie.fill(0xcc);
    const auto payload = encodeKexInit(cookie, lists);
    ASSERT_GT(payload.size(), 22u);
    EXPECT_EQ(payload[0], 20);
    EXPECT_EQ(payload[1], 0xcc);
    // The two empty language lists, the false boolean and the reserved uint32 end the payload.
    const std::vector<std::uint8_t> tail(payload.end() - 13, payload.end());
    EXPECT_EQ(tail, std::vector<std::uint8_t>(13, 0));
    const auto back = decodeKexInit(payload);
    EXPECT_EQ(back.keyExchanges, lists.keyExchanges);
    EXPECT_EQ(back.compressionsSC, "zlib");
    EXPECT_FALSE(back.firstKexPacketFollows);
    // A payload that ends after the language lists counts as "first packet follows".
    std::vector<std::uint8_t> shortened(payload.begin(), payload.end() - 5);
    EXPECT_TRUE(decodeKexInit(shortened).firstKexPacketFollows);
    std::vector<std::uint8_t> truncated(payload.begin(), payload.begin() + 30);
    EXPECT_THROW(decodeKexInit(truncated), common::IOException);
}

std::vector<std::uint8_t> recorded(const std::string& name) {
    const auto text = quorlin::test::readTextFile(std::string(TARVEL_TEST_DATA) + "/ssh/" + name);
    return common::Utils::hexToBytes(common::text::trim(text));
}

TEST(KexInit, ReadsTheKexInitOfOpenSsh) {
    // Recorded from OpenSSH 9.2p1's sshd with one ed25519 host key.
    const auto payload = recorded("openssh-9.2p1-kexinit.hex");
    const auto lists = decodeKexInit(payload);
    EXPECT_NE(lists.keyExchanges.find(STRICT_KEX_SERVER), std::string::npos);
    EXPECT_EQ(lists.publicKeys, "ssh-ed25519");
    EXPECT_FALSE(lists.firstKexPacketFollows);
    EXPECT_EQ(selectNegotiatedComponent("curve25519-sha256,curve25519-sha256@libssh.org", lists.keyExchanges),
              "curve25519-sha256");
    EXPECT_EQ(selectNegotiatedComponent("aes256-ctr,aes256-gcm@openssh.com", lists.ciphersCS), "aes256-ctr");
    EXPECT_EQ(selectNegotiatedComponent("hmac-sha2-256,hmac-sha2-512-etm@openssh.com", lists.macsSC), "hmac-sha2-256");
    EXPECT_EQ(selectNegotiatedComponent("none,zlib,zlib@openssh.com", lists.compressionsCS), "none");
}

TEST(KexNegotiation, TheClientsOrderDecides) {
    EXPECT_EQ(selectNegotiatedComponent("aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr"), "aes256-ctr");
    // Blanks around names of a list of several names do not matter; letter case does.
    EXPECT_EQ(selectNegotiatedComponent("b,a", " a , b"), "b");
    EXPECT_THROW(selectNegotiatedComponent("AES128-CTR", "aes128-ctr"), NoCommonAlgorithmException);
    // A list without a comma is one name, untrimmed.
    EXPECT_THROW(selectNegotiatedComponent("a", " a"), NoCommonAlgorithmException);
    try {
        selectNegotiatedComponent("x,y", "z");
        FAIL();
    } catch (const NoCommonAlgorithmException& e) {
        EXPECT_EQ(e.getMessage().value_or(""), "Failed to negotiate a transport component from x,y and z");
        EXPECT_EQ(e.clientList(), "x,y");
    }
}

TEST(KexNegotiation, PseudoAlgorithmsGuessesAndInvalidLists) {
    EXPECT_EQ(withoutPseudoAlgorithms("curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com"), "curve25519-sha256");
    // RFC 4253 section 7.1: the guess is right when the first names of both sides agree, for the
    // key exchanges and the host-key algorithms alike.
    struct Guess {
        std::string clientKex, serverKex, clientKeys, serverKeys;
        bool right;
    } guesses[] = {
        {"curve25519-sha256,ecdh-sha2-nistp256", "curve25519-sha256", "ssh-ed25519", "ssh-ed25519,rsa-sha2-512", true},
        {"curve25519-sha256", "ecdh-sha2-nistp256,curve25519-sha256", "ssh-ed25519", "ssh-ed25519", false},
        {"curve25519-sha256", "curve25519-sha256", "ssh-ed25519", "rsa-sha2-512,ssh-ed25519", false},
        // Our first method is unknown to the server, so the second is negotiated; the server's
        // first is that second one, yet the two sides preferred different methods.
        {"sntrup761x25519-sha512,curve25519-sha256", "curve25519-sha256,ecdh-sha2-nistp256", "ssh-ed25519",
         "ssh-ed25519", false},
        {"curve25519-sha256", "curve25519-sha256", "ecdsa-sha2-nistp256,ssh-ed25519", "ssh-ed25519", false},
    };
    for (const auto& g : guesses)
        EXPECT_EQ(isGuessRight(g.clientKex, g.serverKex, g.clientKeys, g.serverKeys), g.right)
            << g.clientKex << " / " << g.serverKex << " / " << g.clientKeys << " / " << g.serverKeys;
    EXPECT_EQ(checkValidString("public key", "ssh-ed25519"), "ssh-ed25519");
    for (std::string bad : {"", "   ", ",", " , ,"}) {
        try {
            checkValidString("public key", bad);
            ADD_FAILURE() << "'" << bad << "' accepted";
        } catch (const common::IOException& e) {
            EXPECT_EQ(e.getMessage().value_or(""), "Client sent invalid public key value '" + bad + "'");
        }
    }
}

TEST(KexNegotiation, AListOfAnyLengthIsReadOnceAndQuotedCut) {
    // Two million names: split at every comma into a fresh copy of the rest, as a quadratic
    // reader does, this list would take hours; read once it takes a moment.
    std::string server;
    for (int i = 0; i < 2000000; ++i) server += "name" + std::to_string(i) + ",";
    server += "curve25519-sha256";
    EXPECT_EQ(splitNameList(server).size(), 2000001u);
    EXPECT_EQ(selectNegotiatedComponent("sntrup761x25519-sha512,curve25519-sha256", server), "curve25519-sha256");
    EXPECT_FALSE(isGuessRight("curve25519-sha256", server, "ssh-ed25519", "ssh-ed25519"));
    // The error quotes the server's list escaped and cut, with its size.
    server.back() = '\x1b';
    try {
        selectNegotiatedComponent("curve25519-sha256", server);
        FAIL();
    } catch (const NoCommonAlgorithmException& e) {
        const std::string message = e.getMessage().value_or("");
        EXPECT_LT(message.size(), NAME_LIST_TEXT_LIMIT + 200);
        EXPECT_TRUE(message.ends_with("... (" + std::to_string(server.size()) + " bytes)")) << message.substr(0, 100);
        EXPECT_EQ(e.serverList().size(), server.size());
    }
    try {
        checkValidString("key exchange", std::string(100000, ',') + "\x1b");
        FAIL();
    } catch (const common::IOException& e) {
        EXPECT_LT(e.getMessage().value_or("").size(), NAME_LIST_TEXT_LIMIT + 200);
    }
}

}  // namespace
}  // namespace quorlin::ssh
