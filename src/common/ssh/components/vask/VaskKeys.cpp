/*
 * Builds OpenSSL keys from numbers, raw bytes or DER, reads their parts back, and signs, verifies
 * and compares with them. Imports from numbers fill a parameter builder, mostly through pushBn,
 * and fromData turns it into a key; RSA and DSA numbers pass a size check first. New keys end in
 * adopt, which ties the EVP_PKEY to a shared pointer. OpenSSL's per-thread error queue is the
 * state shared between calls: a failure either moves its text into an exception through lastError
 * or, where failure is an expected answer, is cleared so that it cannot colour a later message.
 */
#include "common/ssh/components/vask/VaskKeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>

#include "common/util/Exceptions.h"

namespace quorlin::common::vask {

namespace {


// Call it straight after the failing OpenSSL call: lastError empties the queue, so any call in
// between could replace or lose the reason.
[[noreturn]] void throwSpec(const std::string& what) {
    throw InvalidKeySpecException(what + ": " + lastError());
}

// Rejects negative numbers, since key components are unsigned. Zero passes, which rsaPrivate
// relies on for its placeholder exponent.
void pushBn(OSSL_PARAM_BLD* bld, const char* name, const BigInteger& v) {
    if (v.isNegative()) throw InvalidKeySpecException(std::string("Negative key component ") + name);
    if (!OSSL_PARAM_BLD_push_BN(bld, name, v.get())) throwSpec("Cannot build key parameters");
}

// Turns the filled builder into a key. The selection tells the provider which parts to expect:
// EVP_PKEY_PUBLIC_KEY for a public half, EVP_PKEY_KEYPAIR when private numbers were pushed too. An
// unknown type raises NoSuchAlgorithmException, rejected numbers InvalidKeySpecException.
VaskKey fromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) throwSpec("Cannot build key parameters");
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx) throw NoSuchAlgorithmException(std::string(type) + " KeyFactory not available");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0 ||
        key == nullptr)
        throwSpec(std::string("Invalid ") + type + " key");
    return adopt(key);
}

}  // namespace

// ERR_get_error removes the earliest queued entry, which becomes the text; the rest of the queue
// is then dropped. A failure that queued nothing gives the fixed fallback text, so callers can
// append the result without a check.
std::string lastError() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    } else {
        text = "unknown provider error";
    }
    ERR_clear_error();
    return text;
}

// Takes over the caller's reference, which the deleter releases with the last copy. Adopting the
// same pointer twice without a reference in between would free it twice; for a borrowed pointer
// use share.
VaskKey adopt(EVP_PKEY* key) { return VaskKey(key, EvpPkeyFree()); }

VaskKey share(EVP_PKEY* key) {
    if (!key) return nullptr;
    // The extra reference balances the free that the new shared pointer will do; without it the
    // lender's key would be destroyed under it.
    EVP_PKEY_up_ref(key);
    return adopt(key);
}

// A null key matches no type, so callers need no null check of their own.
bool isType(const VaskKey& key, const char* name) { return key && EVP_PKEY_is_a(key.get(), name) == 1; }

// Probes for the private part by asking for it. Edwards keys have no private number to query, so
// their raw length is requested with a null buffer; RSA is asked for d, and the others for the
// generic private value.
bool hasPrivate(const VaskKey& key) {
    if (!key) return false;
    if (isType(key, "ED25519") || isType(key, "ED448")) {
        std::size_t len = 0;
        bool ok = EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len) == 1;
        ERR_clear_error();
        return ok;
    }
    BIGNUM* bn = nullptr;
    const char* name = isType(key, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
    bool ok = EVP_PKEY_get_bn_param(key.get(), name, &bn) == 1;
    // The query allocates a copy of the private number, which is wiped here. When the query failed
    // bn is still null, which BN_clear_free accepts.
    BN_clear_free(bn);
    ERR_clear_error();
    return ok;
}

