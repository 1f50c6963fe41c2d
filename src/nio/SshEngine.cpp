/*
 * Opens client sockets on the caller's thread, then lets selector threads watch them and queued
 * tasks move their data. connect finishes the TCP connection and any proxy handshake before
 * registerClientConnection joins channel, connection and protocol engine and gives them to one
 * transfer thread. That thread switches a ready key's interest off and queues a
 * SocketReadWriteTask, which does the reads and writes and then has the key re-armed. startup must
 * have made the pools before a handler can be registered, and shutdownNow stops them again. The
 * pool pointers and the start-up error are shared under lock_, while started_ is atomic and can be
 * read without it.
 */
#include "nio/SshEngine.h"

#include <sys/utsname.h>

#include <chrono>
#include <climits>

#include "common/logger/Log.h"
#include "common/util/Exceptions.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"
#include "common/util/Threads.h"
#include "common/util/Utils.h"
#include "nio/ClientConnector.h"
#include "nio/PomVersion.h"
#include "nio/ProxyHandshakes.h"

namespace quorlin::nio {

using common::IOException;
using common::Log;

// ---------------------------------------------------------------------------------------------
// Context

std::shared_ptr<common::ByteBufferPool> SshEngineContext::getBufferPool() {
    // Makes the test and the creation one step, so two threads asking first at the same moment get
    // the same pool. The size, 69632 by default, is fixed from then on.
    std::lock_guard<std::mutex> lock(lock_);
    if (!bufferPool_) bufferPool_ = std::make_shared<common::ByteBufferPool>(static_cast<std::size_t>(bufferSize_));
    return bufferPool_;
}

// The result is a separate list in the order of the map's keys; later changes to the map do not
// show in it.
std::vector<std::shared_ptr<ListeningInterface>> SshEngineContext::getListeningInterfaces() const {
    std::vector<std::shared_ptr<ListeningInterface>> out;
    for (auto& [name, li] : listeningInterfaces_) out.push_back(li);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Pool behaviours

class SshEngine::TransferSelectorThread : public SelectorThreadImpl {
public:
    explicit TransferSelectorThread(SshEngine* engine) : engine_(engine) {}
    std::string getName() override { return engine_->context_.getThreadNamePrefix() + "-TRANSFER"; }
    // Runs on the selector thread, so it does no socket I/O itself: it silences the key and passes
    // the work to the handler's queue. The key stays silent until doTask has it re-armed.
    void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread&) override {
        if (!key->isValid()) return;
        auto attachment = key->attachment();
        // The cast gives null both for a missing attachment and for one of another type, so both
        // end in the exception below, with the key already cancelled.
        auto handler = std::dynamic_pointer_cast<SocketHandler>(attachment);
        if (!handler) {
            key->cancel();
            throw common::IllegalStateException("A transfer key without a socket handler");
        }
        // Nothing more is reported for the channel until the task re-arms it.
        key->interestOps(0);
        if (Log::isTraceEnabled()) {
            int ready = key->readyOps();
            Log::trace("Processing {}{}{}", handler->getName(), (ready & OP_READ) ? " READ" : "",
                       (ready & OP_WRITE) ? " WRITE" : "");
        }
        try {
            handler->addTask(std::make_shared<SocketReadWriteTask>(engine_, handler->getConnection(), handler, key));
        } catch (...) {
            // Without its task the channel would never be served again: close it.
            key->cancel();
            // The handler is told first so that it can end its connection. Errors from that call
            // are swallowed, so the channel is still closed below and the caller sees the
            // exception that stopped the task from being queued.
            if (auto* closable = dynamic_cast<SelectorClosable*>(attachment.get())) {
                common::swallowErrors("closing an unserved channel", [&] { closable->closedBySelector(); });
            }
            key->channel()->close();
            throw;
        }
    }

private:
    // A plain back pointer, as an owning one would form a cycle: the engine holds the pools and
    // they hold this object. The engine must therefore outlive the thread's work, which is why its
    // destructor shuts the pools down.
    SshEngine* engine_;
};

class SshEngine::ConnectSelectorThread : public SelectorThreadImpl {
public:
    explicit ConnectSelectorThread(SshEngine* engine) : engine_(engine) {}
    std::string getName() override { return engine_->context_.getThreadNamePrefix() + "-CONNECT"; }
    // A connect key serves for one event only: whether finishConnect returns or throws, the key is
    // cancelled, and a failure is then passed on to the caller.
    void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread&) override {
        auto connector = std::dynamic_pointer_cast<ClientConnector>(key->attachment());
        if (!connector) {
            key->cancel();
            throw common::IllegalStateException("A connect key without a connector");
        }
        try {
            connector->finishConnect(key);
        } catch (...) {
            key->cancel();
            throw;
        }
        key->cancel();
    }

private:
    SshEngine* engine_;
};

