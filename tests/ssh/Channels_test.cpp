// Channel windows, the receive cache and the channel's own window accounting and close, without
// a connection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/ClientFixtures.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ChannelDataWindow.h"
#include "ssh/connection/ChannelNG.h"
#include "ssh/connection/ChannelNumbers.h"
#include "ssh/connection/ForwardingManager.h"
#include "support/Errors.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;
using common::UnsignedInteger32;
using ssh::CachingDataWindow;
using ssh::ChannelDataWindow;

// Exercises flow control from the bottom up: the window's arithmetic and waits, then the cache
// that holds received bytes, then a channel that joins the two. In the channel tests, arriving
// data is first charged to the local window and then cached; reading it from the cache is what
// lets the window grow again. Blocking calls run on a second thread with time-outs far longer than
// the test's own wait, so a prompt return proves a wake-up. The last tests cover the order of
// forwarding factories and handlers, and the reuse of channel numbers.
TEST(ChannelDataWindow, ArithmeticStaysInRangeAndTheAdjustIsDueBelowTheMinimum) {
    ChannelDataWindow w(UnsignedInteger32(100), UnsignedInteger32(100), UnsignedInteger32(40));
    w.consume(60);
    EXPECT_FALSE(w.isAdjustRequired());  // exactly at the minimum
    // 39 is left, one below the minimum of 40.
    w.consume(1);
    EXPECT_TRUE(w.isAdjustRequired());
    // The adjust would refill the window to its maximum: 100 - 39 = 61.
    EXPECT_EQ(w.getAdjustCount().longValue(), 61);
    EXPECT_EQ(typeAndMessageOf([&] { w.consume(40); }), "NumberFormatException: ");
    // The failed consume of 40 took nothing from the 39.
    EXPECT_EQ(w.getWindowSpace().longValue(), 39);
    // 4294967295 is the largest unsigned 32-bit value, so adding 1 would overflow.
    ChannelDataWindow full(UnsignedInteger32(4294967295LL), UnsignedInteger32(4294967295LL), UnsignedInteger32(0));
    EXPECT_EQ(typeAndMessageOf([&] { full.adjust(1); }), "NumberFormatException: ");
}

TEST(ChannelDataWindow, WaitersWakeOnAnAdjustAndOnClose) {
    ChannelDataWindow w(UnsignedInteger32(0), UnsignedInteger32(100), UnsignedInteger32(0));
    auto waiter = std::async(std::launch::async, [&] { return w.waitForSpace(20000); });
    // Gives the thread time to reach its wait, so that the adjust wakes it instead of being found
    // already done.
    std::this_thread::sleep_for(50ms);
    w.adjust(10);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 10);
    // Empties the window again, so the next waiter has nothing to return with until the close.
    w.consume(10);
    auto closed = std::async(std::launch::async, [&] { return w.waitForSpace(20000); });
    std::this_thread::sleep_for(50ms);
    w.close();
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(closed.get(), 0);
}

TEST(CachingDataWindow, TheBufferIsMadeByTheFirstPutAndReleasedWhenClosedAndDrained) {
    CachingDataWindow cache(16);
    EXPECT_FALSE(cache.hasBuffer());
    cache.put({});
    EXPECT_FALSE(cache.hasBuffer());
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    cache.put(data);
    EXPECT_TRUE(cache.hasBuffer());
    EXPECT_EQ(cache.remaining(), 5u);
    cache.close();
    // Cached bytes stay readable after the close; then the buffer goes.
    std::uint8_t out[8];
    // The array has room for 8, but get returns the 5 bytes there are.
    EXPECT_EQ(cache.get(out), 5u);
    EXPECT_FALSE(cache.hasBuffer());
    EXPECT_EQ(cache.read(out, 0), -1);
    EXPECT_EQ(typeAndMessageOf([&] { cache.put(data); }), "EOFException: ");
    cache.put({});  // empty data returns at once, closed or not
}

TEST(CachingDataWindow, AFullCacheHoldsThePutUntilAConsumerMakesRoom) {
    CachingDataWindow cache(8);
    const std::vector<std::uint8_t> data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    auto writer = std::async(std::launch::async, [&] { cache.put(data); });
    // The first 8 of the 12 bytes fill the cache; the put keeps the other 4 and waits.
    ASSERT_TRUE(waitUntil([&] { return cache.remaining() == 8; }));
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    std::vector<std::uint8_t> out(5);
    EXPECT_EQ(cache.get(out), 5u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
    // Taking 5 bytes leaves 3, so the 4 still held fit and the put returns with 7 cached.
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    // Rethrows here whatever the put threw on its own thread.
    writer.get();
    std::vector<std::uint8_t> rest(16);
    ASSERT_EQ(cache.get(rest), 7u);
    EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.begin() + 7), (std::vector<std::uint8_t>{5, 6, 7, 8, 9, 10, 11}));
}