namespace {

// Measures the longest number, not just the first. With a limit of 16384, a modulus of 2048 bits
// beside an exponent of 16385 bits is refused, while exactly 16384 bits passes. The reference
// wrappers let the list hold the numbers without copying them.
void checkSize(std::initializer_list<std::reference_wrapper<const BigInteger>> numbers, int limit,
               const char* type) {
    int bits = 0;
    for (const BigInteger& n : numbers) bits = std::max(bits, n.bitLength());
    if (bits > limit) {
        throw InvalidKeySpecException(std::string(type) + " key of " + std::to_string(bits) +
                                      " bits exceeds the limit of " + std::to_string(limit) + " bits");
    }
}

}  // namespace

void checkRsaSize(std::initializer_list<std::reference_wrapper<const BigInteger>> numbers) {
    checkSize(numbers, kMaxRsaBits, "RSA");
}

void checkDsaSize(std::initializer_list<std::reference_wrapper<const BigInteger>> numbers) {
    checkSize(numbers, kMaxDsaBits, "DSA");
}

// The size check runs before the builder is touched, so an oversized number never reaches the
// provider.
VaskKey rsaPublic(const BigInteger& modulus, const BigInteger& publicExponent) {
    checkRsaSize({modulus, publicExponent});
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, publicExponent);
    return fromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Because the stored public exponent is 0, equal sees this key as different from a CRT key with
// the same modulus and a real exponent: the public halves do not match.
VaskKey rsaPrivate(const BigInteger& modulus, const BigInteger& privateExponent) {
    checkRsaSize({modulus, privateExponent});
    // The provider wants a public exponent beside n and d. Such a key is held for identity only:
    // the provider's blinding needs the true exponent, so it is signed with rsaSignPlain.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, BigInteger::zero());
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_D, privateExponent);
    return fromData("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

// Signs by hand: hashes the data, lays out the padded block, raises it to the private exponent and
// returns a signature as long as the modulus. The digest must be one of the three documented
// names, because the prefix choice falls back to the SHA1 one.
std::vector<std::uint8_t> rsaSignPlain(const BigInteger& modulus, const BigInteger& privateExponent,
                                       const char* digest, std::span<const std::uint8_t> data) {
    // EMSA-PKCS1-v1_5 (RFC 8017 section 9.2) with the DER DigestInfo prefixes of its note 1.
    static const std::uint8_t sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00,
                                        0x04, 0x14};
    static const std::uint8_t sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const std::uint8_t sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    std::string d(digest);
    std::span<const std::uint8_t> prefix = d == "SHA256" ? std::span<const std::uint8_t>(sha256)
                                           : d == "SHA512" ? std::span<const std::uint8_t>(sha512)
                                                           : std::span<const std::uint8_t>(sha1);
    const EVP_MD* md = EVP_get_digestbyname(digest);
    if (!md) throw NoSuchAlgorithmException(d + " MessageDigest not available");
    std::uint8_t h[EVP_MAX_MD_SIZE];
    unsigned int hlen = 0;
    if (!EVP_Digest(data.data(), data.size(), h, &hlen, md, nullptr)) throw SignatureException(lastError());
    std::size_t k = static_cast<std::size_t>(BN_num_bytes(modulus.get()));
    std::size_t tlen = prefix.size() + hlen;
    // The 11 bytes are the three framing bytes 00, 01 and 00 plus at least eight bytes of ff
    // padding. SHA512 with its 19-byte prefix gives tlen 83, so the modulus needs at least 94
    // bytes.
    if (k < tlen + 11) throw SignatureException("Modulus too short for the digest");
    // The block starts as all ff and the rest is written over it. For a 2048-bit modulus and
    // SHA256, k is 256 and tlen 19 + 32 = 51: ff fills indexes 2 to 203, the 00 separator sits at
    // 204, the prefix starts at 205 and the hash at 224.
    std::vector<std::uint8_t> em(k, 0xff);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - tlen - 1] = 0x00;
    std::copy(prefix.begin(), prefix.end(), em.begin() + static_cast<long>(k - tlen));
    std::copy(h, h + hlen, em.begin() + static_cast<long>(k - hlen));
    BignumPtr m(BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr));
    BignumPtr s(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    // The block starts with 00 while the modulus fills all k bytes, so the block is the smaller
    // number, as the exponentiation needs. The consttime variant keeps the timing from following
    // the private exponent's bits; it requires an odd modulus and fails on an even one.
    if (!m || !s || !ctx || BN_cmp(m.get(), modulus.get()) >= 0 ||
        !BN_mod_exp_mont_consttime(s.get(), m.get(), privateExponent.get(), modulus.get(), ctx.get(), nullptr))
        throw SignatureException("RSA signing failed: " + lastError());
    std::vector<std::uint8_t> sig(k);
    // Pads with leading zeros to k bytes. A result that happens to be small would otherwise give a
    // short signature, while PKCS #1 fixes the length to that of the modulus.
    if (BN_bn2binpad(s.get(), sig.data(), static_cast<int>(k)) < 0) throw SignatureException(lastError());
    return sig;
}

