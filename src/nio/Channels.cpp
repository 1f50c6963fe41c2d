/*
 * Opens, connects and accepts stream sockets over POSIX calls and waits for their readiness
 * through an epoll set per selector. A channel owns its descriptor under its own mutex. The
 * selector holds a key strongly, the key holds its channel strongly and its selector weakly, and
 * the channel holds its keys weakly. Events carry the key's id: select looks the key up, stores
 * its ready bits and queues it for takeSelected. Where both locks are needed, the channel's is
 * taken before the selector's. Cancelling ends the epoll registration at once, but the key stays
 * in the selector until a select purges it.
 */
#include "nio/Channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/util/Exceptions.h"

namespace quorlin::nio {

using common::IOException;

namespace {

// Takes the error number as an argument, so a caller can save errno before other calls change it.
// Being noreturn, it lets read and write end on it without a return value.
[[noreturn]] void ioError(const std::string& what, int err) {
    throw IOException(what + ": " + std::strerror(err));
}

// A descriptor that is closed when it goes out of scope unless released.
struct FdGuard {
    // -1 means nothing is owned. A failed socket call also gives -1, so its result can go straight
    // into a guard and is not closed.
    int fd = -1;
    explicit FdGuard(int f) : fd(f) {}
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor over and leaves -1 behind, so the destructor no longer closes it. Call
    // it only once the new owner has really taken the descriptor.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Changes only the O_NONBLOCK bit and keeps the other status flags; when the mode is already
// right, the second system call is left out.
void setNonBlocking(int fd, bool nonBlocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) ioError("fcntl", errno);
    int want = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && fcntl(fd, F_SETFL, want) < 0) ioError("fcntl", errno);
}

// Fills in the numeric address and the port in host byte order. A family other than IPv4 or IPv6,
// such as a Unix-domain socket, gives an empty host and port 0.
InetSocketAddress toAddress(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {0};
    InetSocketAddress a;
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        a.port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        a.port = ntohs(in6->sin6_port);
    }
    a.host = text;
    return a;
}

// Read and accept share one epoll event, as do write and connect. OP_READ | OP_WRITE (5) becomes
// EPOLLIN | EPOLLRDHUP | EPOLLOUT; EPOLLRDHUP reports a peer that has shut down its sending side.
std::uint32_t toEpoll(int ops) {
    std::uint32_t ev = 0;
    if (ops & (OP_READ | OP_ACCEPT)) ev |= EPOLLIN | EPOLLRDHUP;
    if (ops & (OP_WRITE | OP_CONNECT)) ev |= EPOLLOUT;
    return ev;
}

using Clock = std::chrono::steady_clock;

// What is left of a connect's time-out. A signal that interrupts the wait must not start the
// time-out again, or signals coming more often would keep the connect waiting without end.
std::chrono::microseconds timeLeft(Clock::time_point deadline) {
    // Negative once the deadline has passed, so callers test for <= 0. With 1500 ms allowed and
    // 400 ms gone it gives 1100000.
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
}

// An error or hang-up makes the channel ready for everything the key is interested in, so that the
// next read, write or connect meets the failure itself. With interest 5, EPOLLHUP alone gives 5;
// with interest 0 the result is 0 whatever happened.
int fromEpoll(std::uint32_t ev, int interest) {
    int ready = 0;
    bool failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
    if (ev & (EPOLLIN | EPOLLRDHUP) || failed) ready |= interest & (OP_READ | OP_ACCEPT);
    if (ev & EPOLLOUT || failed) ready |= interest & (OP_WRITE | OP_CONNECT);
    return ready;
}

}  // namespace

std::string InetSocketAddress::toString() const { return host + ":" + std::to_string(port); }

// ---------------------------------------------------------------------------------------------
// SelectableChannel

SelectableChannel::~SelectableChannel() { close(); }

bool SelectableChannel::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

int SelectableChannel::fdForTests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_;
}

