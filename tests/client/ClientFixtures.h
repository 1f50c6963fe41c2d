// Helpers of the client tests: host-key verifications, an event recorder, and SSH messages a
// test posts itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/ssh/HostKeyVerification.h"
#include "common/ssh/SshMessage.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/util/ByteBuffer.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace quorlin::test {

// Answers every key the same way and records what it was asked.
class RecordingVerification : public common::HostKeyVerification {
public:
    explicit RecordingVerification(bool answer = true) : answer_(answer) {}
    bool verifyHost(const std::string& host, const common::SshPublicKey& key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        hosts_.push_back(host);
        keys_.push_back(key.getEncoded());
        return answer_;
    }
    std::vector<std::string> hosts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hosts_;
    }
    std::size_t calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hosts_.size();
    }

private:
    const bool answer_;
    std::mutex mutex_;
    std::vector<std::string> hosts_;
    std::vector<std::vector<std::uint8_t>> keys_;
};

// Records the events of a connection: completed key exchanges with their algorithm names, and
// the lists of the last offer.
class EventRecorder : public common::EventListener {
public:
    void processEvent(const common::EventPtr& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[event->getId()];
        if (event->getId() == common::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE ||
            event->getId() == common::EventCodes::EVENT_KEY_EXCHANGE_INIT) {
            for (const char* name : {"USING_PUBLICKEY", "USING_KEY_EXCHANGE", "USING_CS_CIPHER", "USING_SC_CIPHERC",
                                     "USING_CS_MAC", "USING_SC_MAC", "USING_CS_COMPRESSION", "USING_SC_COMPRESSION",
                                     "REMOTE_CIPHERS_CS", "REMOTE_CS_MACS", "REMOTE_PUBLICKEYS", "REMOTE_KEY_EXCHANGES"})
                if (const auto* v = event->getAttribute(name))
                    if (const auto* s = v->get<std::string>()) attributes_[name] = *s;
        }
        cond_.notify_all();
    }
    int count(std::int32_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[code];
    }
    std::string attribute(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return attributes_[name];
    }
    // True once `n` events of the code have arrived (waits at most `timeout`).
    bool waitFor(std::int32_t code, int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return counts_[code] >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::map<std::int32_t, int> counts_;
    std::map<std::string, std::string> attributes_;
};

// SSH_MSG_IGNORE with a few bytes: traffic that every server accepts at any time.
class IgnoreMessage : public common::SshMessage {
public:
    bool writeMessageIntoBuffer(common::ByteBuffer& buffer) override {
        buffer.put(2);
        buffer.putInt(3);
        buffer.put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
        return true;
    }
    void messageSent(std::int64_t) override {}
};

// A WEAK client context with the verification given.
inline std::shared_ptr<client::SshClientContext> acceptingContext(
    std::shared_ptr<common::HostKeyVerification> verification = std::make_shared<RecordingVerification>()) {
    auto context = std::make_shared<client::SshClientContext>(common::SecurityLevel::WEAK);
    context->setHostKeyVerification(std::move(verification));
    return context;
}

inline std::unique_ptr<client::SshClient> connectTo(int port, const std::shared_ptr<client::SshClientContext>& context,
                                                    const std::string& user = "tarvel-probe",
                                                    std::vector<common::SshKeyPair> identities = {}) {
    return client::SshClient::SshClientBuilder::create()
        .withHost("127.0.0.1")
        .withPort(port)
        .withUsername(user)
        .withSshContext(context)
        .withConnectTimeout(std::chrono::seconds(20))
        .withIdentities(std::move(identities))
        .build();
}

// Connections of the process that are registered (live).
inline std::size_t activeConnections() { return client::SshClientContext::connectionManager().activeConnectionCount(); }

// True once the condition holds (tried every 10 ms until the time-out).
template <typename F>
bool waitUntil(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A user key made by ssh-keygen, read back through the library's key files.
struct TestKey {
    std::string path;        // private key file; the public line is in path + ".pub"
    std::string publicLine;  // "ssh-ed25519 AAAA... comment"
    common::SshKeyPair pair;
};

inline TestKey makeKey(const TempDir& dir, const std::string& type, int bits = 0) {
    TestKey key;
    std::string name = "id_";
    name += type;
    if (bits) {
        name += '_';
        name += std::to_string(bits);
    }
    key.path = dir.file(name);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "test-" + type, "-f", key.path};
    if (bits) {
        argv.push_back("-b");
        argv.push_back(std::to_string(bits));
    }
    runChecked(argv);
    key.publicLine = readTextFile(key.path + ".pub");
    while (!key.publicLine.empty() && (key.publicLine.back() == '\n' || key.publicLine.back() == '\r')) key.publicLine.pop_back();
    const std::string text = readTextFile(key.path);
    key.pair = common::SshPrivateKeyFileFactory::parse(std::vector<std::uint8_t>(text.begin(), text.end()))->toKeyPair(std::nullopt);
    return key;
}

}  // namespace quorlin::test