// The order of the primes matters: primeExponentP belongs to primeP, primeExponentQ to primeQ, and
// the coefficient is the inverse of primeQ modulo primeP. Swapping the primes alone gives a key
// whose numbers disagree.
VaskKey rsaPrivateCrt(const BigInteger& modulus, const BigInteger& publicExponent, const BigInteger& privateExponent,
                      const BigInteger& primeP, const BigInteger& primeQ, const BigInteger& primeExponentP,
                      const BigInteger& primeExponentQ, const BigInteger& crtCoefficient) {
    checkRsaSize({modulus, publicExponent, privateExponent, primeP, primeQ, primeExponentP, primeExponentQ,
                  crtCoefficient});
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, publicExponent);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_D, privateExponent);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, primeP);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, primeQ);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, primeExponentP);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, primeExponentQ);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, crtCoefficient);
    return fromData("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

// p, q and g are the domain parameters and y is the public value; all four are held to the DSA
// limit, although q and y are bounded by p in a well-formed key.
VaskKey dsaPublic(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& y) {
    checkDsaSize({p, q, g, y});
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g);
    pushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y);
    return fromData("DSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Needs y as well as x, as the public value is not derived here. Note that x comes before y in the
// arguments.
VaskKey dsaPrivate(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& x,
                   const BigInteger& y) {
    checkDsaSize({p, q, g, x, y});
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g);
    pushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y);
    pushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x);
    return fromData("DSA", EVP_PKEY_KEYPAIR, bld.get());
}

VaskKey ecPublic(const std::string& curve, std::span<const std::uint8_t> point) {
    if (point.empty()) throw InvalidKeySpecException("Empty EC point");
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The size 0 makes OpenSSL measure the group name up to its terminator; the point carries an
    // explicit length because it may contain zero bytes.
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        throwSpec("Cannot build key parameters");
    return fromData("EC", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Looks the curve up by OpenSSL's short name, so P-256 must be given as "prime256v1"; an unknown
// name gives no group and raises InvalidKeySpecException. The result is one format byte and two
// coordinates, such as 1 + 2 * 32 = 65 bytes for P-256.
std::vector<std::uint8_t> ecPointOf(const std::string& curve, const BigInteger& privateValue) {
    int nid = OBJ_sn2nid(curve.c_str());
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group) throw InvalidKeySpecException("Unknown curve " + curve);
    EcPointPtr pub(EC_POINT_new(group.get()));
    // Only the first scalar is given, so the product is privateValue times the generator; the null
    // arguments leave out the optional second point and its scalar.
    if (!pub || !EC_POINT_mul(group.get(), pub.get(), privateValue.get(), nullptr, nullptr, nullptr))
        throwSpec("Invalid EC private value");
    // The null buffer asks only for the length; the second call must then write exactly that many
    // bytes.
    std::size_t len = EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    std::vector<std::uint8_t> computed(len);
    if (len == 0 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, computed.data(), len, nullptr) != len)
        throwSpec("Invalid EC private value");
    return computed;
}

// A point passed in must belong to privateValue, as it is handed on without being recomputed here.
VaskKey ecPrivate(const std::string& curve, const BigInteger& privateValue,
                  std::optional<std::span<const std::uint8_t>> point) {
    // Declared outside the branch because point becomes a view of it, and the builder refers to
    // those bytes until fromData converts them. Moved inside the branch, the view would dangle.
    std::vector<std::uint8_t> computed;
    if (!point) {
        computed = ecPointOf(curve, privateValue);
        point = std::span<const std::uint8_t>(computed);
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()))
        throwSpec("Cannot build key parameters");
    pushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateValue);
    return fromData("EC", EVP_PKEY_KEYPAIR, bld.get());
}

