// The replies of every client key-exchange method from the fuzzer. The first frame names the
// method (a name no method has picks one by its bytes); the method is started against a port that
// records what it posts, then fed the messages that follow (frames) until it fails or the input
// ends. Once it has K and H, the host key and its signature are read and checked as the transport
// checks them.
#include <memory>

#include "FuzzSupport.h"
#include "client/components/KeyExchangeProviders.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/util/ByteBuffer.h"
#include "ssh/transport/SshKeyExchange.h"

namespace {

using namespace quorlin;

class RecordingPort : public ssh::KeyExchangePort {
public:
    void postKeyExchangeMessage(std::shared_ptr<common::SshMessage> message) override {
        common::ByteBuffer buffer(70000);
        message->writeMessageIntoBuffer(buffer);
        ++posted;
    }
    void sendNewKeys() override { ++newKeys; }
    void failKeyExchange(int, const std::string&) override { ++failures; }

    int posted = 0;
    int newKeys = 0;
    int failures = 0;
};

// Offers as a client and a server might make them (their bytes only enter the exchange hash).
const std::vector<std::uint8_t> kClientKexInit = {20, 1, 2, 3, 4};
const std::vector<std::uint8_t> kServerKexInit = {20, 5, 6, 7, 8};

std::unique_ptr<ssh::SshKeyExchange> chooseMethod(std::span<const std::uint8_t> name) {
    const auto& providers = client::keyExchangeProviders();
    const std::string wanted(name.begin(), name.end());
    std::size_t pick = 0;
    for (auto b : name) pick += b;
    for (std::size_t i = 0; i < providers.size(); ++i) {
        const auto keys = providers[i]()->getKeys();
        if (std::find(keys.begin(), keys.end(), wanted) != keys.end()) pick = i;
    }
    return providers[pick % providers.size()]()->create();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    auto method = chooseMethod(input.frame());
    RecordingPort port;
    fuzz::refusesCleanly([&] {
        method->init(port, "SSH-2.0-client", "SSH-2.0-server", kClientKexInit, kServerKexInit, false, false);
        while (!input.empty() && port.newKeys == 0) method->processMessage(input.frame());
    });
    if (port.newKeys == 0) return 0;
    fuzz::require(port.newKeys == 1, "NEWKEYS posted once");
    fuzz::require(!method->getExchangeHash().empty() && !method->getSecret().empty(), "K and H are set");
    fuzz::refusesCleanly([&] {
        auto key = common::SshPublicKeyFileFactory::decodeSSH2PublicKey(method->getHostKey());
        key->verifySignature(method->getSignature(), method->getExchangeHash());
    });
    method->wipeSecrets();
    return 0;
}
