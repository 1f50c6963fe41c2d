// The SSH-2 transport of one connection (RFC 4253): the identification exchange, the binary packet
// protocol with its keys per direction, key exchanges and re-keys, the transport's own messages,
// idle handling and disconnects. The socket connection drives it through ProtocolEngine; the layers
// above post messages on its two outgoing queues and receive what it does not handle through its
// active service. The client side (TransportProtocolClient) supplies the endpoint hooks.
//
// The class is one object whose parts live in the files of this folder: Identification (the line
// exchange), OutgoingQueues (posting and writing), InboundPackets (the packet loop), MessageDispatch
// (the transport messages), KexInit and KexNegotiation (starting and choosing a key exchange),
// SessionKeys (new keys per direction), TransportControl (disconnect, ignore, unimplemented, idle,
// strict key exchange) and ExtensionInfo (SSH_MSG_EXT_INFO).
//
// Locks, always taken in this order: the socket connection's lock (held around every socket
// event), the key exchange's lock, then sendLock_ or receiveLock_ (never both). lock_ guards the
// identification line and the close, and nothing is logged while it is held (a connection log
// reads the identification under its own lock, which logging takes). Nothing that resets the selector
// thread's idle timer runs while sendLock_ is held, and the idle manager calls idle() without its
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/util/SecretBytes.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/IdleStateListener.h"
#include "common/ssh/SshMessage.h"
#include "nio/ConnectRequestFuture.h"
#include "nio/ProtocolEngine.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/ExtensionInfo.h"
#include "ssh/transport/Identification.h"
#include "ssh/transport/PacketCodecs.h"
#include "ssh/transport/SshKeyExchange.h"

namespace quorlin::common {
class ByteBuffer;
class SshPublicKey;
class VerovadiConfiguration;
}  // namespace quorlin::common

namespace quorlin::nio {
class SocketConnection;
}

