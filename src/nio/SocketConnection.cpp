/*
 * Moves bytes between one socket channel and its protocol engine as the selector reports
 * readiness. initialize comes first; registrationCompleted then stores the key and thread and
 * tells the engine, after which read and write events carry the traffic and flagWrite asks for
 * write events. An event method returns true when the connection is over and its registration can
 * go. Between events a held buffer is in its filling state, its position being the number of bytes
 * kept. lock_ guards the buffers, stateLock_ the key and the thread.
 */
#include "nio/SocketConnection.h"

#include <cstdio>

#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/util/Exceptions.h"
#include "nio/SshEngine.h"

namespace quorlin::nio {

using common::ByteBuffer;
using common::Log;

// The addresses and context are not used here; the connection takes its channel, engine and
// addresses from initialize.
std::shared_ptr<SocketConnection> DefaultSocketConnectionFactory::createSocketConnection(ProtocolContext&,
                                                                                         const InetSocketAddress&,
                                                                                         const InetSocketAddress&) {
    return std::make_shared<SocketConnection>();
}

int SocketConnection::socketQueue() {
    // The static is set on the first call, so all connections share one queue id.
    static const int id = common::ExecutorOperationQueues::generateUniqueQueue("SocketConnection.in");
    return id;
}

SocketConnection::~SocketConnection() {
    // Buffers still held go back to the pool they came from.
    if (pool_) {
        if (readBuffer_) pool_->add(std::move(readBuffer_));
        if (writeBuffer_) pool_->add(std::move(writeBuffer_));
    }
}

void SocketConnection::initialize(std::shared_ptr<ProtocolEngine> protocolEngine, SshEngine& engine,
                                  std::shared_ptr<SocketChannel> channel) {
    // Called for its side effect: the queue id exists before any task is added.
    socketQueue();
    protocolEngine_ = std::move(protocolEngine);
    socketChannel_ = std::move(channel);
    // Kept by address and not owned, so the context must outlive its use here.
    engineContext_ = &engine.getContext();
    pool_ = engineContext_->getBufferPool();
    localAddress_ = socketChannel_->getLocalAddress();
    remoteAddress_ = socketChannel_->getRemoteAddress();
}

common::ByteBufferPool& SocketConnection::pool() {
    if (!pool_) throw common::IllegalStateException("Socket connection is not initialised");
    return *pool_;
}

// Puts bytes ahead of the socket's own input: the next read appends after them, and the engine
// gets both in order. Needs initialize first, since the buffer comes from the pool.
void SocketConnection::setInitialInput(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!readBuffer_) readBuffer_ = pool().get();
    readBuffer_->put(std::span<const std::uint8_t>(bytes));
}

void SocketConnection::registrationCompleted(const std::shared_ptr<SelectableChannel>&,
                                             const std::shared_ptr<SelectionKey>& key,
                                             const std::shared_ptr<SelectorThread>& thread) {
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        selectorThread_ = thread;
        selectionKey_ = key;
    }
    // Called with stateLock_ released: the mutex is not recursive, and an engine that calls
    // flagWrite from here would lock it again.
    protocolEngine_->onSocketConnect(shared_from_this());
}

void SocketConnection::setSelectionKey(const std::shared_ptr<SelectionKey>& key) {
    std::lock_guard<std::mutex> lock(stateLock_);
    selectionKey_ = key;
}

void SocketConnection::setThread(std::shared_ptr<SelectorThread> thread) {
    std::lock_guard<std::mutex> lock(stateLock_);
    selectorThread_ = std::move(thread);
}

std::shared_ptr<SelectorThread> SocketConnection::getSelectorThread() {
    std::lock_guard<std::mutex> lock(stateLock_);
    return selectorThread_;
}

void SocketConnection::addTask(std::shared_ptr<common::ConnectionAwareTask> task) {
    // A null engine also casts to null, so it ends in the same exception as one without queues.
    auto* queues = dynamic_cast<common::ExecutorOperationSupport*>(protocolEngine_.get());
    if (!queues) throw common::IllegalStateException("The protocol engine has no task queues");
    queues->addTask(socketQueue(), std::move(task));
}

