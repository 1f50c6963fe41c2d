/*
 * Supplies the list of private key providers, which holds the PuTTY one alone, and tells PuTTY key
 * files by their first line; create repeats that test before it copies the bytes into a reader.
 */
#include "common/publickey/putty/PuTTYPrivateKeyProvider.h"

#include <string_view>

#include "common/publickey/putty/PuTTYPrivateKeyFile.h"
#include "common/util/Text.h"

namespace quorlin::common {

std::vector<std::unique_ptr<SshPrivateKeyProvider>> SshPrivateKeyProvider::providers() {
    std::vector<std::unique_ptr<SshPrivateKeyProvider>> list;
    list.push_back(std::make_unique<PuTTYPrivateKeyProvider>());
    return list;
}

bool PuTTYPrivateKeyProvider::isFormatted(std::span<const std::uint8_t> formattedKey) const {
    std::string_view text(reinterpret_cast<const char*>(formattedKey.data()), formattedKey.size());
    // Without a line break find_first_of gives npos and substr keeps the whole input; input that
    // starts with a line break leaves an empty first line and is refused.
    std::string_view first = text.substr(0, text.find_first_of("\r\n"));
    if (first.empty()) return false;
    return text::startsWith(first, "PuTTY-User-Key-File-3:") || text::startsWith(first, "PuTTY-User-Key-File-2:") ||
           first == "PuTTY-User-Key-File-1:";
}

std::unique_ptr<SshPrivateKeyFile> PuTTYPrivateKeyProvider::create(std::span<const std::uint8_t> formattedKey) const {
    if (!isFormatted(formattedKey)) throw IOException("Key is not formatted in the PuTTY key format!");
    return std::make_unique<PuTTYPrivateKeyFile>(std::vector<std::uint8_t>(formattedKey.begin(), formattedKey.end()));
}

}  // namespace quorlin::common
