// One selector thread: owns one readiness selector and is the only thread that changes its
// registrations. Other threads queue registrations and operations and wake it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ssh/IdleStateManager.h"
#include "nio/Channels.h"

namespace quorlin::nio {

class SelectorThread;
class SelectorThreadPool;

// The behaviour that a pool gives to each of its threads.
class SelectorThreadImpl {
public:
    virtual ~SelectorThreadImpl() = default;
    virtual std::string getName() = 0;
    virtual void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread& thread) = 0;
};

// Told on the selector thread once its channel is registered.
class SelectorRegistrationListener {
public:
    virtual ~SelectorRegistrationListener() = default;
    virtual void registrationCompleted(const std::shared_ptr<SelectableChannel>& channel,
                                       const std::shared_ptr<SelectionKey>& key,
                                       const std::shared_ptr<SelectorThread>& thread) = 0;
};

// Told its new key when the selector is rebuilt.
class SelectionKeyAware {
public:
    virtual ~SelectionKeyAware() = default;
    virtual void setSelectionKey(const std::shared_ptr<SelectionKey>& key) = 0;
};

// Attachments that own a protocol side to be told when the selector thread closes their channel.
class SelectorClosable {
public:
    virtual ~SelectorClosable() = default;
    virtual void closedBySelector() = 0;
};

class SelectorThread : public std::enable_shared_from_this<SelectorThread> {
public:
    struct Registration {
        std::shared_ptr<SelectableChannel> channel;
        std::shared_ptr<KeyAttachment> listener;
        int ops;
    };

    // Opens the selector; the pool starts the thread.
    static std::shared_ptr<SelectorThread> create(std::weak_ptr<SelectorThreadPool> pool,
                                                  std::shared_ptr<SelectorThreadImpl> impl, bool permanent,
                                                  int maxChannels, int id, int idlePeriod, int idleEvents);
    ~SelectorThread();
    SelectorThread(const SelectorThread&) = delete;
    SelectorThread& operator=(const SelectorThread&) = delete;

    void start();
    // Queues a registration and wakes the selector. A thread that is ending hands the
    // registration on to its pool instead of dropping it.
    bool registerChannel(const std::shared_ptr<SelectableChannel>& channel, int ops,
                         std::shared_ptr<KeyAttachment> listener, bool flag = true);
    // Queues an operation to run on the selector thread before its next select. Once the thread
    // has ended, an operation is dropped at once: it would never run, and what it holds (often a
    // handler that holds this thread) would never be released.
    void addSelectorOperation(std::function<void()> op);
    int getThreadLoad();
    void flagShutdown();
    // Asks the loop to end and waits for it, at most 30000 ms; at once for an ended thread.
    void shutdown();
    void closeAllChannels();

    bool isPermanent() const { return permanent_; }
    int getId() const { return id_; }
    int getMaxChannels() const { return maxChannels_; }
    int getIdlePeriod() const { return idlePeriod_; }
    int getIdleEvents() const { return idleEvents_; }
    const std::string& getName() const { return name_; }
    bool isRunning() const { return running_.load(); }
    bool hasEnded() const;
    bool isSelectorThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Waits for the thread function to return (never from the thread itself).
    void join();
    // Times the idle state of the connections served by this thread.
    common::IdleStateManager& getIdleStates() { return *idleStates_; }

    static constexpr long kShutdownWaitMs = 30000;

private:
    SelectorThread(std::weak_ptr<SelectorThreadPool> pool, std::shared_ptr<SelectorThreadImpl> impl, bool permanent,
                   int maxChannels, int id, int idlePeriod, int idleEvents);
    void run();
    void loop();
    void exitSequence();
    bool performPendingOperations();
    bool performPendingRegistrations();
    void openSelector();
    void handOn(std::vector<Registration> registrations);

    std::shared_ptr<Selector> selector() const {
        std::lock_guard<std::mutex> lock(selectorMutex_);
        return selector_;
    }

    mutable std::mutex selectorMutex_;
    std::shared_ptr<Selector> selector_;
    std::unique_ptr<common::IdleStateManager> idleStates_;
    std::mutex threadLock_;
    std::recursive_mutex registrationLock_;
    std::deque<Registration> registrations_;
    std::mutex operationLock_;
    std::vector<std::function<void()>> operations_;
    bool operationsClosed_ = false;  // guarded by operationLock_; set as the thread ends
    std::shared_ptr<SelectorThreadImpl> impl_;
    std::weak_ptr<SelectorThreadPool> pool_;
    std::mutex shutdownMonitor_;
    std::condition_variable shutdownCv_;
    bool ended_ = false;
    bool ending_ = false;  // guarded by threadLock_
    const int id_;
    std::atomic<bool> operationsPending_{false};
    // Set at construction, so a stop asked for before the loop starts is honoured.
    std::atomic<bool> running_{true};
    const bool permanent_;
    const int maxChannels_;
    const int idlePeriod_;
    const int idleEvents_;
    std::string name_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

}  // namespace quorlin::nio
