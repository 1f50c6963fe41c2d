// The socket connection's events driven by hand over a socket pair, with a protocol engine that
// records what it is offered.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "nio/SshEngine.h"

using namespace quorlin;
using namespace quorlin::nio;

namespace {

// Drives a SocketConnection's read, write and close events by hand, so each test decides exactly
// when an event happens; a selector thread runs just in the last test. Fixture joins a
// non-blocking channel to a raw peer descriptor. Bytes sent from the peer reach the recorder
// through processReadEvent, and text placed in the recorder's pending string leaves through
// processWriteEvent. The recorder counts asks, completed writes and closes, and the tests check
// those counts, the offered bytes and the buffer pool's totals between events.
class Recorder : public ProtocolEngine {
public:
    // Refers to the recorder's own counter, so a callback must not run after the recorder is gone.
    struct Callback : SocketWriteCallback {
        explicit Callback(int& n) : count(n) {}
        void completedWrite() override { ++count; }
        int& count;
    };

    void onSocketConnect(const std::shared_ptr<SocketConnection>&) override {}
    bool onSocketRead(common::ByteBuffer& buffer) override {
        auto bytes = buffer.readable();
        // Records all readable bytes before consuming, so a leftover shows up again in the next
        // entry.
        offered.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Consume complete lines only.
        std::string s = offered.back();
        auto nl = s.rfind('\n');
        // For "abcdef\nxy" the newline is at index 6, so 7 bytes are skipped and "xy" stays.
        // Without a newline nothing is consumed.
        if (nl != std::string::npos) buffer.skip(nl + 1);
        return true;
    }
    std::shared_ptr<SocketWriteCallback> onSocketWrite(common::ByteBuffer& buffer) override {
        ++asked;
        // Takes no more than the buffer has room for; the rest stays in pending for a later ask.
        // With nothing pending n is 0, and a callback is still returned.
        std::size_t n = std::min(buffer.remaining(), pending.size());
        buffer.put(reinterpret_cast<const std::uint8_t*>(pending.data()), 0, n);
        pending.erase(0, n);
        return withCallback ? std::make_shared<Callback>(completed) : nullptr;
    }
    void onSocketClose() override { ++closes; }
    bool wantsToWrite() override { return !pending.empty(); }
    bool isConnected() override { return closes == 0; }
    std::string getName() override { return "recorder"; }
    std::shared_ptr<common::SshConnection> getConnection() override { return nullptr; }

    std::vector<std::string> offered;
    std::string pending;
    bool withCallback = true;
    int asked = 0;
    int completed = 0;
    int closes = 0;
};

struct Fixture {
    Fixture() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        local = SocketChannel::adopt(fds[0]);
        peer = fds[1];
        // An event that finds no input or a full send buffer must return, or it would hang the
        // test's only thread.
        local->configureBlocking(false);
        conn = std::make_shared<SocketConnection>();
        conn->initialize(recorder, engine, local);
    }
    ~Fixture() { ::close(peer); }
    void peerSend(const std::string& s) { ::send(peer, s.data(), s.size(), MSG_NOSIGNAL); }
    // Takes what has arrived so far and stops at an empty socket, the end of the stream or an
    // error, without waiting.
    std::string peerDrain() {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
    common::ByteBufferPool& pool() { return *engine.getContext().getBufferPool(); }

    SshEngine engine;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<SocketChannel> local;
    int peer = -1;
    // Declared last and so destroyed first, which drops the fixture's hold on the connection
    // before the engine it was initialized with goes away.
    std::shared_ptr<SocketConnection> conn;
};

}  // namespace

TEST(SocketConnection, SplitInputIsKeptAndOfferedAgain) {
    Fixture f;
    f.peerSend("abc");
    EXPECT_FALSE(f.conn->processReadEvent());
    f.peerSend("def\nxy");
    EXPECT_FALSE(f.conn->processReadEvent());
    // A read that finds nothing new offers the leftover again; so does a write event.
    EXPECT_FALSE(f.conn->processReadEvent());
    EXPECT_FALSE(f.conn->processWriteEvent());
    // The first read keeps "abc", the second adds to it and consumes through the newline, and the
    // last two events each offer the remaining "xy".
    EXPECT_EQ(f.recorder->offered, (std::vector<std::string>{"abc", "abcdef\nxy", "xy", "xy"}));
    // Once everything is consumed the buffers are back in the pool.
    f.peerSend("z\n");
    f.conn->processReadEvent();
    // The "z\n" completes the line "xyz\n", so no leftover needs a buffer any more.
    EXPECT_EQ(f.pool().getFreeBuffers(), f.pool().getCreated());
}

