// An SSH agent's replies from the fuzzer: the input is everything the agent sends. The client
// lists the keys when it is made, then adds a key and lists again, in turn, until a reply fails;
// every listed key blob is decoded as the caller would.
#include <memory>

#include "FuzzSupport.h"
#include "agent/client/SshAgentClient.h"
#include "common/publickey/SshKeyUtils.h"

namespace {

using namespace quorlin;

const common::SshKeyPair& key() {
    static const common::SshKeyPair pair = common::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    return pair;
}

void decodeAll(const std::vector<agent::AgentIdentity>& identities) {
    for (const auto& identity : identities) {
        fuzz::refusesCleanly([&] {
            identity.getAlgorithm();
            identity.toPublicKey()->getFingerprint();
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::refusesCleanly([&] {
        agent::SshAgentClient client("fuzz", nullptr,
                                     std::make_unique<fuzz::MemoryInputStream>(std::span<const std::uint8_t>(data, size)),
                                     std::make_unique<fuzz::NullOutputStream>());
        for (;;) {
            client.addKey(key().getPrivateKey(), key().getPublicKey(), "fuzz", agent::KeyConstraints());
            decodeAll(client.listKeys());
        }
    });
    return 0;
}
