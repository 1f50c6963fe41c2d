/*
 * Tests the UMAC family for tags of 4, 8, 12 and 16 bytes. A table of factories drives the RFC
 * 4418 vector and the reported properties; the other tests use single classes for verification,
 * pad sharing and misuse. Calls run in the order create, init with a 16-byte key, then generate or
 * verify, where the sequence number acts as the nonce and offsets select the data and the place of
 * the tag.
 */
#include "common/ssh/components/vask/AbstractUmac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/util/Exceptions.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"

using namespace quorlin::common;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Holds the factory in a shared_ptr, which can be copied, so the table can be returned as a braced
// list.
struct Member {
    std::shared_ptr<SshHmacFactory> factory;
    const char* name;
    int tag;
    int priority;
    bool etm;
};

// Three groups of four run through the tag lengths 4, 8, 12 and 16. Priorities rise by one from
// row to row, 1000 to 1011, and the last group is the encrypt-then-MAC one.
std::vector<Member> family() {
    return {
        {std::make_shared<Umac32::Umac32Factory>(), "umac-32", 4, 1000, false},
        {std::make_shared<Umac64::Umac64Factory>(), "umac-64", 8, 1001, false},
        {std::make_shared<Umac96::Umac96Factory>(), "umac-96", 12, 1002, false},
        {std::make_shared<Umac128::Umac128Factory>(), "umac-128", 16, 1003, false},
        {std::make_shared<Umac32OpenSsh::Umac32OpenSshFactory>(), "umac-32@openssh.com", 4, 1004, false},
        {std::make_shared<Umac64OpenSsh::Umac64OpenSshFactory>(), "umac-64@openssh.com", 8, 1005, false},
        {std::make_shared<Umac96OpenSsh::Umac96OpenSshFactory>(), "umac-96@openssh.com", 12, 1006, false},
        {std::make_shared<Umac128OpenSsh::Umac128OpenSshFactory>(), "umac-128@openssh.com", 16, 1007, false},
        {std::make_shared<Umac32OpenSshEtm::Umac32OpenSshEtmFactory>(), "umac-32-etm@openssh.com", 4, 1008, true},
        {std::make_shared<Umac64OpenSshEtm::Umac64OpenSshEtmFactory>(), "umac-64-etm@openssh.com", 8, 1009, true},
        {std::make_shared<Umac96OpenSshEtm::Umac96OpenSshEtmFactory>(), "umac-96-etm@openssh.com", 12, 1010, true},
        {std::make_shared<Umac128OpenSshEtm::Umac128OpenSshEtmFactory>(), "umac-128-etm@openssh.com", 16, 1011, true},
    };
}

const Bytes kKey = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
// The RFC 4418 nonce "bcdefghi" read as a big-endian sequence number.
constexpr std::int64_t kSeq = 0x6263646566676869LL;

}  // namespace

TEST(AbstractUmacTest, FamilyTableAndRfcVectorThroughEveryMember) {
    // There is no entry for 16-byte tags, so those members skip the tag comparison while their
    // other values are still checked.
    const std::map<int, std::string> abc = {
        {4, "abf3a3a0"}, {8, "d4d7b9f6bd4fbfcf"}, {12, "883c3d4b97a61976ffcf2323"}};
    const Bytes msg = {'a', 'b', 'c'};
    for (const auto& m : family()) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.factory->getKeys(), std::vector<std::string>{m.name});
        auto mac = m.factory->create();
        EXPECT_EQ(mac->getAlgorithm(), m.name);
        EXPECT_EQ(mac->getMacLength(), m.tag);
        // Stays 16 whatever the tag length, unlike getMacLength.
        EXPECT_EQ(mac->getMacSize(), 16);
        EXPECT_EQ(mac->getPriority(), m.priority);
        EXPECT_EQ(mac->getSecurityLevel(), SecurityLevel::STRONG);
        EXPECT_EQ(mac->isETM(), m.etm);
        mac->init(kKey);
        // Two filler bytes come before the tag, so a generate that ignored the output offset would
        // overwrite out[0].
        Bytes out(2 + m.tag, 0xEE);
        mac->generate(kSeq, msg, 0, msg.size(), out, 2);
        EXPECT_EQ(out[0], 0xEE);
        if (abc.count(m.tag)) {
            EXPECT_EQ(text::toHex(out.data() + 2, m.tag), abc.at(m.tag));
        }
    }
}

