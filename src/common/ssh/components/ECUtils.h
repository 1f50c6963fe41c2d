// Moves EC keys between the SSH wire forms (SEC1 uncompressed points) and the cryptography
// provider's key objects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/ssh/components/vask/VaskKeys.h"
#include "common/util/BigInteger.h"

namespace quorlin::common {

// One of the three NIST curves of the SSH ECDSA algorithms.
struct EcCurve {
    std::string sshName;            // "ecdsa-sha2-nistp256"
    std::string curveId;            // "nistp256"
    std::string providerCurve;      // "secp256r1"
    std::string opensslGroup;       // "prime256v1"
    std::string verifySignature;    // "SHA256withECDSA"
    std::string signSignature;      // "SHA256WithECDSA"
    const char* digest;             // "SHA256"
    int fieldBits;                  // 256
    std::size_t fieldBytes() const { return static_cast<std::size_t>((fieldBits + 7) / 8); }
};

class ECUtils {
public:
    using Point = std::pair<BigInteger, BigInteger>;

    // The curve of a key constructor's name ("prime256v1", "secp256r1", "nistp256", ...); none
    // for another name.
    static const EcCurve* curveForKeyName(const std::string& name);
    // Names ECUtils itself accepts ("secp256r1", "nistp256", "secp384r1", ...).
    static const EcCurve* curveForUtilsName(const std::string& name);
    // The curve identifier field of a blob ("nistp256") must name the curve of its key type:
    // InvalidKeySpecException otherwise.
    static void requireCurveIdentifier(const EcCurve& curve, const std::string& identifier);

    // SEC1 uncompressed encoding; none when a coordinate needs more than the field bytes.
    static std::optional<std::vector<std::uint8_t>> toByteArray(const Point& point, int fieldBits);
    // None unless the length is exactly 2n + 1 and the first byte 0x04; not checked against the curve.
    static std::optional<Point> fromByteArray(std::span<const std::uint8_t> bytes, int fieldBits);
    // convertKey of createHeadForNamedCurve.
    static VaskKey decodeKey(std::span<const std::uint8_t> point, const std::string& curveName);
    // The X.509 SubjectPublicKeyInfo of a point on a named curve. Raises IllegalStateException
    // "Unsupported named curve %s" for other names.
    static std::vector<std::uint8_t> createHeadForNamedCurve(const std::string& curveName,
                                                             std::span<const std::uint8_t> point);
    // A provider EC public key from its X.509 encoding.
    static VaskKey convertKey(std::span<const std::uint8_t> x509);
    // A provider EC private key from the private value and the curve of the public key.
    static VaskKey decodePrivateKey(std::span<const std::uint8_t> privateValue, const VaskKey& publicKey);
};

}  // namespace quorlin::common