namespace quorlin::ssh {

class SshContext;

// The transport's active service: user authentication, then the connection protocol.
class Service {
public:
    virtual ~Service() = default;
    // Text for the keep-alive log line.
    virtual std::string getIdleLog() = 0;
    // Seconds between two idle steps of the service; below 1 means none.
    virtual int getIdleTimeoutSeconds() = 0;
    // The service's idle step; true asks for no more idle calls.
    virtual bool idle() = 0;
    // A message the transport does not handle; true when the service handled it.
    virtual bool processMessage(std::span<const std::uint8_t> payload) = 0;
    // The same with the message's bytes shared, for a service that keeps them after the call.
    virtual bool processMessage(const std::shared_ptr<const std::vector<std::uint8_t>>& payload) {
        return processMessage(std::span<const std::uint8_t>(*payload));
    }
    // Called once when the socket has closed.
    virtual void stop() = 0;
    // Asked by the packet loop when SSH_MSG_USERAUTH_SUCCESS arrives, before the service sees it:
    // true when the service will take it (compression delayed until then starts with the next packet).
    virtual bool takesAuthenticationSuccess() { return false; }
};

// The algorithm names chosen for one key exchange. A MAC is "<implicit>" when the cipher of its
// direction carries its own tag.
struct NegotiatedAlgorithms {
    std::string keyExchange, publicKey, cipherCS, cipherSC, macCS, macSC, compressionCS, compressionSC;
};

class TransportProtocol : public nio::ProtocolEngine,
                          public common::ExecutorOperationSupport,
                          public common::IdleStateListener,
                          public KeyExchangePort,
                          public std::enable_shared_from_this<TransportProtocol> {
public:
    static constexpr int IDENTIFICATION = 1;
    static constexpr int KEY_EXCHANGE = 2;
    static constexpr int CONNECTED = 3;
    static constexpr int DISCONNECTED = 4;
    static constexpr const char* IMPLICIT_MAC = "<implicit>";
    // Bytes that the outgoing queues and the messages waiting for the active service may hold:
    // above it the socket is read no more until they have drained, so a peer that floods and
    // never reads cannot make the client grow. During a re-key the normal queue cannot drain and
    // counts only with the replies made for the peer.
    static constexpr std::size_t MAX_QUEUED_BYTES = 1024 * 1024;
    // What a queued message counts besides the bytes it holds: the object, its owner, its place.
    static constexpr std::size_t QUEUED_MESSAGE_COST = 128;

    TransportProtocol(std::shared_ptr<SshContext> context, std::shared_ptr<nio::ConnectRequestFuture> connectFuture);
    ~TransportProtocol() override;

    // The ordered queue of the messages for the active service ("TransportProtocol.activeService.in").
    static int activeServiceQueue();

    // --- ProtocolEngine (socket events, TransportProtocol.cpp)
    void onSocketConnect(const std::shared_ptr<nio::SocketConnection>& connection) override;
    bool onSocketRead(common::ByteBuffer& buffer) override;
    std::shared_ptr<nio::SocketWriteCallback> onSocketWrite(common::ByteBuffer& buffer) override;
    void onSocketClose() override;
    bool wantsToWrite() override;
    // False while more than MAX_QUEUED_BYTES are queued, and once a disconnect has begun.
    bool wantsToRead() override;
    // The bytes counted against MAX_QUEUED_BYTES now.
    std::size_t getQueuedBytes() const;
    // True in states 1 to 3.
    bool isConnected() override;
    std::shared_ptr<common::SshConnection> getConnection() override;
    // Closes the socket and runs the close handling (once).
    void kill();

    common::Context& getContext() override;
    SshContext& getSshContext() const { return *context_; }
    const std::shared_ptr<SshContext>& getSshContextPtr() const { return context_; }

    // --- outgoing messages (OutgoingQueues.cpp)
    // Restarts the idle timer (unless the message is the keep-alive or a disconnect) and posts it
    // on the normal queue.
    void postMessage(std::shared_ptr<common::SshMessage> message);
    // Key-exchange messages go on the key-exchange queue once the first exchange has completed.
    void postMessage(std::shared_ptr<common::SshMessage> message, bool kexMessage);
    void resetIdleState();

    // --- KeyExchangePort
    void postKeyExchangeMessage(std::shared_ptr<common::SshMessage> message) override { postMessage(std::move(message), true); }
    void sendNewKeys() override;
    void failKeyExchange(int reason, const std::string& text) override { disconnect(reason, text); }
    DhGroupExchangeSizes getDhGroupExchangeSizes() const override;

    // --- control (TransportControl.cpp)
    // Posts SSH_MSG_DISCONNECT (a missing text is sent as "Failure"); the socket closes once it
    // has been written. In the identification phase the socket is closed instead.
    void disconnect(int reason, std::optional<std::string> text);
    bool idle() override;
    // Switches on the compression that was deferred until authentication, in both directions.
    void enablePostAuthCompression();
    // The incoming half alone: the packet loop switches it on right after SSH_MSG_USERAUTH_SUCCESS.
    void enableIncomingPostAuthCompression();

    // --- state and accessors
    int getState() const { return transportState_.load(); }
    // The peer's line trimmed of white space, and our own line with its CR LF (for log lines and callers).
    std::string getRemoteIdentification() const;
    std::string getLocalIdentification() const;
    // The two lines as the exchange hash takes them (V_S and V_C): without CR LF, nothing else removed.
    std::string getRemoteIdentificationLine() const;
    std::string getLocalIdentificationLine() const;
    const std::string& getUUID() const { return uuid_; }
    std::span<const std::uint8_t> getSessionIdentifier() const;
    std::shared_ptr<common::SshPublicKey> getHostKey() const;
    const std::shared_ptr<nio::ConnectRequestFuture>& getConnectFuture() const { return connectFuture_; }
    DisconnectRequestFuture& getDisconnectFuture() { return disconnectFuture_; }
    AuthenticatedFuture& getAuthenticatedFuture() { return authenticatedFuture_; }
    std::shared_ptr<Connection> getConnectionRecord() const { return connection_.lock(); }
    std::shared_ptr<Service> getActiveService() const;
    void setActiveService(std::shared_ptr<Service> service);
    bool isStrictKex() const { return strictKex_.load(); }
    bool isFirstKexComplete() const { return firstKexComplete_.load(); }
    // The signature algorithms this connection's server announced ("server-sig-algs"), with the
    // context's strict flag; the context's own policy while the server has sent no list. Kept per
    // connection: one server's list says nothing about another's.
    std::shared_ptr<common::SignaturePolicy> getServerSignaturePolicy() const;
    NegotiatedAlgorithms getNegotiatedAlgorithms() const;
    std::shared_ptr<SshKeyExchange> getKeyExchange() const;
    // The peer's host and port as the socket reports them (for log lines).
    const std::string& getRemoteHost() const { return remoteHost_; }
    int getRemotePort() const { return remotePort_; }
    nio::InetSocketAddress getRemoteSocketAddress() const { return {remoteHost_, remotePort_}; }
    const nio::InetSocketAddress& getLocalSocketAddress() const { return localAddress_; }
    bool isDisconnecting() const { return disconnectStarted_.load(); }
    // Why the connection ended or is ending (the first disconnect's text or the error that ended
    // it), empty while nothing has.
    std::string getCloseReason() const;
    // Bytes of the "ssh-userauth" service name in the charset; IllegalStateException
    // "System does not support <charset>" for one the library cannot encode.
    static std::vector<std::uint8_t> getBytes(const std::string& charset);

    // Adds a task bound to the connection to one of this transport's queues; nothing when the
    // connection record is gone.
    void queueTask(int queue, std::function<void()> callback);


    class IdentificationMessage;
    class DisconnectMessage;
    class IgnoreMessage;
    class UnimplementedMessage;
    class KexInitMessage;
    class NewKeysMessage;
    class WriteCallback;
    class PeerReplies;

protected:
    // --- endpoint hooks (the client transport)
    virtual void onConnected() = 0;
    virtual bool processTransportMessage(int messageId, std::span<const std::uint8_t> payload) = 0;
    virtual void initializeKeyExchange(SshKeyExchange& keyExchange, bool firstPacketFollows, bool guessedRight) = 0;
    // Runs once both SSH_MSG_NEWKEYS are through; the client checks the host key first.
    virtual void completeKeyExchange(SshKeyExchange& keyExchange);
    virtual void disconnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onNewKeysSent() {}

    void setConnectionRecord(const std::shared_ptr<Connection>& connection) { connection_ = connection; }
    void setHostKey(std::shared_ptr<common::SshPublicKey> key);
    // The host-key blob of the first exchange, to refuse a different key at a re-key.
    std::span<const std::uint8_t> getFirstHostKeyBlob() const { return firstHostKeyBlob_; }
    void setFirstHostKeyBlob(std::span<const std::uint8_t> blob) { firstHostKeyBlob_.assign(blob.begin(), blob.end()); }
    std::shared_ptr<nio::SocketConnection> socketConnection() const { return socketConnection_.lock(); }
    // The two KEXINIT payloads of the running exchange (I_C and I_S).
    std::vector<std::uint8_t> getLocalKexInit() const;
    std::vector<std::uint8_t> getRemoteKexInit() const;

private:
    // Why a connection that closed before it was ready ended, from what the peer had sent.
    std::string closedBeforeReady() const;
    // A queued message with what it counts against MAX_QUEUED_BYTES and whether it is a reply made
    // for the peer (posted while a PeerReplies scope of this transport was open on the thread).
    struct QueuedMessage {
        std::shared_ptr<common::SshMessage> message;
        std::size_t cost;
        bool forPeer;
    };

    // Identification.cpp
    void negotiateProtocol(common::ByteBuffer& buffer);
    bool startBinaryProtocol();
    void sendLocalIdentification();
    void identificationSent();
    // KexInit.cpp
    void sendKeyExchangeInit();
    // KexNegotiation.cpp
    void performKeyExchange(std::span<const std::uint8_t> payload);
    bool usesIntegratedMac(const std::string& cipher, bool clientToServer);
    void fireNegotiationFailure(const std::string& clientList, const std::string& serverList);
    // InboundPackets.cpp
    bool processBinaryPackets(common::ByteBuffer& buffer);
    // MessageDispatch.cpp
    void processMessage(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo);
    bool strictKexViolation(int messageId);
    // ExtensionInfo.cpp: SSH_MSG_EXT_INFO where it may come is taken (applied at once, or once
    // the first exchange has completed, or, for the one before USERAUTH_SUCCESS, when that comes
    // next); anywhere else it is answered UNIMPLEMENTED.
    void receiveExtensionInfo(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo);
    // The packet after a kept EXT_INFO has arrived: applies it when that is USERAUTH_SUCCESS.
    void takeAuthExtensionInfo(int nextMessageId);
    // Sets firstKexComplete_ and applies the extensions held until then.
    void markFirstKexComplete();
    // Applies what the server announced to this connection.
    void applyServerExtensions(const Extensions& extensions);
    // SessionKeys.cpp
    void generateNewKeysClientIn(SshKeyExchange& keyExchange);
    void generateNewKeysClientOut(SshKeyExchange& keyExchange);
    // The running method when it holds K and H (it has posted its own SSH_MSG_NEWKEYS) and has not
    // had the peer's yet; otherwise none, and an SSH_MSG_NEWKEYS now is refused.
    std::shared_ptr<SshKeyExchange> methodAwaitingNewKeys() const;
    void onNewKeysReceived(SshKeyExchange& method);
    common::SecretBytes makeSshKey(SshKeyExchange& keyExchange, char letter, std::size_t length);
    std::unique_ptr<common::SshCompression> createCompression(const std::string& name, int mode);
    void switchKeysFailed(std::exception_ptr error, bool incoming);
    void maybeCompleteKeyExchange(SshKeyExchange& keyExchange);
    // The end of the close: the disconnected event, the endpoint's hooks, the service dropped.
    void finishClose();
    // TransportControl.cpp
    void checkAlgorithms();
    // Keeps an error that ends the connection as its close reason and, while the connect still
    // waits, as the connect's failure (the first of each is kept).
    void recordFailure(std::exception_ptr error);
    // Disconnects when a re-key has run longer than the authentication time-out; true if it did.
    bool endStalledRekey(std::int64_t now);
    // OutgoingQueues.cpp
    std::shared_ptr<common::SshMessage> takeNextMessage();
    void countTaken(const QueuedMessage& taken, bool fromKexQueue);
    // Answers a message nobody handled; during the peer's key exchange on the key-exchange path.
    void replyUnimplemented(std::uint64_t sequenceNo);
    void encodePacket(common::ByteBuffer& buffer);
    void checkOutgoingRekey();
    bool rekeyRunning() const;

    const std::shared_ptr<SshContext> context_;
    const std::shared_ptr<nio::ConnectRequestFuture> connectFuture_;
    const std::string uuid_;
    const std::chrono::system_clock::time_point started_;
    std::shared_ptr<common::VerovadiConfiguration> configuration_;

    std::recursive_mutex lock_;
    std::atomic<int> transportState_{IDENTIFICATION};
    std::string localIdentification_ = "SSH-2.0-";
    IdentificationReader remoteIdentification_;
    bool localIdentificationPosted_ = false;
    std::atomic<bool> localIdentificationSent_{false};
    std::atomic<bool> remoteIdentificationAccepted_{false};
    std::atomic<bool> closed_{false};

    // Outgoing side, under sendLock_.
    mutable std::recursive_mutex sendLock_;
    std::deque<QueuedMessage> outgoingQueue_;
    std::deque<QueuedMessage> kexQueue_;
    std::atomic<std::size_t> outgoingBytes_{0};
    std::atomic<std::size_t> outgoingPeerBytes_{0};
    std::atomic<std::size_t> kexBytes_{0};
    // Messages decoded and not yet handled by the active service.
    std::atomic<std::size_t> serviceBytes_{0};
    PacketEncoder encoder_;
    std::unique_ptr<common::SshCompression> deferredOutgoingCompression_;
    std::atomic<std::uint64_t> outgoingSequence_{0};
    std::uint64_t outgoingBytesSinceKex_ = 0;
    std::uint64_t outgoingPacketsSinceKex_ = 0;
    std::vector<std::uint8_t> localKexInit_;
    std::shared_ptr<IgnoreMessage> keepAliveMessage_;
    // Set when a post has asked the socket for a write event, cleared when the write event takes
    // the next message: posts in between ask no more, as that event will see their messages.
    std::atomic<bool> writeRequested_{false};
    // A write callback that has run and is free for the next packet: the socket holds one at a
    // time (the writer takes one message per call), so one is made and given again. One the socket
    // drops unrun goes with its message.
    std::shared_ptr<WriteCallback> spareWriteCallback_;

    // Incoming side, under receiveLock_ while a packet is decoded or keys change.
    std::mutex receiveLock_;
    PacketDecoder decoder_;
    std::unique_ptr<common::SshCompression> deferredIncomingCompression_;
    std::atomic<std::uint64_t> incomingSequence_{0};
    std::atomic<std::uint64_t> incomingBytesSinceKex_{0};
    std::atomic<std::uint64_t> incomingPacketsSinceKex_{0};
    std::atomic<std::uint64_t> incomingBytesTotal_{0};
    std::atomic<std::uint64_t> incomingPacketsTotal_{0};

    // Key exchange (the read path; the flags are read elsewhere).
    mutable std::mutex kexStateLock_;
    std::vector<std::uint8_t> remoteKexInit_;
    NegotiatedAlgorithms negotiated_;
    std::shared_ptr<SshKeyExchange> keyExchange_;
    std::vector<std::uint8_t> sessionIdentifier_;
    std::shared_ptr<common::SshPublicKey> hostKey_;
    std::vector<std::uint8_t> firstHostKeyBlob_;
    // Set under kexStateLock_, with the extensions announced before it taken out.
    std::atomic<bool> firstKexComplete_{false};
    Extensions heldExtensions_;
    // ExtensionInfo.cpp: the server's "server-sig-algs" as a policy; null until it sent one.
    mutable std::mutex signaturePolicyLock_;
    std::shared_ptr<common::SignaturePolicy> serverSignaturePolicy_;
    // The count of packets received before the one that may carry the first EXT_INFO.
    std::uint64_t extInfoPacket_ = UINT64_MAX;
    // An EXT_INFO that came after the first exchange, kept for one packet (the read path only).
    struct HeldExtensionInfo {
        Extensions extensions;
        std::uint64_t sequenceNo;
    };
    std::optional<HeldExtensionInfo> authExtInfo_;
    bool authExtInfoTaken_ = false;
    std::atomic<bool> strictKex_{false};
    std::atomic<bool> newKeysReceived_{false};
    std::atomic<bool> kexInitReceived_{false};
    // From the peer's KEXINIT to its NEWKEYS: only messages 1 to 49 may come, and no KEXINIT.
    std::atomic<bool> peerKexRunning_{false};
    bool ignoreNextKexPacket_ = false;
    std::atomic<bool> postAuthCompression_{false};
    std::atomic<std::int64_t> kexStartedAt_{0};

    // Life.
    std::atomic<bool> disconnectStarted_{false};
    // Why the connection ended, for a connect that is still waiting when the socket closes.
    std::string closeReason_;
    std::atomic<std::int64_t> disconnectStartedAt_{0};
    std::atomic<std::int64_t> lastActivity_;
    std::atomic<std::int64_t> lastServiceIdle_;
    std::atomic<std::int64_t> lastKeepAlive_{0};
    mutable std::mutex serviceLock_;
    std::shared_ptr<Service> activeService_;
    std::weak_ptr<Connection> connection_;
    std::weak_ptr<nio::SocketConnection> socketConnection_;
    std::string remoteHost_;
    int remotePort_ = 0;
    nio::InetSocketAddress localAddress_;
    DisconnectRequestFuture disconnectFuture_;
    AuthenticatedFuture authenticatedFuture_;
};

}  // namespace quorlin::ssh
