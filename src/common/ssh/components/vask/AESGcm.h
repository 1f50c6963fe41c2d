// AES-GCM for the SSH binary packet protocol (RFC 5647): the 4-byte packet length travels in
// clear as additional data, the rest is encrypted and a 16-byte tag follows. The nonce's last 8
// bytes count packets. The key schedule is set up once per init; each packet only sets its nonce.
#pragma once

#include <array>
#include <vector>

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/vask/AbstractVaskCipher.h"

namespace quorlin::common {

class AbstractAESGcm : public AbstractVaskCipher {
public:
    ~AbstractAESGcm() override;
    int getMacLength() const override { return 16; }
    bool isMAC() const override { return true; }
    void init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) override;
    // Encryption: `length` bytes of packet in, length + 16 bytes out (room needed after the range).
    // Decryption: length field, ciphertext and tag in (length bytes), length - 16 bytes out.
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dst,
                   std::size_t dstOffset, int length) override;

    // The current nonce (for inspection).
    const std::array<std::uint8_t, 12>& currentIv() const { return iv_; }

protected:
    AbstractAESGcm(int keyLength, std::string algorithm, std::int32_t priority)
        : AbstractVaskCipher("AES/GCM/NoPadding", "AES", keyLength, std::move(algorithm), SecurityLevel::PARANOID,
                             priority) {}

private:
    void incrementIv();

    int mode_ = ENCRYPT_MODE;
    std::vector<std::uint8_t> key_;
    std::array<std::uint8_t, 12> iv_{};
    bool keyed_ = false;
};

#define QUORLIN_AES_GCM(Class, Name, KeyLength, Priority)                                   \
    class Class : public AbstractAESGcm {                                                   \
    public:                                                                                 \
        Class() : AbstractAESGcm(KeyLength, Name, Priority) {}                              \
        class Class##Factory : public SimpleComponentFactory<SshCipher, Class> {            \
        public:                                                                             \
            std::vector<std::string> getKeys() const override { return {Name}; }            \
        };                                                                                  \
    };

QUORLIN_AES_GCM(AES128Gcm, "aes128-gcm@openssh.com", 16, 5000)
QUORLIN_AES_GCM(AES256Gcm, "aes256-gcm@openssh.com", 32, 6000)

#undef QUORLIN_AES_GCM

}  // namespace quorlin::common
