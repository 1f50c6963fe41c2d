// The engine's own small socket layer over POSIX: channels that own their descriptor (closed
// exactly once, also on every error path), and a readiness selector over epoll with an eventfd
// wake-up. Selection keys name a channel's registration with one selector.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/ByteBuffer.h"

namespace quorlin::nio {

// Selection-operation bits.
inline constexpr int OP_READ = 1;
inline constexpr int OP_WRITE = 4;
inline constexpr int OP_CONNECT = 8;
inline constexpr int OP_ACCEPT = 16;

class SelectionKey;
class Selector;

// A host and port; after a lookup also the numeric address text.
struct InetSocketAddress {
    std::string host;
    int port = 0;
    std::string toString() const;
};

// Base of everything that can be attached to a selection key.
class KeyAttachment {
public:
    virtual ~KeyAttachment() = default;
};

class SelectableChannel {
public:
    SelectableChannel() = default;
    explicit SelectableChannel(int fd) : fd_(fd) {}
    SelectableChannel(const SelectableChannel&) = delete;
    SelectableChannel& operator=(const SelectableChannel&) = delete;
    virtual ~SelectableChannel();

    bool isOpen() const;
    // Cancels the channel's keys, then closes the descriptor; later calls do nothing.
    void close() noexcept;
    void configureBlocking(bool blocking);
    bool isBlocking() const;
    // The channel object's own lock (also held while a key changes the epoll set).
    std::mutex& channelLock() const { return mutex_; }
    int fdForTests() const;
    // Which of the operations (OP_READ, OP_WRITE) the channel is ready for right now, without
    // waiting; 0 for a closed channel.
    int readyNow(int ops) const;

protected:
    friend class SelectionKey;
    friend class Selector;
    // Must be called with mutex_ held.
    void closeLocked() noexcept;
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool blocking_ = true;
    std::vector<std::weak_ptr<SelectionKey>> keys_;
};

class SocketChannel : public SelectableChannel {
public:
    // An unconnected channel.
    static std::shared_ptr<SocketChannel> open();
    // Takes over a connected descriptor (for accepted sockets and socket pairs).
    static std::shared_ptr<SocketChannel> adopt(int fd);

    // Resolves the host (every address it has, in order) and connects in blocking mode to the
    // first that answers, with TCP_NODELAY on. timeoutMs 0 means no time-out of our own; a
    // negative one is refused. SocketTimeoutException when the time runs out, IOException for
    // other failures (the last address's error).
    void connect(const std::string& host, int port, std::int32_t timeoutMs);
    // Connects in blocking mode to the Unix-domain stream socket at a file-system path. A
    // listener whose queue of pending connections is full makes the connect wait; timeoutMs
    // bounds that wait (0: no time-out of our own; a negative one is refused) and then raises
    // SocketTimeoutException. IOException for a path that cannot be a socket address (empty, a
    // NUL byte, longer than 107 bytes) or one where nobody listens.
    void connectUnix(const std::string& path, std::int32_t timeoutMs);
    bool isConnected() const;

    // Non-blocking style transfer with a ByteBuffer: reads into the free space (fill mode),
    // returns the count, 0 when nothing is ready, -1 at end of stream; writes the remaining
    // bytes (drain mode) and returns the count, 0 when the socket is full. Writes never raise
    // SIGPIPE. Errors are IOExceptions.
    int read(common::ByteBuffer& buffer);
    int write(common::ByteBuffer& buffer);
    // Raw forms of the same.
    long read(std::uint8_t* data, std::size_t len);
    long write(const std::uint8_t* data, std::size_t len);
    // Blocking helpers for proxy handshakes: write everything; fill exactly len bytes (false
    // when the stream ends first).
    void writeFully(const std::uint8_t* data, std::size_t len);
    bool readFully(std::uint8_t* data, std::size_t len);
    // Read and write time-outs for blocking mode (0 clears them).
    void setIoTimeout(std::int32_t ms);