class SshEngine::AcceptSelectorThread : public SelectorThreadImpl {
public:
    explicit AcceptSelectorThread(SshEngine* engine) : engine_(engine) {}
    std::string getName() override { return engine_->context_.getThreadNamePrefix() + "-ACCEPT"; }
    void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread&) override {
        if (Log::isTraceEnabled()) {
            // Asking for the pool creates it when no connection has needed it yet, so with tracing
            // on this can be its first use.
            auto pool = engine_->context_.getBufferPool();
            Log::trace(std::to_string(pool->getCreated()) + " direct buffers allocated, " +
                       std::to_string(pool->getFreeBuffers()) + " free");
        }
        // This engine accepts nothing; a key here is dropped.
        key->cancel();
    }

private:
    SshEngine* engine_;
};

// ---------------------------------------------------------------------------------------------
// Read/write task

SshEngine::SocketReadWriteTask::SocketReadWriteTask(SshEngine*, std::shared_ptr<common::SshConnection> connection,
                                                    std::shared_ptr<SocketHandler> handler,
                                                    std::shared_ptr<SelectionKey> key)
    : ConnectionAwareTask(std::move(connection)), handler_(std::move(handler)), key_(std::move(key)) {}

// Writes come before reads in each round, and either event can end the connection by returning
// true. With kMaxRounds at 16, a channel that is still ready after the sixteenth round goes back
// to the selector like an idle one, and its next event queues a new task.
void SshEngine::SocketReadWriteTask::doTask() {
    bool finished = false;
    int ready = key_->readyOps();
    // While the channel stays ready the task goes on with further rounds of events (a bounded
    // number, so one busy connection does not keep its worker for ever) before it hands the key
    // back to the selector: each round saved is two thread hand-overs saved.
    for (int round = 0; round < kMaxRounds && ready != 0 && !finished; ++round) {
        // Validity is tested again before each half, because the key may be cancelled while the
        // task runs, for instance by the write just done.
        if (key_->isValid() && (ready & OP_WRITE)) {
            if (Log::isTraceEnabled()) Log::trace("Starting {} WRITE", handler_->getName());
            finished = handler_->processWriteEvent();
        }
        if (key_->isValid() && (ready & OP_READ)) {
            if (Log::isTraceEnabled()) Log::trace("Starting {} READ", handler_->getName());
            // The call stands left of the || on purpose: with the operands swapped, a write that
            // had finished would skip the read. The old value still counts, so a read returning
            // false does not undo a finished write.
            finished = handler_->processReadEvent() || finished;
        }
        if (finished || !key_->isValid()) break;
        // Asks only for what the handler wants at this moment. If its output has backed up,
        // wantsRead is false, and with data still to send the mask is OP_WRITE alone, so waiting
        // input does not start another round.
        ready = key_->channel()->readyNow((handler_->wantsRead() ? OP_READ : 0) | (handler_->wantsWrite() ? OP_WRITE : 0));
    }
    // A finished handler has its key cancelled and is not re-armed. A key that became invalid
    // without finishing goes on below, where the queued operation finds it invalid and returns.
    if (finished) {
        key_->cancel();
        return;
    }
    auto thread = handler_->getSelectorThread();
    if (!thread) throw common::IllegalStateException("Socket handler has no selector thread");
    // The operation may run after this task is gone, so it captures its own shared references
    // rather than the task's members.
    auto key = key_;
    auto handler = handler_;
    // The wishes are read when the operation runs, not when it is queued, so output added in
    // between is still seen. Wanting both gives OP_READ | OP_WRITE; wanting neither gives 0, which
    // leaves the key silent.
    thread->addSelectorOperation([key, handler] {
        if (!key->isValid()) return;
        const bool write = handler->wantsWrite();
        const bool read = handler->wantsRead();
        const int ops = (read ? OP_READ : 0) | (write ? OP_WRITE : 0);
        if (Log::isTraceEnabled())
            Log::trace("{} has state ops={} {}", handler->getName(), ops,
                       read && write ? "READ/WRITE" : read ? "READ" : write ? "WRITE" : "NONE");
        key->interestOps(ops);
    });
}

