/*
 * Checks a byte buffer that is filled, flipped and drained through a position and a limit, and a
 * pool that lends such buffers out and takes them back. The buffer tests follow the two indexes
 * through relative calls, which move the position, and absolute ones, which leave it alone. Failed
 * calls must leave the position where it was. The pool tests pass ownership back and forth through
 * unique pointers and watch the created and idle counts to tell reuse from new allocation.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/util/ByteBuffer.h"
#include "common/util/ByteBufferPool.h"
#include "common/util/Text.h"

using namespace quorlin::common;

namespace {
// Lets the tests write byte lists as plain ints; the cast keeps the low eight bits of each.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
}  // namespace

TEST(ByteBuffer, FillFlipDrainCompactCycle) {
    ByteBuffer b(8);
    EXPECT_EQ(b.position(), 0u);
    EXPECT_EQ(b.limit(), 8u);
    b.put(bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(b.remaining(), 3u);
    b.flip();
    EXPECT_EQ(b.position(), 0u);
    // Flipping turns the old position into the limit, so only the five bytes written can be read.
    EXPECT_EQ(b.limit(), 5u);
    EXPECT_EQ(b.get(), 1);
    EXPECT_EQ(b.get(), 2);
    // compact keeps the unconsumed bytes 3 4 5 at the start and fills after them
    b.compact();
    EXPECT_EQ(b.position(), 3u);
    EXPECT_EQ(b.limit(), 8u);
    // Five more bytes fill indexes 3 to 7 and bring the position exactly to the limit.
    b.put(bytes({6, 7, 8, 9, 10}));
    EXPECT_FALSE(b.hasRemaining());
    b.flip();
    EXPECT_EQ(b.toByteArray(), bytes({3, 4, 5, 6, 7, 8, 9, 10}));
    b.clear();
    EXPECT_EQ(b.position(), 0u);
    EXPECT_EQ(b.limit(), 8u);
}

TEST(ByteBuffer, BigEndianValuesRelativeAndAbsolute) {
    ByteBuffer b(14);
    // The three writes take 2 + 4 + 8 = 14 bytes, the whole buffer. The cast is there because
    // 0x8001 lies outside the positive range of a signed 16-bit value.
    b.putShort(static_cast<std::int16_t>(0x8001)).putInt(0x01020304).putLong(-2);
    EXPECT_EQ(text::toHex(std::vector<std::uint8_t>(b.array(), b.array() + 14)), "800101020304fffffffffffffffe");
    b.flip();
    EXPECT_EQ(b.getInt(2), 0x01020304);  // absolute: position stays
    EXPECT_EQ(b.position(), 0u);
    EXPECT_EQ(b.getShort(), static_cast<std::int16_t>(0x8001));
    EXPECT_EQ(b.getInt(), 0x01020304);
    EXPECT_EQ(b.getLong(), -2);
    // The relative reads have used up all 14 bytes, yet an absolute write still works because it
    // looks at its own index and not at the position.
    b.putInt(0, 7);
    EXPECT_EQ(b.getInt(0), 7);
}

TEST(ByteBuffer, OutOfBoundsOperationsFailAndChangeNothing) {
    ByteBuffer b = ByteBuffer::wrap(bytes({1, 2, 3}));
    // Moves the position to 1, leaving two bytes, so each of the next three calls asks for more
    // than remains.
    b.get();
    std::uint8_t dst[3];
    EXPECT_THROW(b.get(std::span<std::uint8_t>(dst, 3)), BufferUnderflowException);
    EXPECT_THROW(b.getInt(), BufferUnderflowException);
    EXPECT_THROW(b.skip(3), BufferUnderflowException);
    EXPECT_EQ(b.position(), 1u);
    EXPECT_THROW(b.put(bytes({9, 9, 9})), BufferOverflowException);
    EXPECT_EQ(b.position(), 1u);
    EXPECT_EQ(b.get(1), 2);  // overflowing put wrote nothing
    EXPECT_THROW(b.get(3), IndexOutOfBoundsException);
    // Index 2 is valid by itself, but a short would also need the byte at index 3, which is the
    // limit.
    EXPECT_THROW(b.getShort(2), IndexOutOfBoundsException);
    EXPECT_THROW(b.position(4), IllegalArgumentException);
    EXPECT_THROW(b.limit(4), IllegalArgumentException);
    // No mark was ever set on this buffer.
    EXPECT_THROW(b.reset(), InvalidMarkException);
    // Offset 1 plus length 2 ends at 3, past the two bytes given.
    EXPECT_THROW(ByteBuffer::wrap(bytes({1, 2}), 1, 2), IndexOutOfBoundsException);
}

TEST(ByteBuffer, LimitMarkAndTransferBetweenBuffers) {
    // Offset and length become position 1 and limit 1 + 4 = 5 over all six bytes.
    ByteBuffer b = ByteBuffer::wrap(bytes({1, 2, 3, 4, 5, 6}), 1, 4);
    EXPECT_EQ(b.position(), 1u);
    EXPECT_EQ(b.limit(), 5u);
    b.mark();
    b.skip(2);
    b.reset();
    EXPECT_EQ(b.get(), 2);
    b.limit(1);  // position beyond the new limit is pulled back to it
    EXPECT_EQ(b.position(), 1u);
    // The limit has to be raised again before position 2 is set, because a position beyond the
    // limit is refused.
    b.limit(5);

    ByteBuffer dst(3);
    b.position(2);
    dst.put(b);  // takes exactly src's remaining 3 bytes, both advance
    EXPECT_EQ(b.remaining(), 0u);
    dst.flip();
    EXPECT_EQ(dst.toByteArray(), bytes({3, 4, 5}));
    ByteBuffer big = ByteBuffer::wrap(bytes({1, 2, 3, 4}));
    ByteBuffer small(3);
    // Four bytes do not fit into three, and the refused transfer must not consume from the source
    // either.
    EXPECT_THROW(small.put(big), BufferOverflowException);
    EXPECT_EQ(big.position(), 0u);
}

TEST(ByteBuffer, DirectViewsForSystemCalls) {
    ByteBuffer b(6);
    // The view runs from the position to the limit. Writing through it does not move the position,
    // so the caller has to skip the number of bytes stored before flipping.
    auto w = b.writable();
    ASSERT_EQ(w.size(), 6u);
    w[0] = 'h';
    w[1] = 'i';
    b.skip(2);  // as after read(fd, w.data(), w.size()) returned 2
    b.flip();
    EXPECT_EQ(b.readable().size(), 2u);
    EXPECT_EQ(b.readable()[1], 'i');
    ByteBuffer moved = std::move(b);
    EXPECT_EQ(moved.remaining(), 2u);
    EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(ByteBufferPool, ReusesReturnedBuffersLastInFirstOut) {
    ByteBufferPool pool(ByteBufferPool::kEngineBufferSize);
    auto a = pool.get();
    EXPECT_EQ(pool.getCreated(), 1u);
    EXPECT_EQ(a->capacity(), 69632u);
    auto b = pool.get();
    // The raw addresses are kept for comparison only, since ownership moves to the pool below.
    ByteBuffer* rawA = a.get();
    ByteBuffer* rawB = b.get();
    // Leaves the limit at 1, so the later limit check shows that the pool really reset the buffer.
    a->put(static_cast<std::uint8_t>(1)).flip();
    pool.add(std::move(a));
    pool.add(std::move(b));
    EXPECT_EQ(pool.getFreeBuffers(), 2u);
    auto c = pool.get();
    EXPECT_EQ(c.get(), rawB);  // returned last, out first
    auto d = pool.get();
    EXPECT_EQ(d.get(), rawA);
    EXPECT_EQ(d->position(), 0u);  // cleared
    EXPECT_EQ(d->limit(), d->capacity());
    EXPECT_EQ(pool.getCreated(), 2u);
    EXPECT_EQ(pool.getFreeBuffers(), 0u);

    pool.add(std::make_unique<ByteBuffer>(100));  // other size: dropped
    pool.add(nullptr);
    EXPECT_EQ(pool.getFreeBuffers(), 0u);
}

TEST(ByteBufferPool, KeepsNoMoreIdleBuffersThanItsBound) {
    EXPECT_EQ(ByteBufferPool(ByteBufferPool::kEngineBufferSize).getMaxIdle(), ByteBufferPool::kDefaultMaxIdle);
    ByteBufferPool pool(1024, 8);
    // Rounds of bursts far above the bound: what comes back beyond it is released.
    for (int round = 0; round < 50; ++round) {
        std::vector<std::unique_ptr<ByteBuffer>> held;
        for (int i = 0; i < 200; ++i) held.push_back(pool.get());
        // Each round returns 200 buffers to a pool that keeps 8, so 192 of them are let go every
        // time.
        for (auto& b : held) pool.add(std::move(b));
        EXPECT_EQ(pool.getFreeBuffers(), 8u);
    }
    // The kept ones are handed out again before anything new is made.
    const std::size_t created = pool.getCreated();
    std::vector<std::unique_ptr<ByteBuffer>> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(pool.get());
    EXPECT_EQ(pool.getCreated(), created);
    EXPECT_EQ(pool.getFreeBuffers(), 0u);
}

TEST(ByteBufferPool, SharedByManyThreads) {
    ByteBufferPool pool(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool] {
            for (int i = 0; i < 1000; ++i) {
                auto b = pool.get();
                // Each write takes 4 of the 64 bytes. Without a reset on reuse, a buffer would
                // overflow on its 17th turn.
                b->putInt(i);
                pool.add(std::move(b));
            }
        });
    }
    for (auto& t : threads) t.join();
    // A thread holds at most one buffer at a time, so four threads never need more than four. All
    // must be joined first, or some could still be out when the counts are compared.
    EXPECT_LE(pool.getCreated(), 4u);
    EXPECT_EQ(pool.getFreeBuffers(), pool.getCreated());
}