// Polls with a time-out of 0, so holding the lock here delays nobody for long and the descriptor
// cannot be closed meanwhile. As in fromEpoll, an error or hang-up counts as ready for each
// operation asked about.
int SelectableChannel::readyNow(int ops) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return 0;
    pollfd p{fd_, 0, 0};
    if (ops & OP_READ) p.events |= POLLIN;
    if (ops & OP_WRITE) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) <= 0) return 0;
    int ready = 0;
    bool failed = (p.revents & (POLLERR | POLLHUP)) != 0;
    if ((p.revents & POLLIN) || failed) ready |= ops & OP_READ;
    if ((p.revents & POLLOUT) || failed) ready |= ops & OP_WRITE;
    return ready;
}

void SelectableChannel::close() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

// Works in this order: cancel the keys, close the descriptor, then mark it -1. It uses
// cancelLocked rather than cancel, because the channel's mutex is already held and is not
// recursive.
void SelectableChannel::closeLocked() noexcept {
    if (fd_ < 0) return;
    // The keys leave the epoll sets while the descriptor is still ours, so a later descriptor
    // with the same number is never touched by them.
    for (auto& weak : keys_) {
        // An expired entry is a key that nobody holds any more, so nothing is left to cancel.
        if (auto key = weak.lock()) key->cancelLocked();
    }
    keys_.clear();
    ::close(fd_);
    fd_ = -1;
}

// Without a descriptor the mode is only remembered; takeConnected applies it when a connect
// succeeds. The descriptor is changed first, so blocking_ keeps its old value when that throws.
void SelectableChannel::configureBlocking(bool blocking) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) setNonBlocking(fd_, !blocking);
    blocking_ = blocking;
}

bool SelectableChannel::isBlocking() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocking_;
}

// ---------------------------------------------------------------------------------------------
// SocketChannel

std::shared_ptr<SocketChannel> SocketChannel::open() { return std::make_shared<SocketChannel>(); }

// The channel owns the descriptor from here on. Its mode is read from the descriptor instead of
// being set, and connectAddress_ stays empty because no connect gave a name.
std::shared_ptr<SocketChannel> SocketChannel::adopt(int fd) {
    auto ch = std::make_shared<SocketChannel>();
    ch->fd_ = fd;
    ch->connected_ = true;
    int flags = fcntl(fd, F_GETFL);
    ch->blocking_ = flags >= 0 && !(flags & O_NONBLOCK);
    return ch;
}

// Tries the resolved addresses in turn on a fresh socket each, and gives the first one that
// connects to takeConnected. A refused or unreachable address moves on to the next, while running
// out of time ends the whole attempt.
void SocketChannel::connect(const std::string& host, int port, std::int32_t timeoutMs) {
    if (timeoutMs < 0) throw common::IllegalArgumentException("connect: timeout can't be negative");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw IOException(host + ": " + gai_strerror(rc));
    // Frees the address list on every way out, the exceptions included.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, &freeaddrinfo);

    // One deadline covers all addresses together, so a host with many of them cannot multiply the
    // time-out. It starts after the name lookup, whose duration is therefore not counted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int lastErr = ECONNREFUSED;
    bool timedOut = false;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        FdGuard fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.fd < 0) {
            lastErr = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The socket is non-blocking during the connect so that poll can bound the wait;
        // takeConnected afterwards sets the mode the channel asks for.
        setNonBlocking(fd.fd, true);
        if (::connect(fd.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastErr = errno;
                continue;
            }
            pollfd p{fd.fd, POLLOUT, 0};
            int pr;
            do {
                // -1 makes poll wait without limit, which is what timeoutMs 0 asks for.
                int wait = -1;
                if (timeoutMs > 0) {
                    // Rounded down to whole milliseconds, so less than one millisecond left counts
                    // as timed out.
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeLeft(deadline)).count();
                    if (left <= 0) {
                        pr = 0;
                        break;
                    }
                    wait = static_cast<int>(left);
                }
                pr = ::poll(&p, 1, wait);
            } while (pr < 0 && errno == EINTR);
            if (pr == 0) {
                timedOut = true;
                break;
            }
            // A writable socket only says that the connect has ended; SO_ERROR tells whether it
            // succeeded (0) or why it failed.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (pr < 0 || err != 0) {
                lastErr = pr < 0 ? errno : err;
                continue;
            }
        }
        // Released only after takeConnected returns: if that throws, for instance because the
        // channel already has a descriptor, the guard still closes the new one.
        takeConnected(fd.fd, InetSocketAddress{host, port});
        fd.release();
        return;
    }
    if (timedOut) throw common::SocketTimeoutException("Connect timed out");
    ioError("Connect to " + host + ":" + std::to_string(port) + " failed", lastErr);
}