// ---------------------------------------------------------------------------------------------
// Engine

SshEngine::SshEngine() : context_(this) {}

SshEngine::~SshEngine() {
    // An exception leaving a destructor would end the process, so errors stop here. The pools are
    // tested beside started_ because a start can fail after some of them were made.
    common::swallowErrors("engine shutdown", [this] {
        if (started_.load() || transferPool_ || connectPool_ || acceptPool_) shutdownNow(false, 0);
    });
}

const std::string& SshEngine::getVersion() { return PomVersion::getVersion("mirvane-velmora-common"); }

std::shared_ptr<SshEngine> SshEngine::getDefaultInstance() {
    // Never destroyed: its shutdown hook ends its threads at exit. Were this reference released by
    // the exit handlers, a connection still closing would hold the last one and destroy the engine
    // on one of the engine's own selector threads, inside that selector's lock.
    static auto* classLock = new std::mutex();
    static auto* instanceSlot = new std::shared_ptr<SshEngine>();
    // Held through startup as well, so callers arriving during the first start wait for its result
    // instead of starting the engine twice. The instance stays in its slot after a failure, and
    // the next call tries to start the same one again.
    std::lock_guard<std::mutex> lock(*classLock);
    auto& instance = *instanceSlot;
    if (!instance) instance = std::make_shared<SshEngine>();
    // A start that failed (the first or a restart) is reported with its cause, every time: an
    // engine without threads would fail every connect with no word why.
    if (!instance->isStarted() && !instance->startup())
        throw IOException("Failed to start SSH engine", instance->getStartupError());
    return instance;
}

// A missing key and text that is no number both give def, so a mistyped setting does not stop the
// start. The range of a parsed number is not checked here.
std::int32_t SshEngine::getIntValue(const Properties& p, const std::string& key, std::int32_t def) {
    auto it = p.find(key);
    if (it == p.end()) return def;
    try {
        return common::text::parseInt(it->second);
    } catch (const common::NumberFormatException&) {
        return def;
    }
}

// The 64-bit form of getIntValue, used for times in milliseconds, with the same fallback to def.
std::int64_t SshEngine::getLongValue(const Properties& p, const std::string& key, std::int64_t def) {
    auto it = p.find(key);
    if (it == p.end()) return def;
    try {
        return common::text::parseLong(it->second);
    } catch (const common::NumberFormatException&) {
        return def;
    }
}

// def counts only when the key is missing. A value that is present must be "true" in any case of
// letters: "TRUE" gives true, while "yes" gives false even if def is true.
bool SshEngine::getBooleanValue(const Properties& p, const std::string& key, bool def) {
    auto it = p.find(key);
    if (it == p.end()) return def;
    return common::text::equalsIgnoreCase(it->second, "true");
}

bool SshEngine::startup() {
    // The overload called next takes the same lock again, which works only because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return startup(common::SystemProperties::snapshot());
}

