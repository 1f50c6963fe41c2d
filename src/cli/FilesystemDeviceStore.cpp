/*
 * Ties the file-based device store to the tool's folder in the home directory and supplies the
 * secret for its AES-GCM encryption. The secret is looked up at each request and not kept here.
 */
#include "cli/FilesystemDeviceStore.h"

#include <cstdlib>

#include "common/BuildConfig.h"
#include "common/util/Files.h"
#include "common/util/SecureRandom.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"

namespace tarvel {
using quorlin::lib::AesGcmDeviceStoreEncryption;
namespace common = quorlin::common;

FilesystemDeviceStore::FilesystemDeviceStore(const std::string& baseFolder)
    : AbstractFileDeviceStore(baseFolder, std::make_shared<AesGcmDeviceStoreEncryption>(
                                              std::make_shared<SecretSupplier>(),
                                              [](std::span<std::uint8_t> out) { common::SecureRandom::nextBytes(out); })) {}

std::shared_ptr<FilesystemDeviceStore> FilesystemDeviceStore::defaultStore() {
    // Each call makes a new store object over the same folder.
    return std::make_shared<FilesystemDeviceStore>(common::files::homeDirectory() + "/.tarvel");
}

std::string FilesystemDeviceStore::resolveSecret() {
    // Blankness is only tested: a value with spaces around it is returned with them.
    if (const char* env = std::getenv("TARVEL_STORE_SECRET"); env && !common::text::isBlank(env)) return env;
    if (auto prop = common::SystemProperties::get("TARVEL_STORE_SECRET"); prop && !common::text::isBlank(*prop))
        return *prop;
    return quorlin::build::kDefaultStoreSecret;
}

// The server name is ignored, so one secret serves all servers.
std::vector<std::uint8_t> FilesystemDeviceStore::SecretSupplier::secret(const std::string&) {
    std::string s = resolveSecret();
    return {s.begin(), s.end()};
}

}  // namespace tarvel
