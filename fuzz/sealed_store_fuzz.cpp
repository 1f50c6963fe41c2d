// Sealed values of the device store from the fuzzer: a server (first frame) and a sealed text
// (the rest), opened as the store opens a key file or an "enc::" token. What opens must seal
// and open again to the same text; nothing else may be taken.
#include "FuzzSupport.h"
#include "lib/DeviceStoreEncryption.h"

namespace {
using namespace quorlin;

class FixedSecret : public lib::AesGcmDeviceStoreEncryption::SecretSupplier {
public:
    std::vector<std::uint8_t> secret(const std::string&) override { return {'f', 'u', 'z', 'z'}; }
};

lib::AesGcmDeviceStoreEncryption& encryption() {
    static lib::AesGcmDeviceStoreEncryption e(std::make_shared<FixedSecret>(), [](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
    });
    return e;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const auto serverBytes = input.frame();
    const std::string server(serverBytes.begin(), serverBytes.end());
    const auto sealedBytes = input.rest();
    const std::string sealed(sealedBytes.begin(), sealedBytes.end());
    fuzz::refusesCleanly([&] {
        const std::string plain = encryption().decrypt(server, sealed);
        fuzz::require(encryption().decrypt(server, encryption().encrypt(server, plain)) == plain,
                      "an opened value seals and opens again");
        fuzz::require(sealed.rfind("v1:", 0) == 0, "only the v1 format opens");
    });
    return 0;
}