TEST(CachingDataWindow, WaitsEndWhenTheCacheCloses) {
    CachingDataWindow full(4);
    const std::vector<std::uint8_t> data(10, 7);
    // The exception is turned into text on the writer's thread, so the future carries a string to
    // compare.
    auto writer = std::async(std::launch::async, [&] { return typeAndMessageOf([&] { full.put(data); }); });
    ASSERT_TRUE(waitUntil([&] { return full.remaining() == 4; }));
    full.close();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), "EOFException: ");
    // The put failed, yet the 4 bytes it had already stored stay in the cache.
    EXPECT_EQ(full.remaining(), 4u);

    CachingDataWindow empty(4);
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t out[4];
        return empty.read(out, 30000);
    });
    std::this_thread::sleep_for(50ms);
    empty.close();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
}

TEST(CachingDataWindow, APutThatFindsNoRoomFailsAfterItsTimeOut) {
    CachingDataWindow cache(4, true, 200);
    const std::vector<std::uint8_t> data(10, 1);
    // Of 10 bytes 4 were stored and 6 found no room within 200 ms. The 4 remaining are cached
    // bytes, not free space.
    EXPECT_EQ(typeAndMessageOf([&] { cache.put(data); }),
              "IllegalStateException: Timeout trying to put 6 bytes into cache with 4 remaining");
    CachingDataWindow nonBlocking(4, false);
    EXPECT_EQ(typeAndMessageOf([&] { nonBlocking.put(data); }), "BufferOverflowException: ");
    // Without blocking the put fails at once, but it too leaves the part that fitted.
    EXPECT_EQ(nonBlocking.remaining(), 4u);
}

// A channel without a connection: it accepts any open and caches what it receives.
class PlainChannel : public ssh::ChannelNG {
public:
    PlainChannel(std::int64_t window, std::int64_t minimum)
        : ssh::ChannelNG("x-plain", 32768, UnsignedInteger32(window), UnsignedInteger32(window), UnsignedInteger32(minimum)) {}
    void openChannel(std::span<const std::uint8_t>) override {}
};

std::shared_ptr<PlainChannel> openChannel(std::int64_t window, std::int64_t minimum) {
    auto c = std::make_shared<PlainChannel>(window, minimum);
    c->open(0, 7, UnsignedInteger32(1000));
    // confirmOpen runs under the channel's lock. The guard is declared after the pointer, so it
    // unlocks before the pointer is destroyed.
    std::lock_guard<std::recursive_mutex> g(c->lock());
    c->confirmOpen();
    return c;
}

TEST(ChannelNG, ReceivedBytesCountOnArrivalAndAreGrantedAgainOnlyOnceConsumed) {
    auto c = openChannel(1000, 400);
    // Only the accounting: the bytes themselves are handed over separately by processChannelData,
    // so a test must make both calls for received data.
    c->consumeWindowSpace(1000);  // exactly the window
    EXPECT_EQ(c->getLocalWindow().getWindowSpace().longValue(), 0);
    EXPECT_EQ(typeAndMessageOf([&] { c->consumeWindowSpace(1); }),
              "IOException: Data length of 1 bytes exceeded available window space of 0 bytes.");
    // The bytes wait in the cache: nothing is granted yet.
    const std::vector<std::uint8_t> data(1000, 3);
    c->processChannelData(data);
    EXPECT_EQ(c->getLocalWindow().getWindowSpace().longValue(), 0);
    std::vector<std::uint8_t> out(300);
    // The window stood at 0, below the minimum of 400, so these 300 bytes are granted at once.
    EXPECT_EQ(c->read(out, 0), 300);
    // Below the minimum: what was consumed is granted, no more.
    EXPECT_EQ(c->getLocalWindow().getWindowSpace().longValue(), 300);
    // 300 is still below 400, so the next 300 are granted too.
    EXPECT_EQ(c->read(out, 0), 300);
    // At or above the minimum nothing is granted until the window falls below it again.
    EXPECT_EQ(c->getLocalWindow().getWindowSpace().longValue(), 600);
    // The window is now 600, so these 300 bytes are consumed but their grant is held back.
    EXPECT_EQ(c->read(out, 0), 300);
    EXPECT_EQ(c->getLocalWindow().getWindowSpace().longValue(), 600);
    // 600 - 201 = 399 drops below the minimum, which releases the 300 held back: 699.
    c->consumeWindowSpace(201);
    EXPECT_EQ(c->getLocalWindow().getWindowSpace().longValue(), 399 + 300);
}

TEST(ChannelNG, AChannelThatIsNotOpenGrantsNothing) {
    PlainChannel c(1000, 400);
    c.consumeWindowSpace(900);
    // The window is at 100, below the minimum, so only the channel not being open prevents a
    // grant.
    c.dataConsumed(900);
    EXPECT_EQ(c.getLocalWindow().getWindowSpace().longValue(), 100);
}

