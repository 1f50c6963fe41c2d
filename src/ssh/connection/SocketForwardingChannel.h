// Channels whose other end is a local socket: data received on the channel waits in the socket
// cache (the channel's receive cache) for the socket, bytes read from the socket wait in the
// channel cache to be sent. The channel is a socket handler of the engine, so that a transfer
// thread could drive its socket like an SSH connection's.
//
// The remote variants are the channels the server opens for a connection that reached a port
// ("forwarded-tcpip") or a socket path ("forwarded-streamlocal@openssh.com") the client asked it
// to forward. They accept the open only for a forwarding recorded on the connection; this library
// records none (it never asks for a remote forwarding), so every such open is refused with
// SSH_OPEN_CONNECT_FAILED and "Remote forwarding not available", and no forwarding channel ever
// gets a local socket: its socket events report the socket as closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nio/SocketHandler.h"
#include "ssh/connection/ChannelNG.h"
#include "ssh/connection/ForwardingManager.h"

namespace quorlin::common {
class ForwardingPolicy;
}

namespace quorlin::ssh {

class Connection;

class SocketForwardingChannel : public ChannelNG, public nio::SocketHandler {
public:
    // Packet and window sizes from the connection's ForwardingPolicy (65536, 327680, 32768 by
    // default); both caches hold one maximum window.
    SocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);
    ~SocketForwardingChannel() override;

    // --- SocketHandler
    void registrationCompleted(const std::shared_ptr<nio::SelectableChannel>& channel,
                               const std::shared_ptr<nio::SelectionKey>& key,
                               const std::shared_ptr<nio::SelectorThread>& thread) override;
    void setSelectionKey(const std::shared_ptr<nio::SelectionKey>& key) override;
    // On the connection protocol's queue for the channel's number masked with 0xF0F00000.
    void addTask(std::shared_ptr<common::ConnectionAwareTask> task) override;
    std::shared_ptr<common::SshConnection> getConnection() override { return ChannelNG::getConnection(); }
    int getInitialOps() override { return nio::OP_READ; }
    std::string getName() override { return getChannelType(); }
    std::shared_ptr<nio::SelectorThread> getSelectorThread() override;
    // No local socket is ever attached: both report it closed, so the key is cancelled.
    bool processReadEvent() override;
    bool processWriteEvent() override;
    void setThread(std::shared_ptr<nio::SelectorThread> thread) override;
    bool wantsRead() override { return true; }
    // True while the socket cache holds bytes.
    bool wantsWrite() override;

    // --- channel
    bool canClose() override;
    void log() override;
    using ChannelNG::log;
    // Sets closePending; closes the channel when it may close and the peer's EOF has come.
    void evaluateClosure();
    // Re-arms the socket's key on its selector thread: READ, plus WRITE while data waits.
    void changeInterestedOps();

protected:
    void onChannelData(std::span<const std::uint8_t> data) override;
    void onRemoteEOF() override { evaluateClosure(); }
    void onLocalEOF() override { evaluateClosure(); }
    void onRemoteClose() override { evaluateClosure(); }
    // IllegalStateException "Extended data is not supported on forwarding channels".
    void onExtendedData(std::span<const std::uint8_t> data, std::int32_t typeCode) override;

private:
    SocketForwardingChannel(std::string channelType, const std::shared_ptr<common::ForwardingPolicy>& policy);

    std::atomic<bool> closePending_{false};
    mutable std::mutex handlerLock_;
    std::shared_ptr<nio::SelectorThread> selectorThread_;
    std::shared_ptr<nio::SelectionKey> selectionKey_;
    const std::unique_ptr<CachingDataWindow> channelCache_;
    // Set once a local socket has ended (no channel here ever has one): data waiting for it then
    // no longer holds the channel open.
    std::atomic<bool> localSocketClosed_{false};
};

// The channels the server opens toward the client for a remote forwarding.
class AbstractRemoteSocketForwardingChannel : public SocketForwardingChannel {
public:
    using SocketForwardingChannel::SocketForwardingChannel;

protected:
    void onChannelOpenConfirmation() override;
    // The first forwarding recorded on the connection that passes `matches`, logging each
    // candidate; ChannelOpenException "Remote forwarding not available" (reason 1) when none does.
    template <typename Match>
    ForwardingHandle selectForwarding(Match matches);
    // Runs the open's reading and search; any failure becomes ChannelOpenException with its
    // message and SSH_OPEN_CONNECT_FAILED.
    template <typename Open>
    void openForwarding(Open open);
};

// "forwarded-tcpip": a connection reached a port the server forwards for the client.
class RemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel {
public:
    explicit RemoteForwardingChannel(const std::shared_ptr<Connection>& connection)
        : AbstractRemoteSocketForwardingChannel("forwarded-tcpip", connection) {}

    // Reads the address and port connected and the originator; refuses unless a recorded
    // forwarding matches them.
    void openChannel(std::span<const std::uint8_t> requestData) override;
    const std::string& getOriginatorAddress() const { return originatorAddress_; }

private:
    std::string originatorAddress_;
};

// "forwarded-streamlocal@openssh.com": a connection reached a socket path the server forwards.
class UnixDomainSocketRemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel {
public:
    explicit UnixDomainSocketRemoteForwardingChannel(const std::shared_ptr<Connection>& connection)
        : AbstractRemoteSocketForwardingChannel("forwarded-streamlocal@openssh.com", connection) {}

    // Reads the socket path and the reserved string; refuses unless a recorded forwarding
    // belongs to the path.
    void openChannel(std::span<const std::uint8_t> requestData) override;
};

}  // namespace quorlin::ssh
