/*
 * Checks that a SecretBytes buffer keeps its content through repeated growth and two moves, and is
 * empty after a wipe.
 */
#include <gtest/gtest.h>

#include "common/util/SecretBytes.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using quorlin::test::bytes;
using quorlin::test::toVector;

TEST(SecretBytes, GrowsMovesAndEmptiesOnWipe) {
    SecretBytes s(std::string_view("ab"));
    // 2 bytes plus 40 times 2 gives 82, so offset 80 holds the last pair.
    for (int i = 0; i < 40; ++i) s.append(bytes("cd"));  // several reallocations
    EXPECT_EQ(s.size(), 82u);
    EXPECT_EQ(toVector(s.first(4)), bytes("abcd"));
    EXPECT_EQ(toVector(s.subspan(80, 2)), bytes("cd"));

    SecretBytes moved(std::move(s));
    EXPECT_EQ(moved.size(), 82u);
    SecretBytes assigned;
    assigned = std::move(moved);
    EXPECT_EQ(toVector(assigned.first(2)), bytes("ab"));
    assigned.wipe();
    EXPECT_TRUE(assigned.empty());
}
