/*
 * Runs the SSH ciphers against published vectors and pins down how they treat buffers, counters,
 * nonces and errors. The known-answer cases hand a cipher type and a vector to a shared helper,
 * while the others drive init and then transform directly, with mode 0 to encrypt and 1 to
 * decrypt. A cipher keeps its chain, counter or keystream position between transforms, so several
 * tests depend on the order of calls after init. A wrapper that delays output is put under the CBC
 * and CTR ciphers to show that they do not rely on getting all their output from one update.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "common/ssh/components/vask/AESGcm.h"
#include "common/ssh/components/vask/ArcFour.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/ssh/components/vask/VaskProvider.h"
#include "support/Bytes.h"
#include "support/CipherKat.h"
#include "support/Require.h"

namespace quorlin::common {
namespace {

namespace kat = quorlin::test;
using quorlin::test::hex;
using text::toHex;

TEST(CbcCipherTest, Sp800_38aVectorsWholeAndInPieces) {
    kat::checkKat<AES128Cbc>(kat::kAes128CbcKat);
    kat::checkKat<AES256Cbc>(kat::kAes256CbcKat);
}

TEST(CtrCipherTest, Sp800_38aVectorsWholeAndInPieces) {
    kat::checkKat<AES128Ctr>(kat::kAes128CtrKat);
    kat::checkKat<AES256Ctr>(kat::kAes256CtrKat);
}

TEST(LegacyBlockCipherTest, TripleDesAndBlowfishVectors) {
    kat::checkKat<TripleDesCbc>(kat::kTripleDesCbcKat);
    kat::checkKat<TripleDesCtr>(kat::kTripleDesCtrKat);
    // OpenSSL keeps triple DES in its default provider but Blowfish in the legacy one, so the
    // check stands here and the two triple-DES vectors run before it.
    QUORLIN_REQUIRE(VaskProvider::legacyAvailable(), "the OpenSSL legacy provider");
    kat::checkKat<BlowfishCbc>(kat::kBlowfishCbcKat);
}

// A provider cipher that holds back the last block of every update until it is finished, as
// some providers do: the CBC and CTR bases must flush it and re-initialise without breaking the
// chain or the counter.
class HoldBackCipher : public PlatformCipher {
public:
    explicit HoldBackCipher(std::unique_ptr<PlatformCipher> inner) : inner_(std::move(inner)) {}
    int getBlockSize() const override { return inner_->getBlockSize(); }
    void init(bool e, std::span<const std::uint8_t> k, std::span<const std::uint8_t> iv) override { inner_->init(e, k, iv); }
    // Counts restarts of the chain or counter. The first keying goes through init and is not
    // counted.
    void reinitIv(std::span<const std::uint8_t> iv) override {
        ++reinits;
        inner_->reinitIv(iv);
    }
    // Passes on all but the last block, so the caller gets fewer bytes than it gave: 32 bytes in
    // 16-byte blocks return 16. len must be at least one block, or the pointer below would fall
    // before the input. A second update without doFinal in between would overwrite pending_ and
    // lose a block.
    int update(const std::uint8_t* in, int len, std::uint8_t* out) override {
        const int bs = getBlockSize();
        // Copied, not pointed to, because an in-place caller may change its buffer before doFinal
        // needs this block.
        pending_.assign(in + len - bs, in + len);
        return inner_->update(in, len - bs, out);
    }
    // Sends the held block through the inner cipher's update, not its doFinal, so the inner chain
    // or counter just moves on by one block. The caller must place these bytes after those from
    // update: 16 and 16 make up a 32-byte transform.
    int doFinal(std::uint8_t* out) override {
        const int n = inner_->update(pending_.data(), static_cast<int>(pending_.size()), out);
        pending_.clear();
        return n;
    }
    std::string getProvider() const override { return inner_->getProvider(); }
    int reinits = 0;

private:
    std::unique_ptr<PlatformCipher> inner_;
    std::vector<std::uint8_t> pending_;
};

// Wraps the provider cipher that Base's own constructor has already made, so the code of Base runs
// unchanged on top of a delaying provider. The this-> is needed because cipher_ belongs to a base
// that depends on the template parameter.
template <typename Base>
struct HoldingBack : Base {
    HoldingBack() {
        auto wrapped = std::make_unique<HoldBackCipher>(std::move(this->cipher_));
        // Must be read before the move, which leaves wrapped empty.
        probe = wrapped.get();
        this->cipher_ = std::move(wrapped);
    }
    // Not owned: it points at the wrapper held by cipher_ and is valid only as long as cipher_
    // keeps it.
    HoldBackCipher* probe;
};

TEST(ModeCipherTest, ProviderThatHoldsOutputBackKeepsChainAndCounter) {
    kat::checkKat<HoldingBack<AES128Cbc>>(kat::kAes128CbcKat);
    kat::checkKat<HoldingBack<AES128Ctr>>(kat::kAes128CtrKat);
    HoldingBack<AES256Ctr> c;
    std::vector<std::uint8_t> key(32, 3), buf(64);
    c.init(0, key, key);
    // Two transforms follow one init. Each gets 16 bytes from update and the other 16 from
    // doFinal, and the counter has to be set again after that, hence one restart per call.
    c.transform(buf, 0, buf, 0, 32);
    c.transform(buf, 32, buf, 32, 32);
    EXPECT_EQ(c.probe->reinits, 2);  // each short update was flushed and the cipher restarted
}

// The numbers are compared exactly because priority decides the order of names within a level:
// aes256-cbc at 3 comes before aes128-cbc at 0, and 3des-cbc at -1 comes after 3des-ctr at 0.
TEST(ModeCipherTest, ParametersOfTheFamily) {
    struct Row {
        std::unique_ptr<SshCipher> c;
        const char* name;
        int keyLength, blockSize, priority;
        SecurityLevel level;
    };
    Row rows[] = {
        {std::make_unique<AES128Cbc>(), "aes128-cbc", 16, 16, 0, SecurityLevel::WEAK},
        {std::make_unique<AES192Cbc>(), "aes192-cbc", 24, 16, 1, SecurityLevel::WEAK},
        {std::make_unique<AES256Cbc>(), "aes256-cbc", 32, 16, 3, SecurityLevel::WEAK},
        {std::make_unique<AES128Ctr>(), "aes128-ctr", 16, 16, 2000, SecurityLevel::STRONG},
        {std::make_unique<AES192Ctr>(), "aes192-ctr", 24, 16, 2001, SecurityLevel::STRONG},
        {std::make_unique<AES256Ctr>(), "aes256-ctr", 32, 16, 2002, SecurityLevel::STRONG},
        {std::make_unique<AES128Gcm>(), "aes128-gcm@openssh.com", 16, 16, 5000, SecurityLevel::PARANOID},
        {std::make_unique<AES256Gcm>(), "aes256-gcm@openssh.com", 32, 16, 6000, SecurityLevel::PARANOID},
        {std::make_unique<TripleDesCbc>(), "3des-cbc", 24, 8, -1, SecurityLevel::WEAK},
        {std::make_unique<TripleDesCtr>(), "3des-ctr", 24, 8, 0, SecurityLevel::WEAK},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.c->getAlgorithm(), r.name);
        EXPECT_EQ(r.c->getKeyLength(), r.keyLength);
        EXPECT_EQ(r.c->getBlockSize(), r.blockSize);
        EXPECT_EQ(r.c->getPriority(), r.priority);
        EXPECT_EQ(r.c->getSecurityLevel(), r.level);
        // A cipher that authenticates its own packets reports its 16-byte tag as the MAC length;
        // the others must report 0.
        const bool aead = r.c->isMAC();
        EXPECT_EQ(r.c->getMacLength(), aead ? 16 : 0);
    }
    // A WEAK level does not switch a cipher off by itself: the two CBC factories asked here are
    // off by default, while 3des-ctr, just as WEAK, is on.
    EXPECT_FALSE(AES128Cbc::AES128CbcFactory().isEnabledByDefault());
    EXPECT_FALSE(TripleDesCbc::TripleDesCbcFactory().isEnabledByDefault());
    EXPECT_TRUE(TripleDesCtr::TripleDesCtrFactory().isEnabledByDefault());
    EXPECT_TRUE(AES256Gcm::AES256GcmFactory().isEnabledByDefault());
}

TEST(ModeCipherTest, BufferChecksAndEmptyTransforms) {
    AES128Cbc cbc;
    AES128Ctr ctr;
    std::vector<std::uint8_t> key(32, 1);
    cbc.init(0, key, key);
    ctr.init(0, key, key);
    std::vector<std::uint8_t> small(4);
    for (SshCipher* c : {static_cast<SshCipher*>(&cbc), static_cast<SshCipher*>(&ctr)}) {
        // Offset 100 is far outside the 4-byte buffer, so these calls pass only if a length of
        // zero or less returns before the bounds are checked.
        EXPECT_NO_THROW(c->transform(small, 100, small, 100, 0));
        EXPECT_NO_THROW(c->transform(small, 100, small, 100, -5));
    }
    std::vector<std::uint8_t> src16(16), dst32(32), src32(32);
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
    try {
        // Offset 4 plus length 16 needs 20 bytes and the buffer has 16. The message gives the size
        // of the whole buffer, not what is left after the offset.
        cbc.transform(src16, 4, dst32, 0, 16);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(*e.getMessage(), "Input buffer of 16 bytes is too small for requested transform length 16");
    }
    try {
        ctr.transform(src32, 20, dst32, 0, 16);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(*e.getMessage(), "Input buffer of 32 bytes is too small for requested transform length 16");
    }
    try {
        // The source is long enough this time, so the output check is the one reached: 8 + 16 = 24
        // against 16.
        ctr.transform(src32, 0, src16, 8, 16);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(*e.getMessage(), "Output buffer of 16 bytes is too small for requested transform length 16");
    }
    std::vector<std::uint8_t> odd(17);
    try {
        // 15 bytes fit into the 17-byte buffer, so this gets past the bounds checks and fails on
        // the block size, with a different exception type.
        cbc.transform(odd, 0, odd, 0, 15);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(*e.getMessage(), "Illegal block size in CBC cipher transform");
    }
    // Key and IV may be longer than needed, as the 32-byte buffer used for AES-128 above shows,
    // but one byte too few is refused: 31 of 32 for the key, 15 of 16 for the IV.
    AES256Cbc shortKey;
    EXPECT_THROW(shortKey.init(0, key, std::vector<std::uint8_t>(31)), IndexOutOfBoundsException);
    EXPECT_THROW(shortKey.init(0, std::vector<std::uint8_t>(15), key), IndexOutOfBoundsException);
}

TEST(CtrCipherTest, CounterCarriesThroughEveryByte) {
    // Adding 2 to a low half of all ones leaves 1 there and carries into the high half, where
    // 00ff...ff becomes 0100...00.
    std::vector<std::uint8_t> c = hex("00ffffffffffffffffffffffffffffff");
    AbstractCTRCipher::advanceCounter(c, 2);
    EXPECT_EQ(toHex(c), "01000000000000000000000000000001");
    // Past its highest value the counter wraps to zero without an error.
    c = hex("ffffffffffffffffffffffffffffffff");
    AbstractCTRCipher::advanceCounter(c, 1);
    EXPECT_EQ(toHex(c), "00000000000000000000000000000000");
    // A step larger than one must carry as well: 0xfffe + 3 = 0x10001.
    c = hex("0000000000000000000000000000fffe");
    AbstractCTRCipher::advanceCounter(c, 3);
    EXPECT_EQ(toHex(c), "00000000000000000000000000010001");
    c = hex("ffffffffffffffff");  // 8-byte blocks: no bytes above the low 64 bits
    AbstractCTRCipher::advanceCounter(c, 1);
    EXPECT_EQ(toHex(c), "0000000000000000");
}

// Expected packets from an independent AES-GCM implementation (Python's cryptography) with the
// 4-byte length as additional data and the nonce counter advanced once per packet.
TEST(GcmCipherTest, PacketsMatchIndependentImplementation) {
    const auto packet = [] {
        // 0x1c is 28, the number of bytes that follow the length field, which makes the packet 32
        // bytes long.
        auto p = hex("0000001c");
        for (int i = 0; i < 28; ++i) p.push_back(static_cast<std::uint8_t>(i));
        return p;
    }();
    const auto nonce = hex("cafebabefacedbaddecaf888");
    struct Case {
        std::unique_ptr<SshCipher> enc, dec;
        std::string key;
        std::vector<std::string> expected;
    };
    Case cases[] = {
        {std::make_unique<AES128Gcm>(), std::make_unique<AES128Gcm>(), "feffe9928665731c6d6a8f9467308308",
         {"9bb32ee4ddf674c6e62222792728fc09751c9a6f2d23452d03945405f4e1c985f8b8a6d3a49088c53386973e",
          "8511f6ac55f97c9039e2d46ad996a6d81c6c45aa886a14c904687fd0df4282e556f8df62738f42e752f04a64"}},
        {std::make_unique<AES256Gcm>(), std::make_unique<AES256Gcm>(),
         "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         {"8b1df1d665d77de5592f346d897c6ae8f28c379cbec4210443cd889bca7171d8447e2f5fbae179834c775931"}},
    };
    for (auto& cs : cases) {
        const auto key = hex(cs.key);
        cs.enc->init(0, nonce, key);
        cs.dec->init(1, nonce, key);
        // The ciphers are not keyed again between packets. The plaintext is the same each time, so
        // the second AES-128 result differs from the first only because the nonce has moved on.
        for (const auto& exp : cs.expected) {
            std::vector<std::uint8_t> buf = packet;
            buf.resize(packet.size() + 16);
            // Encryption is given the length without the tag, 32, and fills the 16 spare bytes at
            // the end. Decryption below is given all 48.
            cs.enc->transform(buf, 0, buf, 0, static_cast<int>(packet.size()));
            // The length field is authenticated but stays readable, so the expected strings start
            // after it: 28 bytes of ciphertext, then 16 of tag.
            EXPECT_EQ(text::toHex(buf.data(), 4), "0000001c");
            EXPECT_EQ(toHex(std::vector<std::uint8_t>(buf.begin() + 4, buf.end())), exp);
            cs.dec->transform(buf, 0, buf, 0, static_cast<int>(buf.size()));
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 32), packet);
        }
    }
}

TEST(GcmCipherTest, TamperingFailsAndKeepsTheNonce) {
    // The last eight bytes of the nonce start at their highest value, so the very first packet
    // makes them wrap.
    std::vector<std::uint8_t> key(32, 7), iv = hex("00112233ffffffffffffffff");
    AES256Gcm enc, dec;
    enc.init(0, iv, key);
    dec.init(1, iv, key);
    std::vector<std::uint8_t> packet(4 + 32, 0x41);
    packet[3] = 32;
    std::vector<std::uint8_t> sealed = packet;
    sealed.resize(packet.size() + 16);
    enc.transform(sealed, 0, sealed, 0, static_cast<int>(packet.size()));
    // The counter wraps in bytes 4..11 only.
    EXPECT_EQ(text::toHex(enc.currentIv().data(), 12), "001122330000000000000000");
    // One bit is flipped in each part of the packet: bytes 0 and 3 lie in the length field, 10 in
    // the ciphertext and the last one in the tag.
    for (std::size_t pos : {std::size_t{0}, std::size_t{3}, std::size_t{10}, sealed.size() - 1}) {
        SCOPED_TRACE(pos);
        auto bad = sealed;
        bad[pos] ^= 1;
        EXPECT_THROW(dec.transform(bad, 0, bad, 0, static_cast<int>(bad.size())), IOException);
        // A rejected packet must not use up a nonce. Otherwise the decrypting side would run ahead
        // of the encrypting side, and the intact packet below would fail too.
        EXPECT_EQ(text::toHex(dec.currentIv().data(), 12), "00112233ffffffffffffffff");
        // No unauthenticated plaintext is left behind.
        EXPECT_EQ(std::count(bad.begin() + 4, bad.begin() + 36, 0x41), 0);
    }
    auto good = sealed;
    dec.transform(good, 0, good, 0, static_cast<int>(good.size()));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), good.begin()));
    // Same plaintext, next nonce: a different ciphertext.
    auto again = packet;
    again.resize(packet.size() + 16);
    enc.transform(again, 0, again, 0, static_cast<int>(packet.size()));
    EXPECT_NE(again, sealed);
    // No room for the tag: refused before anything changes.
    auto tight = packet;
    // The 36 bytes fill the whole buffer and leave nothing for the 16-byte tag. The counter then
    // reads 1 because the second successful encryption moved it on from 0; the refused call must
    // not add to it.
    EXPECT_THROW(enc.transform(tight, 0, tight, 0, static_cast<int>(tight.size())), IndexOutOfBoundsException);
    EXPECT_EQ(text::toHex(enc.currentIv().data(), 12), "001122330000000000000001");
    // With a length of zero the missing room for a tag does not matter.
    EXPECT_NO_THROW(enc.transform(tight, 0, tight, 0, 0));
}

// RFC 6229 keystreams at offsets 0 and 1536 (RC4 key 0x01..0x10 and 0x01..0x20).
TEST(ArcFourTest, Rfc6229KeystreamsAndDiscard) {
    QUORLIN_REQUIRE(VaskProvider::legacyAvailable(), "the OpenSSL legacy provider");
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), 1);
    // RC4 XORs its keystream with the data, so 16 zero bytes come out as the keystream itself. The
    // IV is empty because RC4 takes none.
    auto stream = [&](SshCipher& c, int mode, std::vector<std::uint8_t> k) {
        c.init(mode, {}, k);
        std::vector<std::uint8_t> z(16);
        c.transformInPlace(z);
        return toHex(z);
    };
    ArcFour a;
    ArcFour128 a128;
    ArcFour256 a256;
    EXPECT_EQ(stream(a, 0, key), "9ac7cc9a609d1ef7b2932899cde41b97");  // key bytes after the 16th ignored
    // This cipher and the next throw away the first 1536 keystream bytes, so their first output
    // byte is the one at offset 1536.
    EXPECT_EQ(stream(a128, 1, key), "ffa0b514647ec04f6306b892ae661181");
    EXPECT_EQ(stream(a256, 0, key), "3e34135c79db010200767651cf263073");
    for (SshCipher* c : {static_cast<SshCipher*>(&a), static_cast<SshCipher*>(&a128), static_cast<SshCipher*>(&a256)}) {
        EXPECT_EQ(c->getBlockSize(), 8);
        EXPECT_FALSE(c->isMAC());
    }
    EXPECT_EQ(a256.getKeyLength(), 32);
    EXPECT_EQ(a256.getPriority(), 1);
    EXPECT_FALSE(ArcFour::ArcFourFactory().isEnabledByDefault());
    // Mode 0 and mode 1 give the same keystream, so each undoes the other.
    ArcFour128 enc, dec;
    enc.init(0, {}, key);
    dec.init(1, {}, key);
    std::vector<std::uint8_t> msg(100, 0x5a), orig = msg;
    enc.transformInPlace(msg);
    EXPECT_NE(msg, orig);
    dec.transformInPlace(msg);
    EXPECT_EQ(msg, orig);
}

TEST(VaskCipherTest, UnknownTransformationOrPadding) {
    // Both checks are made in the AbstractVaskCipher constructor, so an empty init is enough to
    // make a usable subclass.
    struct Weird : AbstractVaskCipher {
        explicit Weird(const char* t) : AbstractVaskCipher(t, "AES", 16, "weird", SecurityLevel::WEAK, 0) {}
        void init(int, std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {}
    };
    try {
        Weird w("Serpent/CBC/NoPadding");
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(*e.getMessage(), "Algorithm not supported:Serpent/CBC/NoPadding");
        EXPECT_FALSE(e.getCause());
    }
    try {
        // AES in CBC mode is known, so only the padding name can be the reason for this failure.
        Weird w("AES/CBC/PKCS5Padding");
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(*e.getMessage(), "Padding type not supported");
    }
}

}  // namespace
}  // namespace quorlin::common
