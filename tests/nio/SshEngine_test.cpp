// The engine over real loopback sockets, driven by the tests' own line protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/tcp.h>

#include <chrono>
#include <random>
#include <set>

#include "common/logger/Log.h"
#include "common/util/Exceptions.h"
#include "nio/EngineFixtures.h"

using namespace quorlin;
using namespace quorlin::nio;
using namespace quorlin::test;
using namespace std::chrono_literals;

namespace {

// Starts whole engines and connects them to echo servers, scripted proxies and ports that refuse
// or stall, checking that bytes come back intact, failures reach the caller and each connection is
// closed once. Connects are called on the test's thread, while the protocol side runs on the
// engine's transfer threads, so the tests wait for results instead of reading them at once. A
// context hands out its clients by index, in the order the tests ask for connections. Thread and
// descriptor counts cover the whole process, so a baseline is taken before the step under test and
// compared after it.
std::shared_ptr<SshEngine> startedEngine(Properties props = {}) {
    auto engine = std::make_shared<SshEngine>();
    EXPECT_TRUE(engine->startup(props));
    return engine;
}

// The same seed gives the same text, so a failure can be repeated. The running number at the start
// of each line exposes lost, doubled or reordered lines. The loop stops after the line that
// reaches the total, so the result can be longer than asked by up to one line.
std::string makeLines(std::size_t total, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    int n = 0;
    while (out.size() < total) {
        std::size_t len = rng() % 3000;
        out += std::to_string(n++) + ":" + std::string(len, static_cast<char>('a' + rng() % 26)) + "\n";
    }
    return out;
}

// Polls a condition that another thread makes true shortly after the one waited for.
template <typename P>
bool eventually(P p, std::chrono::milliseconds t = 20000ms) {
    auto end = std::chrono::steady_clock::now() + t;
    // The condition is tried before the clock, so one that already holds succeeds without
    // sleeping. Running out of time returns false and leaves the failure to the caller's
    // expectation.
    while (!p()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts terminators, so a last line without a newline is not included.
std::size_t lineCount(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Puts back the newline that the clients strip, so the result can be compared with the text that
// was sent.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace

TEST(SshEngineProperties, TypedReaders) {
    Properties p{{"a", "4"}, {"b", "four"}, {"c", " 4"}, {"d", "-3"}, {"e", "TRUE"}, {"f", "yes"}, {"g", "9999999999"}};
    EXPECT_EQ(SshEngine::getIntValue(p, "a", 2), 4);
    EXPECT_EQ(SshEngine::getIntValue(p, "b", 2), 2);
    // A leading blank makes the value unreadable as a number, so the default 2 comes back and not
    // 4.
    EXPECT_EQ(SshEngine::getIntValue(p, "c", 2), 2);
    EXPECT_EQ(SshEngine::getIntValue(p, "d", 2), -3);
    // 9999999999 is beyond the 32-bit maximum of 2147483647; the reader falls back to the default
    // instead of cutting the value down, while the long reader accepts it.
    EXPECT_EQ(SshEngine::getIntValue(p, "g", 2), 2);
    EXPECT_EQ(SshEngine::getLongValue(p, "g", 2), 9999999999LL);
    EXPECT_EQ(SshEngine::getIntValue(p, "missing", 7), 7);
    EXPECT_TRUE(SshEngine::getBooleanValue(p, "e", false));
    // The default is for a missing key: a value that is present but is not "true" reads as false,
    // even with a default of true.
    EXPECT_FALSE(SshEngine::getBooleanValue(p, "f", true));
    EXPECT_TRUE(SshEngine::getBooleanValue(p, "missing", true));
}

TEST(SshEngineLifecycle, PoolsThreadsAndCleanShutdown) {
    common::Log::isInfoEnabled();  // the logging context's own thread and descriptors come first
    const int fdsBefore = openDescriptorCount();
    const int threadsBefore = threadCount();
    {
        auto engine = startedEngine({{"mirvane.config.transfer.threads", "4"}});
        ASSERT_TRUE(engine->isStarted());
        auto transfer = engine->getTransferPool()->threads();
        ASSERT_EQ(transfer.size(), 4u);
        EXPECT_EQ(transfer[0]->getName(), "SSHD-TRANSFER-1");
        EXPECT_EQ(transfer[3]->getName(), "SSHD-TRANSFER-4");
        EXPECT_TRUE(transfer[0]->isPermanent());
        EXPECT_EQ(transfer[0]->getMaxChannels(), 1000);
        EXPECT_EQ(engine->getConnectPool()->threads().size(), 1u);
        EXPECT_EQ(engine->getConnectPool()->threads()[0]->getName(), "SSHD-CONNECT-1");
        EXPECT_EQ(engine->getAcceptPool()->threads()[0]->getName(), "SSHD-ACCEPT-1");

        int ran = 0;
        // The first hook throws on purpose, after counting itself; the second must still run,
        // which brings the count to 2.
        engine->addShutdownHook([&] {
            ++ran;
            throw common::IOException("ignored");
        });
        engine->addShutdownHook([&] { ++ran; });
        auto started = std::chrono::steady_clock::now();
        engine->shutdownNow(false, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(ran, 2);
        EXPECT_FALSE(engine->isStarted());
        // A second shutdown repeats the steps on pools whose threads have ended: no waiting.
        started = std::chrono::steady_clock::now();
        engine->shutdownNow(true, 5000);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // Hooks stay registered after a shutdown, so both run again and the count goes from 2 to
        // 4.
        EXPECT_EQ(ran, 4);
        // And it starts again with new pools.
        EXPECT_TRUE(engine->startup({}));
        // Start-up reads the properties it is given now: the earlier setting of 4 transfer threads
        // is gone and the default of 2 applies.
        EXPECT_EQ(engine->getTransferPool()->threads().size(), 2u);
        engine->shutdownNow(false, 0);
    }
    // The block has ended, so the engine and the thread handles taken from it are released before
    // the counts are compared with the baseline.
    EXPECT_EQ(threadCountAfterJoins(threadsBefore), threadsBefore);
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

TEST(SshEngineConnect, EchoesLinesWithLeftoversAndPartialWrites) {
    EchoServer server(4096);  // a small receive buffer at the peer forces partial writes
    auto engine = startedEngine();
    auto ctx = std::make_shared<LineContext>();
    auto future = engine->connect("127.0.0.1", server.port(), ctx, 5000);
    EXPECT_EQ(future->getHost(), "127.0.0.1");
    EXPECT_EQ(future->getPort(), server.port());
    auto client = ctx->client(0);
    ASSERT_TRUE(client->waitConnected());
    auto conn = client->connection();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->getSocketChannel()->getTcpNoDelay());
    EXPECT_FALSE(conn->getSocketChannel()->isBlocking());
    EXPECT_EQ(conn->getRemoteAddress().port, server.port());
    // The protocol side is told of the connection on a transfer thread, not on the thread that
    // called connect.
    EXPECT_EQ(client->connectThread().rfind("SSHD-TRANSFER-", 0), 0u);
    // Shrinks the sending side too, so the 1 MiB below has to leave in many partial writes.
    conn->getSocketChannel()->setSendBufferSize(4096);

    const std::string data = makeLines(1 << 20, 1);
    client->send(data);
    // Waits for the number of lines first; the comparison after it then checks content and order.
    ASSERT_TRUE(client->waitFor([&](const auto& l) { return l.size() == lineCount(data); }, 60s));
    EXPECT_EQ(joined(client->lines()), data);
    // Every buffer goes back to the pool once drained (the read event that delivered the last
    // line returns its buffer just after the line is seen).
    auto pool = engine->getContext().getBufferPool();
    EXPECT_TRUE(eventually([&] { return pool->getFreeBuffers() == pool->getCreated(); }))
        << pool->getFreeBuffers() << " of " << pool->getCreated();
    engine->shutdownNow(false, 0);
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(client->closes(), 1);
}

TEST(SshEngineConnect, ManyConcurrentConnectionsAcrossTransferThreads) {
    EchoServer server;
    auto engine = startedEngine();
    auto ctx = std::make_shared<LineContext>();
    constexpr int kConnections = 40;
    std::vector<std::string> payloads;
    for (int i = 0; i < kConnections; ++i) {
        engine->connect("127.0.0.1", server.port(), ctx, 5000);
        // A different seed for each connection makes the payloads differ, so bytes delivered to
        // the wrong connection would show up in the comparison.
        payloads.push_back(makeLines(256 << 10, static_cast<unsigned>(i + 10)));
    }
    std::set<std::string> threads;
    for (int i = 0; i < kConnections; ++i) {
        ASSERT_TRUE(ctx->client(i)->waitConnected());
        threads.insert(ctx->client(i)->connectThread());
        // All payloads are sent before any echo is awaited, so the connections carry traffic at
        // the same time.
        ctx->client(i)->send(payloads[i]);
    }
    // The set must hold exactly the two default transfer threads, which shows that connections are
    // spread over both.
    EXPECT_EQ(threads, (std::set<std::string>{"SSHD-TRANSFER-1", "SSHD-TRANSFER-2"}));
    for (int i = 0; i < kConnections; ++i) {
        auto c = ctx->client(i);
        ASSERT_TRUE(c->waitFor([&](const auto& l) { return l.size() == lineCount(payloads[i]); }, 60s)) << i;
        EXPECT_EQ(joined(c->lines()), payloads[i]) << i;
    }
    // Shutting down with every connection open closes each once.
    std::vector<std::shared_ptr<SocketChannel>> channels;
    // Keeps the channels themselves, so their state can still be checked after the shutdown.
    for (int i = 0; i < kConnections; ++i) channels.push_back(ctx->client(i)->connection()->getSocketChannel());
    engine->shutdownNow(false, 0);
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_TRUE(ctx->client(i)->waitClosed());
        EXPECT_EQ(ctx->client(i)->closes(), 1);
        EXPECT_FALSE(channels[i]->isOpen());
    }
}

TEST(SshEngineConnect, PeerResetAndEndOfStreamCloseOnceWithoutSignal) {
    // The first round ends the connection by stopping the server, the second by a reset in the
    // middle of writes; both must lead to a single close.
    for (bool reset : {false, true}) {
        EchoServer server;
        auto engine = startedEngine();
        auto ctx = std::make_shared<LineContext>();
        engine->connect("127.0.0.1", server.port(), ctx, 5000);
        auto client = ctx->client(0);
        ASSERT_TRUE(client->waitConnected());
        client->send("hello\n");
        // One echoed line proves that the connection works in both directions before it is broken.
        ASSERT_TRUE(client->waitFor([](const auto& l) { return l.size() == 1; }));
        auto channel = client->connection()->getSocketChannel();
        // The number is noted while the channel is open, so the system can be asked about it
        // directly after the close.
        int fd = channel->fdForTests();
        if (reset) {
            server.resetAll();
            // Keep writing into the reset socket: an error, never SIGPIPE.
            for (int i = 0; i < 50 && client->closes() == 0; ++i) {
                client->send(std::string(10000, 'x') + "\n");
                std::this_thread::sleep_for(10ms);
            }
        } else {
            server.stop();
        }
        ASSERT_TRUE(client->waitClosed()) << (reset ? "reset" : "eof");
        // Leaves time for a wrong second close to arrive before the count is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(client->closes(), 1);
        EXPECT_FALSE(channel->isOpen());
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is gone
        engine->shutdownNow(false, 0);
        // Shutting down the engine must not report the finished connection once more.
        EXPECT_EQ(client->closes(), 1);
    }
}

TEST(SshEngineConnect, FailuresCloseTheSocketAndReachTheCaller) {
    auto engine = startedEngine();
    auto ctx = std::make_shared<LineContext>();
    ClosedPort closed;
    // Taken after the engine and the closed port exist, so their own descriptors belong to the
    // baseline and a difference means a failed connect left a socket open.
    const int fdsBefore = openDescriptorCount();
    // Nobody listens.
    EXPECT_THROW(engine->connect("127.0.0.1", closed.port(), ctx, 2000), common::IOException);
    // A name that does not resolve.
    EXPECT_THROW(engine->connect("no-such-host.invalid", 22, ctx, 2000), common::IOException);
    // A listener whose backlog is full never completes the handshake: the time-out applies.
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 0);
    // The address was bound with port 0, so the system chose the port; it is read back here for
    // the connects below.
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // These connects take up the small backlog. They are non-blocking, so those that get no answer
    // do not hold up the test.
    for (int i = 0; i < 8; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(100ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(engine->connect("127.0.0.1", ntohs(a.sin_port), ctx, 300), common::SocketTimeoutException);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bounds show that the 300 ms time-out was really waited for, with some slack for
    // the clock; the upper one that it ended the wait.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
    // Closed by hand, since the descriptor count below must match the baseline again.
    for (int f : fillers) ::close(f);
    ::close(l);
    {  // A protocol side that cannot be made: the half-open socket is closed as well.
        EchoServer server;
        auto broken = std::make_shared<TestContext>();
        // The factory fails after the socket has connected, and its exception must reach the
        // caller with its own type.
        broken->make = [](const std::shared_ptr<ConnectRequestFuture>&) -> std::shared_ptr<ProtocolEngine> {
            throw common::IllegalStateException("no engine");
        };
        EXPECT_THROW(engine->connect("127.0.0.1", server.port(), broken, 2000), common::IllegalStateException);
    }
    // No failed attempt may have made a protocol side in the shared context.
    EXPECT_EQ(ctx->count(), 0u);
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
    engine->shutdownNow(false, 0);
    // A new baseline, because stopping the engine gives up descriptors of its own that the earlier
    // count included.
    const int fdsStopped = openDescriptorCount();
    {  // A stopped engine takes no connection and starts no thread for one.
        EchoServer server;
        try {
            engine->connect("127.0.0.1", server.port(), ctx, 2000);
            ADD_FAILURE() << "connected through a stopped engine";
        } catch (const common::IOException& e) {
            EXPECT_EQ(e.getMessage(), "The SSH engine is not started");
        }
        EXPECT_TRUE(engine->getTransferPool()->threads().empty());
    }
    EXPECT_EQ(openDescriptorCount(), fdsStopped);
}

#include "nio/ScriptedPeer.h"

TEST(SshEngineConnect, PortsOutsideTheRangeAreRefusedNotNarrowed) {
    auto engine = startedEngine();
    ScriptedPeer proxy({{1, ""}}, false);
    const int fdsBefore = openDescriptorCount();
    auto direct = std::make_shared<LineContext>();
    // Cut to 16 bits, 65536 would become 0, -22 would become 65514 and 112637 would become 47101,
    // so a narrowed port could quietly reach another service.
    for (int port : {0, -22, 65536, 112637}) {
        try {
            engine->connect("127.0.0.1", port, direct, 2000);
            ADD_FAILURE() << "port " << port << " accepted";
        } catch (const common::IllegalArgumentException& e) {
            EXPECT_EQ(e.getMessage(), "Port " + std::to_string(port) + " is out of range (1 to 65535)");
        }
    }
    // Through a proxy: the target port, and the proxy's own port; the proxy hears nothing.
    auto proxied = std::make_shared<LineContext>();
    proxied->setProxyType(common::ProxyType::SOCKS5);
    proxied->setProxyHostname("127.0.0.1");
    proxied->setProxyPort(proxy.port());
    EXPECT_THROW(engine->connect("target", 112637, proxied, 2000), common::IllegalArgumentException);
    // Cut to 16 bits this is the real proxy port again, so a narrowing connect would reach the
    // listening peer instead of failing.
    proxied->setProxyPort(proxy.port() + 65536);
    try {
        engine->connect("target", 22, proxied, 2000);
        ADD_FAILURE() << "proxy port accepted";
    } catch (const common::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "Proxy port " + std::to_string(proxy.port() + 65536) + " is out of range (1 to 65535)");
    }
    // Empty for both attempts: the ports are checked before anything is sent to the proxy.
    EXPECT_EQ(proxy.received(), "");
    EXPECT_EQ(direct->count() + proxied->count(), 0u);
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
    engine->shutdownNow(false, 0);
}

TEST(SshEngineConnect, TunnelBytesThatCameWithTheProxyAnswerReachTheProtocol) {
    // The proxy's head and the server's first line arrive in one packet, and the server then
    // waits for us: the line must come out of the bytes read with the head.
    const std::string head = "CONNECT target:22 HTTP/1.0\r\nUser-Agent: MirvaneVelmora/" + SshEngine::getVersion() +
                             "\r\nPragma: No-Cache\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n\r\n";
    // The expected request serves only for its length, which is the byte count in the script's
    // step. The answer joins the proxy's head and the server's first line in one string, so that
    // they travel together.
    ScriptedPeer proxy({{head.size(), "HTTP/1.0 200 Connection established\r\n\r\nSSH-2.0-scripted\r\n"}}, false);
    auto engine = startedEngine();
    auto ctx = std::make_shared<LineContext>();
    ctx->setProxyType(common::ProxyType::HTTP);
    ctx->setProxyHostname("127.0.0.1");
    ctx->setProxyPort(proxy.port());
    auto future = engine->connect("target", 22, ctx, 5000);
    // The socket went to the proxy, but the future names the server asked for: its host key is
    // checked against that name.
    EXPECT_EQ(future->getHost(), "target");
    EXPECT_EQ(future->getPort(), 22);
    auto client = ctx->client(0);
    ASSERT_TRUE(client->waitFor([](const auto& l) { return !l.empty(); }, 20s));
    // Lines are split at the newline alone, so the carriage return stays.
    EXPECT_EQ(client->lines()[0], "SSH-2.0-scripted\r");
    engine->shutdownNow(false, 0);
}

TEST(SshEngineLifecycle, FailedStartUpUndoesItselfAndMonitorStops) {
    common::Log::isInfoEnabled();
    const int threadsBefore = threadCount();
    {
        // The thread-dump monitor is started by "TRUE" in any case and stopped by the shutdown.
        auto engine = startedEngine({{"mirvane.threadDump", "TRUE"}, {"mirvane.threadDumpInterval", "20"}});
        // Two transfer threads, one connect thread, one accept thread and the monitor make five.
        EXPECT_EQ(threadCount(), threadsBefore + 5);
        auto started = std::chrono::steady_clock::now();
        engine->shutdownNow(false, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    EXPECT_EQ(threadCountAfterJoins(threadsBefore), threadsBefore);
    {
        // No descriptor left for a selector: the start-up fails, cleans up and can be retried.
        rlimit old{};
        getrlimit(RLIMIT_NOFILE, &old);
        rlimit tight = old;
        // The limit applies to descriptor numbers, so with the open ones packed from 0 this leaves
        // two free, too few for the engine's selectors. Only the soft limit is lowered, which lets
        // the process raise it again.
        tight.rlim_cur = static_cast<rlim_t>(openDescriptorCount() + 2);
        auto engine = std::make_shared<SshEngine>();
        setrlimit(RLIMIT_NOFILE, &tight);
        bool ok = engine->startup({});
        // Restored before the first expectation, so that reporting and the retry below can open
        // descriptors.
        setrlimit(RLIMIT_NOFILE, &old);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(engine->isStarted());
        // The system's own error is kept as the cause.
        const std::string cause = common::printableErrorChain(engine->getStartupError());
        EXPECT_NE(cause.find(std::strerror(EMFILE)), std::string::npos) << cause;
        EXPECT_EQ(threadCountAfterJoins(threadsBefore), threadsBefore);
        // The same engine object is used again, so the failed attempt must not have left it half
        // started.
        EXPECT_TRUE(engine->startup({}));
        engine->shutdownNow(false, 0);
    }
}

#include "nio/ClientConnector.h"

TEST(SshEngineLifecycle, DefaultInstanceStartsOnceAndRestarts) {
    auto first = SshEngine::getDefaultInstance();
    ASSERT_TRUE(first->isStarted());
    // A second request while the engine runs returns the same object and does not make another.
    EXPECT_EQ(SshEngine::getDefaultInstance(), first);
    first->shutdownNow(false, 0);
    EXPECT_FALSE(first->isStarted());
    // A stopped default instance is started again by the next request.
    auto again = SshEngine::getDefaultInstance();
    EXPECT_EQ(again, first);
    EXPECT_TRUE(again->isStarted());
}

TEST(SshEngineLifecycle, ConnectPoolFinishesConnectorsAndCancelsTheirKeys) {
    struct Connector : ClientConnector {
        bool finishConnect(const std::shared_ptr<SelectionKey>& key) override {
            // The plain fields are written before the atomic flag. The test reads them after it
            // has seen the flag set, so this order keeps the two threads from racing on them.
            finishedOn = common::Threads::currentName();
            seenValid = key->isValid();
            done = true;
            // Returning true reports the connect as finished, after which the key is cancelled and
            // the thread's load falls back to 0.
            return true;
        }
        std::string finishedOn;
        std::atomic<bool> done{false};
        bool seenValid = false;
    };
    EchoServer server;
    auto engine = startedEngine();
    auto channel = SocketChannel::open();
    // Connected in blocking mode first, so the channel is writable at once and the connect thread
    // gets its event without delay.
    channel->connect("127.0.0.1", server.port(), 2000);
    // The channel has to be non-blocking before it is registered with a selector.
    channel->configureBlocking(false);
    auto connector = std::make_shared<Connector>();
    auto thread = engine->getConnectPool()->selectNextThread();
    thread->registerChannel(channel, OP_WRITE, connector);
    ASSERT_TRUE(eventually([&] { return connector->done.load(); }));
    EXPECT_EQ(connector->finishedOn, "SSHD-CONNECT-1");
    EXPECT_TRUE(connector->seenValid);
    EXPECT_TRUE(eventually([&] { return thread->getThreadLoad() == 0; }));  // the key was cancelled
    engine->shutdownNow(false, 0);
}