void SocketChannel::connectUnix(const std::string& path, std::int32_t timeoutMs) {
    if (timeoutMs < 0) throw common::IllegalArgumentException("connect: timeout can't be negative");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) throw IOException("Connect to a Unix-domain socket needs a path");
    if (path.find('\0') != std::string::npos) throw IOException("Unix-domain socket path holds a NUL byte");
    // The path must leave room for the terminating NUL: with a sun_path of 108 bytes, 107 are
    // accepted and 108 refused. The zeroed structure supplies that NUL after the copy below.
    if (path.size() >= sizeof address.sun_path) {
        throw IOException("Unix-domain socket path is too long (" + std::to_string(path.size()) + " bytes, at most " +
                          std::to_string(sizeof address.sun_path - 1) + "): " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) ioError("socket", errno);
    // A blocking connect to a listener with a full queue waits for room as long as the send
    // time-out allows (then EAGAIN); a non-blocking one would fail at once and could not be
    // polled for room. After a signal the connect starts again with what is left of the time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc;
    do {
        if (timeoutMs > 0) {
            const auto left = timeLeft(deadline).count();
            // This check must come before the time-out is set, since a zero timeval would mean no
            // limit at all to SO_SNDTIMEO.
            if (left <= 0) throw common::SocketTimeoutException("Connect timed out");
            // Split into seconds and microseconds: 1500000 left becomes 1 s and 500000 µs.
            timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
            if (setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) ioError("setsockopt", errno);
        }
        rc = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved at once, because building the message below may change errno.
        int err = errno;
        if ((err == EAGAIN || err == EWOULDBLOCK) && timeoutMs > 0) throw common::SocketTimeoutException("Connect timed out");
        ioError("Connect to " + path + " failed", err);
    }
    // The send time-out was only meant for the connect; left in place it would also limit later
    // blocking writes.
    timeval none{0, 0};
    if (timeoutMs > 0) setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    takeConnected(fd.fd, InetSocketAddress{path, 0});
    fd.release();
}

// Installs the descriptor under the lock. Whatever can throw comes before fd_ is assigned, so on
// an exception the caller still owns the descriptor and it is closed once.
void SocketChannel::takeConnected(int fd, InetSocketAddress address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) throw common::IllegalStateException("Already connected");
    setNonBlocking(fd, !blocking_);
    fd_ = fd;
    connected_ = true;
    connectAddress_ = std::move(address);
}

// Both conditions are needed: close resets fd_ but leaves connected_ as it was.
bool SocketChannel::isConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 && connected_;
}

// Call with mutex_ held. It turns a closed or not yet connected channel into an IOException, so
// the socket calls below never see -1.
int SocketChannel::lockedFd() const {
    if (fd_ < 0) throw IOException("Socket is closed");
    return fd_;
}

