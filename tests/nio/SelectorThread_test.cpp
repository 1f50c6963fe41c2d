// Selector threads and pools on their own: registrations, operations, thread choice, the end of
// temporary threads and the shutdown handshake.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "nio/SelectorThreadPool.h"

using namespace quorlin;
using namespace quorlin::nio;
using namespace std::chrono_literals;

namespace {

class CountingImpl : public SelectorThreadImpl {
public:
    std::string getName() override { return "TEST"; }
    void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread&) override {
        ++selected;
        key->interestOps(0);
    }
    std::atomic<int> selected{0};
};

class Listener : public KeyAttachment, public SelectorRegistrationListener {
public:
    void registrationCompleted(const std::shared_ptr<SelectableChannel>&, const std::shared_ptr<SelectionKey>& key,
                               const std::shared_ptr<SelectorThread>& thread) override {
        std::lock_guard<std::mutex> lock(mutex);
        this->key = key;
        threadName = thread->getName();
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds t = 20000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, t, [&] { return key != nullptr; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<SelectionKey> key;
    std::string threadName;
};

std::pair<std::shared_ptr<SocketChannel>, std::shared_ptr<SocketChannel>> socketPair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    auto a = SocketChannel::adopt(fds[0]);
    auto b = SocketChannel::adopt(fds[1]);
    a->configureBlocking(false);
    b->configureBlocking(false);
    return {a, b};
}

template <typename P>
bool eventually(P p, std::chrono::milliseconds t = 20000ms) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return p();
}

}  // namespace

TEST(SelectorThread, RegistrationsOperationsAndReadiness) {
    auto impl = std::make_shared<CountingImpl>();
    auto pool = SelectorThreadPool::create(impl, 1, 10, 1, 1);
    auto thread = pool->threads().at(0);
    EXPECT_EQ(thread->getName(), "TEST-1");

    auto [a, b] = socketPair();
    auto listener = std::make_shared<Listener>();
    thread->registerChannel(a, OP_READ, listener);
    ASSERT_TRUE(listener->wait());
    EXPECT_EQ(listener->threadName, "TEST-1");
    EXPECT_EQ(thread->getThreadLoad(), 1);

    std::uint8_t byte = 'x';
    b->write(&byte, 1);
    EXPECT_TRUE(eventually([&] { return impl->selected.load() == 1; }));

    // Operations run in order on the selector thread; a failing one does not stop the next.
    std::vector<int> order;
    std::atomic<bool> done{false};
    thread->addSelectorOperation([&] { order.push_back(1); });
    thread->addSelectorOperation([] { throw std::runtime_error("boom"); });
    thread->addSelectorOperation([&] {
        order.push_back(3);
        EXPECT_TRUE(thread->isSelectorThread());
        done = true;
    });
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(order, (std::vector<int>{1, 3}));

    // A channel closed before its registration is dropped without a callback.
    auto [c, d] = socketPair();
    auto late = std::make_shared<Listener>();
    c->close();
    thread->registerChannel(c, OP_READ, late);
    EXPECT_FALSE(late->wait(300ms));

    // Closing a registered channel takes it out of the selector.
    a->close();
    EXPECT_FALSE(listener->key->isValid());
    EXPECT_TRUE(eventually([&] { return thread->getThreadLoad() == 0; }));
    pool->shutdown();
}

// Re-arm operations hold their handler, and a handler holds its selector thread: an operation
// kept by a thread that has ended keeps both alive for ever.
TEST(SelectorThread, OperationsThatCanNoLongerRunAreReleased) {
    // The last key's processing queues an operation that holds the thread, then ends the loop,
    // so the operation is still queued when the thread ends.
    class EndingImpl : public SelectorThreadImpl {
    public:
        std::string getName() override { return "TEST"; }
        void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread& thread) override {
            key->interestOps(0);
            thread.addSelectorOperation([held = thread.shared_from_this(), this] { ++ran; });
            thread.flagShutdown();
        }
        std::atomic<int> ran{0};
    };
    auto impl = std::make_shared<EndingImpl>();
    auto pool = SelectorThreadPool::create(impl, 1, 10, 1, 1);
    auto thread = pool->threads().at(0);
    auto [a, b] = socketPair();
    auto listener = std::make_shared<Listener>();
    thread->registerChannel(a, OP_READ, listener);
    ASSERT_TRUE(listener->wait());
    std::uint8_t byte = 'x';
    b->write(&byte, 1);
    ASSERT_TRUE(eventually([&] { return thread->hasEnded(); }));
    pool->shutdown();

    // One queued after the end is not kept either.
    thread->addSelectorOperation([held = thread, &impl] { ++impl->ran; });
    std::weak_ptr<SelectorThread> weak = thread;
    thread.reset();
    pool.reset();
    listener.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(impl->ran.load(), 0);
}

