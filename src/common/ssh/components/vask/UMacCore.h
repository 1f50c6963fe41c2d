// UMAC (RFC 4418) with tag lengths of 4, 8, 12 and 16 bytes and an 8-byte nonce: the keyed hash
// UHASH (NH, the POLY64/POLY128 polynomial hash and the L3 inner product) XOR the AES pad of the
// nonce. AES-128 comes from OpenSSL; everything else is computed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/util/OpenSsl.h"

namespace quorlin::common {

__extension__ typedef unsigned __int128 umac_u128;

class UMacCore {
public:
    // tagLength: 4, 8, 12 or 16; anything else raises IllegalArgumentException.
    explicit UMacCore(int tagLength);
    ~UMacCore();
    UMacCore(const UMacCore&) = delete;
    UMacCore& operator=(const UMacCore&) = delete;

    int tagLength() const noexcept { return tagLength_; }

    // Derives all subkeys from the 16-byte key K (shorter keys are zero-padded, longer ones cut).
    // A failure of AES raises GeneralSecurityException.
    void setKey(std::span<const std::uint8_t> key);

    // Writes the tagLength() bytes of UMAC(K, message, nonce) to tag.
    void mac(const std::uint8_t* message, std::size_t length, const std::uint8_t nonce[8],
             std::uint8_t* tag);

    // UHASH alone (tagLength() bytes), for tests.
    void uhash(const std::uint8_t* message, std::size_t length, std::uint8_t* out) const;

    // AES-128-ECB of whole 16-byte blocks under key (the key derivation and the pad).
    static std::vector<std::uint8_t> kdf(std::span<const std::uint8_t, 16> key, std::uint64_t index,
                                         std::size_t numBytes);

private:
    void pdf(const std::uint8_t nonce[8], std::uint8_t* pad);

    int tagLength_;
    int iterations_;
    std::vector<std::uint32_t> l1Key_;   // the level-1 key as big-endian words
    std::vector<std::uint64_t> l2Key64_;  // masked k64 per iteration
    std::vector<umac_u128> l2Key128_;  // masked k128 per iteration
    std::vector<std::uint64_t> l3Key1_;  // 8 per iteration, already reduced mod 2^36 - 5
    std::vector<std::uint32_t> l3Key2_;  // one per iteration
    EvpCipherCtxPtr padCipher_;
};

}  // namespace quorlin::common
