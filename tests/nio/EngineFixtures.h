// A small protocol of the tests' own to drive the engine over real loopback sockets: the client
// side sends lines and collects the complete lines that come back; the peer is a plain blocking
// echo server. Partial lines are left in the read buffer, so leftover handling is exercised.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ssh/Context.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshConnection.h"
#include "common/ssh/SshConnectionManager.h"
#include "common/util/ExecutorService.h"
#include "common/util/Threads.h"
#include "support/Net.h"
#include "nio/SshEngine.h"
#include "nio/TestContext.h"

namespace quorlin::test {

// Hands out the connection set up on the calling thread. Another thread sees null until it calls
// setupConnection itself.
class TestConnectionManager : public common::SshConnectionManager {
public:
    void setupConnection(const std::shared_ptr<common::SshConnection>& c) override { current() = c; }
    void clearConnection() override { current().reset(); }
    std::shared_ptr<common::SshConnection> getCurrentConnection() override { return current(); }

private:
    // Static as well as thread_local, so the slot belongs to the thread and not to the object: all
    // instances of this manager share it, and clearing through one clears it for the others on
    // that thread.
    static std::shared_ptr<common::SshConnection>& current() {
        thread_local std::shared_ptr<common::SshConnection> c;
        return c;
    }
};

// Minimal connection record: events are dropped, and the manager is a member, so the returned
// reference is valid only as long as this object.
class TestConnection : public common::SshConnection {
public:
    void fireEvent(const common::EventPtr&) override {}
    common::SshConnectionManager& getConnectionManager() override { return manager_; }

private:
    TestConnectionManager manager_;
};

class TestExecutorContext : public common::Context {
public:
    common::ExecutorService& getExecutorService() override { return executor_; }
    common::ExecutorService executor_{"test-exec"};
};

// Client side of the line protocol.
class LineClient : public nio::ProtocolEngine, public common::ExecutorOperationSupport {
public:
    // The context is kept by reference and must outlive the client.
    explicit LineClient(common::Context& context)
        : common::ExecutorOperationSupport("LineClient"), context_(context) {}

    common::Context& getContext() override { return context_; }

    // Queues bytes to send.
    void send(const std::string& data) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            outgoing_ += data;
        }
        // Runs after the block above has released mutex_, because connection() locks the same
        // non-recursive mutex and would deadlock. Before a socket exists nothing is flagged; the
        // bytes stay in outgoing_ and wantsToWrite() reports them.
        if (auto c = connection()) c->flagWrite();
    }

    void onSocketConnect(const std::shared_ptr<nio::SocketConnection>& connection) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            socket_ = connection;
            connectThread_ = common::Threads::currentName();
        }
        // Set after socket_ is stored, so a thread that sees the flag true can already reach the
        // socket through connection().
        connected_ = true;
        cv_.notify_all();
    }
    // Cuts the readable bytes at each newline and consumes only up to the last one. With
    // "ab\ncd\ne", i=2 yields "ab" and consumed=3, i=5 yields "cd" and consumed=6, and skip(6)
    // leaves "e" unread. Newlines are not stored, an empty line gives an empty string, and a
    // carriage return would stay in the line.
    bool onSocketRead(common::ByteBuffer& buffer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reads_;
        auto bytes = buffer.readable();
        std::size_t consumed = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n') {
                lines_.emplace_back(reinterpret_cast<const char*>(bytes.data()) + consumed, i - consumed);
                consumed = i + 1;
            }
        }
        buffer.skip(consumed);
        cv_.notify_all();
        return true;
    }
    std::shared_ptr<nio::SocketWriteCallback> onSocketWrite(common::ByteBuffer& buffer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies what fits and remembers the position in sent_. With 10 bytes queued and room for
        // 4 per call, sent_ goes 4, 8, 10, and the last call clears the queue. With nothing
        // pending n is 0.
        std::size_t n = std::min(buffer.remaining(), outgoing_.size() - sent_);
        buffer.put(reinterpret_cast<const std::uint8_t*>(outgoing_.data()) + sent_, 0, n);
        sent_ += n;
        // The string is dropped only once all of it has been copied, so send() may append while
        // earlier bytes are still pending. Both fields must be reset together, or sent_ would
        // point past the end of the new data.
        if (sent_ == outgoing_.size()) {
            outgoing_.clear();
            sent_ = 0;
        }
        return nullptr;
    }
    void onSocketClose() override {
        closes_++;
        connected_ = false;
        cv_.notify_all();
    }
    bool wantsToWrite() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_ < outgoing_.size();
    }
    bool isConnected() override { return connected_.load(); }
    std::string getName() override { return "line-client"; }
    std::shared_ptr<common::SshConnection> getConnection() override { return record_; }

    // Waits until the predicate over the received lines holds.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
        // The predicate runs with mutex_ held, so it must look only at the vector it is given;
        // calling lines(), send() or connection() from it would deadlock. A timeout returns the
        // predicate's last result.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
    }
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Tests the running count, which never goes down, so after a first close this returns true
        // at once.
        return cv_.wait_for(lock, timeout, [&] { return closes_.load() > 0; });
    }
    bool waitConnected(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return connected_.load(); });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Null before the first connect, and again once the socket object is gone.
    std::shared_ptr<nio::SocketConnection> connection() {
        std::lock_guard<std::mutex> lock(mutex_);
        return socket_.lock();
    }
    std::string connectThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connectThread_;
    }
    int closes() const { return closes_.load(); }

