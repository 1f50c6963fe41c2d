// Helpers of the connection-protocol tests: a channel type the test server may open toward the
// client ("x-test", accepted with the windows a test chooses), the factory that makes it, and a
// login to an asyncssh server that runs a list of actions once the client is in.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/ClientFixtures.h"
#include "client/ConnectionProtocolClient.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "ssh/connection/ChannelNG.h"
#include "ssh/connection/Connection.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "support/AsyncsshPeer.h"
#include "support/TempDir.h"

namespace quorlin::test {

// Accepts the server's open; data waits in the receive cache for read().
class TestChannel : public ssh::ChannelNG {
public:
    explicit TestChannel(std::int64_t window, std::int32_t packet = 32768)
        : ssh::ChannelNG("x-test", packet, common::UnsignedInteger32(window), common::UnsignedInteger32(window),
                         common::UnsignedInteger32(window / 10)) {}
    void openChannel(std::span<const std::uint8_t>) override {}

protected:
    void onRemoteClose() override { close(); }
};

// Makes a TestChannel for every "x-test" open; other types as the client's own factory does.
class TestChannelFactory : public client::DefaultClientChannelFactory {
public:
    explicit TestChannelFactory(std::int64_t window = 327680) : window_(window) {}

    // The n-th channel made (from 0), waiting for it up to 20 seconds; null when none came.
    std::shared_ptr<TestChannel> channel(std::size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        cond_.wait_for(g, std::chrono::seconds(20), [&] { return channels_.size() > n; });
        return channels_.size() > n ? channels_[n] : nullptr;
    }

protected:
    std::shared_ptr<ssh::ChannelNG> onCreateChannel(const std::string& type,
                                                    const std::shared_ptr<ssh::Connection>& connection) override {
        if (type != "x-test") return client::DefaultClientChannelFactory::onCreateChannel(type, connection);
        auto c = std::make_shared<TestChannel>(window_);
        std::lock_guard<std::mutex> g(lock_);
        channels_.push_back(c);
        cond_.notify_all();
        return c;
    }

private:
    const std::int64_t window_;
    std::mutex lock_;
    std::condition_variable cond_;
    std::vector<std::shared_ptr<TestChannel>> channels_;
};

// A client logged in with a fresh key to an asyncssh server of the given configuration.
struct AsyncsshLogin {
    TempDir dir;
    std::unique_ptr<AsyncsshPeer> peer;
    std::shared_ptr<client::SshClientContext> context;
    std::unique_ptr<client::SshClient> client;

    explicit AsyncsshLogin(nlohmann::json config,
                           const std::function<void(client::SshClientContext&)>& configure = {}) {
        const auto key = makeKey(dir, "ed25519");
        AsyncsshOptions options;
        options.config = std::move(config);
        options.authorizedKeys = {key.publicLine};
        peer = std::make_unique<AsyncsshPeer>(options);
        context = acceptingContext();
        if (configure) configure(*context);
        client = connectTo(peer->port(), context, "tester", {key.pair});
    }

    ssh::ConnectionProtocol& protocol() { return *client->getConnection()->getConnectionProtocol(); }
    // The server's report of the n-th result of its opens of a type (null when none came).
    nlohmann::json openResult(const std::string& type, std::size_t n = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::size_t seen = 0;
            for (const auto& e : peer->events())
                if (e.value("event", "") == "open" && e.value("type", "") == type && seen++ == n) return e;
            if (std::chrono::steady_clock::now() > end) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // True once the server has reported an event of that name.
    bool reported(const std::string& event) {
        return !peer->waitForEvent([&](const nlohmann::json& e) { return e.value("event", "") == event; }).is_null();
    }
};

// A list that a scripted server's thread fills while the test's thread watches it.
template <class T>
class Recorded {
public:
    void push_back(T value) {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(std::move(value));
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> g(lock_);
        return items_.size();
    }
    // A copy of the n-th entry (n < size()).
    T operator[](std::size_t n) const {
        std::lock_guard<std::mutex> g(lock_);
        return items_.at(n);
    }
    std::vector<T> all() const {
        std::lock_guard<std::mutex> g(lock_);
        return items_;
    }

private:
    mutable std::mutex lock_;
    std::vector<T> items_;
};

// The bytes the test server writes: 0, 1, ..., 255, 0, ...
inline bool isPattern(std::span<const std::uint8_t> data, std::int64_t offset) {
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] != static_cast<std::uint8_t>((offset + static_cast<std::int64_t>(i)) % 256)) return false;
    return true;
}

}  // namespace quorlin::test