// Accepts the upper-case and the mixed-case spelling; another name raises NoSuchAlgorithmException
// before OpenSSL is called.
static int edId(const char* type) {
    std::string t(type);
    if (t == "ED25519" || t == "Ed25519") return EVP_PKEY_ED25519;
    if (t == "ED448" || t == "Ed448") return EVP_PKEY_ED448;
    throw NoSuchAlgorithmException(t + " KeyFactory not available");
}

// The length of raw must fit the curve, 32 bytes for Ed25519 and 57 for Ed448; OpenSSL returns
// null for a wrong length, which becomes InvalidKeySpecException.
VaskKey edPublic(const char* type, std::span<const std::uint8_t> raw) {
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(edId(type), nullptr, raw.data(), raw.size());
    if (!k) throwSpec(std::string("Invalid ") + type + " public key");
    return adopt(k);
}

// Takes the seed alone; OpenSSL derives the public half from it, so the result can both sign and
// give its public key.
VaskKey edPrivate(const char* type, std::span<const std::uint8_t> seed) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(edId(type), nullptr, seed.data(), seed.size());
    if (!k) throwSpec(std::string("Invalid ") + type + " private key");
    return adopt(k);
}

VaskKey fromSubjectPublicKeyInfo(std::span<const std::uint8_t> der) {
    // The decoder advances the pointer it is given, so it works on a local copy. The key type is
    // read from the encoding itself, which is why no type argument is needed.
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (!k) throwSpec("Invalid X.509 public key encoding");
    return adopt(k);
}

VaskKey fromPkcs8(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    // d2i_AutoPrivateKey detects the structure, so besides PKCS#8 it also takes the traditional
    // encodings of the key types.
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!k) throwSpec("Invalid PKCS#8 private key encoding");
    return adopt(k);
}

std::vector<std::uint8_t> toSubjectPublicKeyInfo(const VaskKey& key) {
    unsigned char* out = nullptr;
    // With out starting as null, OpenSSL allocates the buffer, which is copied and released below.
    // Only the public half is written, even for a key pair.
    int len = i2d_PUBKEY(key.get(), &out);
    if (len <= 0) throw InvalidKeyException("Cannot encode public key: " + lastError());
    std::vector<std::uint8_t> v(out, out + len);
    OPENSSL_free(out);
    return v;
}

std::vector<std::uint8_t> toPkcs8(const VaskKey& key) {
    unsigned char* out = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    if (!info) throw InvalidKeyException("Cannot encode private key: " + lastError());
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    // Freed before the length is checked, so the failure path does not leak the structure holding
    // the private key.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (len <= 0) throw InvalidKeyException("Cannot encode private key: " + lastError());
    std::vector<std::uint8_t> v(out, out + len);
    // Wipes the temporary encoding while releasing it. The returned vector is then the remaining
    // copy made here, and the caller must wipe it.
    OPENSSL_clear_free(out, static_cast<std::size_t>(len));
    return v;
}

// bits is read only for "RSA" and curve only for "EC"; the Edwards types have nothing to
// configure. The settings must be applied after keygen_init and before EVP_PKEY_generate, which
// uses them.
VaskKey generate(const char* type, int bits, const std::string& curve) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx) throw NoSuchAlgorithmException(std::string(type) + " KeyPairGenerator not available");
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0)
        throw NoSuchAlgorithmException(std::string(type) + " KeyPairGenerator not available: " + lastError());
    std::string t(type);
    if (t == "RSA") {
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
            throw InvalidAlgorithmParameterException("Invalid RSA key size " + std::to_string(bits));
    } else if (t == "EC") {
        if (EVP_PKEY_CTX_set_group_name(ctx.get(), curve.c_str()) <= 0)
            throw InvalidAlgorithmParameterException("Unknown curve " + curve);
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0 || !key)
        throw InvalidAlgorithmParameterException(std::string("Key generation failed: ") + lastError());
    return adopt(key);
}

