// The tagged constraint form: the fixed 24-byte tail of defaults and reading it back in any order.
#include <gtest/gtest.h>

#include "agent/rfc/KeyConstraints.h"
#include "common/util/Exceptions.h"

using namespace quorlin;
using agent::KeyConstraints;

namespace {

// The reader refers to data, so the bytes must outlive the parse; here they live until this
// function returns.
KeyConstraints read(const std::vector<std::uint8_t>& data) {
    common::ByteArrayReader reader(data);
    return KeyConstraints(reader);
}

// Each entry is a code byte followed by its value. 0x32, 0x33 and 0x34 carry a uint32, 0x64 a
// string with a uint32 length, 0x96 and 0x97 one byte, which makes 5+5+5+5+2+2 = 24 bytes.
const std::vector<std::uint8_t> kDefaults = {0x32, 0, 0, 0, 0, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0x64, 0, 0,    0,    0,    0x96, 0,    0x97, 0};

}  // namespace

TEST(KeyConstraints, WritesAllSixInOrder) {
    KeyConstraints c;
    EXPECT_EQ(c.toByteArray(), kDefaults);
    EXPECT_TRUE(c.isDefault());
    c.lifetime = common::UnsignedInteger32(3600);
    std::vector<std::uint8_t> expected = kDefaults;
    // 3600 is 0x0E10. The lifetime fills bytes 1 to 4, high byte first, so its two low bytes land
    // at 3 and 4.
    expected[3] = 0x0E;
    expected[4] = 0x10;
    EXPECT_EQ(c.toByteArray(), expected);
    EXPECT_FALSE(c.isDefault());
}

TEST(KeyConstraints, ReadsWhatItWrites) {
    KeyConstraints c;
    c.lifetime = common::UnsignedInteger32(60);
    c.useLimit = common::UnsignedInteger32(3);
    // Zero differs from the default here, which is 0xFFFFFFFF, so a value lost on the way would
    // show.
    c.forwardingSteps = common::UnsignedInteger32(0);
    c.forwardingPath = "host-a,host-b";
    c.flag150 = true;
    c.flag151 = true;
    KeyConstraints back = read(c.toByteArray());
    EXPECT_EQ(back.lifetime, c.lifetime);
    EXPECT_EQ(back.useLimit, c.useLimit);
    EXPECT_EQ(back.forwardingSteps, c.forwardingSteps);
    EXPECT_EQ(back.forwardingPath, c.forwardingPath);
    EXPECT_TRUE(back.flag150);
    EXPECT_TRUE(back.flag151);
    EXPECT_TRUE(read(kDefaults).isDefault());
}

TEST(KeyConstraints, ReadingCases) {
    EXPECT_TRUE(read({}).isDefault());
    // One entry is a complete input: the fields it does not mention keep their defaults.
    KeyConstraints f150 = read({0x96, 0x01});
    EXPECT_TRUE(f150.flag150);
    EXPECT_FALSE(f150.flag151);
    EXPECT_EQ(f150.lifetime.longValue(), 0);
    // Any nonzero byte counts as true, not just 1.
    EXPECT_TRUE(read({0x97, 0x05}).flag151);
    // An unknown code is skipped; a later code overrides an earlier one.
    EXPECT_EQ(read({0x01, 0x32, 0, 0, 0, 0x3C}).lifetime.longValue(), 60);
    EXPECT_EQ(read({0x32, 0, 0, 0, 1, 0x32, 0, 0, 0, 2}).lifetime.longValue(), 2);
    // Values cut short.
    EXPECT_THROW(read({0x32, 0, 0}), common::EOFException);
    // The string announces 9 bytes and 1 follows.
    EXPECT_THROW(read({0x64, 0, 0, 0, 9, 'a'}), common::IOException);
    EXPECT_THROW(read({0x96}), common::EOFException);
}