TEST(SelectorThreadPool, ChoosesIdleThenLeastLoadedThenNewTemporary) {
    auto impl = std::make_shared<CountingImpl>();
    auto pool = SelectorThreadPool::create(impl, 2, 2, 1, 1);
    std::vector<std::shared_ptr<SocketChannel>> keep;
    auto place = [&] {
        auto [a, b] = socketPair();
        keep.push_back(a);
        keep.push_back(b);
        auto t = pool->selectNextThread();
        auto l = std::make_shared<Listener>();
        t->registerChannel(a, OP_READ, l);
        EXPECT_TRUE(l->wait());
        return t->getName();
    };
    EXPECT_EQ(place(), "TEST-1");
    EXPECT_EQ(place(), "TEST-2");
    EXPECT_EQ(place(), "TEST-1");  // tie: the earlier thread
    EXPECT_EQ(place(), "TEST-2");
    // Every thread is full: a temporary thread.
    EXPECT_EQ(place(), "TEST-3");
    auto temp = pool->threads().at(2);
    EXPECT_FALSE(temp->isPermanent());
    // Its channel goes away: it ends by itself and leaves the pool.
    keep[8]->close();
    EXPECT_TRUE(eventually([&] { return temp->hasEnded(); }));
    EXPECT_TRUE(eventually([&] { return pool->threads().size() == 2; }));
    pool->shutdown();
    EXPECT_TRUE(pool->threads().empty());
}

TEST(SelectorThreadPool, EndedThreadsNeitherLoseRegistrationsNorDelayShutdown) {
    auto impl = std::make_shared<CountingImpl>();
    auto pool = SelectorThreadPool::create(impl, 1, 10, 1, 1);
    auto temp = pool->createThread();
    EXPECT_EQ(temp->getName(), "TEST-2");
    temp->shutdown();
    ASSERT_TRUE(temp->hasEnded());

    // A registration given to the ended thread is carried out by another thread of the pool.
    auto [a, b] = socketPair();
    auto listener = std::make_shared<Listener>();
    temp->registerChannel(a, OP_READ, listener);
    ASSERT_TRUE(listener->wait());
    EXPECT_EQ(listener->threadName, "TEST-1");

    // Shutting an ended thread down again returns at once.
    auto started = std::chrono::steady_clock::now();
    temp->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // A stop asked for before the thread ever ran is honoured.
    auto early = SelectorThread::create(pool, impl, false, 10, 9, 1, 1);
    early->flagShutdown();
    early->start();
    started = std::chrono::steady_clock::now();
    early->shutdown();
    EXPECT_TRUE(early->hasEnded());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Once the pool closes, a hand-on closes the channel rather than leaving it unserved.
    pool->shutdown();
    auto [c, d] = socketPair();
    temp->registerChannel(c, OP_READ, std::make_shared<Listener>());
    EXPECT_FALSE(c->isOpen());
    auto startedPool = std::chrono::steady_clock::now();
    pool->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - startedPool, 10s);
}

TEST(SelectorThreadPool, PermanentThreadThatEndsIsReplaced) {
    auto impl = std::make_shared<CountingImpl>();
    auto pool = SelectorThreadPool::create(impl, 1, 10, 1, 1);
    auto first = pool->threads().at(0);
    first->shutdown();
    EXPECT_TRUE(eventually([&] {
        auto t = pool->threads();
        return t.size() == 1 && t[0] != first && t[0]->isPermanent();
    }));
    pool->closeAllChannels();
    auto second = pool->threads().at(0);
    second->shutdown();
    // The pool is closing: no replacement and no removal.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool->threads().size(), 1u);
    EXPECT_EQ(pool->threads()[0], second);
    pool->shutdown();
}
