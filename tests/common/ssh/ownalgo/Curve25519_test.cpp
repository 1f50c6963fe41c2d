#include "common/ssh/components/vask/Curve25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/util/BigInteger.h"
#include "common/util/Exceptions.h"
#include "common/util/OpenSsl.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using namespace quorlin::common::text;
using Bytes = std::vector<std::uint8_t>;
using quorlin::test::hex;

namespace {

Bytes x25519(Bytes k, const Bytes& u) {
    Curve25519::clamp(k);
    Bytes out(32);
    Curve25519::core(out, {}, k, std::span<const std::uint8_t>(u));
    return out;
}

// OpenSSL's X25519 (RFC 7748: clamps k, clears bit 255 of u).
Bytes opensslX25519(const Bytes& k, const Bytes& u) {
    EvpPkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32));
    EvpPkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), pub.get()), 1);
    Bytes out(32);
    std::size_t len = out.size();
    // OpenSSL refuses an all-zero result; keep its output as zeros then.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return Bytes(32, 0);
    return out;
}

}  // namespace

TEST(Curve25519Test, Rfc7748ScalarMultiplicationVectors) {
    EXPECT_EQ(toHex(x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                           hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    // The second vector's u has bit 255 set: the bit is no part of the coordinate, so the value
    // with it set and with it cleared give the published result alike.
    const Bytes k2 = hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d");
    Bytes u2 = hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493");
    const std::string published = "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957";
    ASSERT_NE(u2[31] & 0x80, 0);
    EXPECT_EQ(toHex(x25519(k2, u2)), published);
    u2[31] &= 0x7F;
    EXPECT_EQ(toHex(x25519(k2, u2)), published);
}

TEST(Curve25519Test, Rfc7748IterationsOneAndThousand) {
    Bytes k = hex("0900000000000000000000000000000000000000000000000000000000000000");
    Bytes u = k;
    for (int i = 1; i <= 1000; ++i) {
        Bytes next = x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Curve25519Test, Rfc7748DiffieHellmanExample) {
    Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Bytes alicePub(32), bobPub(32);
    Curve25519::keygen(alicePub, {}, alice);
    Curve25519::keygen(bobPub, {}, bob);
    EXPECT_EQ(toHex(alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    Bytes s1(32), s2(32);
    Curve25519::core(s1, {}, alice, std::span<const std::uint8_t>(bobPub));
    Curve25519::core(s2, {}, bob, std::span<const std::uint8_t>(alicePub));
    EXPECT_EQ(toHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(s1, s2);
    EXPECT_FALSE(Curve25519::isAllZero(s1));
}

TEST(Curve25519Test, AgreesWithOpenSslOnRandomKeys) {
    // Random u of all 256 bits: half of them have bit 255 set, which both sides must ignore.
    for (int i = 0; i < 64; ++i) {
        Bytes k = SecureRandom::bytes(32);
        Bytes u = SecureRandom::bytes(32);
        u[31] = static_cast<std::uint8_t>((u[31] & 0x7F) | ((i & 1) << 7));
        EXPECT_EQ(toHex(x25519(k, u)), toHex(opensslX25519(k, u))) << i;
    }
    // Values at and just above p (non-canonical inputs) reduce the same way, with bit 255 clear
    // and set.
    for (std::uint8_t top : {0x7Fu, 0xFFu}) {
        for (std::uint8_t low : {0xEDu, 0xEEu, 0xFFu}) {
            Bytes u(32, 0xFF);
            u[0] = low;
            u[31] = top;
            Bytes k = SecureRandom::bytes(32);
            EXPECT_EQ(toHex(x25519(k, u)), toHex(opensslX25519(k, u))) << int(top) << " " << int(low);
        }
    }
}

TEST(Curve25519Test, BasePointAndSmallOrderInputs) {
    Bytes k = SecureRandom::bytes(32);
    Bytes viaAbsent(32), viaNine(32);
    Bytes nine(32, 0);
    nine[0] = 9;
    Curve25519::core(viaAbsent, {}, k);
    Curve25519::core(viaNine, {}, k, std::span<const std::uint8_t>(nine));
    EXPECT_EQ(viaAbsent, viaNine);

    // u = 0, u = 1 and the order-8 point all land on the point at infinity: 32 zero bytes, which
    // core returns like any value and isAllZero flags.
    for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        Bytes clamped = k;
        Curve25519::clamp(clamped);
        // With bit 255 set the value is the same small-order point, so the same zero result.
        for (std::uint8_t top : {0x00u, 0x80u}) {
            Bytes out(32, 0xAA);
            Bytes ku = hex(u);
            ku[31] |= top;
            Curve25519::core(out, {}, clamped, std::span<const std::uint8_t>(ku));
            EXPECT_TRUE(Curve25519::isAllZero(out)) << u << " top " << int(top);
        }
    }
    Bytes oneBit(32, 0);
    oneBit[17] = 0x10;
    EXPECT_FALSE(Curve25519::isAllZero(oneBit));
}

TEST(Curve25519Test, ClampingAndUnclampedKeys) {
    Bytes k(32, 0xFF);
    Bytes pub(32);
    Curve25519::keygen(pub, {}, k);
    EXPECT_EQ(k[0], 0xF8);
    EXPECT_EQ(k[31], 0x7F);
    for (int i = 1; i < 31; ++i) EXPECT_EQ(k[i], 0xFF);

    // core uses every bit: the unclamped key gives another result than its clamped form.
    Bytes raw = SecureRandom::bytes(32);
    raw[0] |= 0x07;
    raw[31] |= 0x80;
    Bytes clamped = raw;
    Curve25519::clamp(clamped);
    Bytes a(32), b(32);
    Curve25519::core(a, {}, raw);
    Curve25519::core(b, {}, clamped);
    EXPECT_NE(a, b);
}

TEST(Curve25519Test, ShortInputsFailBeforeWriting) {
    Bytes out(32, 0x55);
    Bytes shortKey(31, 1);
    Bytes key(32, 1);
    Bytes shortU(31, 9);
    EXPECT_THROW(Curve25519::core(out, {}, shortKey), IndexOutOfBoundsException);
    EXPECT_THROW(Curve25519::core(out, {}, key, std::span<const std::uint8_t>(shortU)),
                 IndexOutOfBoundsException);
    EXPECT_EQ(out, Bytes(32, 0x55));
    Bytes shortOut(16);
    EXPECT_THROW(Curve25519::core(shortOut, {}, key), IndexOutOfBoundsException);
    EXPECT_THROW(Curve25519::keygen(shortOut, {}, key), IndexOutOfBoundsException);
    EXPECT_EQ(key, Bytes(32, 1)) << "a failed keygen leaves the key unclamped";
    EXPECT_THROW(Curve25519::keygen(out, {}, shortKey), IndexOutOfBoundsException);
    EXPECT_EQ(shortKey, Bytes(31, 1));
    EXPECT_THROW(Curve25519::core(out, {}, {}), NullPointerException);
}

namespace {

// 32 little-endian bytes of a value below 2^256.
Bytes littleEndian(const BigInteger& v) {
    Bytes be = v.toUnsigned(32);
    return Bytes(be.rbegin(), be.rend());
}

BigInteger fromLittleEndian(const Bytes& le) { return BigInteger::fromUnsigned(Bytes(le.rbegin(), le.rend())); }

Bytes packed(const Curve25519::long10& x) {
    Bytes out(32);
    Curve25519::pack(x, out.data());
    return out;
}

Curve25519::long10 unpacked(const Bytes& le) {
    Curve25519::long10 x;
    Curve25519::unpack(x, le.data());
    return x;
}

}  // namespace

// Field elements at the edges of the encoding: around p = 2^255 - 19 and 2^255 (non-canonical
// inputs, and bit 255, which takes part in the value), through unpack, mul and pack, against
// big-integer arithmetic mod p. pack must always give the canonical value, p itself as zero.
TEST(Curve25519Test, FieldEdgeValuesReduceToCanonicalEncodings) {
    const BigInteger two255 = BigInteger::one().shiftLeft(255);
    const BigInteger p = two255.subtract(BigInteger(19));
    std::vector<BigInteger> values = {BigInteger::zero(), BigInteger::one(), BigInteger(18), BigInteger(19)};
    for (std::int64_t d : {-2, -1, 0, 1, 2, 18}) values.push_back(p.add(BigInteger(d)));
    for (std::int64_t d : {0, 1, 19}) values.push_back(two255.add(BigInteger(d)));  // bit 255 set
    values.push_back(BigInteger::one().shiftLeft(256).subtract(BigInteger::one()));
    Bytes oneLe(32, 0);
    oneLe[0] = 1;
    const auto one = unpacked(oneLe);
    for (const auto& a : values) {
        SCOPED_TRACE(a.toString(16));
        const Bytes aLe = littleEndian(a);
        const auto x = unpacked(aLe);
        Curve25519::long10 r;
        Curve25519::mul(r, x, one);
        EXPECT_EQ(toHex(packed(r)), toHex(littleEndian(a.mod(p))));
        // Without bit 255 the unpacked limbs are normalised already and pack reduces them alone.
        if (!a.testBit(255)) {
            EXPECT_EQ(toHex(packed(x)), toHex(littleEndian(a.mod(p))));
        }
        for (const auto& b : values) {
            Curve25519::mul(r, x, unpacked(littleEndian(b)));
            EXPECT_EQ(fromLittleEndian(packed(r)), a.multiply(b).mod(p)) << b.toString(16);
        }
    }
}
