/*
 * Checks the ChaCha20 and Poly1305 primitives and then the SSH packet cipher built on them,
 * against published vectors and against OpenSSL as an independent oracle. The primitive tests run
 * once per kernel through a parameterised fixture, while the packet round trip loops over the
 * kernels itself. The active kernel is state outside the cipher objects, so tests that switch it
 * also put it back. In the packet tests a length call comes before transform for each packet,
 * because that call is what supplies the sequence number.
 */
#include "common/ssh/components/vask/ChaCha20Poly1305.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/util/Exceptions.h"
#include "common/util/OpenSsl.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using Bytes = std::vector<std::uint8_t>;
using chacha_poly::Kernel;
using quorlin::test::bytes;
using quorlin::test::hex;

namespace {

std::string hexOf(const Bytes& b) { return text::toHex(b); }

// The 114-byte plaintext shared by the RFC's cipher and AEAD examples. Its length is no multiple
// of 16 or 64, so both the key stream and the MAC end in a partial block.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// OpenSSL's ChaCha20: the 16-byte IV is state words 12..15.
Bytes opensslChaCha(const Bytes& key, const std::uint8_t iv[16], const Bytes& in) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv), 1);
    Bytes out(in.size());
    int len = 0;
    // An empty vector may hand out a null pointer, so OpenSSL is not called for it and the result
    // is simply empty.
    if (!in.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
    }
    return out;
}

// One-shot Poly1305 with a 32-byte one-time key, used as the oracle for our incremental version.
Bytes opensslPoly1305(const Bytes& key, const Bytes& msg) {
    EvpMacPtr mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    EvpMacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    EXPECT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(ctx.get(), msg.data(), msg.size()), 1);
    Bytes out(16);
    std::size_t len = 0;
    EXPECT_EQ(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), 1);
    return out;
}

// Feeds the message in two updates cut at split, to show that the cut does not change the tag. The
// default of 0 makes the first update empty, and a split past the end is clamped so that the
// second one is empty.
Bytes ourPoly1305(const Bytes& key, const Bytes& msg, std::size_t split = 0) {
    ChaCha20Poly1305::Poly1305 p;
    p.init(key);
    p.update(msg, 0, std::min(split, msg.size()));
    p.update(msg, std::min(split, msg.size()), msg.size() - std::min(split, msg.size()));
    Bytes tag(16);
    EXPECT_EQ(p.doFinal(tag, 0), 16);
    return tag;
}

// Encrypts from one buffer into another. Zero bytes as input return the bare key stream, which
// several tests use to look at blocks directly.
Bytes ourChaCha(const Bytes& key, const Bytes& nonce, std::uint32_t counter, const Bytes& in) {
    ChaCha20Poly1305::ChaCha20 c(key, nonce, counter);
    Bytes out(in.size());
    c.encrypt(out, 0, in, 0, in.size());
    return out;
}

// Runs a test body once per kernel the machine has (portable always, SSSE3 and AVX2 where present).
class KernelTest : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        if (!chacha_poly::kernelAvailable(GetParam())) GTEST_SKIP() << "kernel not available";
        // The kernel choice outlasts a single test, so the active one is remembered before the
        // switch for TearDown to restore.
        saved_ = chacha_poly::activeKernel();
        chacha_poly::setKernel(GetParam());
    }
    void TearDown() override { chacha_poly::setKernel(saved_); }
    Kernel saved_ = Kernel::Portable;
};

}  // namespace