// Reports failure by returning false and keeping the exception for getStartupError; what had been
// made by then is taken down first.
bool SshEngine::startup(const Properties& properties) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Cleared first, so that after a successful restart the error of an earlier attempt is not
    // reported.
    startupError_ = nullptr;
    try {
        if (Log::isInfoEnabled()) {
            utsname u{};
            uname(&u);
            Log::info("Product version: " + getVersion());
            Log::info(std::string("C++ runtime: ") + __VERSION__);
            Log::info(std::string("OS: ") + u.sysname + " " + u.machine);
            Log::info("Configuring SSH engine");
            Log::info("Configuration complete");
        }
        // The hook holds the engine weakly: it must not keep a dropped engine alive.
        std::weak_ptr<SshEngine> weak = weak_from_this();
        // Copied because the hook runs long after this call, when the caller's map may be gone.
        Properties hookProperties = properties;
        shutdownHook_ = common::ShutdownHooks::add("SshEngine", [weak, hookProperties] {
            if (auto engine = weak.lock()) {
                if (Log::isInfoEnabled()) Log::info("The system is shutting down");
                engine->shutdownNow(false, getLongValue(hookProperties, "mirvane.config.shutdown.defaultGracePeriod", 5000));
            }
        });
        // Only the thread count has a key of its own for each pool; the other three settings are
        // shared by all three. With nothing set, the transfer pool gets 2 threads, 1000 channels
        // per thread, and 1 for both idle values; "mirvane.config.transfer.threads" set to "4"
        // changes just the 2.
        auto makePool = [&](std::shared_ptr<SelectorThreadImpl> impl, const char* key, int threads) {
            int t = getIntValue(properties, key, threads);
            int c = getIntValue(properties, "mirvane.config.channelsPerThread", context_.getMaximumChannelsPerThread());
            int p = getIntValue(properties, "mirvane.config.idlePeriod", context_.getIdleServicePeriod());
            int e = getIntValue(properties, "mirvane.config.idleEvents", context_.getIdleServiceEvents());
            return SelectorThreadPool::create(std::move(impl), t, c, p, e);
        };
        connectPool_ = makePool(std::make_shared<ConnectSelectorThread>(this), "mirvane.config.connect.threads",
                                context_.getPermanentConnectThreads());
        transferPool_ = makePool(std::make_shared<TransferSelectorThread>(this), "mirvane.config.transfer.threads",
                                 context_.getPermanentTransferThreads());
        acceptPool_ = makePool(std::make_shared<AcceptSelectorThread>(this), "mirvane.config.accept.threads",
                               context_.getPermanentAcceptThreads());
        // Set only once all three pools exist, and before the monitor starts, since its loop ends
        // as soon as it finds the flag false.
        started_ = true;
        if (getBooleanValue(properties, "mirvane.threadDump", false)) startMonitor(properties);
        return true;
    } catch (...) {
        // Saved before the clean-up, which may raise errors of its own; those are swallowed, so
        // the caller gets the first cause.
        startupError_ = std::current_exception();
        if (Log::isInfoEnabled()) Log::info("The engine failed to start", std::current_exception());
        common::swallowErrors("engine start-up", [this] { shutdownNow(false, 0); });
        return false;
    }
}

void SshEngine::startMonitor(const Properties& properties) {
    // A monitor from an earlier run must be joined before the assignment below: assigning to a
    // std::thread that is still joinable ends the process.
    if (monitor_.joinable()) monitor_.join();
    monitor_ = common::Threads::start("ThreadMonitor", [this, properties] {
        while (started_.load()) {
            std::int64_t interval = getLongValue(properties, "mirvane.threadDumpInterval", 300000);
            // A negative interval ends the monitor before its first dump. Without the setting it
            // waits 300000 ms, five minutes, between dumps.
            if (interval < 0) return;
            std::unique_lock<std::mutex> lock(monitorLock_);
            // The condition lets shutdownNow cut the wait short, and a spurious wake-up just goes
            // on waiting. The lock is released before the dump, so a shutdown need not wait for
            // the dump to get monitorLock_.
            monitorCv_.wait_for(lock, std::chrono::milliseconds(interval), [this] { return !started_.load(); });
            lock.unlock();
            Log::raw(Log::Level::INFO, common::Utils::generateThreadDump({}), true);
        }
    });
}

