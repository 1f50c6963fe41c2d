// The self-tests of the client's key-exchange methods, run side by side in the background: a
// client context can be made, and its connection opened and the identification lines exchanged,
// while they run; the first reader of the context's key exchanges (the KEXINIT) waits for them,
// then logs one line per method and registers the methods that passed, both in list order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/components/SshKeyExchangeClient.h"
#include "common/ssh/components/ComponentFactory.h"

namespace quorlin::common {
class ComponentManager;
}

namespace quorlin::client {

class KeyExchangeSelfTests {
public:
    using Factories = std::vector<std::shared_ptr<SshKeyExchangeClientFactory>>;

    // Starts the tests of the factories on a few threads ("KexSelfTest"), which take them in list
    // order; when no thread can be had they run on the caller's thread before this returns. The
    // registry is bound to the manager.
    static std::shared_ptr<KeyExchangeSelfTests> start(Factories factories, common::ComponentManager* manager);

    // The run of the process, started by the first call (which logs "Initializing client key
    // exchanges") with the provider list; never destroyed, and waited for at exit.
    static std::shared_ptr<KeyExchangeSelfTests> processTests(common::ComponentManager* manager);

    // True once every test has ended and the registry is filled.
    bool finished() const;
    // Waits for the tests; a copy of the registry of the methods that passed (the first call logs
    // the outcomes).
    common::ComponentFactory<ssh::SshKeyExchange> registry() const;

    // A method's self-test: whether it passed, and its INFO line.
    struct Outcome {
        bool passed = false;
        std::string line;
    };
    static Outcome testClientKeyExchangeAlgorithm(SshKeyExchangeClientFactory& factory);

    explicit KeyExchangeSelfTests(Factories factories, common::ComponentManager* manager);

private:
    void record(std::size_t index, Outcome outcome);

    const Factories factories_;
    std::atomic<std::size_t> next_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable done_;
    std::vector<std::optional<Outcome>> outcomes_;
    std::size_t pending_;
    bool finished_ = false;
    mutable bool registered_ = false;
    mutable common::ComponentFactory<ssh::SshKeyExchange> registry_;
};

}  // namespace quorlin::client
