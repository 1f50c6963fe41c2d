// The process-wide non-blocking socket engine: three selector thread pools (connect, transfer,
// accept), client connection opening with the proxy handshakes, and the read/write tasks that
// drive every registered socket handler on its ordered queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ssh/ConnectionAwareTask.h"
#include "common/util/ByteBufferPool.h"
#include "nio/Channels.h"
#include "nio/ConnectRequestFuture.h"
#include "nio/ProtocolContext.h"
#include "nio/SelectorThreadPool.h"
#include "nio/SocketConnection.h"
#include "nio/SocketHandler.h"

namespace quorlin::nio {

class SshEngine;

using Properties = std::map<std::string, std::string>;

// A listening interface (an accepting socket served by the accept pool); none is ever added.
class ListeningInterface {
public:
    virtual ~ListeningInterface() = default;
};

class SshEngineContext {
public:
    explicit SshEngineContext(SshEngine* engine) : engine_(engine) {}

    const std::string& getThreadNamePrefix() const { return threadNamePrefix_; }
    int getPermanentAcceptThreads() const { return acceptThreads_; }
    int getPermanentConnectThreads() const { return connectThreads_; }
    int getPermanentTransferThreads() const { return transferThreads_; }
    int getMaximumChannelsPerThread() const { return channelsPerThread_; }
    int getIdleServicePeriod() const { return idlePeriod_; }
    int getIdleServiceEvents() const { return idleEvents_; }
    int getBufferSize() const { return bufferSize_; }
    // The pool of socket buffers, made on first use.
    std::shared_ptr<common::ByteBufferPool> getBufferPool();
    std::vector<std::shared_ptr<ListeningInterface>> getListeningInterfaces() const;
    SshEngine* getEngine() const { return engine_; }

private:
    std::string threadNamePrefix_ = "SSHD";
    int acceptThreads_ = 1;
    int connectThreads_ = 1;
    int transferThreads_ = 2;
    int channelsPerThread_ = 1000;
    int idlePeriod_ = 1;
    int idleEvents_ = 1;
    int bufferSize_ = 69632;
    std::mutex lock_;
    std::shared_ptr<common::ByteBufferPool> bufferPool_;
    std::map<std::string, std::shared_ptr<ListeningInterface>> listeningInterfaces_;
    SshEngine* engine_;
};

class SshEngine : public std::enable_shared_from_this<SshEngine> {
public:
    SshEngine();
    ~SshEngine();
    SshEngine(const SshEngine&) = delete;
    SshEngine& operator=(const SshEngine&) = delete;

    // The default engine, created and started on first use; IOException "Failed to start SSH
    // engine" when its first start-up fails.
    static std::shared_ptr<SshEngine> getDefaultInstance();

    bool startup();
    bool startup(const Properties& properties);
    void shutdownNow(bool graceful, std::int64_t gracePeriodMs);
    void addShutdownHook(std::function<void()> task);
    bool isStarted() const { return started_.load(); }
    // Why the last start-up failed (a thread or a selector that could not be made), or null.
    std::exception_ptr getStartupError() const {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        return startupError_;
    }

    SshEngineContext& getContext() { return context_; }
    std::shared_ptr<SelectorThreadPool> getTransferPool() const;
    std::shared_ptr<SelectorThreadPool> getConnectPool() const;
    std::shared_ptr<SelectorThreadPool> getAcceptPool() const;

    static std::int32_t getIntValue(const Properties& p, const std::string& key, std::int32_t def);
    static std::int64_t getLongValue(const Properties& p, const std::string& key, std::int64_t def);
    static bool getBooleanValue(const Properties& p, const std::string& key, bool def);

    // Opens a client connection (directly or through the context's proxy) in blocking mode,
    // then registers it with a transfer thread. Errors reach the caller; the socket is closed
    // on every error path.
    std::shared_ptr<ConnectRequestFuture> connect(const std::string& host, std::int32_t port,
                                                  const std::shared_ptr<ProtocolContext>& context,
                                                  std::int64_t timeoutMs);
    // The proxy handshake of the context's type; returns tunnel bytes that came with the answer.
    std::vector<std::uint8_t> processOpenSocket(SocketChannel& channel, ProtocolContext& context,
                                                const std::string& host, std::int32_t port);
    std::shared_ptr<ProtocolEngine> registerClientConnection(const std::shared_ptr<ProtocolContext>& context,
                                                             const std::shared_ptr<SocketChannel>& channel,
                                                             const std::shared_ptr<ConnectRequestFuture>& future,
                                                             const std::vector<std::uint8_t>& initialInput = {});
    void registerHandler(const std::shared_ptr<SocketHandler>& handler, const std::shared_ptr<SelectableChannel>& channel);
    void registerHandler(const std::shared_ptr<SocketHandler>& handler, const std::shared_ptr<SelectableChannel>& channel,
                         const std::shared_ptr<SelectorThread>& thread);

    static const std::string& getVersion();

    class TransferSelectorThread;
    class ConnectSelectorThread;
    class AcceptSelectorThread;

    // The read/write work of one ready key, run on the handler's ordered queue.
    class SocketReadWriteTask : public common::ConnectionAwareTask {
    public:
        static constexpr int kMaxRounds = 16;
        SocketReadWriteTask(SshEngine* engine, std::shared_ptr<common::SshConnection> connection,
                            std::shared_ptr<SocketHandler> handler, std::shared_ptr<SelectionKey> key);

    protected:
        void doTask() override;

    private:
        std::shared_ptr<SocketHandler> handler_;
        std::shared_ptr<SelectionKey> key_;
    };

private:
    void shutdownLocked();
    void startMonitor(const Properties& properties);

    SshEngineContext context_;
    std::shared_ptr<SelectorThreadPool> acceptPool_, connectPool_, transferPool_;
    mutable std::recursive_mutex lock_;
    std::optional<std::uint64_t> shutdownHook_;
    std::mutex tasksLock_;
    std::deque<std::function<void()>> shutdownTasks_;
    std::atomic<bool> started_{false};
    std::exception_ptr startupError_;
    std::thread monitor_;
    std::mutex monitorLock_;
    std::condition_variable monitorCv_;
};

}  // namespace quorlin::nio
