// The replies of user authentication from the fuzzer: SSH_MSG_USERAUTH_PK_OK to the "publickey"
// method, SSH_MSG_USERAUTH_INFO_REQUEST to "keyboard-interactive", and FAILURE, SUCCESS and BANNER
// to the protocol, with the server's EXT_INFO before them.
//
// Input: a method byte (0 publickey, 1 keyboard-interactive); a frame with the EXT_INFO payload
// (its "server-sig-algs" choose the key forms); then one frame per reply. Each reply goes to the
// running method first and, when the method does not take it, to the protocol's reader; the
// method runs against a port that records what it posts and runs its callbacks at once.
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "FuzzSupport.h"
#include "client/SshClientContext.h"
#include "client/auth/AuthenticationProtocolClient.h"
#include "client/auth/KeyboardInteractiveAuthenticator.h"
#include "client/auth/PublicKeyAuthenticator.h"
#include "common/policy/SignaturePolicy.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/ExtensionInfo.h"

namespace {

using namespace quorlin;

client::SshClientContext& context() {
    static auto* c = new client::SshClientContext(nullptr, common::SecurityLevel::WEAK);
    return *c;
}

const std::vector<common::SshKeyPair>& keys() {
    static const std::vector<common::SshKeyPair> pairs = {
        common::SshKeyPairGenerator::generateKeyPair("ed25519", 0),
        common::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 1024),
        common::SshKeyPairGenerator::generateKeyPair("ecdsa", 256),
    };
    return pairs;
}

class Port : public client::AuthenticationPort, public std::enable_shared_from_this<Port> {
public:
    void postMessage(std::shared_ptr<common::SshMessage> message) override {
        common::ByteBuffer buffer(70000);
        message->writeMessageIntoBuffer(buffer);
        ++posted;
    }
    std::vector<std::uint8_t> getSessionIdentifier() override { return {1, 2, 3, 4}; }
    std::shared_ptr<common::SignaturePolicy> getSignaturePolicy() override { return policy; }
    bool allowsSignature(const std::string& algorithm) override {
        return context().supportedPublicKeys().contains(algorithm);
    }
    void partialSuccess(const std::string&) override { ++partial; }
    void runCallback(std::function<void()> callback) override { callbacks.push_back(std::move(callback)); }
    bool wasRefused(std::span<const std::uint8_t> blob) override { return refused.count({blob.begin(), blob.end()}) != 0; }
    void markRefused(std::span<const std::uint8_t> blob) override { refused.insert({blob.begin(), blob.end()}); }
    std::shared_ptr<client::AuthenticationPort> sharedPort() override { return shared_from_this(); }

    void runCallbacks() {
        while (!callbacks.empty()) {
            auto c = std::move(callbacks.front());
            callbacks.pop_front();
            c();
        }
    }

    int posted = 0;
    int partial = 0;
    std::shared_ptr<common::SignaturePolicy> policy = std::make_shared<common::SignaturePolicy>();
    std::deque<std::function<void()>> callbacks;
    std::set<std::vector<std::uint8_t>> refused;
};

std::shared_ptr<client::SimpleClientAuthenticator> method(std::uint8_t which) {
    if (which % 2 == 0) return std::make_shared<client::KeyPairAuthenticator>(keys());
    return std::make_shared<client::KeyboardInteractiveAuthenticator>(
        std::make_shared<client::PasswordOverKeyboardInteractiveCallback>("secret"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    context();
    keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    auto running = method(input.byte());
    auto port = std::make_shared<Port>();
    fuzz::refusesCleanly([&] { ssh::processExtensionInfo(port->policy, input.frame()); });
    fuzz::refusesCleanly([&] {
        running->authenticate(*port, "alice");
        while (!input.empty() && !running->isDone()) {
            const auto payload = input.frame();
            common::ByteArrayReader reader(payload);
            if (!running->processMessage(reader)) {
                reader.reset();
                const auto reply = client::readAuthenticationReply(reader);
                if (reply.messageId == ssh::SshMessages::SSH_MSG_USERAUTH_SUCCESS) running->success();
                if (reply.messageId == ssh::SshMessages::SSH_MSG_USERAUTH_FAILURE) {
                    if (reply.partialSuccess)
                        running->success(true, reply.methodNames());
                    else
                        running->failure();
                }
            }
            port->runCallbacks();
        }
    });
    return 0;
}