// Returns the count read, 0 when a non-blocking socket has nothing, and -1 at end of stream. An
// empty request returns early, since recv's 0 would otherwise be taken for the end of the stream.
// In non-blocking mode the lock stays held through recv, so a close cannot come in between.
long SocketChannel::read(std::uint8_t* data, std::size_t len) {
    if (len == 0) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    int fd = lockedFd();
    bool blocking = blocking_;
    // A blocking read must not hold the lock, or a close from another thread would wait for it.
    if (blocking) lock.unlock();
    ssize_t n;
    do {
        n = ::recv(fd, data, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return n;
    if (n == 0) return -1;
    // On a blocking socket this error means that the receive time-out from setIoTimeout ran out,
    // hence an exception; on a non-blocking one it just means there is no data yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (blocking) throw common::SocketTimeoutException("Read timed out");
        return 0;
    }
    ioError("Read failed", errno);
}

// May send fewer bytes than asked; writeFully loops over the rest. The lock is handled as in read,
// for the same reason.
long SocketChannel::write(const std::uint8_t* data, std::size_t len) {
    if (len == 0) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    int fd = lockedFd();
    bool blocking = blocking_;
    if (blocking) lock.unlock();
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, raised below as
        // an IOException, instead of a signal that would end the process by default.
        n = ::send(fd, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (blocking) throw common::SocketTimeoutException("Write timed out");
        return 0;
    }
    ioError("Write failed", errno);
}

// Moves the buffer on only by what arrived; at end of stream it stays untouched and -1 is passed
// on. A buffer without free space also returns 0, just as when nothing is ready.
int SocketChannel::read(common::ByteBuffer& buffer) {
    auto space = buffer.writable();
    if (space.empty()) return 0;
    long n = read(space.data(), space.size());
    if (n > 0) buffer.skip(static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

// Bytes the socket did not accept stay in the buffer, so the same buffer can be passed again once
// the channel is writable.
int SocketChannel::write(common::ByteBuffer& buffer) {
    auto bytes = buffer.readable();
    if (bytes.empty()) return 0;
    long n = write(bytes.data(), bytes.size());
    if (n > 0) buffer.skip(static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

void SocketChannel::writeFully(const std::uint8_t* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        long n = write(data + done, len - done);
        if (n <= 0) {
            // Reached when a non-blocking socket is full. The poll's result is not looked at:
            // after at most a second the write is tried again, and it throws if the channel has
            // failed or been closed.
            pollfd p{fdForTests(), POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
}

// On false, bytes received before the stream ended are already in data, but their number is not
// reported.
bool SocketChannel::readFully(std::uint8_t* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        long n = read(data + done, len - done);
        if (n < 0) return false;
        // Nothing there yet on a non-blocking socket: wait up to a second for data, then let read
        // decide again.
        if (n == 0) {
            pollfd p{fdForTests(), POLLIN, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void SocketChannel::setIoTimeout(std::int32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = lockedFd();
    // 1500 ms becomes 1 s and 500000 µs. When such a limit runs out, blocking reads and writes
    // throw SocketTimeoutException.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SocketChannel::setTcpNoDelay(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    int v = on ? 1 : 0;
    if (setsockopt(lockedFd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) ioError("setsockopt", errno);
}

bool SocketChannel::getTcpNoDelay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(lockedFd(), IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) ioError("getsockopt", errno);
    return v != 0;
}

void SocketChannel::setSendBufferSize(int bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (setsockopt(lockedFd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) ioError("setsockopt", errno);
}

void SocketChannel::setReceiveBufferSize(int bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (setsockopt(lockedFd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) ioError("setsockopt", errno);
}

// Ends only the sending direction: the peer sees the end of the stream, while this side can go on
// reading.
void SocketChannel::shutdownOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(lockedFd(), SHUT_WR);
}

InetSocketAddress SocketChannel::getLocalAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(lockedFd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) ioError("getsockname", errno);
    return toAddress(ss);
}

InetSocketAddress SocketChannel::getRemoteAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(lockedFd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) ioError("getpeername", errno);
    return toAddress(ss);
}

// ---------------------------------------------------------------------------------------------
// ServerSocketChannel

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::open(const std::string& host, int port, int backlog) {
    // Binds to the first address the lookup returns. With AI_PASSIVE, an empty host, passed as
    // null, means the wildcard address. Until the channel takes the descriptor over, the guard
    // closes it on each failure.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw IOException(host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, &freeaddrinfo);
    FdGuard fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) ioError("socket", errno);
    int one = 1;
    // Lets a restarted listener bind its port again while old connections on it are still in
    // TIME_WAIT.
    setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.fd, res->ai_addr, res->ai_addrlen) != 0) ioError("bind", errno);
    if (::listen(fd.fd, backlog) != 0) ioError("listen", errno);
    auto ch = std::make_shared<ServerSocketChannel>();
    ch->fd_ = fd.release();
    return ch;
}

int ServerSocketChannel::getLocalPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) throw IOException("Socket is closed");
    // Asks the kernel, so a listener opened with port 0 learns the port it was really given.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return toAddress(ss).port;
}

std::shared_ptr<SocketChannel> ServerSocketChannel::accept() {
    int fd;
    {
        // The lock is held only to copy the descriptor, so a blocking accept does not keep other
        // callers from the channel.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) throw IOException("Socket is closed");
        fd = fd_;
    }
    int c;
    do {
        c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
        ioError("accept", errno);
    }
    // The accepted socket does not take over O_NONBLOCK from the listener on Linux, so the new
    // channel starts in blocking mode.
    return SocketChannel::adopt(c);
}

// ---------------------------------------------------------------------------------------------
// SelectionKey

std::shared_ptr<KeyAttachment> SelectionKey::attachment() const {
    std::lock_guard<std::mutex> lock(attachmentMutex_);
    return attachment_;
}

// The previous attachment is released while attachmentMutex_ is held, so its destructor must not
// ask for this key's attachment or set it.
void SelectionKey::attach(std::shared_ptr<KeyAttachment> a) {
    std::lock_guard<std::mutex> lock(attachmentMutex_);
    attachment_ = std::move(a);
}

// The channel's lock keeps a concurrent cancel or close from coming between the validity check and
// the epoll change.
void SelectionKey::interestOps(int ops) {
    std::lock_guard<std::mutex> lock(channel_->mutex_);
    if (!valid_.load()) return;
    updateLocked(ops);
}

// Needs the channel's lock and takes the selector's itself, so no caller may hold that one. The
// interest is stored even if the selector is gone; select reads it to filter events.
void SelectionKey::updateLocked(int ops) {
    interest_.store(ops);
    auto sel = selector_.lock();
    if (!sel || channel_->fd_ < 0) return;
    std::lock_guard<std::mutex> slock(sel->mutex_);
    // Checked under the selector's mutex, because Selector::close closes epfd_ under the same one.
    if (!sel->open_.load()) return;
    epoll_event ev{};
    // An empty interest set stays in the epoll set edge-triggered, so that a hang-up is reported
    // once rather than over and over while nobody wants to hear of the channel; a later change
    // back to a level-triggered set reports whatever is ready by then.
    ev.events = ops == 0 ? static_cast<std::uint32_t>(EPOLLET) : toEpoll(ops);
    ev.data.u64 = id_;
    // inEpoll_ chooses between changing and adding. It is set only after a successful add, so
    // after a failed one the next change tries to add again.
    if (inEpoll_) {
        epoll_ctl(sel->epfd_, EPOLL_CTL_MOD, channel_->fd_, &ev);
    } else if (epoll_ctl(sel->epfd_, EPOLL_CTL_ADD, channel_->fd_, &ev) == 0) {
        inEpoll_ = true;
    }
}

void SelectionKey::cancel() noexcept {
    std::lock_guard<std::mutex> lock(channel_->mutex_);
    cancelLocked();
}

// Needs the channel's lock, with the descriptor still open for EPOLL_CTL_DEL. The exchange makes a
// second cancel do nothing, so an id is queued once. The key is not erased here, because dropping
// its attachment may close channels and must not happen under these locks.
void SelectionKey::cancelLocked() noexcept {
    if (!valid_.exchange(false)) return;
    auto sel = selector_.lock();
    if (!sel) return;
    std::lock_guard<std::mutex> slock(sel->mutex_);
    if (sel->open_.load() && inEpoll_ && channel_->fd_ >= 0) {
        epoll_ctl(sel->epfd_, EPOLL_CTL_DEL, channel_->fd_, nullptr);
    }
    inEpoll_ = false;
    sel->cancelled_.push_back(id_);
}

// ---------------------------------------------------------------------------------------------
// Selector

std::shared_ptr<Selector> Selector::open() {
    // The constructor is private, so make_shared cannot reach it. If a step below throws, the
    // guards close the descriptors and this object, not yet open, has nothing to close.
    std::shared_ptr<Selector> s(new Selector());
    FdGuard ep(epoll_create1(EPOLL_CLOEXEC));
    if (ep.fd < 0) ioError("epoll_create1", errno);
    FdGuard wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.fd < 0) ioError("eventfd", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Id 0 marks the wake-up descriptor; keys are numbered from 1, so the two never meet.
    ev.data.u64 = 0;
    if (epoll_ctl(ep.fd, EPOLL_CTL_ADD, wake.fd, &ev) != 0) ioError("epoll_ctl", errno);
    s->epfd_ = ep.release();
    s->wakeFd_ = wake.release();
    s->open_ = true;
    return s;
}

Selector::~Selector() {
    close();
    // The wake-up descriptor lives as long as the object, so wakeup needs no lock.
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<SelectionKey> Selector::registerChannel(const std::shared_ptr<SelectableChannel>& channel, int ops,
                                                        std::shared_ptr<KeyAttachment> attachment) {
    // Channel lock first, then the selector's, in the order the keys use; the reverse could
    // deadlock with a concurrent interestOps or cancel.
    std::lock_guard<std::mutex> clock(channel->mutex_);
    if (channel->fd_ < 0) throw IOException("Channel is closed");
    std::shared_ptr<SelectionKey> key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_.load()) throw IOException("Selector is closed");
        // Ids count upwards and are not reused, so a late event for a removed key finds no entry
        // instead of a newer key.
        key.reset(new SelectionKey(weak_from_this(), channel, nextId_++));
        keys_[key->id_] = key;
    }
    // Attached before updateLocked puts the channel into epoll, so the first event already finds
    // the attachment. The selector's lock has been released by now, as updateLocked takes it.
    key->attach(std::move(attachment));
    channel->keys_.push_back(key);
    key->updateLocked(ops);
    return key;
}

void Selector::purgeCancelled(std::vector<std::shared_ptr<SelectionKey>>& removed) {
    // Called with mutex_ held; the caller drops the removed keys' attachments after unlocking,
    // since dropping one may close channels (which takes this lock again).
    for (auto id : cancelled_) {
        auto it = keys_.find(id);
        if (it == keys_.end()) continue;
        auto key = it->second;
        keys_.erase(it);
        removed.push_back(key);
        // Also taken out of the waiting queue, or takeSelected would still hand out a key that has
        // been removed. select queues a key at most once, so the first match is enough.
        for (auto s = selected_.begin(); s != selected_.end(); ++s) {
            if (*s == key) {
                selected_.erase(s);
                break;
            }
        }
    }
    cancelled_.clear();
}

namespace {
// Clears the attachment explicitly, so it is let go even if someone else still holds the key. Call
// it without the selector's lock.
void detachAll(std::vector<std::shared_ptr<SelectionKey>>& keys) {
    for (auto& k : keys) k->attach(nullptr);
    keys.clear();
}
}  // namespace

// Purges cancelled keys, waits, then marks and queues the ready ones. A wake-up or a signal ends
// the wait early and may give 0. A negative timeoutMs waits without limit, as epoll_wait defines
// it.
int Selector::select(long timeoutMs) {
    int epfd;
    std::vector<std::shared_ptr<SelectionKey>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_.load()) throw IOException("Selector is closed");
        purgeCancelled(removed);
        // Copied so that the wait runs without the lock; other threads can register, change and
        // cancel keys meanwhile.
        epfd = epfd_;
    }
    detachAll(removed);
    // One pass takes at most 256 events; level-triggered channels beyond that are still ready and
    // are reported by a later select.
    epoll_event events[256];
    int n = epoll_wait(epfd, events, 256, static_cast<int>(timeoutMs));
    if (n < 0) {
        if (errno != EINTR) ioError("epoll_wait", errno);
        n = 0;
    }
    int added = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == 0) {
            // Drained first, then the flag: a wake-up asked for in between finds the flag still
            // set, and what it asked for is picked up by this pass, which runs after the select.
            std::uint64_t v;
            // The eventfd is non-blocking: one read resets its counter, and the next fails and
            // ends the loop.
            while (::read(wakeFd_, &v, sizeof v) > 0) {
            }
            wakePending_.store(false);
            continue;
        }
        auto it = keys_.find(id);
        // The key may have been removed, or the selector closed, while the lock was not held; the
        // check on valid_ below likewise skips a key cancelled during the wait.
        if (it == keys_.end()) continue;
        auto& key = it->second;
        if (!key->valid_.load()) continue;
        int ready = fromEpoll(events[i].events, key->interest_.load());
        if (ready == 0) continue;
        // Replaces the earlier bits instead of adding to them: a key queued with OP_READ that now
        // reports only OP_WRITE is left with 4.
        key->ready_.store(ready);
        bool present = false;
        for (auto& s : selected_) {
            if (s == key) {
                present = true;
                break;
            }
        }
        if (!present) selected_.push_back(key);
        // Counts keys found ready in this pass, including one that was already waiting in
        // selected_, so the result can exceed the growth of the queue.
        ++added;
    }
    // A second purge catches keys cancelled during the wait, so they are not left for the caller
    // to take.
    purgeCancelled(removed);
    lock.unlock();
    detachAll(removed);
    return added;
}

