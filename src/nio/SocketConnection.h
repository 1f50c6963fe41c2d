// The socket handler of one client connection: it sits between the non-blocking socket served
// by a transfer selector thread and the connection's protocol engine, with read and write
// buffers borrowed from the engine's pool only while they hold bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ssh/SshConnection.h"
#include "common/util/ByteBuffer.h"
#include "common/util/ByteBufferPool.h"
#include "nio/Channels.h"
#include "nio/ProtocolEngine.h"
#include "nio/SocketHandler.h"

namespace quorlin::nio {

class SocketConnection;
class SshEngine;
class SshEngineContext;
class ProtocolContext;

class SocketConnectionFactory {
public:
    virtual ~SocketConnectionFactory() = default;
    virtual std::shared_ptr<SocketConnection> createSocketConnection(ProtocolContext& context,
                                                                     const InetSocketAddress& localAddress,
                                                                     const InetSocketAddress& remoteAddress) = 0;
};

class DefaultSocketConnectionFactory : public SocketConnectionFactory {
public:
    std::shared_ptr<SocketConnection> createSocketConnection(ProtocolContext&, const InetSocketAddress&,
                                                             const InetSocketAddress&) override;
};

class SocketConnection : public SocketHandler,
                         public SelectorClosable,
                         public std::enable_shared_from_this<SocketConnection> {
public:
    SocketConnection() = default;
    ~SocketConnection() override;

    // Stores the protocol engine and the channel and captures both addresses.
    void initialize(std::shared_ptr<ProtocolEngine> protocolEngine, SshEngine& engine,
                    std::shared_ptr<SocketChannel> channel);
    // Bytes of the stream that arrived before the connection was registered (after a proxy
    // answer); offered to the protocol engine before anything read later.
    void setInitialInput(const std::vector<std::uint8_t>& bytes);

    void registrationCompleted(const std::shared_ptr<SelectableChannel>& channel,
                               const std::shared_ptr<SelectionKey>& key,
                               const std::shared_ptr<SelectorThread>& thread) override;
    void setSelectionKey(const std::shared_ptr<SelectionKey>& key) override;
    void addTask(std::shared_ptr<common::ConnectionAwareTask> task) override;
    std::shared_ptr<common::SshConnection> getConnection() override;
    int getInitialOps() override { return OP_READ | OP_WRITE; }
    std::string getName() override;
    std::shared_ptr<SelectorThread> getSelectorThread() override;
    bool processReadEvent() override;
    bool processWriteEvent() override;
    void setThread(std::shared_ptr<SelectorThread> thread) override;
    // False while the protocol engine's output has backed up (ProtocolEngine::wantsToRead).
    bool wantsRead() override;
    bool wantsWrite() override;
    void closedBySelector() override;

    // Closes the socket once; tells the protocol engine when asked to.
    void closeConnection(bool notifyEngine);
    // Asks the selector thread for a write event.
    void flagWrite();
    bool isConnected();
    common::IdleStateManager* getIdleStates();

    const std::shared_ptr<SocketChannel>& getSocketChannel() const { return socketChannel_; }
    const std::shared_ptr<ProtocolEngine>& getProtocolEngine() const { return protocolEngine_; }
    const InetSocketAddress& getRemoteAddress() const { return remoteAddress_; }
    const InetSocketAddress& getLocalAddress() const { return localAddress_; }

    // Number of the ordered queue "SocketConnection.in".
    static int socketQueue();

private:
    common::ByteBufferPool& pool();
    void finishRead();

    std::shared_ptr<SocketChannel> socketChannel_;
    std::shared_ptr<ProtocolEngine> protocolEngine_;
    SshEngineContext* engineContext_ = nullptr;
    std::shared_ptr<common::ByteBufferPool> pool_;
    std::mutex stateLock_;  // guards the thread and key references
    std::shared_ptr<SelectorThread> selectorThread_;
    std::shared_ptr<SelectionKey> selectionKey_;
    std::recursive_mutex lock_;  // the connection's lock, held through every event
    std::unique_ptr<common::ByteBuffer> readBuffer_;
    std::unique_ptr<common::ByteBuffer> writeBuffer_;
    std::deque<std::shared_ptr<SocketWriteCallback>> writeCallbacks_;
    InetSocketAddress remoteAddress_;
    InetSocketAddress localAddress_;
    std::atomic<bool> closed_{false};
};

}  // namespace quorlin::nio