TEST(AbstractUmacTest, VerifyComparesOnlyTheTagAtItsOffset) {
    Umac64 mac;
    mac.init(SecureRandom::bytes(16));
    const Bytes packet = SecureRandom::bytes(300);
    // Three bytes before the tag, the 8-byte tag at index 3 to 10, and five bytes after it.
    Bytes framed(3 + 8 + 5, 0x11);
    mac.generate(9, packet, 10, 200, framed, 3);
    EXPECT_TRUE(mac.verify(9, packet, 10, 200, framed, 3));
    EXPECT_FALSE(mac.verify(10, packet, 10, 200, framed, 3));  // another sequence number
    // The length is the same but the window starts one byte later.
    EXPECT_FALSE(mac.verify(9, packet, 11, 200, framed, 3));   // other data
    // Flips one bit in each tag byte in turn, so a comparison that left out a byte would be
    // noticed.
    for (std::size_t i = 3; i < 11; ++i) {
        Bytes bad = framed;
        bad[i] ^= 0x01;
        EXPECT_FALSE(mac.verify(9, packet, 10, 200, bad, 3)) << i;
    }
    Bytes trailing = framed;
    trailing.back() ^= 0xFF;  // bytes after the tag do not count
    EXPECT_TRUE(mac.verify(9, packet, 10, 200, trailing, 3));
    // Seven bytes cannot hold an 8-byte tag; verify answers false here and does not throw.
    EXPECT_FALSE(mac.verify(9, packet, 10, 200, Bytes(7), 0));  // too short to hold a tag
}

TEST(AbstractUmacTest, ShortTagsTakeTheirPadFromOneSharedBlock) {
    // Sequence numbers 4k .. 4k + 3 share one AES block for 4-byte tags: the tags of one message
    // under them differ (each takes another quarter of the block), and a rekeyed instance with
    // the same key reproduces them.
    Umac32 a, b;
    const Bytes key = SecureRandom::bytes(16);
    a.init(key);
    b.init(key);
    const Bytes msg = SecureRandom::bytes(64);
    std::vector<std::string> tags;
    // 40 is a multiple of 4, so 40 to 43 stay within one block and use its quarters 0 to 3.
    for (std::int64_t seq = 40; seq < 44; ++seq) {
        Bytes t1(4), t2(4);
        a.generate(seq, msg, 0, msg.size(), t1, 0);
        b.generate(seq, msg, 0, msg.size(), t2, 0);
        EXPECT_EQ(t1, t2);
        tags.push_back(text::toHex(t1));
    }
    // unique removes only neighbouring duplicates, hence the sort. It returns end() when all four
    // tags differ.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

TEST(AbstractUmacTest, UseBeforeInitIsAnError) {
    Umac128 mac;
    Bytes out(16);
    // Without a key, generate fails with a state error even though the ranges are valid.
    EXPECT_THROW(mac.generate(0, Bytes(4), 0, 4, out, 0), IllegalStateException);
    mac.init(kKey);
    // Offset 2 plus length 4 is 6, past the 4 bytes of data.
    EXPECT_THROW(mac.generate(0, Bytes(4), 2, 4, out, 0), IndexOutOfBoundsException);
    // A 16-byte tag at offset 1 would need 17 bytes of output.
    EXPECT_THROW(mac.generate(0, Bytes(4), 0, 4, out, 1), IndexOutOfBoundsException);
}