// Works from the outside in: accepting stops, the transfer channels are closed, the registered
// tasks run, and the connect and transfer threads end last, so those threads have not yet been
// asked to stop while the tasks run. Each pool is tested for null because a failed start may have
// made only some.
void SshEngine::shutdownNow(bool /*graceful*/, std::int64_t /*gracePeriodMs*/) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::exception_ptr failure;
    try {
        if (acceptPool_) acceptPool_->shutdown();
        if (transferPool_) transferPool_->closeAllChannels();
        if (shutdownHook_) {
            common::swallowErrors("removing the engine's shutdown hook", [&] { common::ShutdownHooks::remove(*shutdownHook_); });
            // Emptied so that a second shutdown, such as the destructor's after an explicit one,
            // does not remove the same hook again.
            shutdownHook_.reset();
        }
        std::vector<std::function<void()>> tasks;
        {
            // The tasks are copied and then run without tasksLock_, so a task may itself call
            // addShutdownHook without a deadlock. A task added that way is not in the copy and
            // does not run in this pass.
            std::lock_guard<std::mutex> tlock(tasksLock_);
            tasks.assign(shutdownTasks_.begin(), shutdownTasks_.end());
        }
        for (auto& task : tasks) {
            try {
                task();
            } catch (const std::exception&) {
                // An ordinary failure of one task does not stop the others.
            }
        }
        // Both pools' threads are asked to stop before either is waited for.
        if (connectPool_) connectPool_->beginShutdown();
        if (transferPool_) transferPool_->beginShutdown();
        if (connectPool_) connectPool_->shutdown();
        if (transferPool_) transferPool_->shutdown();
    } catch (...) {
        // Kept until the flag is cleared and the monitor has ended, and only then thrown on to the
        // caller.
        failure = std::current_exception();
    }
    started_ = false;
    {
        // Taking the lock closes a gap: the monitor is then either waiting, and gets the signal,
        // or has yet to test started_, and finds it false. Without it the signal could fall
        // between that test and the wait, and the join below would last a whole interval.
        std::lock_guard<std::mutex> mlock(monitorLock_);
        monitorCv_.notify_all();
    }
    // A thread cannot join itself, so a shutdown running on the monitor thread skips the join.
    if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();
    if (failure) std::rethrow_exception(failure);
}

// Tasks run in the order they were added. They stay in the list after a shutdown, so they run
// again at the next one.
void SshEngine::addShutdownHook(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(tasksLock_);
    shutdownTasks_.push_back(std::move(task));
}

// Returns a shared reference taken under the engine's lock, so a caller on another thread waits
// while a start or shutdown is running, and the pool it gets stays alive while it is used. The
// result is null before the first start.
std::shared_ptr<SelectorThreadPool> SshEngine::getTransferPool() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return transferPool_;
}
std::shared_ptr<SelectorThreadPool> SshEngine::getConnectPool() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return connectPool_;
}
std::shared_ptr<SelectorThreadPool> SshEngine::getAcceptPool() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return acceptPool_;
}

// ---------------------------------------------------------------------------------------------
// Connections

std::shared_ptr<ConnectRequestFuture> SshEngine::connect(const std::string& host, std::int32_t port,
                                                         const std::shared_ptr<ProtocolContext>& context,
                                                         std::int64_t timeoutMs) {
    // Keeps two addresses apart: where the socket goes and which server is wanted. For port 22
    // through a proxy on port 1080, the socket connects to 1080 and the handshake asks for 22.
    const bool direct = context->getProxyType() == common::ProxyType::NONE;
    const std::string connectHost = direct ? host : context->getProxyHostname();
    const std::int32_t connectPort = direct ? port : context->getProxyPort();
    // The server's port is checked even when a proxy is used, and both checks come before the
    // channel is opened, so a bad port opens no socket.
    ProxyHandshakes::checkPort(port, "Port");
    if (!direct) ProxyHandshakes::checkPort(connectPort, "Proxy port");
    const auto timeout = static_cast<std::int32_t>(timeoutMs);

    // The channel is owned here until it is registered: every failure below closes it.
    auto channel = SocketChannel::open();
    channel->connect(connectHost, connectPort, timeout);
    std::vector<std::uint8_t> tunnelBytes;
    if (!direct) {
        // A proxy that accepts and never answers must not hold the caller past its time-out.
        channel->setIoTimeout(timeout);
        tunnelBytes = processOpenSocket(*channel, *context, host, port);
        channel->setIoTimeout(0);
    }
    // The handshake above needed a blocking channel; from registration on, a selector thread
    // serves it and must not be held up by one connection.
    channel->configureBlocking(false);
    // The future names the server the caller asked for, also through a proxy: the host key is
    // checked against that name, never against the proxy's.
    auto future = std::make_shared<ConnectRequestFuture>(host, port);
    registerClientConnection(context, channel, future, tunnelBytes);
    return future;
}