    void setTcpNoDelay(bool on);
    bool getTcpNoDelay() const;
    void setSendBufferSize(int bytes);
    void setReceiveBufferSize(int bytes);
    void shutdownOutput();

    InetSocketAddress getLocalAddress() const;
    InetSocketAddress getRemoteAddress() const;
    // The host and port given to connect (the name, not the numeric address); for a Unix-domain
    // connect the path, with port 0.
    const InetSocketAddress& getConnectAddress() const { return connectAddress_; }

private:
    int lockedFd() const;
    // Takes a descriptor connected by one of the connects, in the channel's blocking mode.
    void takeConnected(int fd, InetSocketAddress address);
    InetSocketAddress connectAddress_;
    bool connected_ = false;
};

// A listening TCP socket on 127.0.0.1 or any address (used by the tests and the acceptor).
class ServerSocketChannel : public SelectableChannel {
public:
    static std::shared_ptr<ServerSocketChannel> open(const std::string& host, int port, int backlog = 128);
    int getLocalPort() const;
    // Blocks (or, non-blocking, returns null when none is pending).
    std::shared_ptr<SocketChannel> accept();
};

class SelectionKey : public std::enable_shared_from_this<SelectionKey> {
public:
    const std::shared_ptr<SelectableChannel>& channel() const { return channel_; }
    std::shared_ptr<KeyAttachment> attachment() const;
    void attach(std::shared_ptr<KeyAttachment> a);
    int interestOps() const { return interest_.load(); }
    // Changes the interest set; ignored on an invalid key.
    void interestOps(int ops);
    int readyOps() const { return ready_.load(); }
    bool isValid() const { return valid_.load(); }
    // Deregisters the key; it leaves the selector's key set at the next select.
    void cancel() noexcept;

private:
    friend class Selector;
    friend class SelectableChannel;
    SelectionKey(std::weak_ptr<Selector> selector, std::shared_ptr<SelectableChannel> channel, std::uint64_t id)
        : selector_(std::move(selector)), channel_(std::move(channel)), id_(id) {}
    // With the channel's lock held.
    void cancelLocked() noexcept;
    void updateLocked(int ops);

    std::weak_ptr<Selector> selector_;
    std::shared_ptr<SelectableChannel> channel_;
    const std::uint64_t id_;
    mutable std::mutex attachmentMutex_;
    std::shared_ptr<KeyAttachment> attachment_;
    std::atomic<int> interest_{0};
    std::atomic<int> ready_{0};
    std::atomic<bool> valid_{true};
    bool inEpoll_ = false;  // guarded by the channel's lock
};

class Selector : public std::enable_shared_from_this<Selector> {
public:
    static std::shared_ptr<Selector> open();
    ~Selector();
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;

    // Registers an open channel (made non-blocking by the caller); IOException when it is closed.
    std::shared_ptr<SelectionKey> registerChannel(const std::shared_ptr<SelectableChannel>& channel, int ops,
                                                  std::shared_ptr<KeyAttachment> attachment);
    // Waits up to timeoutMs (0: return at once) for ready keys; returns how many keys were added
    // to the selected set. IOException when the selector is closed.
    int select(long timeoutMs);
    // Ready keys not yet taken, oldest first.
    std::shared_ptr<SelectionKey> takeSelected();
    std::size_t selectedCount() const;
    // Every registered key, cancelled ones included until the next select removes them.
    std::vector<std::shared_ptr<SelectionKey>> keys() const;
    std::size_t keyCount() const;
    void wakeup() noexcept;
    bool isOpen() const { return open_.load(); }
    void close() noexcept;

private:
    friend class SelectionKey;
    Selector() = default;
    void purgeCancelled(std::vector<std::shared_ptr<SelectionKey>>& removed);

    mutable std::mutex mutex_;
    int epfd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> open_{false};
    std::atomic<bool> wakePending_{false};
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<SelectionKey>> keys_;
    std::vector<std::uint64_t> cancelled_;
    std::deque<std::shared_ptr<SelectionKey>> selected_;
};

}  // namespace quorlin::nio
