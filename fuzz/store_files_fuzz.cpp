// The device store's own files from the fuzzer: "config.json" (first frame) and "defaults.json"
// (the rest) in a store folder that also holds sealed keys, one named for the key id "k1" and
// one unnamed. The store reads them as the tool does: the default server, the list of servers,
// the credentials and the key they name. Credentials that load save and load again the same.
#include <unistd.h>

#include <filesystem>

#include "FuzzSupport.h"
#include "common/util/Files.h"
#include "lib/AbstractFileDeviceStore.h"
#include "lib/DeviceStoreEncryption.h"

namespace {
using namespace quorlin;
namespace files = common::files;

class FixedSecret : public lib::AesGcmDeviceStoreEncryption::SecretSupplier {
public:
    std::vector<std::uint8_t> secret(const std::string&) override { return {'f', 'u', 'z', 'z'}; }
};

std::shared_ptr<lib::AesGcmDeviceStoreEncryption> encryption() {
    static auto e = std::make_shared<lib::AesGcmDeviceStoreEncryption>(
        std::make_shared<FixedSecret>(), [](std::span<std::uint8_t> out) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
        });
    return e;
}

class Store : public lib::AbstractFileDeviceStore {
public:
    explicit Store(const std::string& dir) : AbstractFileDeviceStore(dir, encryption()) {}
};

// A store folder of this process, removed at exit.
struct StoreFolder {
    std::string path;
    StoreFolder() {
        const char* shm = files::isDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
        path = std::string(shm) + "/store_files_fuzz." + std::to_string(::getpid());
        files::createDirectories(path + "/h", 0700);
    }
    ~StoreFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::string& baseDir() {
    static const StoreFolder folder;
    return folder.path;
}

const std::string kServer = "https://h";
const std::string kJwk =
    R"({"kty":"EC","crv":"P-256","kid":"k1","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","d":"jpsQnnGQmL-YBIffH1136cLyQMbJuqYzhgjSXHxSNdY"})";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const auto config = input.frame();
    const auto defaults = input.rest();
    const std::string& base = baseDir();
    static const std::string sealedKey = encryption()->encrypt(kServer, kJwk);
    files::writeAtomic(base + "/h/config.json", config);
    files::writeAtomic(base + "/defaults.json", defaults);
    files::writeAtomic(base + "/h/dpop-key-k1.enc", sealedKey);
    files::writeAtomic(base + "/h/dpop-key.enc", sealedKey);

    Store store(base);
    fuzz::refusesCleanly([&] { store.getDefaultServer(); });
    fuzz::refusesCleanly([&] { store.listServers(); });
    fuzz::refusesCleanly([&] {
        const std::string jwk = store.loadDpopPrivateKey(kServer);
        fuzz::require(jwk == kJwk, "the stored key is the one read");
    });
    fuzz::refusesCleanly([&] {
        const auto creds = store.loadCredentials(kServer);
        fuzz::require(creds.has_value(), "a stored config loads");
        if (creds->serverUrl() != kServer) return;  // saved into another server's folder
        store.saveCredentials(*creds);
        fuzz::require(store.loadCredentials(kServer) == creds, "saved credentials load the same");
    });
    return 0;
}
