// Public-key algorithms: RFC 8032 vectors, blob and signature forms, the refusals and errors.
#include <gtest/gtest.h>

#include "KeyTestSupport.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/SshKeyFingerprint.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/DigestUtils.h"
#include "common/ssh/components/Ssh2DsaPrivateKey.h"
#include <openssl/dsa.h>
#include "common/ssh/components/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/Ssh2RsaPublicKey.h"
#include "common/ssh/components/vask/DerSignature.h"
#include "common/ssh/components/vask/SshEd25519PublicKeyVask.h"
#include "common/ssh/components/vask/SshEd448PublicKeyVask.h"
#include "common/ssh/components/vask/VaskComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"
#include "support/Bytes.h"
#include "support/Errors.h"

using namespace quorlin::common;
using quorlin::test::frame;
using quorlin::test::messageOf;
using quorlin::test::bytes;

namespace {

// Checks the key classes in-process, with published EdDSA vectors and freshly generated RSA,
// ECDSA, DSA and EdDSA keys. Signatures appear raw, as a private key's sign returns them, and
// framed with an algorithm name, as SshKeyPair::sign returns them; the public keys take both
// forms. A signature that does not match gives false, while one that cannot be parsed raises an
// SshException. A wrong name in the frame gives false for RSA but an exception for ECDSA and DSA.
// Later tests cover DER integers, the key registry, key pairs and digests.
template <typename F>
SshException catchSsh(F&& f) {
    try {
        f();
    } catch (const SshException& e) {
        // Returned by value so that callers can ask for reason and cause after the handler ends.
        // For a derived exception only the SshException part is kept.
        return e;
    }
    // ADD_FAILURE does not leave the function, so a placeholder has to be returned; the caller's
    // own checks then run on it.
    ADD_FAILURE() << "no SshException";
    return SshException("none", 0);
}

// All values but the name are hex text, and an empty message stands for zero bytes. The name must
// begin with "ed448" for Ed448 vectors, since the test picks the classes by that prefix. The
// signature must be lower-case hex because it is also compared as text.
struct EdVector {
    const char* name;
    const char* seed;
    const char* pub;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1 TEST 1 and TEST 3, section 7.4 "Blank" and "1 octet".
const EdVector kEdVectors[] = {
    {"ed25519-test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"ed25519-test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"ed448-blank",
     "6c82a562cb808d10d632be89c8513ebf6c929f34ddfa8c9f63c9960ef6e348a3528c8a3fcc2f044e39a3fc5b94492f8f032e7549a20098f9"
     "5b",
     "5fd7449b59b461fd2ce787ec616ad46a1da1342485a70e1f8a0ea75d80e96778edf124769b46c7061bd6783df1e50f6cd1fa1abeafe82561"
     "80",
     "",
     "533a37f6bbe457251f023c0d88f976ae2dfb504a843e34d2074fd823d41a591f2b233f034f628281f2fd7a22ddd47d7828c59bd0a21bfd39"
     "80ff0d2028d4b18a9df63e006c5d1c2d345b925d8dc00b4104852db99ac5c7cdda8530a113a0f4dbb61149f05a7363268c71d95808ff2e65"
     "2600"},
    {"ed448-1octet",
     "c4eab05d357007c632f3dbb48489924d552b08fe0c353a0d4a1f00acda2c463afbea67c5e8d2877c5e3bc397a659949ef8021e954e0a1227"
     "4e",
     "43ba28f430cdff456ae531545f7ecd0ac834a55d9358c0372bfa0c6c6798c0866aea01eb00742802b8438ea4cb82169c235160627b4c3a94"
     "80",
     "03",
     "26b8f91727bd62897af15e41eb43c377efb9c610d48f2335cb0bd0087810f4352541b143c4b981b7e18f62de8ccdf633fc1bf037ab7cd779"
     "805e0dbcc0aae1cbcee1afb2e027df36bc04dcecbf154336c19f0af7e0a6472905e799f1953d2a0ff3348ab21aa4adafd1d234441cf807c0"
     "3a00"},
};

}  // namespace

TEST(EdDsaKeys, Rfc8032VectorsSignAndVerifyInBothSignatureForms) {
    for (const auto& v : kEdVectors) {
        SCOPED_TRACE(v.name);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        bool is448 = std::string(v.name).rfind("ed448", 0) == 0;
        std::vector<std::uint8_t> seed = text::fromHex(v.seed), pub = text::fromHex(v.pub);
        std::vector<std::uint8_t> msg = text::fromHex(v.message), sig = text::fromHex(v.signature);
        std::unique_ptr<SshPrivateKey> priv;
        std::unique_ptr<SshPublicKey> pk;
        if (is448) {
            priv = std::make_unique<SshEd448PrivateKeyVask>(seed, pub);
            pk = std::make_unique<SshEd448PublicKeyVask>(std::span<const std::uint8_t>(pub));
        } else {
            priv = std::make_unique<SshEd25519PrivateKeyVask>(seed, pub);
            pk = std::make_unique<SshEd25519PublicKeyVask>(std::span<const std::uint8_t>(pub));
        }
        // EdDSA signatures are deterministic, so the output can be compared with the vector
        // exactly; an ECDSA signature could only be verified. The private key returns the raw
        // bytes without a name.
        EXPECT_EQ(text::toHex(priv->sign(msg, pk->getAlgorithm())), v.signature);
        EXPECT_TRUE(pk->verifySignature(sig, msg));
        EXPECT_TRUE(pk->verifySignature(frame(pk->getAlgorithm(), sig), msg));
        std::vector<std::uint8_t> bad = sig;
        // Byte 5 lies in the first half of the signature, and the length stays right, so the
        // result is a plain false and not a format error.
        bad[5] ^= 1;
        EXPECT_FALSE(pk->verifySignature(bad, msg));
        // The blob: string name, string A; 51 bytes for Ed25519, 74 for Ed448.
        std::vector<std::uint8_t> blob = pk->getEncoded();
        // Each string has a four-byte length: 4 + 11 + 4 + 32 = 51 for "ssh-ed25519" and 4 + 9 + 4
        // + 57 = 74 for "ssh-ed448".
        EXPECT_EQ(blob.size(), is448 ? 74u : 51u);
        auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
        EXPECT_EQ(decoded->getEncoded(), blob);
        EXPECT_TRUE(decoded->equals(*pk));
    }
}

TEST(EdDsaKeys, SeedFormsAndNameMismatch) {
    const auto& v = kEdVectors[0];
    std::vector<std::uint8_t> seed = text::fromHex(v.seed), pub = text::fromHex(v.pub);
    std::vector<std::uint8_t> seedAndPublic = seed;
    seedAndPublic.insert(seedAndPublic.end(), pub.begin(), pub.end());
    // The private key takes either the 32-byte seed or the 64 bytes of seed followed by public
    // key. Both must give equal keys, so the second half may not change the result.
    SshEd25519PrivateKeyVask a(seed, pub), b(seedAndPublic, pub);
    EXPECT_TRUE(a.equals(b));
    EXPECT_EQ(a.getSeed(), seed);

    SshEd448PublicKeyVask ed448(std::span<const std::uint8_t>(text::fromHex(kEdVectors[2].pub)));
    SshEd25519PublicKeyVask ed25519;
    // The name inside the blob is what gives the mismatch away, with its own message; compare the
    // short key below, which fails later.
    auto e = catchSsh([&] { ed25519.init(ed448.getEncoded(), 0, ed448.getEncoded().size()); });
    EXPECT_EQ(messageOf(std::make_exception_ptr(e)), "The encoded key is not ed25519");

    // The name is right but the key is 31 bytes, one short of the 32 Ed25519 needs, so this gets
    // past the name check and fails on the key data.
    std::vector<std::uint8_t> shortKey = frame("ssh-ed25519", std::vector<std::uint8_t>(31, 1));
    e = catchSsh([&] { ed25519.init(shortKey, 0, shortKey.size()); });
    EXPECT_EQ(messageOf(std::make_exception_ptr(e)), "Failed to read encoded key data");

    SshEd25519PublicKeyVask key{std::span<const std::uint8_t>(pub)};
    // Three bytes are neither a 64-byte raw signature nor long enough for the four-byte length
    // that starts a frame. That is an error with a reason code, not a false.
    e = catchSsh([&] { key.verifySignature(std::vector<std::uint8_t>{1, 2, 3}, seed); });
    EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
}

TEST(RsaKeys, SignaturesByAlgorithmAndTheRefusalOfUnknownNames) {
    SshKeyPair pair = VaskComponentManager::generateRsaKeyPair(2048);
    auto& pub = dynamic_cast<Ssh2RsaPublicKey&>(*pair.getPublicKey());
    std::vector<std::uint8_t> data = bytes("the data");
    auto& priv = *pair.getPrivateKey();
    // A name the key does not know is signed like ssh-rsa. The padding used for these signatures
    // is deterministic, so s1 and other can be compared byte for byte below.
    std::vector<std::uint8_t> s512 = priv.sign(data, "rsa-sha2-512"), s256 = priv.sign(data, "rsa-sha2-256"),
                              s1 = priv.sign(data, "ssh-rsa"), other = priv.sign(data, "x-other");
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(s512.size(), 256u);
    EXPECT_NE(s512, s256);
    EXPECT_NE(s256, s1);
    EXPECT_EQ(s1, other);

    // The name inside a blob wins over the key's own name.
    EXPECT_TRUE(pub.verifySignature(frame("rsa-sha2-512", s512), data));
    EXPECT_TRUE(pub.verifySignature(frame("ssh-rsa", s1), data));
    // The frame selects SHA-256 while the signature was made over a SHA-512 digest, so the check
    // fails.
    EXPECT_FALSE(pub.verifySignature(frame("rsa-sha2-256", s512), data));
    // Unframed: the key's own signing algorithm chooses the hash.
    Ssh2RsaPublicKeySHA256 pub256(vask::share(pub.getVaskPublicKey()));
    // Both objects hold the same key and differ only in their own algorithm. For the bare s256 the
    // SHA-256 class succeeds and the ssh-rsa class, which hashes with SHA-1, does not.
    EXPECT_TRUE(pub256.verifySignature(s256, data));
    EXPECT_FALSE(pub.verifySignature(s256, data));
    EXPECT_TRUE(pub.verifySignature(s1, data));
    // A blob naming another algorithm is refused rather than checked with SHA-1.
    EXPECT_FALSE(pub.verifySignature(frame("ssh-rsa-bogus", s1), data));
    // ssh-dss is a registered algorithm, yet it is not one an RSA key can verify, so it is refused
    // like the made-up name.
    EXPECT_FALSE(pub.verifySignature(frame("ssh-dss", s1), data));
    // The transport's check: the blob must name the negotiated algorithm.
    EXPECT_TRUE(pub.verifySignatureFor("rsa-sha2-512", frame("rsa-sha2-512", s512), data));
    // s1 is a correct signature under its own name, and plain verifySignature accepts this frame
    // above. Here it is refused because SHA-2 was negotiated, which keeps a peer from falling back
    // to SHA-1.
    EXPECT_FALSE(pub.verifySignatureFor("rsa-sha2-512", frame("ssh-rsa", s1), data));
    // Also when the bytes inside would verify with the negotiated hash: the name decides.
    EXPECT_FALSE(pub.verifySignatureFor("rsa-sha2-512", frame("ssh-rsa", s512), data));
    EXPECT_FALSE(pub.verifySignatureFor("rsa-sha2-256", frame("rsa-sha2-512", s256), data));
    // An unframed signature has no name to compare, so the negotiated algorithm chooses the hash.
    EXPECT_TRUE(pub.verifySignatureFor("rsa-sha2-256", s256, data));
    // The names agree, but verification has no fallback for unknown algorithms, although signing
    // with "x-other" produced the same bytes as ssh-rsa.
    EXPECT_FALSE(pub.verifySignatureFor("x-other", frame("x-other", s1), data));

    // Strings that overrun a blob-looking signature are a reason-16 error.
    std::vector<std::uint8_t> overrun = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 1, 0, 1};
    // The first string reads as "ssh-rsa", which makes the input look like a frame. The next
    // length is 0, 0, 1, 0, that is 256, with a single byte left.
    EXPECT_EQ(catchSsh([&] { pub.verifySignature(overrun, data); }).getReason(), SshException::JCE_ERROR);
}