std::shared_ptr<common::SshConnection> SocketConnection::getConnection() { return protocolEngine_->getConnection(); }

std::string SocketConnection::getName() { return protocolEngine_->getName(); }

bool SocketConnection::wantsWrite() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A position above 0 is output the socket has not yet taken; it counts even when the engine
    // has nothing new.
    if (writeBuffer_ && writeBuffer_->position() > 0) return true;
    return protocolEngine_ && protocolEngine_->wantsToWrite();
}

bool SocketConnection::wantsRead() { return !protocolEngine_ || protocolEngine_->wantsToRead(); }

bool SocketConnection::isConnected() {
    return socketChannel_ && socketChannel_->isOpen() && protocolEngine_ && protocolEngine_->isConnected();
}

common::IdleStateManager* SocketConnection::getIdleStates() {
    auto t = getSelectorThread();
    // The manager belongs to the thread object, so the pointer is good only while that object
    // lives. Null until a thread is set.
    return t ? &t->getIdleStates() : nullptr;
}

void SocketConnection::flagWrite() {
    auto thread = getSelectorThread();
    // Before registration there is no thread to ask, and the request is dropped.
    if (!thread) return;
    // The key is read when the operation runs: a selector rebuilt in between has given the
    // connection a new one, and the old key would no longer take the interest.
    std::weak_ptr<SocketConnection> weak = weak_from_this();
    // Interest is changed on the selector thread, so the change is queued. The weak pointer keeps
    // a queued operation from holding the connection alive.
    thread->addSelectorOperation([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<SelectionKey> key;
        {
            std::lock_guard<std::mutex> lock(self->stateLock_);
            key = self->selectionKey_;
        }
        if (!key || !key->isValid()) return;
        // Reading stays paused while the protocol engine's output has backed up.
        const bool read = self->wantsRead();
        if (Log::isTraceEnabled()) Log::trace(read ? "Flag selector as READ/WRITE" : "Flag selector as WRITE");
        // This replaces the whole interest set, so OP_READ has to be named again or reading would
        // stop.
        key->interestOps(read ? (OP_READ | OP_WRITE) : OP_WRITE);
    });
}

void SocketConnection::closeConnection(bool notifyEngine) {
    // The first caller does the closing and its notifyEngine decides; later or nested calls return
    // here. The channel is closed before the engine is told, so isConnected is already false in
    // onSocketClose.
    if (closed_.exchange(true)) return;
    if (socketChannel_ && socketChannel_->isOpen()) {
        if (Log::isTraceEnabled()) Log::trace("Closing socket");
        socketChannel_->close();
    }
    if (notifyEngine && protocolEngine_) {
        if (Log::isTraceEnabled()) Log::trace("Closing protocol engine");
        protocolEngine_->onSocketClose();
    }
}

void SocketConnection::closedBySelector() {
    // Through closeConnection, so the protocol engine hears of the close once only.
    closeConnection(true);
}

void SocketConnection::finishRead() {
    // Leftover input stays, moved to the front; an empty buffer goes back to the pool.
    if (!readBuffer_) return;
    if (readBuffer_->hasRemaining()) {
        // If the engine took 30 of 50 bytes, the other 20 move to the front and the position
        // becomes 20, where the next read appends.
        readBuffer_->compact();
    } else {
        pool().add(std::move(readBuffer_));
        readBuffer_.reset();
    }
}