std::vector<std::uint8_t> SshEngine::processOpenSocket(SocketChannel& channel, ProtocolContext& context,
                                                       const std::string& host, std::int32_t port) {
    // Only the HTTP handshake can hand back bytes read past the proxy's answer; the SOCKS branches
    // return an empty list. The return after the switch is for a value that is none of the
    // enumerators.
    switch (context.getProxyType()) {
        case common::ProxyType::NONE: return {};
        case common::ProxyType::SOCKS4: ProxyHandshakes::sendSOCKS4ProxyRequest(channel, context, host, port); return {};
        case common::ProxyType::SOCKS5: ProxyHandshakes::sendSOCKS5ProxyRequest(channel, context, host, port); return {};
        case common::ProxyType::HTTP: return ProxyHandshakes::sendHTTPProxyRequest(channel, context, host, port);
    }
    return {};
}

std::shared_ptr<ProtocolEngine> SshEngine::registerClientConnection(const std::shared_ptr<ProtocolContext>& context,
                                                                    const std::shared_ptr<SocketChannel>& channel,
                                                                    const std::shared_ptr<ConnectRequestFuture>& future,
                                                                    const std::vector<std::uint8_t>& initialInput) {
    auto factory = context->getSocketConnectionFactory();
    if (!factory) factory = std::make_shared<DefaultSocketConnectionFactory>();
    auto connection = factory->createSocketConnection(*context, channel->getLocalAddress(), channel->getRemoteAddress());
    auto engine = context->createEngine(future);
    // Checked before initialize, so a connection is not set up or registered without a protocol
    // engine.
    if (!engine) throw common::IllegalStateException("The protocol context made no protocol engine");
    connection->initialize(engine, *this, channel);
    // Must come before the registration: once registered, the connection can get a read event on
    // another thread, and the early bytes have to be in place ahead of anything read from the
    // socket.
    connection->setInitialInput(initialInput);
    registerHandler(connection, channel);
    return engine;
}

void SshEngine::registerHandler(const std::shared_ptr<SocketHandler>& handler,
                                const std::shared_ptr<SelectableChannel>& channel) {
    // A missing pool leads to a null thread, which the other overload turns into the exception, so
    // both cases are reported in one place.
    auto pool = getTransferPool();
    std::shared_ptr<SelectorThread> thread = pool ? pool->selectNextThread() : nullptr;
    registerHandler(handler, channel, thread);
}

void SshEngine::registerHandler(const std::shared_ptr<SocketHandler>& handler,
                                const std::shared_ptr<SelectableChannel>& channel,
                                const std::shared_ptr<SelectorThread>& thread) {
    // Set before the channel is registered, because the first event may come at once and doTask
    // throws when the handler has no selector thread.
    handler->setThread(thread);
    if (!thread) {
        // An engine whose start failed has no threads: its start's error says why.
        if (!isStarted()) throw IOException("The SSH engine is not started", getStartupError());
        throw IOException("Unable to allocate thread");
    }
    // The handler names its own first interest; a SocketConnection asks for OP_READ | OP_WRITE, so
    // its first write event does not depend on input from the server.
    thread->registerChannel(channel, handler->getInitialOps(), handler, true);
}

}  // namespace quorlin::nio
