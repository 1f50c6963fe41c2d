// The sealed "v1:" form checked against an independent AES-GCM implementation
// (python3-cryptography).
#include <gtest/gtest.h>

#include "common/util/Files.h"
#include "common/util/SecureRandom.h"
#include "lib/DeviceStoreEncryption.h"
#include "support/CertServerDouble.h"
#include "support/TempDir.h"

namespace quorlin::lib {
namespace {

// These bytes must stay equal to the "qux " that python() passes on the command line, since both
// sides derive the key from them. The trailing space would expose a side that trims the secret.
class FixedSecret : public AesGcmDeviceStoreEncryption::SecretSupplier {
public:
    std::vector<std::uint8_t> secret(const std::string&) override { return {'q', 'u', 'x', ' '}; }
};

// The key is SHA-256 over secret, colon and server address, so a value opens only under the
// address it was sealed for. After the tag come the base64 nonce and the base64 ciphertext; None
// means no associated data.
const char* kScript = R"PY(
import base64, hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, secret, server, value = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4]
key = hashlib.sha256(secret + b":" + server).digest()
if mode == "open":
    tag, iv, data = value.split(":", 2)
    assert tag == "v1"
    sys.stdout.write(AESGCM(key).decrypt(base64.b64decode(iv, validate=True), base64.b64decode(data, validate=True), None).decode())
else:
    iv = os.urandom(12)
    sys.stdout.write("v1:" + base64.b64encode(iv).decode() + ":" + base64.b64encode(AESGCM(key).encrypt(iv, value.encode(), None)).decode())
)PY";

std::string python(const std::string& mode, const std::string& server, const std::string& value, const test::TempDir& dir) {
    std::string out = dir.file("out-" + mode);
    // A failed script is only recorded here; the caller's comparison then fails as well.
    int rc = test::runProgram({"/usr/bin/python3", "-c", kScript, mode, "qux ", server, value}, out);
    EXPECT_EQ(rc, 0);
    return common::files::readText(out);
}

TEST(StoreSealing, OpensWithAnIndependentAesGcmAndViceVersa) {
    test::TempDir dir;
    AesGcmDeviceStoreEncryption enc(std::make_shared<FixedSecret>(),
                                    [](std::span<std::uint8_t> o) { common::SecureRandom::nextBytes(o); });
    const std::string server = "https://cert.example.org:8443";
    // The two-byte character at the end checks that both sides seal UTF-8 bytes.
    const std::string plain = "{\"kty\":\"EC\",\"d\":\"x\"} \xc3\xa9";
    EXPECT_EQ(python("open", server, enc.encrypt(server, plain), dir), plain);
    EXPECT_EQ(enc.decrypt(server, python("seal", server, plain, dir)), plain);
}

}  // namespace
}  // namespace quorlin::lib
