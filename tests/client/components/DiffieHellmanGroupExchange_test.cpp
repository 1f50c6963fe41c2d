// The group exchange against a port: the request under ordinary and odd settings, K and H as
// RFC 4419 defines them on the provider's and on the own arithmetic, the groups it refuses
// (beyond the requested range, degenerate generators, primes that are not safe primes) and the
// replies it refuses.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "client/components/DiffieHellmanGroupExchange.h"
#include "client/components/SafePrimeProof.h"
#include "support/KexPort.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/SecureRandom.h"
#include "common/util/Threads.h"
#include "support/Errors.h"
#include "support/ScopedProperties.h"

namespace quorlin::test {
namespace {

using common::BigInteger;
using Request = client::DiffieHellmanGroupExchange::Request;

// A safe prime of 1056 bits (not a multiple of 64), generator 2.
const BigInteger& prime1056() {
    // Built once and handed out by reference, so a case table can hold a reference to it.
    static const BigInteger p = BigInteger::fromString(
        "df8008f2bc2e75041936acf15ff2c27c5071445f8c705922e48af12f8b3faca8ab0a623c0fc2952ce02ac9764a2200a054d96754"
        "421f68e679d10d3dbc0430bb5bc6ab305572e99d22aa48be1736338eca1cf0db67cc32c12debc8fe3851166aa873d281d4e20194"
        "9ba73f29334abd4046c876dc5694983e7cc736e75ca1d66e36c1850f",
        16);
    return p;
}

// A random prime that is not a safe prime.
// A prime that is not a safe prime. OpenSSL keeps p - 1 free of small factors, so about one
// prime in forty of 2048 bits would be safe by chance: such a draw is made again.
BigInteger plainPrime(int bits) {
    common::BnCtxPtr ctx(BN_CTX_new());
    for (;;) {
        // q receives (p - 1) / 2: p is odd, so the shift by one bit drops exactly the 1.
        common::BignumPtr p(BN_new()), q(BN_new());
        EXPECT_EQ(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(BN_rshift1(q.get(), p.get()), 1);
        // Zero means q is composite, which is what makes p unsafe; any other result draws again.
        // release() hands the number over to the BigInteger, so it is not freed twice.
        if (BN_check_prime(q.get(), ctx.get(), nullptr) == 0) return BigInteger::adopt(p.release());
    }
}

const std::vector<std::uint8_t>& hostKey() {
    static const auto key = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()->getEncoded();
    return key;
}

// The server's answer to the request: p first, then g. Nothing is checked here, so tests can pass
// negative, even or oversized values.
std::vector<std::uint8_t> group(const BigInteger& p, const BigInteger& g) {
    return payloadOf(31, [&](auto& w) {
        w.writeBigInteger(p);
        w.writeBigInteger(g);
    });
}

std::vector<std::uint8_t> reply(const BigInteger& f) {
    return payloadOf(33, [&](auto& w) {
        w.writeBinaryString(hostKey());
        w.writeBigInteger(f);
        // A bare length-prefixed name without signature data; the exchange is expected to complete
        // with it all the same.
        w.writeBinaryString(std::vector<std::uint8_t>{0, 0, 0, 1, 'x'});
    });
}

// Reads back the client's request: message 34 with min, n and max in this order. The fields are
// unsigned on the wire, hence the casts.
Request posted(const std::vector<std::uint8_t>& payload) {
    common::ByteArrayReader r(payload);
    EXPECT_EQ(r.read(), 34);
    Request out;
    out.min = static_cast<std::uint32_t>(r.readInt());
    out.n = static_cast<std::uint32_t>(r.readInt());
    out.max = static_cast<std::uint32_t>(r.readInt());
    return out;
}

TEST(DiffieHellmanGroupExchange, TheRequestKeepsMinAtMostNAtMostMax) {
    struct Case {
        // The largest prime size the provider can handle; it caps the three numbers whatever the
        // settings say.
        int supported;
        ssh::DhGroupExchangeSizes settings;
        Request expected;
    };
    // Sizes are brought into 1024 to supported, then put in order. 9000/2048/10000 of 8192 becomes
    // min 8192 and max 8192, and n is lifted to min. 4096/2048/2048 shows that min wins over a
    // smaller max: n and max both rise to 4096. Negative settings end at the floor of 1024.
    const Case cases[] = {
        {8192, {2048, 2048, 8192}, {2048, 2048, 8192}},
        {4096, {2048, 2048, 8192}, {2048, 2048, 4096}},
        {8192, {512, 2048, 8192}, {1024, 2048, 8192}},
        {8192, {2048, 512, 8192}, {2048, 2048, 8192}},
        {8192, {1024, 512, 8192}, {1024, 1024, 8192}},
        {8192, {2048, 16384, 8192}, {2048, 8192, 8192}},
        {8192, {4096, 2048, 2048}, {4096, 4096, 4096}},
        {8192, {9000, 2048, 10000}, {8192, 8192, 8192}},
        {8192, {-5, -1, -1}, {1024, 1024, 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.settings.min) + "/" + std::to_string(c.settings.preferred) + "/" +
                     std::to_string(c.settings.max) + " of " + std::to_string(c.supported));
        const auto r = client::DiffieHellmanGroupExchange::requestSizes(c.supported, c.settings);
        EXPECT_EQ(r.min, c.expected.min);
        EXPECT_EQ(r.n, c.expected.n);
        EXPECT_EQ(r.max, c.expected.max);
    }
    // The settings of the port, as the message is written.
    client::DiffieHellmanGroupExchangeSha256Vask method;
    KexPort port;
    // The preferred size lies below the minimum, so the message must carry 3072 for n as well,
    // which shows that the sizes are adjusted on the way to the wire too.
    port.sizes = {3072, 1024, 6144};
    startExchange(method, port);
    ASSERT_EQ(port.posted.size(), 1u);
    const auto r = posted(port.posted[0]);
    EXPECT_EQ(r.min, 3072u);
    EXPECT_EQ(r.n, 3072u);
    EXPECT_EQ(r.max, 6144u);
}

TEST(DiffieHellmanGroupExchange, AgreesOnKAndHWithTheProviderAndWithItsOwnArithmetic) {
    struct Case {
        const char* what;
        const BigInteger& p;
        // Forces the own arithmetic for a prime the provider could take, so that both ways are
        // compared on the same group.
        bool bypass;
    };
    const Case cases[] = {
        {"2048 bits, provider", common::DiffieHellmanGroups::group14(), false},
        {"2048 bits, forced own arithmetic", common::DiffieHellmanGroups::group14(), true},
        {"1056 bits, own arithmetic", prime1056(), false},
        {"3072 bits, provider", common::DiffieHellmanGroups::group15(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that a bypass set for one case ends with it and the later
        // cases run under the default again.
        ScopedProperties properties;
        if (c.bypass) properties.set("mirvane.dhBypassVask", "TRUE");
        // Each round draws new secrets on both sides, so K can come out with or without the
        // leading zero byte of its signed form.
        for (int i = 0; i < 4; ++i) {
            client::DiffieHellmanGroupExchangeSha1Vask method;
            KexPort port;
            port.sizes = {1024, 2048, 8192};
            startExchange(method, port);
            EXPECT_EQ(method.getProvider(), "default");
            ASSERT_TRUE(method.processMessage(group(c.p, BigInteger(2))));
            ASSERT_EQ(port.posted.size(), 2u);
            common::ByteArrayReader init(port.posted[1]);
            EXPECT_EQ(init.read(), 32);
            const BigInteger e = init.readBigInteger();
            // The bounds matter for the server's side: an e of 0 or 1 would fix K whatever y is.
            EXPECT_TRUE(e > BigInteger::one() && e < c.p);
            const BigInteger y = BigInteger::fromUnsigned(common::SecureRandom::bytes(32));
            const BigInteger f = BigInteger(2).modPow(y, c.p);
            // The server's K is e^y, the client's is f^x; both equal g^(xy) mod p, so the two can
            // be compared without knowing x.
            const BigInteger k = e.modPow(y, c.p);
            // 32 is the number of the client's own message; coming from the server it is left
            // unhandled and does not disturb the exchange.
            EXPECT_FALSE(method.processMessage(std::vector<std::uint8_t>{32, 0}));
            ASSERT_TRUE(method.processMessage(reply(f)));
            EXPECT_EQ(port.newKeys, 1);
            EXPECT_EQ(toVector(method.getSecret()), k.toTwosComplement());
            // After the host key come the three request sizes as sent, then p, g, e, f and K.
            // 1024, 2048 and 8192 are in order and within range, so the port's settings appear
            // here unchanged.
            EXPECT_EQ(toVector(method.getExchangeHash()), expectedHash("SHA-1", [&](auto& w) {
                          w.writeBinaryString(hostKey());
                          w.writeInt(1024);
                          w.writeInt(2048);
                          w.writeInt(8192);
                          w.writeBigInteger(c.p);
                          w.writeBigInteger(BigInteger(2));
                          w.writeBigInteger(e);
                          w.writeBigInteger(f);
                          w.writeBigInteger(k);
                      }));
        }
    }
}

TEST(DiffieHellmanGroupExchange, RefusesGroupsOutsideTheRequestAndDegenerateGenerators) {
    const BigInteger two(2);
    const BigInteger& p14 = common::DiffieHellmanGroups::group14();
    struct Case {
        std::vector<std::uint8_t> group;
        std::string message;
        int reason;
    };
    // With all three sizes at 2048 the request leaves room for one length only: 3072 bits is above
    // max and 1536 below min. The rows in between keep a valid p and vary g alone. The too large
    // prime ends with reason 5, the others with 3.
    const Case cases[] = {
        {group(common::DiffieHellmanGroups::group15(), two),
         "Server sent a prime larger than our configuration can handle! p=3072, max=2048", 5},
        {group(p14, BigInteger(1)), "Invalid DH g value [1]", 3},
        {group(p14, BigInteger(0)), "Invalid DH g value [0]", 3},
        {group(p14, BigInteger(-2)), "Invalid DH g value [-2]", 3},
        // Generators of the subgroup of order 2, or no residue below p: e would be 1 or p - 1.
        {group(p14, p14.subtract(BigInteger(1))), "Invalid DH g value [" + p14.subtract(BigInteger(1)).toString(16) + "]", 3},
        {group(p14, p14), "Invalid DH g value [" + p14.toString(16) + "]", 3},
        {group(p14, p14.add(BigInteger(1))), "Invalid DH g value [" + p14.add(BigInteger(1)).toString(16) + "]", 3},
        {group(common::DiffieHellmanGroups::group5(), two), "Minimum DH p value not provided [1536]", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        client::DiffieHellmanGroupExchangeSha256Vask method;
        KexPort port;
        port.sizes = {2048, 2048, 2048};
        startExchange(method, port);
        const auto error = sshErrorOf([&] { method.processMessage(c.group); });
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.reason, c.reason);
        // Only the request has gone out: the group is refused before an e is computed and sent.
        EXPECT_EQ(port.posted.size(), 1u);
    }
    // A group cut short after p is the reader's error itself.
    client::DiffieHellmanGroupExchangeSha256Vask method;
    KexPort port;
    startExchange(method, port);
    auto cut = group(p14, two);
    // g is written as four length bytes and the byte 02. Without that last byte the length still
    // says 1 while 0 bytes remain, which are the numbers in the message below.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(typeAndMessageOf([&] { method.processMessage(cut); }),
              "EOFException: Unexpected length of 1 bytes exceeds available data of 0 bytes");
}

// A prime that is not a safe prime never gives a K: refused with the group when a check without
// exponentiation shows it, otherwise at the reply, once the proof that ran beside the exchange
// has failed.
TEST(DiffieHellmanGroupExchange, RefusesPrimesThatAreNotSafeBeforeK) {
    const BigInteger& p14 = common::DiffieHellmanGroups::group14();
    // The first value is a prime whose (p - 1) / 2 is composite; p14 - 1 is even and the last is
    // negative. p14 + 2 is 1 (mod 4), so its (p - 1) / 2 is even and cannot be prime.
    for (const auto& p : {plainPrime(2048), p14.add(BigInteger(2)), p14.subtract(BigInteger(1)), p14.negate()}) {
        SCOPED_TRACE(p.toString(16).substr(0, 16));
        client::DiffieHellmanGroupExchangeSha256Vask method;
        KexPort port;
        port.sizes = {2048, 2048, 2048};
        startExchange(method, port);
        auto error = sshErrorOf([&] { method.processMessage(group(p, BigInteger(2))); });
        // Both outcomes are allowed, since the prime is random and the moment of refusal can
        // depend on the draw. Here the group passed the quick checks, so e was already sent as the
        // second message.
        if (error.message == "<no error>") {
            EXPECT_EQ(port.posted.size(), 2u);
            // An f of 5 is within range, so the reply itself gives no ground for refusal and the
            // failed proof must be the cause.
            error = sshErrorOf([&] { method.processMessage(reply(BigInteger(5))); });
            EXPECT_EQ(error.message, "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
            EXPECT_EQ(error.cause, "The server's DH prime is not a safe prime");
        } else {
            EXPECT_EQ(error.message, "The server's DH prime is not a safe prime");
            EXPECT_EQ(error.reason, 3);
            EXPECT_EQ(port.posted.size(), 1u);
        }
        // Whichever way the refusal came, no secret is left behind and the prime is not
        // remembered, so it cannot pass as proven in a later exchange.
        EXPECT_EQ(port.newKeys, 0);
        EXPECT_TRUE(method.getSecret().empty());
        EXPECT_FALSE(client::SafePrimeProof::isRemembered(p));
    }
}

// One group per exchange: a second SSH_MSG_KEX_DH_GEX_GROUP (which would cost another proof and
// another e) ends it.
TEST(DiffieHellmanGroupExchange, RefusesASecondGroup) {
    client::DiffieHellmanGroupExchangeSha256Vask method;
    KexPort port;
    // The minimum of 1024 lets the 1056-bit prime through the range check.
    port.sizes = {1024, 2048, 8192};
    startExchange(method, port);
    ASSERT_TRUE(method.processMessage(group(prime1056(), BigInteger(2))));
    // Same prime, other generator: the message is refused for coming twice, not for what it
    // contains.
    const auto error = sshErrorOf([&] { method.processMessage(group(prime1056(), BigInteger(5))); });
    EXPECT_EQ(error.message, "SSH_MSG_KEX_DH_GEX_GROUP arrived a second time");
    EXPECT_EQ(error.reason, 3);
    // The request and the first e; the second group drew no further answer.
    EXPECT_EQ(port.posted.size(), 2u);
}

TEST(DiffieHellmanGroupExchange, RefusesRepliesOutOfRangeOrOutOfTurn) {
    const BigInteger& p = common::DiffieHellmanGroups::group14();
    struct Case {
        bool sendGroup;
        BigInteger f;
        std::string cause;
    };
    // f = 1 makes K 1, and f = p - 1 makes it 1 or p - 1, so K would be known without any secret.
    // The last row has a harmless f but no group, so there is no p to check it against.
    const Case cases[] = {
        {true, BigInteger::one(), "Key exchange detected invalid f value 1"},
        {true, p.subtract(BigInteger::one()), "Key exchange detected invalid f value " + p.subtract(BigInteger::one()).toString(16)},
        {false, BigInteger(5), "SSH_MSG_KEX_DH_GEX_REPLY arrived before a group was agreed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        client::DiffieHellmanGroupExchangeSha256Vask method;
        KexPort port;
        startExchange(method, port);
        // An empty payload and numbers the method does not wait for are turned down with false,
        // not with an exception, and leave its state as it was.
        for (auto other : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{30}, std::vector<std::uint8_t>{34, 1}})
            EXPECT_FALSE(method.processMessage(other));
        if (c.sendGroup) {
            ASSERT_TRUE(method.processMessage(group(p, BigInteger(2))));
        }
        const auto error = sshErrorOf([&] { method.processMessage(reply(c.f)); });
        // The outer message is the same for all rows; what went wrong stands in the cause alone.
        EXPECT_EQ(error.message, "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
        EXPECT_EQ(error.reason, 5);
        EXPECT_EQ(error.cause, c.cause);
        EXPECT_EQ(port.newKeys, 0);
    }
}

// Proven primes are remembered for the process, so that a re-key or the next connection to the
// server pays nothing; the oldest is forgotten once more are proven than are remembered.
TEST(DiffieHellmanGroupExchange, ProvenPrimesAreRememberedUpToTheBound) {
    common::BnCtxPtr ctx(BN_CTX_new());
    std::vector<BigInteger> primes;
    // One more than the bound, so that exactly one of them has to be forgotten.
    while (primes.size() < client::SafePrimeProof::REMEMBERED_PRIMES + 1) {
        common::BignumPtr p(BN_new());
        // Asks for safe primes; 64 bits keep the search and the proofs short, as only the
        // bookkeeping matters here.
        ASSERT_EQ(BN_generate_prime_ex(p.get(), 64, 1, nullptr, nullptr, nullptr), 1);
        auto prime = BigInteger::adopt(p.release());
        if (!prime.testBit(1)) continue;  // a safe prime above 7 is 3 (mod 4) anyway
        primes.push_back(std::move(prime));
    }
    for (const auto& p : primes) EXPECT_FALSE(client::SafePrimeProof::isRemembered(p));
    // Proven in list order, so the first is the oldest. With a bound of N, the proof of number N +
    // 1 pushes out number 1 and keeps 2 to N + 1. Primes proven by earlier tests are pushed out
    // too, which is why the 1056-bit prime has to be unknown again below.
    for (const auto& p : primes) EXPECT_TRUE(client::DiffieHellmanGroupExchange::isSafePrime(p));
    EXPECT_FALSE(client::SafePrimeProof::isRemembered(primes.front()));
    for (std::size_t i = 1; i < primes.size(); ++i) EXPECT_TRUE(client::SafePrimeProof::isRemembered(primes[i])) << i;
    // The exchange remembers the prime it proved.
    EXPECT_FALSE(client::SafePrimeProof::isRemembered(prime1056()));
    client::DiffieHellmanGroupExchangeSha256Vask method;
    KexPort port;
    port.sizes = {1024, 2048, 8192};
    startExchange(method, port);
    ASSERT_TRUE(method.processMessage(group(prime1056(), BigInteger(2))));
    // The reply succeeds only once the proof has, so the prime is already remembered when this
    // returns and the next line needs no waiting.
    ASSERT_TRUE(method.processMessage(reply(BigInteger(5))));
    EXPECT_TRUE(client::SafePrimeProof::isRemembered(prime1056()));
}

TEST(DiffieHellmanGroupExchange, SafePrimes) {
    {
        // Without a thread to give, the proof runs on the caller's thread.
        common::Threads::RefuseStartsForTesting noThreads;
        EXPECT_TRUE(client::DiffieHellmanGroupExchange::isSafePrime(prime1056()));
    }
    // A server may well offer one of the built-in groups, so the proof must accept them all.
    for (const auto& p : common::DiffieHellmanGroups::allDefaultGroups()) EXPECT_TRUE(client::DiffieHellmanGroupExchange::isSafePrime(p));
    EXPECT_TRUE(client::DiffieHellmanGroupExchange::isSafePrime(prime1056()));
    // 2^127 - 1 is prime, but 2^128 - 1 is not; q = 2^127 - 1 gives p = 2^128 - 1.
    const BigInteger mersenne = BigInteger::one().shiftLeft(128).subtract(BigInteger::one());
    // Here q is prime and p is not (it is divisible by 3), so a proof that looked at q alone would
    // accept it.
    EXPECT_FALSE(client::DiffieHellmanGroupExchange::isSafePrime(mersenne));
    // The reverse case: p is prime and q is composite.
    EXPECT_FALSE(client::DiffieHellmanGroupExchange::isSafePrime(plainPrime(1024)));
    // A multiple of 3 is composite, even with a safe prime as its other factor.
    EXPECT_FALSE(client::DiffieHellmanGroupExchange::isSafePrime(prime1056().multiply(BigInteger(3))));
    // The magnitude is a safe prime, so only the sign can lead to the refusal.
    EXPECT_FALSE(client::DiffieHellmanGroupExchange::isSafePrime(prime1056().negate()));
}

}  // namespace
}  // namespace quorlin::test