private:
    common::Context& context_;
    std::shared_ptr<TestConnection> record_ = std::make_shared<TestConnection>();
    std::mutex mutex_;
    std::condition_variable cv_;
    // Weak, so holding a client does not keep its socket object alive.
    std::weak_ptr<nio::SocketConnection> socket_;
    std::string outgoing_;
    std::size_t sent_ = 0;
    std::vector<std::string> lines_;
    std::string connectThread_;
    int reads_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<int> closes_{0};
};

// A blocking echo server: one thread per connection, each echoing what it reads.
class EchoServer {
public:
    explicit EchoServer(int receiveBuffer = 0) : receiveBuffer_(receiveBuffer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Set before listen so that accepted sockets inherit the size. A small buffer fills
        // sooner, which makes the sending side see partial writes earlier.
        if (receiveBuffer_ > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 256);
        // The port was left at zero, so the kernel picked a free one at bind; it is read back here
        // for port().
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~EchoServer() { stop(); }
    void stop() {
        // Makes a second call a no-op, so the destructor may follow an explicit stop().
        if (stopped_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        // Shutting down the listening socket makes accept4 fail, which ends the acceptor. It is
        // joined before the clients are walked, so no connection or worker can be added
        // afterwards.
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        }
        // Joined without mutex_, since each worker needs that lock to remove its descriptor before
        // it exits.
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }
    // Resets every open connection (RST instead of FIN).
    void resetAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int c : clients_) {
            // Linger on with a zero timeout turns the later close into a reset. The shutdown below
            // ends the worker's blocked recv with 0, and the worker then closes the socket, so the
            // reset may go out after this method has returned.
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::shutdown(c, SHUT_RD);
        }
        resetting_ = true;
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void acceptLoop() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            accepted_++;
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.push_back(c);
            // The descriptor is listed before its worker starts, so the worker finds it when it
            // comes to remove it.
            workers_.emplace_back([this, c] { echo(c); });
        }
    }
    void echo(int c) {
        std::vector<char> buf(65536);
        while (true) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            ssize_t off = 0;
            while (off < n) {
                // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // vanished peer into an error return instead of a SIGPIPE that would kill the test
                // process.
                ssize_t m = ::send(c, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (m <= 0) break;
                off += m;
            }
            // The break above leaves only the inner loop; this one carries the send failure out to
            // the cleanup.
            if (off < n) break;
        }
        {
            // The descriptor leaves the list before it is closed. Otherwise stop() or resetAll()
            // could shut down an unrelated descriptor that had been given the same number.
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = clients_.begin(); it != clients_.end(); ++it) {
                if (*it == c) {
                    clients_.erase(it);
                    break;
                }
            }
        }
        ::close(c);
    }

    int receiveBuffer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopped_{false};
    bool resetting_ = false;
};

// Counts every directory entry, including "." and ".." and the descriptor opendir itself holds, so
// 10 open descriptors give 13. Compare two results rather than reading one as an exact figure.
// Returns 0 if the directory cannot be opened.
inline int openDescriptorCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

inline int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (auto* e = readdir(d)) {
            // Skips "." and "..", so the result is the number of threads itself.
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// The thread count once threads just joined have left the task list (the kernel wakes a joiner a
// moment before it drops the thread's entry): waits up to two seconds for it to come down to the
// expected count and returns what it is then.
inline int threadCountAfterJoins(int expected) {
    int n = threadCount();
    // At most 400 sleeps of 5 ms. A count already at or below the expected one returns without
    // sleeping, so the caller still has to compare the result.
    for (int i = 0; i < 400 && n > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = threadCount();
    }
    return n;
}

// A context whose connections are LineClients over one executor.
class LineContext : public TestContext {
public:
    LineContext() {
        // Each call makes a new client and records it, ignoring the request. The lambda captures
        // this, so it must not be called after the context is destroyed.
        make = [this](const std::shared_ptr<nio::ConnectRequestFuture>&) {
            auto c = std::make_shared<LineClient>(executorContext_);
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.push_back(c);
            return c;
        };
    }
    std::shared_ptr<LineClient> client(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clients are numbered in the order they were made; an index not reached yet throws
        // std::out_of_range.
        return clients_.at(i);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.size();
    }

private:
    // Declared before clients_ and therefore destroyed after it, so the clients' reference stays
    // valid while the list releases them.
    TestExecutorContext executorContext_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<LineClient>> clients_;
};

}  // namespace quorlin::test
