// Blowfish with the expensive key schedule that bcrypt_pbkdf needs (the "eks" setup of bcrypt).
// This is the library's own Blowfish; the cryptography provider's one is not used here. A state
// is created fresh for every block hash and is wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlin::common {

class BCrypt {
public:
    // A state holding Blowfish's initial P-array and S-boxes.
    BCrypt() noexcept;
    ~BCrypt();
    BCrypt(const BCrypt&) = delete;
    BCrypt& operator=(const BCrypt&) = delete;

    // Resets the state to the initial P-array and S-boxes (the fractional digits of pi).
    void init_key() noexcept;
    // Plain key expansion over the first keyLength bytes of key, read cyclically.
    void key(std::span<const std::uint8_t> key, std::size_t keyLength);
    // Salted key expansion: the key stream runs over the whole key and each block is XORed with
    // the next two words of the salt stream before it is enciphered.
    void ekskey(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key);
    // Enciphers the 64-bit block held in data[offset] (left) and data[offset + 1] (right).
    void encipher(std::uint32_t* data, std::size_t offset) const noexcept;
    // Enciphers the four blocks held in the first 8 words, one after another.
    void blf_enc(std::uint32_t* data) const noexcept;
    // The next big-endian word of bytes[0, length) read cyclically from position; position
    // advances by 4 modulo length.
    static std::uint32_t streamtoword(std::span<const std::uint8_t> bytes, std::size_t& position,
                                      std::size_t length);

    // key on two independent states at once, and ekskey likewise: the same results as two
    // separate calls, but the two dependency chains interleave and keep the processor busy.
    static void key(BCrypt& a, std::span<const std::uint8_t> keyA, BCrypt& b, std::span<const std::uint8_t> keyB);
    static void ekskey(BCrypt& a, std::span<const std::uint8_t> saltA, BCrypt& b, std::span<const std::uint8_t> saltB,
                       std::span<const std::uint8_t> key);

    const std::uint32_t* pArray() const noexcept { return P_; }
    const std::uint32_t* sBoxes() const noexcept { return S_; }

private:
    std::uint32_t P_[18];
    std::uint32_t S_[1024];
};

}  // namespace quorlin::common