// Some signers send the signature as a number and drop leading zero bytes, so a framed signature
// may be shorter than the modulus. Verification has to treat the 255 remaining bytes as the same
// number.
TEST(RsaKeys, SignatureThatLostItsLeadingZeroStillVerifies) {
    SshKeyPair pair = VaskComponentManager::generateRsaKeyPair(2048);
    auto& pub = *pair.getPublicKey();
    for (int i = 0; i < 4000; ++i) {
        // RSA signatures here are deterministic, so the message has to change in each round to get
        // a new signature.
        std::vector<std::uint8_t> data = bytes("message " + std::to_string(i));
        std::vector<std::uint8_t> sig = pair.getPrivateKey()->sign(data, "rsa-sha2-256");
        // A zero first byte comes up roughly once in every 256 signatures or a little more often,
        // so 4000 rounds nearly always find one.
        if (sig[0] != 0) continue;
        std::vector<std::uint8_t> stripped(sig.begin() + 1, sig.end());
        EXPECT_TRUE(pub.verifySignature(frame("rsa-sha2-256", stripped), data));
        return;
    }
    // Reached only when no round returned; the test is then reported as skipped and not as passed.
    GTEST_SKIP() << "no signature with a leading zero byte came up";
}

TEST(RsaKeys, BlobNamesAndPlainPrivateKey) {
    SshKeyPair pair = VaskComponentManager::generateRsaKeyPair(2048);
    std::vector<std::uint8_t> blob = pair.getPublicKey()->getEncoded();
    Ssh2RsaPublicKeySHA512 k512;
    // The blob says ssh-rsa, and the SHA-512 class accepts it, because all RSA variants share one
    // key encoding. The object reports its own name but encodes back to the same blob.
    k512.init(blob, 0, blob.size());
    EXPECT_EQ(k512.getAlgorithm(), "rsa-sha2-512");
    EXPECT_EQ(k512.getEncoded(), blob);
    EXPECT_TRUE(k512.equals(*pair.getPublicKey()));
    // Equality and hash follow the key numbers and not the algorithm name; equal keys must have
    // equal hashes to work in hashed containers.
    EXPECT_EQ(k512.hashCode(), pair.getPublicKey()->hashCode());

    ByteArrayReader r(blob);
    r.readString();
    ByteArrayWriter w;
    w.writeString("rsa-sha2-512");
    // Keeps the exponent and modulus bytes as they were, so the replaced name is the only
    // difference from a good blob.
    w.write(r.remaining());
    auto e = catchSsh([&] { k512.init(w.toByteArray(), 0, w.size()); });
    // rsa-sha2-512 names a signature algorithm. It is refused as the name in a key blob, even by
    // the class that carries that name.
    EXPECT_EQ(messageOf(std::make_exception_ptr(e)), "The encoded key is not ssh-rsa");

    // A key of modulus and private exponent alone signs what the public key accepts.
    auto& crt = dynamic_cast<Ssh2RsaPrivateCrtKey&>(*pair.getPrivateKey());
    // This form has no primes, so it cannot use the faster CRT calculation. Both routes must still
    // give identical signatures, as the padding has no random part.
    Ssh2RsaPrivateKey plain(crt.getModulus(), crt.getPrivateExponent());
    std::vector<std::uint8_t> data = bytes("abc");
    for (const char* alg : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"})
        EXPECT_EQ(plain.sign(data, alg), crt.sign(data, alg)) << alg;
}

TEST(EcdsaKeys, BlobsSignaturesAndCurveChecks) {
    for (int bits : {256, 384, 521}) {
        SCOPED_TRACE(bits);
        SshKeyPair pair = VaskComponentManager::generateEcdsaKeyPair(bits);
        auto& pub = dynamic_cast<Ssh2EcdsaSha2NistPublicKey&>(*pair.getPublicKey());
        std::vector<std::uint8_t> blob = pub.getEncoded();
        // Rounds the field size up to whole bytes: 256 gives 32, 384 gives 48, and 521 gives 66,
        // since 521 is not a multiple of 8.
        std::size_t n = (static_cast<std::size_t>(bits) + 7) / 8;
        // Name of 19 characters, curve name of 8, and the point: a form byte and two coordinates
        // of n bytes, each string with a four-byte length. That makes 104 bytes for 256 bits and
        // 172 for 521.
        EXPECT_EQ(blob.size(), 4 + 19 + 4 + 8 + 4 + 2 * n + 1);
        auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
        EXPECT_EQ(decoded->getEncoded(), blob);
        EXPECT_TRUE(decoded->equals(pub));

        std::vector<std::uint8_t> data = bytes("ecdsa data");
        std::vector<std::uint8_t> sig = pair.sign(data, pub.getAlgorithm());
        EXPECT_TRUE(decoded->verifySignature(sig, data));
        // Takes the frame apart: first the algorithm name, then an inner blob that holds the two
        // signature numbers as strings of their own. The inner blob must verify without the frame
        // too.
        ByteArrayReader r(sig);
        r.readString();
        std::vector<std::uint8_t> rawBlob = r.readBinaryString();
        EXPECT_TRUE(decoded->verifySignature(rawBlob, data));
        ByteArrayReader rs(rawBlob);
        // A number with its top bit set gets an extra zero byte in front, hence n + 1. It can also
        // be shorter than n, so only an upper bound can be checked.
        EXPECT_LE(rs.readBinaryString().size(), n + 1);
        EXPECT_FALSE(decoded->verifySignature(sig, bytes("other data")));
    }
    // A P-256 frame on a P-384 key: reason 16, caused by the name check.
    SshKeyPair p256 = VaskComponentManager::generateEcdsaKeyPair(256);
    SshKeyPair p384 = VaskComponentManager::generateEcdsaKeyPair(384);
    std::vector<std::uint8_t> data = bytes("x");
    // Unlike RSA, which answers false to a foreign name, ECDSA throws, and the cause carries the
    // name check's message.
    auto e = catchSsh([&] { p384.getPublicKey()->verifySignature(p256.sign(data, "ecdsa-sha2-nistp256"), data); });
    EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
    EXPECT_EQ(messageOf(e.getCause()), "The encoded signature is not ECDSA");
    // A P-256 blob given to a P-384 key does not fit its curve.
    Ssh2EcdsaSha2Nist384PublicKey k384;
    std::vector<std::uint8_t> blob256 = p256.getPublicKey()->getEncoded();
    // Here the blob itself is well formed; it fails because its curve is not the one the class
    // stands for.
    e = catchSsh([&] { k384.init(blob256, 0, blob256.size()); });
    EXPECT_EQ(messageOf(std::make_exception_ptr(e)), "Failed to decode public key blob");
    // A point that is not on the curve is refused.
    std::vector<std::uint8_t> offCurve = blob256;
    // Flips the lowest bit of y. For a given x just two values of y lie on the curve, so the
    // neighbouring one is off it, while the blob keeps its length and form.
    offCurve.back() ^= 1;
    Ssh2EcdsaSha2Nist256PublicKey k256;
    EXPECT_THROW(k256.init(offCurve, 0, offCurve.size()), SshException);

    try {
        // Sizes are matched exactly and not rounded, so 255 is refused and does not become 256.
        VaskComponentManager::generateEcdsaKeyPair(255);
        ADD_FAILURE();
    } catch (const SshException& ex) {
        EXPECT_EQ(ex.getMessage(), "Unsupported size 255 for ECDSA key (256,384,521 supported)");
        EXPECT_EQ(ex.getReason(), SshException::UNSUPPORTED_ALGORITHM);
    }
}

TEST(EcdsaKeys, PointEncodingPadsAndRefusesWrongForms) {
    // x fills all 32 bytes and has its top bit set, and y is only two bytes long. The pair covers
    // both a sign byte to drop and zeros to add.
    ECUtils::Point p(BigInteger::fromString("ff" + std::string(62, '1'), 16), BigInteger::fromString("1234", 16));
    auto bytes = ECUtils::toByteArray(p, 256);
    ASSERT_TRUE(bytes);
    // One form byte and two coordinates of 32 bytes: 1 + 32 + 32 = 65.
    EXPECT_EQ(bytes->size(), 65u);
    EXPECT_EQ((*bytes)[0], 0x04);
    // 0xff directly after the form byte shows that no extra zero was left in front of x, which
    // would move every later byte.
    EXPECT_EQ((*bytes)[1], 0xff);
    // y takes bytes 33 to 64 and is padded on the left, so 0x1234 ends up as 0x12 at 63 and 0x34
    // at 64.
    EXPECT_EQ((*bytes)[63], 0x12);
    auto back = ECUtils::fromByteArray(*bytes, 256);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, p.first);
    EXPECT_EQ(back->second, p.second);
    // The first byte is the accepted 0x04, so the length alone, 64 where 65 is needed, causes the
    // refusal. An empty result, not an exception, reports it.
    EXPECT_FALSE(ECUtils::fromByteArray(std::vector<std::uint8_t>(64, 4), 256));
    std::vector<std::uint8_t> compressed = *bytes;
    compressed[0] = 0x02;
    // 0x02 marks a compressed point; the decoder takes only the uncompressed form, whatever the
    // length.
    EXPECT_FALSE(ECUtils::fromByteArray(compressed, 256));
    // Compares 52 hex digits, the 26 bytes that stand before the point.
    EXPECT_EQ(text::toHex(ECUtils::createHeadForNamedCurve("nistp256", *bytes)).substr(0, 52),
              "3059301306072a8648ce3d020106082a8648ce3d030107034200");
    // The curve has to be given by its SSH name, nistp256; OpenSSL's name for the same curve is
    // rejected.
    EXPECT_THROW(ECUtils::decodeKey(*bytes, "prime256v1"), IllegalStateException);
}

