#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "common/util/BigInteger.h"
#include "common/util/Files.h"
#include "common/util/Rsa.h"
#include "common/util/SimpleASNReader.h"
#include "common/util/SimpleASNWriter.h"
#include "common/util/Text.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace quorlin::common;
using quorlin::test::runChecked;
using quorlin::test::TempDir;

namespace {

BigInteger readInteger(SimpleASNReader& r) {
    r.assertByte(0x02);
    return BigInteger::fromTwosComplement(r.getData());
}

// The INTEGER values that "openssl asn1parse" prints for a DER file, in order.
std::vector<BigInteger> asn1parseIntegers(const std::string& derFile) {
    std::string out = runChecked({"openssl", "asn1parse", "-inform", "DER", "-in", derFile});
    std::vector<BigInteger> values;
    std::istringstream lines(out);
    std::string line;
    std::regex integer(R"(prim: INTEGER\s+:(-?)([0-9A-Fa-f]+))");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, integer)) values.push_back(BigInteger::fromString(m[1].str() + m[2].str(), 16));
    }
    return values;
}

}  // namespace

// An RSA private key in the PKCS#1 structure that openssl writes: long-form lengths (0x81, 0x82)
// throughout; the CRT exponents it stores agree with the ones computed from d, p and q.
TEST(AsnInterop, ReadsAnRsaPrivateKeyThatOpensslWrote) {
    TempDir dir;
    std::string der = dir.file("rsa.der");
    runChecked({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                dir.file("rsa.pem")});
    runChecked({"openssl", "rsa", "-traditional", "-in", dir.file("rsa.pem"), "-outform", "DER", "-out", der});
    auto data = files::readAll(der);

    SimpleASNReader r(data);
    r.assertByte(0x30);
    std::uint32_t length = r.getLength();
    EXPECT_EQ(length, r.remaining());
    std::vector<BigInteger> ints;
    for (int i = 0; i < 9; ++i) ints.push_back(readInteger(r));
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(ints, asn1parseIntegers(der));

    const BigInteger& n = ints[1];
    const BigInteger& d = ints[3];
    const BigInteger& p = ints[4];
    const BigInteger& q = ints[5];
    EXPECT_EQ(p.multiply(q), n);
    EXPECT_EQ(Rsa::getPrimeExponent(d, p), ints[6]);
    EXPECT_EQ(Rsa::getPrimeExponent(d, q), ints[7]);
}

// A P-256 key in the SEC 1 structure: context tags, an OCTET STRING and a BIT STRING.
TEST(AsnInterop, ReadsAnEcPrivateKeyThatOpensslWrote) {
    TempDir dir;
    runChecked({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                dir.file("ec.pem")});
    runChecked({"openssl", "ec", "-in", dir.file("ec.pem"), "-outform", "DER", "-out", dir.file("ec.der")});
    SimpleASNReader r(files::readAll(dir.file("ec.der")));
    r.assertByte(0x30);
    r.getLength();
    EXPECT_EQ(readInteger(r), BigInteger(1));
    r.assertByte(0x04);
    EXPECT_EQ(r.getData().size(), 32u);
    r.assertByte(0xa0);
    r.getLength();
    r.assertByte(0x06);
    EXPECT_EQ(text::toHex(r.getData()), "2a8648ce3d030107");  // prime256v1
    r.assertByte(0xa1);
    r.getLength();
    r.assertByte(0x03);
    auto bits = r.getData();
    ASSERT_EQ(bits.size(), 66u);
    EXPECT_EQ(bits[0], 0);     // no unused bits
    EXPECT_EQ(bits[1], 0x04);  // uncompressed point
    EXPECT_EQ(r.remaining(), 0u);
}

// What the writer builds (a signature-like SEQUENCE of INTEGERs, long enough for two-byte
// lengths) is valid DER to openssl.
TEST(AsnInterop, OpensslParsesWhatTheWriterBuilds) {
    TempDir dir;
    std::vector<BigInteger> values = {BigInteger::fromString("80", 16), BigInteger(1),
                                      BigInteger::one().shiftLeft(1100).add(BigInteger(12345))};
    SimpleASNWriter body;
    for (const auto& v : values) {
        body.writeByte(0x02);
        body.writeData(v.toTwosComplement());
    }
    SimpleASNWriter seq;
    seq.writeByte(0x30);
    seq.writeData(body.toByteArray());
    files::writeAtomic(dir.file("sig.der"), seq.toByteArray());
    EXPECT_EQ(asn1parseIntegers(dir.file("sig.der")), values);
}