std::shared_ptr<SelectionKey> Selector::takeSelected() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (selected_.empty()) return nullptr;
    auto key = selected_.front();
    selected_.pop_front();
    return key;
}

std::size_t Selector::selectedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selected_.size();
}

// A snapshot: the caller can go through it without the lock while keys come and go, and the copies
// keep those keys alive.
std::vector<std::shared_ptr<SelectionKey>> Selector::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<SelectionKey>> out;
    out.reserve(keys_.size());
    for (auto& [id, key] : keys_) out.push_back(key);
    return out;
}

std::size_t Selector::keyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.size();
}

void Selector::wakeup() noexcept {
    // One pending wake-up is enough until the selector has seen it.
    if (!open_.load() || wakePending_.exchange(true)) return;
    // The eventfd keeps this count until it is read, so a wake-up sent before the wait begins
    // makes the next epoll_wait return at once.
    std::uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
}

// Only the first call does the work. It marks the keys invalid and swaps the containers into
// locals, so that keys and attachments are destroyed after the lock is released.
void Selector::close() noexcept {
    std::unordered_map<std::uint64_t, std::shared_ptr<SelectionKey>> dropped;
    std::deque<std::shared_ptr<SelectionKey>> selected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_.exchange(false)) return;
        ::close(epfd_);
        epfd_ = -1;
        for (auto& [id, key] : keys_) key->valid_.store(false);
        dropped.swap(keys_);
        selected.swap(selected_);
        cancelled_.clear();
    }
    // Attachments are released outside the lock: dropping one may close channels.
    for (auto& [id, key] : dropped) key->attach(nullptr);
}

}  // namespace quorlin::nio