TEST(SocketConnection, PartialWritesFinishBeforeTheEngineIsAskedAgain) {
    Fixture f;
    f.local->setSendBufferSize(4096);
    // Longer than one ask takes, so that the 4-byte tail is left for a second ask, and far larger
    // than the send buffer, so the first write event cannot finish.
    f.recorder->pending = std::string(69632, 'w') + "tail";
    EXPECT_FALSE(f.conn->processWriteEvent());
    EXPECT_EQ(f.recorder->asked, 1);
    EXPECT_EQ(f.recorder->completed, 0);
    std::string got;
    // Each round empties the peer's side to make room for more bytes. The bound turns a stuck
    // write into a failure instead of an endless loop.
    for (int i = 0; i < 1000 && f.recorder->completed == 0; ++i) {
        got += f.peerDrain();
        f.conn->processWriteEvent();
        EXPECT_EQ(f.recorder->asked, 1) << "asked for more while bytes were still unwritten";
    }
    EXPECT_EQ(f.recorder->completed, 1);
    EXPECT_TRUE(f.conn->wantsWrite());  // the tail is still queued in the engine
    f.conn->processWriteEvent();
    EXPECT_EQ(f.recorder->asked, 2);
    EXPECT_EQ(f.recorder->completed, 2);
    got += f.peerDrain();
    EXPECT_EQ(got, std::string(69632, 'w') + "tail");
    EXPECT_EQ(f.pool().getFreeBuffers(), f.pool().getCreated());
    // Nothing to write but a callback: it runs in the same event.
    f.conn->processWriteEvent();
    // Pending is empty here, so the recorder adds no bytes but still hands over a callback.
    EXPECT_EQ(f.recorder->completed, 3);
}

TEST(SocketConnection, EndOfStreamAndRepeatedClosesTellTheEngineOnce) {
    Fixture f;
    f.peerSend("partial");
    ::shutdown(f.peer, SHUT_WR);
    EXPECT_FALSE(f.conn->processReadEvent());  // the bytes first
    EXPECT_TRUE(f.conn->processReadEvent());   // then the end of the stream
    EXPECT_EQ(f.recorder->closes, 1);
    EXPECT_FALSE(f.local->isOpen());
    // The end of the stream has already closed the connection; neither a direct close nor one from
    // the selector may report it again.
    f.conn->closeConnection(true);
    f.conn->closedBySelector();
    EXPECT_EQ(f.recorder->closes, 1);
    // Events on the closed connection only report that it is finished.
    EXPECT_TRUE(f.conn->processWriteEvent());
    EXPECT_TRUE(f.conn->processReadEvent());
}

TEST(SocketConnection, WriteToAResetPeerClosesWithoutSignal) {
    Fixture f;
    ::close(f.peer);
    // Keeps the fixture's destructor from closing the same number twice, when it might already
    // belong to another descriptor.
    f.peer = -1;
    f.recorder->pending = "hello";
    EXPECT_TRUE(f.conn->processWriteEvent());
    EXPECT_EQ(f.recorder->closes, 1);
    EXPECT_FALSE(f.local->isOpen());
}

TEST(SocketConnection, FlagWriteReachesTheKeyTheConnectionHoldsWhenItRuns) {
    struct Idle : SelectorThreadImpl {
        std::string getName() override { return "FLAG"; }
        void processSelectionKey(const std::shared_ptr<SelectionKey>&, SelectorThread&) override {}
    };
    Fixture f;
    // Created but not started, so the work that flagWrite asks for cannot run until the new key is
    // in place.
    auto thread = SelectorThread::create({}, std::make_shared<Idle>(), true, 10, 1, 1, 1);
    auto first = Selector::open();
    auto oldKey = first->registerChannel(f.local, 0, f.conn);
    f.conn->setThread(thread);
    f.conn->registrationCompleted(f.local, oldKey, thread);
    // The write is asked for, then (before the selector thread gets to it) a rebuilt selector
    // hands the connection its new key, as the selector thread does.
    f.conn->flagWrite();
    auto second = Selector::open();
    auto newKey = second->registerChannel(f.local, 0, f.conn);
    oldKey->cancel();
    f.conn->setSelectionKey(newKey);
    thread->start();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The new key was registered with no interest, so the write bit can appear only if the request
    // acts on this key and not on the cancelled one.
    while (newKey->interestOps() != (OP_READ | OP_WRITE) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(newKey->interestOps(), OP_READ | OP_WRITE);
    thread->shutdown();
}
