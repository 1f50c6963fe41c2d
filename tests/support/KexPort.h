// A key-exchange method driven without a transport: a port that writes each posted message at once
// (as the transport's writer would) and records it, the NEWKEYS requests and the failures; and the
// exchange hash as a test computes it from the encoded inputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/Digest.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "ssh/transport/SshKeyExchange.h"
#include "support/Bytes.h"

namespace quorlin::test {

class KexPort : public ssh::KeyExchangePort {
public:
    void postKeyExchangeMessage(std::shared_ptr<common::SshMessage> m) override {
        common::ByteBuffer b(70000);
        m->writeMessageIntoBuffer(b);
        b.flip();
        posted.push_back(b.toByteArray());
        m->messageSent(static_cast<std::int64_t>(posted.size()));
    }
    void sendNewKeys() override { ++newKeys; }
    void failKeyExchange(int reason, const std::string& text) override {
        failures.push_back(std::to_string(reason) + " " + text);
    }
    ssh::DhGroupExchangeSizes getDhGroupExchangeSizes() const override { return sizes; }

    std::vector<std::vector<std::uint8_t>> posted;
    int newKeys = 0;
    std::vector<std::string> failures;
    ssh::DhGroupExchangeSizes sizes;
};

// The identification lines and KEXINIT payloads every test exchange starts with.
inline const std::string kClientId = "SSH-2.0-client";
inline const std::string kServerId = "SSH-2.0-server";
inline const std::vector<std::uint8_t> kClientInit = {20, 1, 2, 3};
inline const std::vector<std::uint8_t> kServerInit = {20, 4, 5, 6};

inline void startExchange(ssh::SshKeyExchange& method, KexPort& port) {
    method.init(port, kClientId, kServerId, kClientInit, kServerInit, false, false);
}

// H as the test computes it: the digest of string V_C, V_S, I_C, I_S, then what `rest` writes.
inline std::vector<std::uint8_t> expectedHash(const std::string& digestName,
                                              const std::function<void(common::ByteArrayWriter&)>& rest) {
    common::ByteArrayWriter w;
    w.writeString(kClientId);
    w.writeString(kServerId);
    w.writeBinaryString(kClientInit);
    w.writeBinaryString(kServerInit);
    rest(w);
    auto digest = common::ComponentManager::getInstance().getDigest(digestName);
    digest->putBytes(w.view());
    return digest->doFinal();
}

// The message and reason of the SshException that f raises, and the message of its cause
// ("" without one); "<no error>" when nothing is raised.
struct RaisedSshError {
    std::string message;
    int reason = 0;
    std::string cause;
};
template <typename F>
RaisedSshError sshErrorOf(F&& f) {
    try {
        f();
    } catch (const common::SshException& e) {
        return {e.getMessage().value_or(""), e.getReason(),
                e.getCause() ? common::errorMessage(e.getCause()).value_or("") : std::string()};
    }
    return {"<no error>", 0, ""};
}

}  // namespace quorlin::test
