// Private-key JWKs from the fuzzer, read as the store's key file is read. A key that loads
// writes out a JWK that loads again as the same key (same id, same public part) and signs a
// proof.
#include "FuzzSupport.h"
#include "lib/DpopSigner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::refusesCleanly([&] {
        const auto signer = lib::DpopSigner::fromPrivateKeyJwk(text);
        const auto again = lib::DpopSigner::fromPrivateKeyJwk(signer.toPrivateKeyJwkJson());
        fuzz::require(again.getKeyId() == signer.getKeyId(), "a written key keeps its id");
        fuzz::require(again.toPublicKeyJwkJson() == signer.toPublicKeyJwkJson(), "a written key keeps its public part");
        fuzz::require(!signer.createProof("POST", "https://h/token", std::string("t")).empty(), "a loaded key signs");
    });
    return 0;
}
