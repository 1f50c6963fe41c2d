// The transport's own outgoing messages and its write callback (declarations shared by the
// transport's source files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ssh/transport/TransportProtocol.h"

namespace quorlin::ssh {

// Our identification line, written raw before any packet.
class TransportProtocol::IdentificationMessage : public common::SshMessage {
public:
    explicit IdentificationMessage(TransportProtocol& transport) : transport_(transport) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;

private:
    TransportProtocol& transport_;
};

class TransportProtocol::DisconnectMessage : public common::SshMessage {
public:
    DisconnectMessage(TransportProtocol& transport, int reason, std::string text)
        : transport_(transport), reason_(reason), text_(std::move(text)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;
    int getReason() const { return reason_; }
    const std::string& getText() const { return text_; }

private:
    TransportProtocol& transport_;
    const int reason_;
    const std::string text_;
};

// The keep-alive: one instance per transport, posted again each time one is due.
class TransportProtocol::IgnoreMessage : public common::SshMessage {
public:
    explicit IgnoreMessage(TransportProtocol& transport) : transport_(transport) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;

private:
    TransportProtocol& transport_;
};

class TransportProtocol::UnimplementedMessage : public common::SshMessage {
public:
    explicit UnimplementedMessage(std::uint64_t sequenceNo) : sequenceNo_(sequenceNo) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;

private:
    const std::uint64_t sequenceNo_;
};

// Carries the stored own KEXINIT payload, read when the message is written.
class TransportProtocol::KexInitMessage : public common::SshMessage {
public:
    explicit KexInitMessage(TransportProtocol& transport) : transport_(transport) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;

private:
    TransportProtocol& transport_;
};

// SSH_MSG_NEWKEYS: once written, the outgoing direction switches to the exchange's keys.
class TransportProtocol::NewKeysMessage : public common::SshMessage {
public:
    NewKeysMessage(TransportProtocol& transport, std::shared_ptr<SshKeyExchange> keyExchange)
        : transport_(transport), keyExchange_(std::move(keyExchange)) {}
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override;
    void messageSent(std::int64_t sequenceNo) override;

private:
    TransportProtocol& transport_;
    const std::shared_ptr<SshKeyExchange> keyExchange_;
};

// While one lives on a thread, what that thread posts on the transport is a reply made for the
// peer: the service's answers to the peer's messages and the transport's UNIMPLEMENTED.
class TransportProtocol::PeerReplies {
public:
    explicit PeerReplies(const TransportProtocol& transport) : previous_(current_) { current_ = &transport; }
    ~PeerReplies() { current_ = previous_; }
    PeerReplies(const PeerReplies&) = delete;
    PeerReplies& operator=(const PeerReplies&) = delete;
    static bool postingFor(const TransportProtocol& transport) { return current_ == &transport; }

private:
    static inline thread_local const TransportProtocol* current_ = nullptr;
    const TransportProtocol* const previous_;
};

// Tells the written message its sequence number once the socket buffer has drained, then goes
// back to the transport as its spare. It refers to the transport without owning it: the socket
// connection that holds the callback holds the transport too.
class TransportProtocol::WriteCallback : public nio::SocketWriteCallback,
                                         public std::enable_shared_from_this<WriteCallback> {
public:
    explicit WriteCallback(TransportProtocol& transport) : transport_(transport) {}
    void setMessage(std::shared_ptr<common::SshMessage> message, std::uint64_t sequenceNo) {
        message_ = std::move(message);
        sequenceNo_ = sequenceNo;
    }
    void completedWrite() override;

private:
    TransportProtocol& transport_;
    std::shared_ptr<common::SshMessage> message_;
    std::uint64_t sequenceNo_ = 0;
};

}  // namespace quorlin::ssh