TEST(DsaKeys, SignatureFormsAndErrors) {
    // A DSA key made by the provider (1024-bit p, 160-bit q) wrapped in the key classes.
    VaskKey params;
    {
        // OpenSSL makes a DSA key in two steps: one context generates the parameters, then a
        // second one, created from them, generates the key.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        ASSERT_TRUE(ctx);
        EVP_PKEY* p = nullptr;
        ASSERT_GT(EVP_PKEY_paramgen_init(ctx), 0);
        EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024);
        // With a 160-bit q each half of the signature has 20 bytes, which gives the fixed 40 bytes
        // checked below.
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160);
        ASSERT_GT(EVP_PKEY_paramgen(ctx, &p), 0);
        EVP_PKEY_CTX_free(ctx);
        ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr);
        EVP_PKEY* k = nullptr;
        ASSERT_GT(EVP_PKEY_keygen_init(ctx), 0);
        ASSERT_GT(EVP_PKEY_keygen(ctx, &k), 0);
        EVP_PKEY_CTX_free(ctx);
        // Only the parameters are freed. The key k goes to vask::adopt, so it must not be freed
        // here as well.
        EVP_PKEY_free(p);
        params = vask::adopt(k);
    }
    BigInteger P = vask::getBn(params, "p"), Q = vask::getBn(params, "q"), G = vask::getBn(params, "g"),
               X = vask::getBn(params, "priv"), Y = vask::getBn(params, "pub");
    Ssh2DsaPrivateKey priv(P, Q, G, X, Y);
    const Ssh2DsaPublicKey& pub = priv.getPublicKey();
    // Built from the public numbers alone, so what it accepts cannot depend on the private part.
    Ssh2DsaPublicKey verifier(P, Q, G, Y);
    std::vector<std::uint8_t> data = bytes("dsa data");
    // DSA signatures differ from run to run, and a half is sometimes a smaller number with a
    // leading zero byte. Repeating the check helps show that halves are padded to 20 bytes.
    for (int i = 0; i < 20; ++i) {
        // The algorithm name has no effect for a DSA key: odd rounds pass an RSA name and still
        // get a signature that verifies as ssh-dss.
        std::vector<std::uint8_t> raw = priv.sign(data, i % 2 ? "rsa-sha2-512" : "ssh-dss");
        ASSERT_EQ(raw.size(), 40u);
        EXPECT_TRUE(verifier.verifySignature(raw, data));
        EXPECT_TRUE(verifier.verifySignature(frame("ssh-dss", raw), data));
    }
    // The 40 bytes inside have the right length for DSA, so it is the name in the frame that is
    // refused.
    auto e = catchSsh([&] { verifier.verifySignature(frame("ssh-rsa", std::vector<std::uint8_t>(40, 1)), data); });
    EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
    EXPECT_EQ(messageOf(e.getCause()), "The encoded signature is not DSA");

    std::vector<std::uint8_t> blob = pub.getEncoded();
    auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    EXPECT_EQ(decoded->getEncoded(), blob);
    EXPECT_TRUE(decoded->equals(pub));

    ByteArrayReader r(blob);
    r.readString();
    ByteArrayWriter w;
    w.writeString("ssh-rsa");
    // Puts the unchanged DSA numbers behind a foreign name, so nothing but the name check can
    // fail.
    w.write(r.remaining());
    Ssh2DsaPublicKey empty;
    e = catchSsh([&] { empty.init(w.toByteArray(), 0, w.size()); });
    // The outer message is the general one; the actual reason is found in the cause.
    EXPECT_EQ(messageOf(std::make_exception_ptr(e)), "Failed to obtain DSA key instance from Vask");
    EXPECT_EQ(messageOf(e.getCause()), "The encoded key is not DSA");
}

