/*
 * Checks digests and HMACs against published vectors and pins the names, sizes, priorities and
 * security levels they report. Digests come from the ComponentManager registry or are built
 * directly, and a table of MAC objects drives the first HMAC test. A MAC needs init before data
 * goes in. Packet MACs from generate are compared with a plain HMAC over sequence number and data.
 * The key-length test changes a global system property, so it clears the property before it ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/NoneHmac.h"
#include "common/ssh/components/vask/AbstractDigest.h"
#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/util/BigInteger.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "support/Bytes.h"

namespace quorlin::common {
namespace {

using text::fromHex;
using text::toHex;
using quorlin::test::bytes;

// FIPS 180-4 and RFC 1321 values of "abc" and of the empty message.
TEST(DigestTest, KnownAnswersThroughTheRegistry) {
    struct Row {
        const char* name;
        const char* abc;
        const char* empty;
    } rows[] = {
        {"MD5", "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
        {"SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"SHA384",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {"SHA-512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
         "63b931bd47417a81a538327af927da3e"},
    };
    auto& m = ComponentManager::getInstance();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto d = m.getDigest(r.name);
        d->putBytes(bytes("abc"));
        EXPECT_EQ(toHex(d->doFinal()), r.abc);
        EXPECT_EQ(toHex(d->doFinal()), r.empty);  // doFinal starts over
        // Offset 2 and length 3 select abc out of the seven bytes.
        d->putBytes(bytes("xxabcxx"), 2, 3);
        EXPECT_EQ(toHex(d->doFinal()), r.abc);
        d->putByte('z');
        // Without the reset the pending z would enter the next digest.
        d->reset();
        EXPECT_EQ(toHex(d->doFinal()), r.empty);
    }
    // The spellings with and without hyphen lead to the same class; the cast gives null if the
    // registry returns another type.
    EXPECT_NE(dynamic_cast<SHA1Digest*>(m.getDigest("SHA-1").get()), nullptr);
    EXPECT_NE(dynamic_cast<SHA256Digest*>(m.getDigest("SHA256").get()), nullptr);
    EXPECT_EQ(SHA256Digest::SHA256DigestFactory().getKeys(), (std::vector<std::string>{"SHA-256", "SHA256"}));
    EXPECT_EQ(MD5Digest::MD5DigestFactory().getKeys(), (std::vector<std::string>{"MD5"}));
}

TEST(DigestTest, SshEncodingsOfFields) {
    // Pairs one put call with the hex of the raw bytes it must feed. Strings and big integers get
    // a four-byte big-endian length first. Big integers are two's complement in the fewest bytes:
    // 128 needs 0080 because 80 alone would read as negative, and zero still takes one byte.
    struct Row {
        std::function<void(Digest&)> put;
        const char* fed;
    } rows[] = {
        {[](Digest& d) { d.putString(""); }, "00000000"},
        {[](Digest& d) { d.putString("\xc3\xa9"); }, "00000002c3a9"},  // one character, two UTF-8 bytes
        {[](Digest& d) { d.putBigInteger(BigInteger(0)); }, "0000000100"},
        {[](Digest& d) { d.putBigInteger(BigInteger(128)); }, "000000020080"},
        {[](Digest& d) { d.putBigInteger(BigInteger(-1)); }, "00000001ff"},
        {[](Digest& d) { d.putInt(-1); }, "ffffffff"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fed);
        // The digest state cannot be read directly, so equal hashes show that both objects took in
        // the same bytes.
        SHA256Digest a, b;
        r.put(a);
        b.putBytes(fromHex(r.fed));
        EXPECT_EQ(a.doFinal(), b.doFinal());
    }
}

// One MAC with the values it must report. size is the full HMAC output and length the part sent
// with a packet, so a 96-bit variant has length 12 but keeps the size of its hash. keyBytes is how
// much of the key init uses by default.
struct MacRow {
    std::unique_ptr<AbstractHmac> mac;
    const char* name;
    int keyBytes, size, length, priority;
    SecurityLevel level;
    bool etm;
};

// Rows are added one at a time because MacRow owns its MAC through a unique_ptr, and a braced
// vector list would have to copy it. In each hash family the ETM row has a priority one above the
// plain row, for example 2001 against 2000, while a 96-bit row shares the plain row's priority.
std::vector<MacRow> family() {
    std::vector<MacRow> r;
    r.push_back({std::make_unique<HmacMD5>(), "hmac-md5", 16, 16, 16, 0, SecurityLevel::WEAK, false});
    r.push_back({std::make_unique<HmacMD596>(), "hmac-md5-96", 16, 16, 12, 0, SecurityLevel::WEAK, false});
    r.push_back({std::make_unique<HmacMD5ETM>(), "hmac-md5-etm@openssh.com", 16, 16, 16, 1, SecurityLevel::WEAK, true});
    r.push_back({std::make_unique<HmacRipeMd160>(), "hmac-ripemd160", 20, 20, 20, 1, SecurityLevel::WEAK, false});
    r.push_back({std::make_unique<HmacRipeMd160ETM>(), "hmac-ripemd160-etm@openssh.com", 20, 20, 20, 2,
                 SecurityLevel::WEAK, true});
    r.push_back({std::make_unique<HmacSha1>(), "hmac-sha1", 20, 20, 20, 5, SecurityLevel::WEAK, false});
    r.push_back({std::make_unique<HmacSha196>(), "hmac-sha1-96", 20, 20, 12, 5, SecurityLevel::WEAK, false});
    r.push_back({std::make_unique<HmacSha1ETM>(), "hmac-sha1-etm@openssh.com", 20, 20, 20, 6, SecurityLevel::WEAK, true});
    r.push_back({std::make_unique<HmacSha256>(), "hmac-sha2-256", 32, 32, 32, 2000, SecurityLevel::STRONG, false});
    r.push_back({std::make_unique<HmacSha256_96>(), "hmac-sha2-256-96", 32, 32, 12, 2000, SecurityLevel::STRONG, false});
    // Uses 16 key bytes though its MAC has 32, the one row where the two numbers differ.
    r.push_back({std::make_unique<HmacSha256SshCom>(), "user@example.com", 16, 32, 32, 2000, SecurityLevel::STRONG, false});
    r.push_back({std::make_unique<HmacSha256ETM>(), "hmac-sha2-256-etm@openssh.com", 32, 32, 32, 2001,
                 SecurityLevel::STRONG, true});
    r.push_back({std::make_unique<HmacSha512>(), "hmac-sha2-512", 64, 64, 64, 3000, SecurityLevel::PARANOID, false});
    r.push_back({std::make_unique<HmacSha512_96>(), "hmac-sha2-512-96", 64, 64, 12, 3000, SecurityLevel::PARANOID, false});
    r.push_back({std::make_unique<HmacSha512ETM>(), "hmac-sha2-512-etm@openssh.com", 64, 64, 64, 3001,
                 SecurityLevel::PARANOID, true});
    return r;
}

// Test case 1 of RFC 2202 (MD5, SHA-1), RFC 2286 (RIPEMD-160) and RFC 4868 (SHA-256 and
// SHA-512 with keys of their full length; RFC 4231's 20-byte key is shorter than these MACs
// take): a key of 0x0b bytes over "Hi There".
TEST(HmacTest, KnownAnswersAndTableValues) {
    const std::map<std::string, std::string> expected = {
        {"MD5", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"RIPEMD160", "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
        {"SHA1", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"SHA256", "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7"},
        {"SHA512", "637edc6e01dce7e6742a99451aae82df23da3e92439e590e43e761b33e910fb8ac2878ebd5803f6f0b61dbce5e251ff8789a"
                   "4722c1be65aea45fd464e89f8f5b"},
    };
    for (auto& r : family()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.mac->getAlgorithm(), r.name);
        EXPECT_EQ(r.mac->getMacSize(), r.size);
        EXPECT_EQ(r.mac->getMacLength(), r.length);
        EXPECT_EQ(r.mac->getPriority(), r.priority);
        EXPECT_EQ(r.mac->getSecurityLevel(), r.level);
        EXPECT_EQ(r.mac->isETM(), r.etm);
        if (r.keyBytes != r.size) continue;  // "user@example.com": covered below
        // Sizes 16, 32 and 64 each point to one hash; 20 is shared by RIPEMD-160 and SHA-1, so
        // there the name decides.
        const char* digest = r.size == 16 ? "MD5" : r.size == 32 ? "SHA256" : r.size == 64 ? "SHA512"
                             : std::string(r.name).find("ripemd") != std::string::npos ? "RIPEMD160" : "SHA1";
        // The vectors hold for keys of exactly keyBytes bytes. An MD5 row gets 16 + 7 = 23 bytes,
        // and its result would change if the surplus entered the key.
        r.mac->init(std::vector<std::uint8_t>(static_cast<std::size_t>(r.keyBytes) + 7, 0x0b));  // extra bytes ignored
        r.mac->update(bytes("Hi There"));
        EXPECT_EQ(toHex(r.mac->doFinal()), expected.at(digest));  // always the full MAC
    }
}

TEST(HmacTest, PacketMacCoversSequenceNumberAndIsTruncated) {
    // 64 bytes satisfy the longest key needed here. The three SHA-256 members use the first 32 and
    // so share one key, which lets a single reference MAC serve them.
    const std::vector<std::uint8_t> key(64, 0x21);
    const auto data = bytes("packet payload");
    HmacSha256 full;
    HmacSha256_96 short96;
    HmacSha256ETM etm;
    HmacSha512_96 s512;
    for (AbstractHmac* m : std::initializer_list<AbstractHmac*>{&full, &short96, &etm, &s512}) m->init(key);
    // Reference: HMAC over uint32(seq) || data; 2^32 + 5 enters as 00 00 00 05.
    auto reference = [&](AbstractHmac& m) {
        auto in = fromHex("00000005");
        in.insert(in.end(), data.begin(), data.end());
        // The MAC under test computes its own reference, which relies on generate having left it
        // ready for a new message under the same key.
        m.update(in);
        return m.doFinal();
    };
    const std::int64_t seq = (std::int64_t{1} << 32) + 5;
    // Larger than the tag, so generate has to accept spare room after the 32 bytes it writes.
    std::vector<std::uint8_t> out(64, 0xee);
    full.generate(seq, data, 0, data.size(), out, 0);
    const auto ref256 = reference(full);
    EXPECT_TRUE(std::equal(ref256.begin(), ref256.end(), out.begin()));
    std::vector<std::uint8_t> out96(12);
    short96.generate(seq, data, 0, data.size(), out96, 0);
    // The range is the 12-byte output, so it is compared with the first 12 of the 32 reference
    // bytes.
    EXPECT_TRUE(std::equal(out96.begin(), out96.end(), ref256.begin()));
    std::vector<std::uint8_t> outEtm(32);
    // An ETM member computes the same MAC for the same input; which bytes of a packet are covered
    // is up to the caller.
    etm.generate(seq, data, 0, data.size(), outEtm, 0);
    EXPECT_TRUE(std::equal(outEtm.begin(), outEtm.end(), ref256.begin()));
    std::vector<std::uint8_t> out512(12);
    s512.generate(seq, data, 0, data.size(), out512, 0);
    const auto ref512 = reference(s512);
    EXPECT_TRUE(std::equal(out512.begin(), out512.end(), ref512.begin()));

    // verify: exact match of the MAC-length bytes only.
    std::vector<std::uint8_t> received(out96);
    // Three bytes past the 12-byte tag must not affect the result.
    received.insert(received.end(), {1, 2, 3});
    EXPECT_TRUE(short96.verify(seq, data, 0, data.size(), received, 0));
    // Index 11 is the last byte that counts, so one flipped bit there must fail the check.
    received[11] ^= 1;
    EXPECT_FALSE(short96.verify(seq, data, 0, data.size(), received, 0));
    EXPECT_FALSE(short96.verify(seq + 1, data, 0, data.size(), out96, 0));
    // A buffer too short for the tag throws; it is not reported as a mismatch.
    EXPECT_THROW(short96.verify(seq, data, 0, data.size(), std::vector<std::uint8_t>(11), 0), IndexOutOfBoundsException);
    // generate needs a key first, and init refuses 19 bytes because this MAC takes 20.
    HmacSha1 unkeyed;
    EXPECT_THROW(unkeyed.generate(0, data, 0, data.size(), out, 0), IllegalStateException);
    EXPECT_THROW(unkeyed.init(std::vector<std::uint8_t>(19)), IndexOutOfBoundsException);
}

TEST(HmacTest, ShortKeyPropertyAndSshComKeyLength) {
    std::vector<std::uint8_t> key(64);
    // HMAC pads a short key with zeros up to the hash block, so zero key bytes would hide how many
    // were used. Counting up makes each byte after the first nonzero, and a different key length
    // then shows in the MAC.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const auto data = bytes("data");
    // Takes a temporary, so each call keys a newly built MAC under the property value in force at
    // that moment. The 64-byte buffer fits the largest MAC and is then cut to the sent length, so
    // that results can be compared whole.
    auto macOf = [&](AbstractHmac&& m, std::size_t keyLen) {
        m.init(std::vector<std::uint8_t>(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keyLen)));
        std::vector<std::uint8_t> out(64);
        m.generate(9, data, 0, data.size(), out, 0);
        out.resize(static_cast<std::size_t>(m.getMacLength()));
        return out;
    };
    // With the property, SHA-1 and SHA-256 members use only the first 16 bytes.
    for (const char* value : {"TRUE", "true", "TrUe"}) {
        SystemProperties::set("duvadavoved.ssh2.hmac.keys", value);
        EXPECT_EQ(macOf(HmacSha1(), 64), macOf(HmacSha1(), 16));
        EXPECT_EQ(macOf(HmacSha256ETM(), 64), macOf(HmacSha256ETM(), 16));
        EXPECT_THROW(macOf(HmacSha512(), 16), IndexOutOfBoundsException);  // not affected: 64 bytes needed
    }
    // The value yes is not taken as true, so it leaves the short-key mode off.
    SystemProperties::set("duvadavoved.ssh2.hmac.keys", "yes");
    EXPECT_THROW(macOf(HmacSha256(), 16), IndexOutOfBoundsException);  // 32 bytes needed again
    SystemProperties::clear("duvadavoved.ssh2.hmac.keys");
    // With the property cleared, the second half of the 64-byte key is ignored.
    EXPECT_EQ(macOf(HmacSha256(), 64), macOf(HmacSha256(), 32));
    // "user@example.com": 16 key bytes whatever the property says, all 32 MAC bytes sent; that
    // is HMAC-SHA-256 under the 16-byte key.
    auto sshcom = macOf(HmacSha256SshCom(), 32);
    EXPECT_EQ(sshcom.size(), 32u);
    EXPECT_EQ(sshcom, macOf(HmacSha256SshCom(), 16));
    SystemProperties::set("duvadavoved.ssh2.hmac.keys", "true");
    // With the property on, HmacSha256 also uses 16 key bytes, so both classes arrive at the same
    // MAC.
    EXPECT_EQ(sshcom, macOf(HmacSha256(), 16));
    EXPECT_EQ(sshcom, macOf(HmacSha256SshCom(), 16));
    SystemProperties::clear("duvadavoved.ssh2.hmac.keys");
}

TEST(HmacTest, NoneMacAcceptsEverything) {
    NoneHmac none;
    std::vector<std::uint8_t> out{9, 9};
    // out serves as input and output at once, and both nines must survive since no MAC bytes are
    // written.
    none.generate(1, out, 0, 2, out, 0);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 9}));
    // The received buffer is empty, which is enough for a MAC of length zero.
    EXPECT_TRUE(none.verify(1, out, 0, 2, {}, 0));
    EXPECT_EQ(none.getMacLength(), 0);
    EXPECT_EQ(none.getMacSize(), 0);
    EXPECT_EQ(none.getSecurityLevel(), SecurityLevel::WEAK);
}

}  // namespace
}  // namespace quorlin::common