TEST(ChannelNG, CloseWithoutAConnectionCompletesOnceAndFreesTheCache) {
    auto c = openChannel(1000, 400);
    const std::vector<std::uint8_t> data(10, 3);
    c->consumeWindowSpace(10);
    c->processChannelData(data);
    // Keeps the cache itself at hand, so its state can be checked after the channel has closed.
    auto cache = c->getCache();
    ASSERT_NE(cache, nullptr);
    c->close();
    EXPECT_TRUE(c->hasSentClose());
    EXPECT_TRUE(c->isClosed());
    EXPECT_TRUE(c->getCloseFuture()->isDone());
    EXPECT_EQ(c->getOutputStream(), nullptr);
    // The cache is closed; what it holds can still be read, then its buffer goes.
    EXPECT_FALSE(cache->isOpen());
    std::uint8_t rest[16];
    EXPECT_EQ(c->read(rest, 0), 10);
    EXPECT_FALSE(cache->hasBuffer());
    // Later closes and EOFs send nothing and change nothing.
    c->close(true);
    c->sendEOF();
    EXPECT_FALSE(c->isLocalEOF());
    std::uint8_t out[4];
    EXPECT_EQ(c->read(out, 0), -1);
}

TEST(ChannelNG, EofIsSentOnceAndOnlyWhileTheChannelIsOpen) {
    PlainChannel fresh(100, 10);
    fresh.sendEOF();
    EXPECT_FALSE(fresh.isLocalEOF());
    auto c = openChannel(100, 10);
    auto stream = c->getOutputStream();
    ASSERT_NE(stream, nullptr);
    // Closing the stream is what sends the channel's EOF; after it, writes through the stream are
    // refused.
    stream->close();
    EXPECT_TRUE(c->isLocalEOF());
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(typeAndMessageOf([&] { stream->write(std::vector<std::uint8_t>{1}); }),
              "UnsupportedOperationException: Data cannot be written to this channel");
}

TEST(ChannelNG, ARequestReplyWithoutARequestIsAnError) {
    auto c = openChannel(100, 10);
    EXPECT_EQ(typeAndMessageOf([&] { c->processChannelRequestResponse(true); }), "NoSuchElementException: ");
}

TEST(ForwardingManager, TheFactoryAddedLastComesFirstAndHandlersKeepTheirOrder) {
    ssh::ForwardingManager m;
    auto a = std::make_shared<ssh::ForwardingFactory>(), b = std::make_shared<ssh::ForwardingFactory>();
    m.addForwardingFactory(a);
    m.addForwardingFactory(b);
    // Shared pointers compare by address, so this checks which object stands where, not equal
    // contents.
    EXPECT_EQ(m.getForwardingFactories(), (std::vector<std::shared_ptr<ssh::ForwardingFactory>>{b, a}));
    auto x = std::make_shared<ssh::RemoteForwardRequestHandler>(), y = std::make_shared<ssh::RemoteForwardRequestHandler>();
    m.addRemoteForwardRequestHandler(x);
    m.addRemoteForwardRequestHandler(y);
    EXPECT_EQ(m.getRemoteForwardRequestHandlers(), (std::vector<std::shared_ptr<ssh::RemoteForwardRequestHandler>>{x, y}));
}

TEST(ChannelNumbers, HandsOutInOrderReusesTheSmallestGivenBackAndListsOnlyThose) {
    ssh::ChannelNumbers numbers(16384);
    EXPECT_EQ(numbers.listed(), 0u);
    for (std::int32_t id = 0; id < 5; ++id) EXPECT_EQ(numbers.take(), id);
    numbers.giveBack(3);
    numbers.giveBack(1);
    numbers.giveBack(1);   // twice: once only
    numbers.giveBack(9);   // never given out
    numbers.giveBack(-1);
    EXPECT_EQ(numbers.listed(), 2u);
    EXPECT_EQ(numbers.take(), 1);
    EXPECT_EQ(numbers.take(), 3);
    // The listed 1 and 3 are used up, so the next number comes from the unused range after 0 to 4.
    EXPECT_EQ(numbers.take(), 5);
    // Giving back from the top lists nothing: the unused range grows down.
    for (std::int32_t id : {2, 4, 5, 3, 1, 0}) numbers.giveBack(id);
    // 2 and 4 came back while 5 was still out, so they had to be listed; once the numbers above
    // them returned, they joined the unused range.
    EXPECT_EQ(numbers.listed(), 0u);
    EXPECT_EQ(numbers.take(), 0);

    ssh::ChannelNumbers two(2);
    EXPECT_EQ(two.take(), 0);
    EXPECT_EQ(two.take(), 1);
    // Both numbers are out: -1 means none is free, and one given back can be taken again.
    EXPECT_EQ(two.take(), -1);
    two.giveBack(0);
    EXPECT_EQ(two.take(), 0);
    EXPECT_EQ(ssh::ChannelNumbers(0).take(), -1);
}

}  // namespace
}  // namespace quorlin::test
