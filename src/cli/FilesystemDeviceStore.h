// The tool's device store: ~/.tarvel, with tokens and keys sealed under the store secret.
#pragma once

#include <memory>
#include <string>

#include "lib/AbstractFileDeviceStore.h"

namespace tarvel {

class FilesystemDeviceStore : public quorlin::lib::AbstractFileDeviceStore {
public:
    explicit FilesystemDeviceStore(const std::string& baseFolder);
    static std::shared_ptr<FilesystemDeviceStore> defaultStore();
    // TARVEL_STORE_SECRET from the environment, else the system property of that name, else the
    // default fixed when the tool was built; blank values fall through.
    static std::string resolveSecret();

    class SecretSupplier : public quorlin::lib::AesGcmDeviceStoreEncryption::SecretSupplier {
    public:
        std::vector<std::uint8_t> secret(const std::string& server) override;
    };
};

}  // namespace tarvel
