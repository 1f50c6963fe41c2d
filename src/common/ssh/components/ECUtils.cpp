/*
 * Maps curve names to a fixed table and converts elliptic-curve keys between raw points,
 * coordinates and key objects. A raw public point is wrapped in an X.509 header by
 * createHeadForNamedCurve and then parsed by convertKey, so decodeKey relies on both. Private keys
 * take their curve and point from the matching public key.
 */
#include "common/ssh/components/ECUtils.h"

#include "common/util/Exceptions.h"
#include "common/util/SimpleASNWriter.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

// curveForKeyName addresses these entries by index, so their order must stay 256, 384, 521.
const EcCurve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "secp256r1", "prime256v1", "SHA256withECDSA", "SHA256WithECDSA", "SHA256",
     256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", "secp384r1", "SHA384withECDSA", "SHA384WithECDSA", "SHA384",
     384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", "secp521r1", "SHA512withECDSA", "SHA512WithECDSA", "SHA512",
     521},
};

// These arrays hold only the identifiers' contents; createHeadForNamedCurve writes the 0x06 tag in
// front.
const std::uint8_t kEcPublicKeyOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const std::uint8_t kP256Oid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const std::uint8_t kP384Oid[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
const std::uint8_t kP521Oid[] = {0x2b, 0x81, 0x04, 0x00, 0x23};

}  // namespace

// Returns a pointer into the static table, which callers must not free, or null for an unknown
// name.
const EcCurve* ECUtils::curveForKeyName(const std::string& name) {
    if (name == "prime256v1" || name == "secp256r1" || name == "nistp256") return &kCurves[0];
    if (name == "secp384r1" || name == "nistp384") return &kCurves[1];
    if (name == "secp521r1" || name == "nistp521") return &kCurves[2];
    return nullptr;
}

void ECUtils::requireCurveIdentifier(const EcCurve& curve, const std::string& identifier) {
    // The comparison is exact, so another alias of the same curve is refused.
    if (identifier != curve.curveId)
        throw InvalidKeySpecException("The curve identifier " + identifier + " does not match " + curve.sshName);
}

const EcCurve* ECUtils::curveForUtilsName(const std::string& name) {
    // This lookup excludes one alias that curveForKeyName accepts; secp256r1 and nistp256 still
    // find the same curve.
    if (name == "prime256v1") return nullptr;
    return curveForKeyName(name);
}

std::optional<std::vector<std::uint8_t>> ECUtils::toByteArray(const Point& point, int fieldBits) {
    // Rounds up to whole bytes: 521 bits need 66, so the encoded point takes 2 * 66 + 1 = 133
    // bytes.
    std::size_t n = static_cast<std::size_t>((fieldBits + 7) / 8);
    std::vector<std::uint8_t> x = point.first.toUnsigned();
    std::vector<std::uint8_t> y = point.second.toUnsigned();
    if (x.size() > n || y.size() > n) return std::nullopt;
    std::vector<std::uint8_t> out(2 * n + 1, 0);
    out[0] = 0x04;
    // Both coordinates are right-aligned in their fields, since toUnsigned may give fewer bytes
    // than the field. For 521 bits, a 65-byte x starts at offset 2, leaving a zero at offset 1.
    std::copy(x.begin(), x.end(), out.begin() + static_cast<long>(1 + n - x.size()));
    std::copy(y.begin(), y.end(), out.begin() + static_cast<long>(1 + 2 * n - y.size()));
    return out;
}

std::optional<ECUtils::Point> ECUtils::fromByteArray(std::span<const std::uint8_t> bytes, int fieldBits) {
    std::size_t n = static_cast<std::size_t>((fieldBits + 7) / 8);
    // Only the uncompressed form passes. The length test comes first, so bytes[0] is not read from
    // an empty span.
    if (bytes.size() != 2 * n + 1 || bytes[0] != 0x04) return std::nullopt;
    return Point(BigInteger::fromUnsigned(bytes.subspan(1, n)), BigInteger::fromUnsigned(bytes.subspan(1 + n, n)));
}

VaskKey ECUtils::decodeKey(std::span<const std::uint8_t> point, const std::string& curveName) {
    return convertKey(createHeadForNamedCurve(curveName, point));
}

std::vector<std::uint8_t> ECUtils::createHeadForNamedCurve(const std::string& curveName,
                                                           std::span<const std::uint8_t> point) {
    const EcCurve* curve = curveForUtilsName(curveName);
    if (!curve) throw IllegalStateException(text::format("Unsupported named curve %s", curveName.c_str()));
    if (point.empty()) throw IndexOutOfBoundsException("Empty EC point");
    std::span<const std::uint8_t> oid = curve->fieldBits == 256   ? std::span<const std::uint8_t>(kP256Oid)
                                        : curve->fieldBits == 384 ? std::span<const std::uint8_t>(kP384Oid)
                                                                  : std::span<const std::uint8_t>(kP521Oid);
    // Built from the inside out: the two identifiers form the inner sequence, which together with
    // the bit string forms the outer one.
    SimpleASNWriter inner;
    inner.writeByte(0x06);
    inner.writeData(kEcPublicKeyOid);
    inner.writeByte(0x06);
    inner.writeData(oid);
    std::vector<std::uint8_t> bits;
    // A bit string starts with its count of unused bits, here zero. A point starting with 0x04
    // gets that byte added, so 65 bytes become 66; input starting with 0x00 is taken to have it
    // already.
    if (point[0] != 0x00) bits.push_back(0x00);
    bits.insert(bits.end(), point.begin(), point.end());
    SimpleASNWriter outer;
    outer.writeByte(0x30);
    outer.writeData(inner.toByteArray());
    outer.writeByte(0x03);
    outer.writeData(bits);
    SimpleASNWriter out;
    out.writeByte(0x30);
    out.writeData(outer.toByteArray());
    return out.toByteArray();
}

VaskKey ECUtils::convertKey(std::span<const std::uint8_t> x509) {
    VaskKey key = vask::fromSubjectPublicKeyInfo(x509);
    // The X.509 structure can carry other key types too, such as RSA, so parsing alone does not
    // prove this is an EC key.
    if (!vask::isType(key, "EC")) throw InvalidKeySpecException("Not an EC public key");
    return key;
}

VaskKey ECUtils::decodePrivateKey(std::span<const std::uint8_t> privateValue, const VaskKey& publicKey) {
    if (!vask::isType(publicKey, "EC")) throw InvalidKeySpecException("Not an EC public key");
    // The public point is reused from the given key, not computed from the private value.
    std::vector<std::uint8_t> point = vask::ecPublicPoint(publicKey);
    return vask::ecPrivate(vask::ecCurveName(publicKey), BigInteger::fromUnsigned(privateValue),
                           std::span<const std::uint8_t>(point));
}

}  // namespace quorlin::common