// param is an OpenSSL parameter name such as OSSL_PKEY_PARAM_RSA_N. A null key or a missing
// component raises InvalidKeyException, so asking a public key for its private number throws.
BigInteger getBn(const VaskKey& key, const char* param) {
    BIGNUM* bn = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key.get(), param, &bn) != 1) {
        ERR_clear_error();
        throw InvalidKeyException(std::string("Key has no component ") + param);
    }
    // The query allocated bn, and ownership passes to the BigInteger, so it must not be freed
    // here.
    return BigInteger::adopt(bn);
}

int bits(const VaskKey& key) { return key ? EVP_PKEY_get_bits(key.get()) : 0; }

std::string ecCurveName(const VaskKey& key) {
    // The buffer must hold the name with its terminator; a longer name makes the query fail and
    // ends as InvalidKeyException. len excludes the terminator.
    char name[80] = {0};
    std::size_t len = 0;
    if (!key || EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
        throw InvalidKeyException("Key has no curve");
    return std::string(name, len);
}

// Returns the size of the field, not of an encoding: P-521 gives 521, and a caller wanting bytes
// per coordinate rounds up to (521 + 7) / 8 = 66.
int ecFieldBits(const std::string& curve) {
    int nid = OBJ_sn2nid(curve.c_str());
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group) {
        ERR_clear_error();
        throw InvalidAlgorithmParameterException("Unknown curve " + curve);
    }
    return EC_GROUP_get_degree(group.get());
}

// Asks for the length first, then fills a buffer of that size and trims it to what was written. A
// null key, or one without a public point, raises InvalidKeyException.
std::vector<std::uint8_t> ecPublicPoint(const VaskKey& key) {
    std::size_t len = 0;
    if (!key || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1)
        throw InvalidKeyException("Key has no public point");
    std::vector<std::uint8_t> v(len);
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, v.data(), v.size(), &len) != 1)
        throw InvalidKeyException("Key has no public point");
    v.resize(len);
    return v;
}

// For the Edwards keys, whose raw form edPublic accepts back. Key types without a raw form, such
// as RSA, fail the length query and raise InvalidKeyException.
std::vector<std::uint8_t> rawPublic(const VaskKey& key) {
    std::size_t len = 0;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len) != 1)
        throw InvalidKeyException("Key has no raw public form");
    std::vector<std::uint8_t> v(len);
    EVP_PKEY_get_raw_public_key(key.get(), v.data(), &len);
    v.resize(len);
    return v;
}

// The counterpart of edPrivate: for an Edwards key it returns the seed. A public-only key fails
// the length query.
std::vector<std::uint8_t> rawPrivate(const VaskKey& key) {
    std::size_t len = 0;
    if (!key || EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len) != 1)
        throw InvalidKeyException("Key has no raw private form");
    std::vector<std::uint8_t> v(len);
    EVP_PKEY_get_raw_private_key(key.get(), v.data(), &len);
    v.resize(len);
    return v;
}

// Null equals nothing, not even another null. Shared copies of one key return early, without
// encoding anything.
bool equal(const VaskKey& a, const VaskKey& b) {
    if (!a || !b) return false;
    if (a == b) return true;
    bool same = EVP_PKEY_eq(a.get(), b.get()) == 1;
    ERR_clear_error();
    if (!same) return false;
    // EVP_PKEY_eq compares the public halves; two private keys must also share the private half.
    bool pa = hasPrivate(a), pb = hasPrivate(b);
    // A key pair and its own public half are unequal, although their public numbers match; two
    // public-only keys are settled by the next line.
    if (pa != pb) return false;
    if (!pa) return true;
    // PKCS#8 gives every key type one comparable form, so no per-type comparison of private
    // numbers is needed. CRYPTO_memcmp takes the same time wherever the bytes differ, and both
    // encodings are wiped before returning.
    std::vector<std::uint8_t> ka = toPkcs8(a), kb = toPkcs8(b);
    bool eq = ka.size() == kb.size() && CRYPTO_memcmp(ka.data(), kb.data(), ka.size()) == 0;
    OPENSSL_cleanse(ka.data(), ka.size());
    OPENSSL_cleanse(kb.data(), kb.size());
    return eq;
}