TEST(DerSignature, HalvesRoundTripAndTruncationIsEndOfData) {
    // The leading zero has to stay, because 0x80 has its top bit set and DER would read the number
    // as negative without it.
    auto r = vask::minimalInteger(text::fromHex("0080ff"));
    auto s = vask::minimalInteger(text::fromHex("01"));
    EXPECT_EQ(text::toHex(r), "0080ff");
    auto der = vask::derSequenceOf(r, s);
    // The content is 02 03 with three bytes and 02 01 with one byte, 5 + 3 = 8, which is the 08
    // after the sequence tag.
    EXPECT_EQ(text::toHex(der), "3008020300" "80ff" "020101");
    auto halves = vask::derIntegers(der);
    EXPECT_EQ(halves.first, r);
    EXPECT_EQ(halves.second, s);
    // Tries every length from 0 to 9 of the 10 bytes. Even a cut at 7, exactly between the two
    // integers, must be reported as end of data.
    for (std::size_t n = 0; n < der.size(); ++n) {
        std::vector<std::uint8_t> cut(der.begin(), der.begin() + static_cast<long>(n));
        EXPECT_THROW(vask::derIntegers(cut), EOFException) << n;
    }
}

TEST(KeyRegistry, EveryPublicKeyTypeIsRegisteredAndDecodesItsOwnBlobs) {
    ComponentFactory<SshPublicKey> keys = ComponentManager::getInstance().supportedPublicKeys();
    for (const char* name :
         {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
          "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
          "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
          "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa", "rsa-sha2-256",
          "rsa-sha2-512", "ssh-ed448", "ssh-ed25519"}) {
        // ASSERT stops the test at a missing name, before getInstance is called with it.
        ASSERT_TRUE(keys.contains(name)) << name;
        // The instance has no key loaded yet, so the algorithm name must be available before init.
        EXPECT_EQ(keys.getInstance(name)->getAlgorithm(), name);
    }
    try {
        // The name is followed by an empty string, but the lookup fails on the name first. The
        // SshException is wrapped in an SshIOException, so the message has to be read through
        // getRealException.
        SshPublicKeyFileFactory::decodeSSH2PublicKey(frame("ssh-unknown", {}));
        ADD_FAILURE();
    } catch (const SshIOException& e) {
        EXPECT_EQ(e.getRealException().getMessage(), "ssh-unknown is not supported");
    }
}