TEST_P(KernelTest, Rfc8439ChaCha20Vectors) {
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    // 2.3.2: one block, counter 1.
    EXPECT_EQ(hexOf(ourChaCha(key, hex("000000090000004a00000000"), 1, Bytes(64))),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    // 2.4.2: encryption of 114 bytes.
    EXPECT_EQ(hexOf(ourChaCha(key, hex("000000000000004a00000000"), 1, bytes(kSunscreen))),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
              "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
              "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST_P(KernelTest, ChaCha20AgreesWithOpenSslAcrossBlockCounts) {
    // Lengths around the 64-byte block, the 256-byte four-block group and the 512-byte eight-block
    // group; the 8-byte nonce layout puts the counter in words 12-13 and the nonce in words 14-15.
    for (std::size_t len : {0, 1, 63, 64, 65, 255, 256, 257, 511, 512, 513, 767, 1000, 4096, 32768 + 17}) {
        const Bytes key = SecureRandom::bytes(32);
        const Bytes nonce = SecureRandom::bytes(8);
        const Bytes in = SecureRandom::bytes(len);
        // The first eight bytes are the block counter in little-endian order, so a leading 1
        // matches the counter argument of 1 passed to our cipher. The nonce fills the other eight.
        std::uint8_t iv[16] = {1, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(iv + 8, nonce.data(), 8);
        EXPECT_EQ(ourChaCha(key, nonce, 1, in), opensslChaCha(key, iv, in)) << len;
    }
    // The 64-bit counter carries from word 12 into word 13 inside a four- and an eight-block group.
    const Bytes key = SecureRandom::bytes(32);
    const Bytes nonce = SecureRandom::bytes(8);
    // Three blocks remain before word 12 wraps: the counters run FFFFFFFD, FFFFFFFE, FFFFFFFF and
    // then 0 with a carry, so the wrap falls on the fourth block, inside the first group of either
    // width.
    ChaCha20Poly1305::ChaCha20 c(key, nonce, 0xFFFFFFFDu);
    Bytes wide(1024);
    c.encrypt(wide, 0, wide, 0, wide.size());
    // 1024 bytes are 16 blocks, and the unsigned sum wraps to 13, with the carry showing up as 1
    // in word 13.
    EXPECT_EQ(c.state()[12], 0xFFFFFFFDu + 16);
    EXPECT_EQ(c.state()[13], 1u);
    // The same stream is computed again with the portable code as reference. The switch must come
    // after the wide buffer is filled, or the kernel under test would not have produced it.
    chacha_poly::setKernel(Kernel::Portable);
    ChaCha20Poly1305::ChaCha20 ref(key, nonce, 0xFFFFFFFDu);
    Bytes narrow(1024);
    ref.encrypt(narrow, 0, narrow, 0, narrow.size());
    EXPECT_EQ(wide, narrow);
}

TEST_P(KernelTest, Poly1305VectorsAndOracle) {
    // RFC 8439 2.5.2.
    EXPECT_EQ(hexOf(ourPoly1305(hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                                bytes("Cryptographic Forum Research Group"))),
              "a8061dc1305136c6c22b8baf0c0127a9");
    // Lengths across the 16-byte block and the four-block group, split between updates.
    for (std::size_t len : {0, 1, 15, 16, 17, 63, 64, 127, 128, 129, 255, 256, 1000, 16384, 32772}) {
        const Bytes key = SecureRandom::bytes(32);
        const Bytes msg = SecureRandom::bytes(len);
        const Bytes expected = opensslPoly1305(key, msg);
        EXPECT_EQ(ourPoly1305(key, msg), expected) << len;
        // A cut at a third leaves a partly filled block for the second update to complete: for
        // 1000 bytes the first call takes 333, which is 20 whole blocks and 13 bytes over.
        EXPECT_EQ(ourPoly1305(key, msg, len / 3), expected) << len;
    }
    // Accumulators near 2^130 - 5: all-ones key halves and messages drive the final reduction.
    const Bytes ones(32, 0xFF);
    // The second key half is added at the end modulo 2^128. With all ones that addition amounts to
    // subtracting 1, so a nonzero accumulator overflows 128 bits and the carry must be dropped.
    for (std::size_t len : {16, 64, 1024}) {
        const Bytes msg(len, 0xFF);
        EXPECT_EQ(ourPoly1305(ones, msg), opensslPoly1305(ones, msg)) << len;
    }
}

TEST_P(KernelTest, Rfc8439AeadComposedFromThePrimitives) {
    // RFC 8439 2.8.2, built from our ChaCha20 (12-byte nonce) and Poly1305, and OpenSSL's AEAD
    // as the oracle for the ciphertext.
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plain = bytes(kSunscreen);
    // Block 0 of the key stream is reserved for the MAC: its first 32 bytes become the one-time
    // Poly1305 key and the rest is discarded. The text is therefore encrypted from counter 1.
    Bytes polyKey = ourChaCha(key, nonce, 0, Bytes(64));
    polyKey.resize(32);
    const Bytes cipher = ourChaCha(key, nonce, 1, plain);
    Bytes macData = aad;
    // Zero padding up to a multiple of 16 keeps the parts of the MAC input aligned: the 12 bytes
    // of associated data grow to 16, and with 114 bytes of ciphertext the 130 grow to 144.
    macData.resize((macData.size() + 15) / 16 * 16, 0);
    macData.insert(macData.end(), cipher.begin(), cipher.end());
    macData.resize((macData.size() + 15) / 16 * 16, 0);
    for (std::uint64_t v : {std::uint64_t{aad.size()}, std::uint64_t{plain.size()}}) {
        // Both lengths, 12 and 114, are appended as 8 little-endian bytes each and count the
        // unpadded data, which brings the MAC input to 160 bytes.
        for (int i = 0; i < 8; ++i) macData.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    EXPECT_EQ(hexOf(ourPoly1305(polyKey, macData)), "1ae10b594f09e26a7e902ecbd0600691");

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
    int len = 0;
    // A null output pointer tells OpenSSL that these bytes are associated data, which must be
    // supplied before any plaintext.
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    Bytes expected(plain.size());
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), expected.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(cipher, expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::Values(Kernel::Portable, Kernel::Sse, Kernel::Avx2),
                         [](const auto& info) {
                             // GoogleTest puts this string into the test name and accepts only
                             // letters, digits and underscores there, so a new kernel needs a name
                             // of its own here to keep names unique.
                             return std::string(info.param == Kernel::Portable ? "Portable"
                                                : info.param == Kernel::Sse    ? "Sse"
                                                                               : "Avx2");
                         });

// A 16-byte key is refused although ChaCha20 has such a variant, and so is a 16-byte nonce; the
// tests above use the accepted nonce sizes of 8 and 12. For Poly1305 the message texts are checked
// as well as the types.
TEST(ChaCha20Poly1305PrimitivesTest, SizeChecks) {
    EXPECT_THROW(ChaCha20Poly1305::ChaCha20(Bytes(16), Bytes(8), 0),
                 ChaCha20Poly1305::ChaCha20::WrongKeySizeException);
    EXPECT_THROW(ChaCha20Poly1305::ChaCha20(Bytes(32), Bytes(16), 0),
                 ChaCha20Poly1305::ChaCha20::WrongNonceSizeException);
    ChaCha20Poly1305::Poly1305 p;
    try {
        p.setKey(Bytes(31));
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "Poly1305 key must be 256 bits.");
    }
    p.init(Bytes(32));
    Bytes small(20);
    try {
        // From offset 5 a 20-byte buffer has 15 bytes left, one fewer than the tag needs.
        p.doFinal(small, 5);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "Output buffer is too short.");
    }
}

// ---- The packet cipher ----

namespace {

// The 64 bytes of key material hold two ChaCha20 keys. The first half encrypts the packet and
// yields its MAC key, the second encrypts only the length field. Each instance draws fresh random
// material, so both ends of a round trip must share one object.
struct Keys {
    Bytes material = SecureRandom::bytes(64);
    Bytes main() const { return Bytes(material.begin(), material.begin() + 32); }
    Bytes header() const { return Bytes(material.begin() + 32, material.end()); }
};

// The mode fixes the direction for the cipher's lifetime here. The IV argument is 8 zero bytes
// because the nonce comes from each packet's sequence number.
std::unique_ptr<ChaCha20Poly1305> makeCipher(int mode, const Keys& keys) {
    auto c = std::make_unique<ChaCha20Poly1305>();
    c->init(mode, Bytes(8), keys.material);
    return c;
}

// A packet buffer as the transport lays it out: 4 length bytes, packet, 16 bytes of tag room.
Bytes sealPacket(ChaCha20Poly1305& c, const Bytes& packet, std::uint64_t seq) {
    Bytes buf(4 + packet.size() + 16);
    // Encrypts the length and ties the cipher to this sequence number for the transform that
    // follows. The encrypted length has to be in the buffer by then, since the tag covers it.
    const auto len = c.writePacketLength(static_cast<int>(packet.size()), UnsignedInteger64::fromUnsigned(seq));
    std::memcpy(buf.data(), len.data(), 4);
    std::memcpy(buf.data() + 4, packet.data(), packet.size());
    // Works in place and counts the tag room, so a 40-byte packet passes 56 and the tag lands in
    // the last 16 bytes.
    c.transform(buf, 4, buf, 4, static_cast<int>(packet.size() + 16));
    return buf;
}

// The same packet built from OpenSSL's ChaCha20 and Poly1305.
Bytes sealWithOpenSsl(const Keys& keys, const Bytes& packet, std::uint64_t seq) {
    std::uint8_t iv[16] = {};
    // The sequence number is the nonce, big-endian in bytes 8 to 15, with the block counter before
    // it left at 0. For 0x100000003 the bytes are 00 00 00 01 00 00 00 03.
    for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    const std::uint32_t n = static_cast<std::uint32_t>(packet.size());
    // The length travels as four big-endian bytes, 00 00 04 00 for a packet of 1024.
    const Bytes lenPlain = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    Bytes out = opensslChaCha(keys.header(), iv, lenPlain);
    // Encrypting 32 zero bytes at counter 0 exposes the start of the key stream, which is this
    // packet's Poly1305 key.
    const Bytes block0 = opensslChaCha(keys.main(), iv, Bytes(32));
    // The body starts at counter 1, so it never reuses the block that supplied the MAC key.
    iv[0] = 1;
    const Bytes body = opensslChaCha(keys.main(), iv, packet);
    out.insert(out.end(), body.begin(), body.end());
    // At this point out holds the encrypted length and the encrypted body, so the tag
    // authenticates both as ciphertext.
    const Bytes tag = opensslPoly1305(block0, out);
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

}  // namespace

TEST(ChaCha20Poly1305Test, Properties) {
    ChaCha20Poly1305 c;
    EXPECT_EQ(c.getAlgorithm(), "chacha20-poly1305@openssh.com");
    EXPECT_EQ(c.getSecurityLevel(), SecurityLevel::PARANOID);
    EXPECT_EQ(c.getPriority(), 4000);
    EXPECT_EQ(c.getBlockSize(), 8);
    EXPECT_EQ(c.getKeyLength(), 64);
    EXPECT_EQ(c.getMacLength(), 16);
    EXPECT_TRUE(c.isMAC());
    // One byte short of the two 32-byte keys is refused.
    EXPECT_THROW(c.init(0, Bytes(8), Bytes(63)), IllegalArgumentException);
    ChaCha20Poly1305::ChaCha20Poly1305Factory f;
    EXPECT_EQ(f.getKeys(), std::vector<std::string>{"chacha20-poly1305@openssh.com"});
    EXPECT_EQ(f.create()->getAlgorithm(), "chacha20-poly1305@openssh.com");
}

TEST(ChaCha20Poly1305Test, PacketsMatchOpenSslAndRoundTrip) {
    // The shortest packet, an exact number of key-stream blocks after the length, a partial
    // last block, and packets long enough for the vector kernels; sequence numbers 0, 2^32 - 1
    // and one above 2^32.
    const Kernel saved = chacha_poly::activeKernel();
    for (Kernel k : {Kernel::Portable, Kernel::Sse, Kernel::Avx2}) {
        // A kernel this machine lacks is passed over without ending the loop for the others.
        if (!chacha_poly::kernelAvailable(k)) continue;
        chacha_poly::setKernel(k);
        for (std::size_t size : {8, 64, 72, 1024, 16384, 32768 + 8}) {
            for (std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFF}, std::uint64_t{0x100000003}}) {
                const Keys keys;
                const Bytes packet = SecureRandom::bytes(size);
                auto enc = makeCipher(SshCipher::ENCRYPT_MODE, keys);
                const Bytes sealed = sealPacket(*enc, packet, seq);
                ASSERT_EQ(sealed, sealWithOpenSsl(keys, packet, seq)) << size << " " << seq;

                auto dec = makeCipher(SshCipher::DECRYPT_MODE, keys);
                Bytes buf = sealed;
                EXPECT_EQ(dec->readPacketLength(buf, UnsignedInteger64::fromUnsigned(seq)),
                          static_cast<int>(size));
                // Reading the length must leave its four bytes encrypted in the buffer, because
                // transform verifies the tag over them in that form.
                EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), Bytes(sealed.begin(), sealed.begin() + 4));
                dec->transform(buf, 4, buf, 4, static_cast<int>(size + 16));
                // Only the packet itself is compared; the 16 bytes after it were tag room and
                // carry no plaintext.
                EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 4 + static_cast<long>(size)), packet);
            }
        }
    }
    chacha_poly::setKernel(saved);
}

