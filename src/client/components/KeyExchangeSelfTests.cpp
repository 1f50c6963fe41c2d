#include "client/components/KeyExchangeSelfTests.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "client/components/KeyExchangeProviders.h"
#include "common/logger/Log.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/util/Exceptions.h"
#include "common/util/Threads.h"

namespace quorlin::client {

using common::Log;

namespace {

constexpr std::size_t kWorkers = 4;

std::mutex& processLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

std::shared_ptr<KeyExchangeSelfTests>& processRun() {
    static auto* run = new std::shared_ptr<KeyExchangeSelfTests>();
    return *run;
}

pid_t& startingProcess() {
    static pid_t pid = 0;
    return pid;
}

// A process that ends while the tests still run waits for them: the provider's library is torn
// down at exit, under threads still using it otherwise. A forked child, which has none of the
// threads, does not wait.
void waitAtExit() {
    std::shared_ptr<KeyExchangeSelfTests> run;
    {
        std::lock_guard<std::mutex> lock(processLock());
        if (startingProcess() == getpid()) run = processRun();
    }
    if (run) run->registry();
}

}  // namespace

KeyExchangeSelfTests::KeyExchangeSelfTests(Factories factories, common::ComponentManager* manager)
    : factories_(std::move(factories)),
      outcomes_(factories_.size()),
      pending_(factories_.size()),
      finished_(factories_.empty()),
      registry_(manager) {}

std::shared_ptr<KeyExchangeSelfTests> KeyExchangeSelfTests::start(Factories factories, common::ComponentManager* manager) {
    auto tests = std::make_shared<KeyExchangeSelfTests>(std::move(factories), manager);
    // A few threads take the tests in list order: the large groups' key pairs, which take longest,
    // then run side by side, while the caller is not held up starting a thread for every method.
    const std::size_t count = tests->factories_.size();
    const std::size_t workers = std::min<std::size_t>(count, kWorkers);
    auto work = [tests] {
        for (std::size_t i; (i = tests->next_.fetch_add(1)) < tests->factories_.size();)
            tests->record(i, testClientKeyExchangeAlgorithm(*tests->factories_[i]));
    };
    std::size_t started = 0;
    for (; started < workers; ++started) {
        try {
            // Each thread keeps the run alive until its last test is recorded.
            common::Threads::start("KexSelfTest", work).detach();
        } catch (const std::system_error&) {
            break;
        }
    }
    // No thread could be had: the caller runs them all before this returns.
    if (started == 0) work();
    return tests;
}

std::shared_ptr<KeyExchangeSelfTests> KeyExchangeSelfTests::processTests(common::ComponentManager* manager) {
    std::lock_guard<std::mutex> lock(processLock());
    auto& run = processRun();
    if (!run) {
        if (Log::isInfoEnabled()) Log::info("Initializing client key exchanges");
        Factories factories;
        for (auto make : keyExchangeProviders()) factories.push_back(make());
        startingProcess() = getpid();
        std::atexit(waitAtExit);
        run = start(std::move(factories), manager);
    }
    return run;
}

KeyExchangeSelfTests::Outcome KeyExchangeSelfTests::testClientKeyExchangeAlgorithm(SshKeyExchangeClientFactory& factory) {
    const std::string name = factory.getKeys().front();
    try {
        auto method = factory.create();
        const std::string hash = method->getHashAlgorithm();
        if (!common::ComponentManager::getInstance().supportedDigests().contains(hash))
            throw common::IllegalStateException("Hash algorithm " + hash + " is not supported");
        method->test();
        return {true, "   " + name + " (client) will be supported using Vask Provider " + method->getProvider()};
    } catch (...) {
        return {false, "   " + name + " (client) will not be supported: " +
                           common::errorMessage(std::current_exception()).value_or("null")};
    }
}

void KeyExchangeSelfTests::record(std::size_t index, Outcome outcome) {
    std::lock_guard<std::mutex> lock(lock_);
    outcomes_[index] = std::move(outcome);
    if (--pending_ != 0) return;
    finished_ = true;
    done_.notify_all();
}

bool KeyExchangeSelfTests::finished() const {
    std::lock_guard<std::mutex> lock(lock_);
    return finished_;
}

common::ComponentFactory<ssh::SshKeyExchange> KeyExchangeSelfTests::registry() const {
    std::unique_lock<std::mutex> lock(lock_);
    done_.wait(lock, [this] { return finished_; });
    if (!registered_) {
        // The first reader logs and registers them all, in list order, on its thread (whose log
        // context is the one that asked for them).
        for (std::size_t i = 0; i < factories_.size(); ++i) {
            if (Log::isInfoEnabled()) Log::info(outcomes_[i]->line);
            if (outcomes_[i]->passed) registry_.add(factories_[i]);
        }
        registered_ = true;
    }
    return registry_.clone();
}

}  // namespace quorlin::client
