// Small stand-ins for the protocol core: a connection manager that binds connections to threads,
// connections, a context over a chosen executor, a recording logging context and a latch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/Context.h"
#include "common/ssh/SshConnection.h"
#include "common/util/ExecutorService.h"
#include "common/util/Exceptions.h"
#include "support/Latch.h"

namespace quorlin::test {

using namespace quorlin::common;

// Collects entries; thread-safe.
class RecordingLog : public LoggerContext {
public:
    explicit RecordingLog(Log::Level level = Log::Level::TRACE) : level_(level) {}
    void close() override {}
    // A level passes when its number is not above the chosen one. log() does not check this
    // itself, so filtering is up to the caller.
    bool isLogging(Log::Level l) override { return static_cast<int>(l) <= static_cast<int>(level_); }
    void log(Log::Level l, std::string_view m, std::exception_ptr e, const std::vector<std::string>& a) override {
        // Stores the level name and the raw message, with placeholders unfilled and arguments
        // dropped. Tests therefore search for text such as "{}: Starting new subsystem task" or
        // "ERROR Connection task failed".
        std::string line = std::string(Log::name(l)) + " " + std::string(m);
        std::lock_guard<std::mutex> g(lock_);
        entries_.push_back(line);
        errors_.push_back(e);
        (void)a;
    }
    void newline() override {}
    void raw(Log::Level, std::string_view) override {}
    // Counts the entries that contain the text, so an entry with two matches still counts once.
    std::size_t count(const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        std::size_t n = 0;
        for (auto& e : entries_)
            if (e.find(text) != std::string::npos) ++n;
        return n;
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // logging.
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> g(lock_);
        return entries_;
    }

private:
    Log::Level level_;
    std::mutex lock_;
    std::vector<std::string> entries_;
    // Runs parallel to entries_: the same index belongs to the same log call, with a null pointer
    // where no error was given.
    std::vector<std::exception_ptr> errors_;
};

// Binds the calling thread to the test's recording log for as long as it lives.
struct BoundLog {
    // Hands over only the address, so the log must outlive this object.
    explicit BoundLog(RecordingLog& log) { Log::setupCurrentContext(&log); }
    ~BoundLog() { Log::clearCurrentContext(); }
};

// Keeps the current connection per thread and counts bindings and unbindings, so tests can check
// that they balance.
class FakeManager : public SshConnectionManager {
public:
    RecordingLog* log = nullptr;  // bound while a connection is current, when set
    // Atomic because worker threads change them while the test thread reads.
    std::atomic<int> setups{0}, clears{0};
    std::atomic<bool> failBinding{false};  // the binding then fails halfway, after binding
    void setupConnection(const std::shared_ptr<SshConnection>& c) override {
        // Binding, counting and logging come before the throw on purpose: the failure then leaves
        // something that clearConnection has to undo.
        current() = c;
        ++setups;
        if (log) Log::setupCurrentContext(log);
        if (failBinding) throw IllegalStateException("no logging context");
    }
    void clearConnection() override {
        current().reset();
        ++clears;
        if (log) Log::clearCurrentContext();
    }
    std::shared_ptr<SshConnection> getCurrentConnection() override { return current(); }

private:
    static std::shared_ptr<SshConnection>& current() {
        // One slot per thread, empty at first, and shared by all FakeManager objects used on that
        // thread, since the function is static.
        thread_local std::shared_ptr<SshConnection> c;
        return c;
    }
};

class FakeConnection : public SshConnection {
public:
    explicit FakeConnection(FakeManager& m) : manager_(m) {}
    SshConnectionManager& getConnectionManager() override { return manager_; }
    void fireEvent(const EventPtr&) override {}

private:
    // Not owned: the manager must outlive its connections, including those still held by queued
    // tasks.
    FakeManager& manager_;
};

class FakeContext : public Context {
public:
    explicit FakeContext(ExecutorService* e) : executor(e) {}
    // Reads the pointer on each call, so a swapped executor applies from the next submission. It
    // is dereferenced unchecked and must not be null.
    ExecutorService& getExecutorService() override { return *executor.load(); }
    // Public and atomic so that a test can switch executors while worker threads may be reading
    // it.
    std::atomic<ExecutorService*> executor;
};

class FnTask : public ConnectionAwareTask {
public:
    FnTask(std::shared_ptr<SshConnection> c, std::function<void()> f) : ConnectionAwareTask(std::move(c)), f_(std::move(f)) {}

protected:
    // Exceptions from the function are not caught here; they pass to the base class, which
    // completes the task with the failure.
    void doTask() override { f_(); }

private:
    std::function<void()> f_;
};

}  // namespace quorlin::test