TEST(KeyPairAndDigests, PairsSignBlobsAndCompareByBothKeys) {
    SshKeyPair a = VaskComponentManager::generateEd25519KeyPair();
    // A second pair around the same two keys; equality must come from the keys and not from the
    // pair object.
    SshKeyPair b(a.getPrivateKey(), a.getPublicKey());
    EXPECT_TRUE(a.equals(b));
    EXPECT_EQ(a.hashCode(), b.hashCode());
    SshKeyPair noPublic(a.getPrivateKey(), nullptr);
    // A pair without a public key equals nothing, not even itself, and the comparison must cope
    // with the null pointer.
    EXPECT_FALSE(noPublic.equals(noPublic));
    EXPECT_FALSE(a.equals(VaskComponentManager::generateEd25519KeyPair()));

    SshKeyPair rsa = VaskComponentManager::generateRsaKeyPair(2048);
    // The pair adds the frame around what the private key returns: the algorithm name, then the
    // 256 raw bytes, with nothing after them.
    std::vector<std::uint8_t> blob = rsa.sign(bytes("data"), "rsa-sha2-256");
    ByteArrayReader r(blob);
    EXPECT_EQ(r.readString(), "rsa-sha2-256");
    EXPECT_EQ(r.readBinaryString().size(), 256u);
    EXPECT_EQ(r.available(), 0u);

    EXPECT_EQ(text::toHex(DigestUtils::sha1(bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    try {
        DigestUtils::digest("SHA-3", bytes("abc"));
        ADD_FAILURE();
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "SHA-3 is not a supported digest");
    }
    // An empty input is hashed like any other. The result is the digest name, a colon and the
    // base64 text without its trailing "=".
    EXPECT_EQ(SshKeyFingerprint::getFingerprint(std::vector<std::uint8_t>{}, "SHA256"),
              "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    SshKeyPair ed448 = VaskComponentManager::generateEd448KeyPair();
    // A generated Ed448 key has no fixed vector to compare with, so it is checked by a round trip
    // through the framed form.
    EXPECT_TRUE(ed448.getPublicKey()->verifySignature(ed448.sign(bytes("x"), "ssh-ed448"), bytes("x")));
}
