#include "common/util/ShutdownHooks.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/util/Exceptions.h"

namespace quorlin::common {
namespace {
struct Hook {
    std::uint64_t id;
    std::string name;
    std::function<void()> run;
};
struct Registry {
    std::mutex lock;
    std::vector<Hook> hooks;
    std::uint64_t next = 1;
    bool running = false;
    bool done = false;
};
Registry& registry() {
    static Registry* r = [] {
        auto* created = new Registry();  // never destroyed: hooks may run from atexit
        // OpenSSL registers an exit handler of its own when it starts (a call without options
        // registers nothing). Starting it before ours makes that handler run after the hooks, so
        // the threads the hooks end (whose work used OpenSSL) still release their per-thread
        // OpenSSL state as they end.
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        std::atexit([] { ShutdownHooks::runAll(); });
        return created;
    }();
    return *r;
}
}  // namespace

std::uint64_t ShutdownHooks::add(std::string name, std::function<void()> hook) {
    auto& r = registry();
    std::unique_lock<std::mutex> g(r.lock);
    if (r.running || r.done) {
        g.unlock();
        swallowErrors(name.c_str(), hook);
        return 0;
    }
    std::uint64_t id = r.next++;
    r.hooks.push_back(Hook{id, std::move(name), std::move(hook)});
    return id;
}

void ShutdownHooks::remove(std::uint64_t id) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.hooks.begin(); it != r.hooks.end(); ++it) {
        if (it->id == id) {
            r.hooks.erase(it);
            return;
        }
    }
}

void ShutdownHooks::runAll() noexcept {
    auto& r = registry();
    std::vector<Hook> hooks;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (r.running || r.done) return;
        r.running = true;
        hooks.swap(r.hooks);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) swallowErrors(it->name.c_str(), it->run);
    std::lock_guard<std::mutex> g(r.lock);
    r.running = false;
    r.done = true;
}

bool ShutdownHooks::hasRun() noexcept {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.done;
}

}  // namespace quorlin::common
