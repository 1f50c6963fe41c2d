/*
 * Signs with DSA keys held by the provider and converts its DER signatures to the fixed-width form
 * SSH uses. The constructor builds the provider key first and the matching public key second, from
 * the same numbers. Signing, comparison, hashing and getX all work from that one provider key.
 */
#include "common/ssh/components/Ssh2DsaPrivateKey.h"

#include <openssl/core_names.h>

#include "common/ssh/SshException.h"
#include "common/ssh/components/vask/DerSignature.h"

namespace quorlin::common {

namespace {

// Right-aligns a DER INTEGER's magnitude into width bytes of out.
void place(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t width, const std::vector<std::uint8_t>& v) {
    // Leading zeros are skipped because DER puts one before a number whose top bit is set.
    std::size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    if (i == v.size()) throw IOException("Signature half is zero");
    std::size_t len = v.size() - i;
    if (len > width) {
        i += len - width;
        len = width;
    }
    // Short numbers keep zeros on the left: 19 bytes in a 20-byte half at offset 20 start at index
    // 21.
    std::copy(v.begin() + static_cast<long>(i), v.end(), out.begin() + static_cast<long>(offset + width - len));
}

}  // namespace

// The requested algorithm name is ignored and SHA1 is always used. With a 160-bit subgroup each
// half takes 20 bytes, giving a 40-byte signature of r followed by s.
std::vector<std::uint8_t> Ssh2BaseDsaPrivateKey::sign(std::span<const std::uint8_t> data, const std::string&) {
    try {
        std::vector<std::uint8_t> der = vask::sign(key_, "SHA1", data);
        auto [r, s] = vask::derIntegers(der);
        std::size_t numSize = static_cast<std::size_t>(subgroupBits() / 8);
        std::vector<std::uint8_t> out(2 * numSize, 0);
        place(out, 0, numSize, r);
        place(out, numSize, numSize, s);
        return out;
    } catch (const Throwable& e) {
        throw IOException("Failed to sign data! " + e.getMessage().value_or("null"));
    }
}

bool Ssh2BaseDsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const Ssh2DsaPrivateKey*>(&other);
    return o && vask::equal(key_, o->sharedKey());
}

std::size_t Ssh2BaseDsaPrivateKey::hashCode() const { return vask::hash(key_); }

Ssh2DsaPrivateKey::Ssh2DsaPrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                     const BigInteger& x, const BigInteger& y)
    : Ssh2BaseDsaPrivateKey([&] {
          // The base class needs the key before the constructor body runs, so the conversion to
          // SshException happens inside this lambda.
          try {
              return vask::dsaPrivate(p, q, g, x, y);
          } catch (...) {
              throw SshException(std::current_exception());
          }
      }()) {
    try {
        publicKey_ = std::make_shared<Ssh2DsaPublicKey>(p, q, g, y);
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

BigInteger Ssh2DsaPrivateKey::getX() const { return vask::getBn(key_, OSSL_PKEY_PARAM_PRIV_KEY); }

}  // namespace quorlin::common