bool SocketConnection::processReadEvent() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (Log::isTraceEnabled()) Log::trace("Processing socket READ event");
    bool result = true;
    bool flipped = false;
    try {
        // While the protocol engine wants no input nothing is read: the bytes wait in the socket,
        // and the peer that sends them is held back by TCP.
        if (isConnected() && !wantsRead()) {
            // False keeps the registration: the connection is only paused.
            result = false;
        } else if (isConnected()) {
            if (!readBuffer_) readBuffer_ = pool().get();
            int n = socketChannel_->read(*readBuffer_);
            readBuffer_->flip();
            flipped = true;
            if (Log::isTraceEnabled()) Log::trace("Read " + std::to_string(n) + " bytes from socket");
            // End of input closes the connection, and result keeps its initial true.
            if (n == -1) {
                if (Log::isTraceEnabled()) Log::trace("Received EOF from remote host");
                closeConnection(true);
            } else {
                if (readBuffer_->hasRemaining()) protocolEngine_->onSocketRead(*readBuffer_);
                if (readBuffer_ && Log::isTraceEnabled()) {
                    Log::trace("There is " + std::to_string(readBuffer_->remaining()) +
                               " bytes left to process on socket");
                }
                if (!isConnected() && Log::isTraceEnabled()) Log::trace("Connection is closed, cancelling selectors");
                // Asked again because the engine may have closed the connection while handling the
                // input.
                result = !isConnected();
            }
        }
    } catch (...) {
        auto e = std::current_exception();
        if (Log::isDebugEnabled()) {
            Log::debug("Connection closed on socket read: " + common::errorMessage(e).value_or("null"));
        }
        if (Log::isTraceEnabled()) Log::trace("Trace: ", e);
        closeConnection(true);
        result = true;
    }
    if (readBuffer_) {
        // Paths that stopped before the flip still need one, as finishRead expects a buffer ready
        // for draining. A second flip would do harm: at position 30 of 50 it would offer the 30
        // used bytes again and lose the other 20.
        if (!flipped) readBuffer_->flip();
        finishRead();
    }
    return result;
}

bool SocketConnection::processWriteEvent() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (Log::isTraceEnabled()) Log::trace("Processing socket WRITE event");
    if (!socketChannel_ || !socketChannel_->isOpen()) return true;
    bool result = true;
    bool writeFlipped = false;
    bool readFlipped = false;
    try {
        if (!writeBuffer_) writeBuffer_ = pool().get();
        // The engine is asked for more only when the buffer is empty, so bytes left from a partial
        // write go out first.
        if (writeBuffer_->position() == 0 && protocolEngine_->isConnected()) {
            // The callback waits in writeCallbacks_ until the whole buffer has gone out, which may
            // take several events.
            if (auto cb = protocolEngine_->onSocketWrite(*writeBuffer_)) writeCallbacks_.push_back(std::move(cb));
        }
        writeBuffer_->flip();
        writeFlipped = true;
        if (socketChannel_->isOpen()) {
            if (writeBuffer_->hasRemaining()) {
                int m = socketChannel_->write(*writeBuffer_);
                if (Log::isTraceEnabled()) Log::trace("Written " + std::to_string(m) + " bytes to socket");
            }
            // Input left over by an earlier event is offered again.
            if (readBuffer_) {
                readBuffer_->flip();
                readFlipped = true;
                if (readBuffer_->hasRemaining()) protocolEngine_->onSocketRead(*readBuffer_);
            }
            result = !isConnected();
        }
    } catch (...) {
        auto e = std::current_exception();
        common::printErrorChain(e);
        if (Log::isTraceEnabled()) {
            Log::trace("Connection closed on socket write");
            Log::trace("Connection error", e);
        }
        closeConnection(true);
        result = true;
    }
    if (writeBuffer_) {
        if (!writeFlipped) writeBuffer_->flip();
        if (writeBuffer_->hasRemaining()) {
            // After 60 of 100 bytes, 40 stay at the front with the position at 40; wantsWrite is
            // then true and the next event sends them before new output.
            writeBuffer_->compact();
        } else {
            pool().add(std::move(writeBuffer_));
            writeBuffer_.reset();
            // Taken into a local list first, so a callback that leads to another write can add new
            // entries without disturbing this loop. They run with lock_ held.
            auto callbacks = std::move(writeCallbacks_);
            writeCallbacks_.clear();
            for (auto& cb : callbacks) cb->completedWrite();
        }
    }
    if (readBuffer_) {
        // The flag is separate from the write buffer's because a failed write can leave one buffer
        // flipped and the other not.
        if (!readFlipped) readBuffer_->flip();
        finishRead();
    }
    return result;
}

}  // namespace quorlin::nio
