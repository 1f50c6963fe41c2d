// SSH_MSG_KEXINIT (RFC 4253 section 7.1): the ten name-lists of an offer, their encoding with a
// fresh cookie, and the reading of the peer's offer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorlin::ssh {

class SshContext;

struct KexInitLists {
    // In wire order.
    std::string keyExchanges;
    std::string publicKeys;
    std::string ciphersCS;
    std::string ciphersSC;
    std::string macsCS;
    std::string macsSC;
    std::string compressionsCS;
    std::string compressionsSC;
    std::string languagesCS;
    std::string languagesSC;
    bool firstKexPacketFollows = false;
};

// The pseudo-algorithms the client appends to its key-exchange list: extension negotiation
// (RFC 8308) and strict key exchange; the server announces the latter with its own name.
inline constexpr const char* EXT_INFO_CLIENT = "ext-info-c";
inline constexpr const char* STRICT_KEX_CLIENT = "kex-strict-c-v00@openssh.com";
inline constexpr const char* STRICT_KEX_SERVER = "kex-strict-s-v00@openssh.com";

// The payload: byte 20, the cookie, the ten lists, first_kex_packet_follows, uint32 0.
std::vector<std::uint8_t> encodeKexInit(std::span<const std::uint8_t, 16> cookie, const KexInitLists& lists);

// Reads a peer's payload (message number and cookie skipped). A payload that ends right after
// the language lists counts as first_kex_packet_follows; a shorter one raises the reader's error.
KexInitLists decodeKexInit(std::span<const std::uint8_t> payload);

struct TransportProtocolHelper {
    // The own KEXINIT of a client built from the context's registries and preferences, with the
    // two pseudo-algorithms after the key exchanges and a cookie from the component manager's
    // random source.
    static std::vector<std::uint8_t> generateKexInit(SshContext& context, bool client, const std::string& extInfo,
                                                     const std::string& strictKex);
};

}  // namespace quorlin::ssh