// Hashes only the public encoding, in keeping with equal, which requires matching public halves. A
// key pair and its public half share a hash though they are unequal, an ordinary collision. Null
// and keys that cannot be encoded hash to 0 instead of throwing.
std::size_t hash(const VaskKey& key) {
    if (!key) return 0;
    try {
        std::vector<std::uint8_t> der = toSubjectPublicKeyInfo(key);
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    } catch (...) {
        return 0;
    }
}

std::vector<std::uint8_t> sign(const VaskKey& key, const char* digest, std::span<const std::uint8_t> data) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw SignatureException("Out of memory");
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key.get(), nullptr) <= 0)
        throw InvalidKeyException("Cannot initialise signature: " + lastError());
    std::size_t len = 0;
    // Uses the one-shot call because EdDSA cannot sign in chunks. This first pass only reports the
    // largest possible size, which the next one fills.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0)
        throw SignatureException("Signing failed: " + lastError());
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) <= 0)
        throw SignatureException("Signing failed: " + lastError());
    // DSA and ECDSA signatures are DER with varying length: a P-256 signature may take up to 72
    // bytes and often needs fewer, so the unused tail is cut.
    sig.resize(len);
    return sig;
}

bool verify(const VaskKey& key, const char* digest, std::span<const std::uint8_t> sig,
            std::span<const std::uint8_t> data) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw SignatureException("Out of memory");
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key.get(), nullptr) <= 0)
        throw InvalidKeyException("Cannot initialise signature: " + lastError());
    int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
    ERR_clear_error();
    // A mismatch (0) and a malformed signature (negative) both return false. The queue was cleared
    // because a rejected signature is a normal answer, not an error to report later.
    return rc == 1;
}

std::string providerOfKeyType(const char* type) {
    EVP_KEYMGMT* km = EVP_KEYMGMT_fetch(nullptr, type, nullptr);
    if (!km) {
        ERR_clear_error();
        throw NoSuchAlgorithmException(std::string(type) + " KeyFactory not available");
    }
    // The name belongs to the provider, so it is copied into the string before the fetched
    // reference is released.
    std::string name = OSSL_PROVIDER_get0_name(EVP_KEYMGMT_get0_provider(km));
    EVP_KEYMGMT_free(km);
    return name;
}

// A null library context and property query mean the default context with no restrictions, the
// same lookup providerOfKeyType makes.
std::string providerOfSignature(const char* type) {
    EVP_SIGNATURE* s = EVP_SIGNATURE_fetch(nullptr, type, nullptr);
    if (!s) {
        ERR_clear_error();
        throw NoSuchAlgorithmException(std::string(type) + " Signature not available");
    }
    std::string name = OSSL_PROVIDER_get0_name(EVP_SIGNATURE_get0_provider(s));
    EVP_SIGNATURE_free(s);
    return name;
}

// EVP_MD_fetch returns a counted reference, unlike the EVP_get_digestbyname lookup in
// rsaSignPlain, so it must be freed.
std::string providerOfDigest(const char* mdName) {
    EVP_MD* md = EVP_MD_fetch(nullptr, mdName, nullptr);
    if (!md) {
        ERR_clear_error();
        throw NoSuchAlgorithmException(std::string(mdName) + " MessageDigest not available");
    }
    std::string name = OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md));
    EVP_MD_free(md);
    return name;
}

// The signature and digest lookups run only for their exception, and their provider names are
// dropped; the result is the key type's provider. With both left null, as in
// testKeyAlgorithm("ED25519"), only the key type is checked. The original exception stays attached
// as the cause.
std::string testKeyAlgorithm(const char* keyType, const char* signature, const char* digest) {
    try {
        std::string provider = providerOfKeyType(keyType);
        if (signature) providerOfSignature(signature);
        if (digest) providerOfDigest(digest);
        return provider;
    } catch (const Throwable& e) {
        throw IllegalStateException(e.getMessage(), std::current_exception());
    }
}

}  // namespace quorlin::common::vask
