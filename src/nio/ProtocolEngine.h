// The two interfaces between a socket connection and the protocol layer it drives: the protocol
// engine (the SSH transport) that the socket connection calls on connect, read, write and close,
// and the callback the engine hands back with each write.
#pragma once

#include <memory>
#include <string>

namespace quorlin::common {
class ByteBuffer;
class SshConnection;
}  // namespace quorlin::common

namespace quorlin::nio {

class SocketConnection;

// Told once the bytes that the protocol engine put into a write buffer have all been written.
class SocketWriteCallback {
public:
    virtual ~SocketWriteCallback() = default;
    virtual void completedWrite() = 0;
};

// The protocol layer driven by a socket connection. Implementations that run the connection's
// tasks are also common::ExecutorOperationSupport objects (the socket tasks go on their queue).
class ProtocolEngine {
public:
    virtual ~ProtocolEngine() = default;
    virtual void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) = 0;
    // The buffer is in read mode; consume what can be used by advancing its position.
    virtual bool onSocketRead(common::ByteBuffer& buffer) = 0;
    // The buffer is empty, in fill mode; put the next bytes into it.
    virtual std::shared_ptr<SocketWriteCallback> onSocketWrite(common::ByteBuffer& buffer) = 0;
    // May be called more than once; implementations treat the calls as one.
    virtual void onSocketClose() = 0;
    virtual bool wantsToWrite() = 0;
    // False while the engine wants no more input (its output has backed up): the socket is then
    // not read until it answers true again.
    virtual bool wantsToRead() { return true; }
    virtual bool isConnected() = 0;
    virtual std::string getName() = 0;
    virtual std::shared_ptr<common::SshConnection> getConnection() = 0;
};

}  // namespace quorlin::nio
