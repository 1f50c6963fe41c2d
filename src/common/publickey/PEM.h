// PEM blocks: a begin line naming the type, optional "name: value" headers, a Base64 body and an
// end line; traditional "DEK-Info" encryption (DES-EDE3-CBC, AES-128-CBC) on reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/SecretBytes.h"

namespace quorlin::common {

class PEM {
public:
    static constexpr const char* PEM_BOUNDARY = "-----";
    static constexpr const char* PEM_BEGIN = "-----BEGIN ";
    static constexpr const char* PEM_END = "-----END ";
    static constexpr int MAX_LINE_LENGTH = 75;
    // The OpenSSL bytes-to-key derivation (MD5, one iteration) over the first 8 bytes of the IV.
    static SecretBytes getKeyFromPassphrase(const std::optional<std::string>& passphrase,
                                                          const std::vector<std::uint8_t>& iv, std::size_t keyLength);
};

class PEMReader {
public:
    // Parses the first block of the text. IOException for a missing or malformed block, and
    // "Invalid Base64 data in key file" for a body that does not decode. With decodeBody false
    // only the block's lines are checked and the payload stays empty (recognition of a file).
    explicit PEMReader(std::string_view text, bool decodeBody = true);
    PEMReader(const PEMReader&) = delete;
    PEMReader& operator=(const PEMReader&) = delete;

    const std::string& getType() const { return type_; }
    const std::map<std::string, std::string>& getHeader() const { return headers_; }
    std::span<const std::uint8_t> getPayload() const { return payload_.span(); }
    // The payload, decrypted when the block has a "DEK-Info" header.
    SecretBytes decryptPayload(const std::optional<std::string>& passphrase) const;

private:
    std::string type_;
    std::map<std::string, std::string> headers_;
    SecretBytes payload_;
};

class PEMWriter {
public:
    void setType(std::string type) { type_ = std::move(type); }
    void setHeader(const std::string& name, const std::string& value) { headers_.emplace_back(name, value); }
    // One block with "\n" line ends.
    std::string write(std::span<const std::uint8_t> payload) const;

private:
    std::string type_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace quorlin::common
