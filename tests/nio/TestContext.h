// A protocol context for tests: proxy settings only, and a protocol side made by a function.
#pragma once

#include <functional>
#include <memory>

#include "nio/ProtocolContext.h"

namespace quorlin::test {

// Lets a test supply the protocol side of a connection as a function, or build a context that
// carries proxy settings for a proxy on loopback.
class TestContext : public nio::ProtocolContext {
public:
    std::function<std::shared_ptr<nio::ProtocolEngine>(const std::shared_ptr<nio::ConnectRequestFuture>&)> make;

    std::shared_ptr<nio::ProtocolEngine> createEngine(const std::shared_ptr<nio::ConnectRequestFuture>& f) override {
        // With no function set the engine is null, which is what a context from viaProxy gives
        // until a test assigns make.
        return make ? make(f) : nullptr;
    }

    static std::shared_ptr<TestContext> viaProxy(common::ProxyType type, int port, std::optional<std::string> user = {},
                                                 std::optional<std::string> password = {}) {
        auto c = std::make_shared<TestContext>();
        c->setProxyType(type);
        c->setProxyHostname("127.0.0.1");
        c->setProxyPort(port);
        c->setProxyUsername(std::move(user));
        c->setProxyPassword(std::move(password));
        return c;
    }
};

}  // namespace quorlin::test