TEST(ChaCha20Poly1305Test, LengthDependsOnSequenceNumber) {
    const Keys keys;
    auto enc = makeCipher(SshCipher::ENCRYPT_MODE, keys);
    auto dec = makeCipher(SshCipher::DECRYPT_MODE, keys);
    const auto bytes = enc->writePacketLength(1234, UnsignedInteger64::fromUnsigned(7));
    const Bytes buf(bytes.begin(), bytes.end());
    EXPECT_EQ(dec->readPacketLength(buf, UnsignedInteger64::fromUnsigned(7)), 1234);
    // The same four bytes under the next sequence number meet a different key stream, so they
    // decrypt to another length. The receiver's count must stay in step with the sender's.
    EXPECT_NE(dec->readPacketLength(buf, UnsignedInteger64::fromUnsigned(8)), 1234);
}

TEST(ChaCha20Poly1305Test, AnyFlippedBitIsACorruptTag) {
    const Keys keys;
    auto enc = makeCipher(SshCipher::ENCRYPT_MODE, keys);
    const Bytes packet = SecureRandom::bytes(40);
    const Bytes sealed = sealPacket(*enc, packet, 5);
    auto dec = makeCipher(SshCipher::DECRYPT_MODE, keys);
    // Covers the whole 60 bytes, length, body and tag alike, flipping the lowest and the highest
    // bit of each byte in turn. A single decrypting cipher serves all 120 attempts, so a refusal
    // must not spoil it for the next packet.
    for (std::size_t byte = 0; byte < sealed.size(); ++byte) {
        for (int bit : {0, 7}) {
            Bytes buf = sealed;
            buf[byte] ^= static_cast<std::uint8_t>(1 << bit);
            // The length is read before the packet is authenticated.
            (void)dec->readPacketLength(buf, UnsignedInteger64::fromUnsigned(5));
            try {
                dec->transform(buf, 4, buf, 4, static_cast<int>(packet.size() + 16));
                FAIL() << "byte " << byte;
            } catch (const IOException& e) {
                EXPECT_EQ(e.getMessage(), "Corrupt authentication tag");
            }
            // The buffer must still equal the damaged input exactly, which holds only if the tag
            // is checked before any output is written in place.
            Bytes expected = sealed;
            expected[byte] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_EQ(buf, expected) << "nothing is decrypted";
        }
    }
    // The right packet under the wrong sequence number fails too.
    Bytes buf = sealed;
    (void)dec->readPacketLength(buf, UnsignedInteger64::fromUnsigned(6));
    // Sequence number 6 derives another MAC key, so an undamaged packet is refused when it is
    // replayed or out of order.
    EXPECT_THROW(dec->transform(buf, 4, buf, 4, static_cast<int>(packet.size() + 16)), IOException);
}

TEST(ChaCha20Poly1305Test, MalformedTransformArguments) {
    const Keys keys;
    auto dec = makeCipher(SshCipher::DECRYPT_MODE, keys);
    Bytes buf(64);
    // 15 bytes cannot even hold the 16-byte tag.
    EXPECT_THROW(dec->transform(buf, 4, buf, 4, 15), IOException);
    // The tag also covers the four length bytes just before the packet, and at offset 0 there is
    // no room for them.
    EXPECT_THROW(dec->transform(buf, 0, buf, 0, 32), IOException);
    // Offset 4 plus 61 reaches 65, one past the 64-byte buffer. The test leaves the exception type
    // open.
    EXPECT_ANY_THROW(dec->transform(buf, 4, buf, 4, 61));
}
