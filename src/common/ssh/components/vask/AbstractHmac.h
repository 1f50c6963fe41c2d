// HMAC (RFC 2104) over a MAC of the cryptography provider, in the SSH packet form of RFC 4253:
// MAC(key, uint32 sequence number || packet), sent truncated to the MAC length.
#pragma once

#include <string>

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/vask/VaskProvider.h"

namespace quorlin::common {

class AbstractHmac : public SshHmac {
public:
    std::int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return securityLevel_; }
    void generate(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset, std::size_t length,
                  std::span<std::uint8_t> output, std::size_t outputOffset) override;
    int getMacLength() const override { return macLength_; }
    int getMacSize() const override { return macSize_; }
    // Keys the MAC with the first key-length bytes of the material. Raises SshException when the
    // provider lacks the algorithm or refuses the key, IndexOutOfBoundsException for short material.
    void init(std::span<const std::uint8_t> keydata) override;
    bool isETM() const override { return false; }
    bool verify(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset, std::size_t length,
                std::span<const std::uint8_t> mac, std::size_t macOffset) override;

    // Name of the provider that serves the keyed MAC (empty before init).
    std::string getProvider() const;
    // Feeds bytes to the keyed MAC; doFinal() returns the full, untruncated MAC and readies the
    // MAC for the next message with the same key.
    void update(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> doFinal();

    // The key-length rule of the SHA-1 and SHA-256 members: 16 bytes when the system property
    // "duvadavoved.ssh2.hmac.keys" is "true" (any case), otherwise `normal`.
    static int shortKeyLength(int normal);

protected:
    AbstractHmac(std::string digest, int macSize, int macLength, std::int32_t priority, SecurityLevel level);
    // Key bytes this instance takes at init (read at every init).
    virtual int keyLength() const { return macSize_; }

private:
    void ensureKeyed() const;
    void computeInto(std::int64_t sequenceNo, const std::uint8_t* data, std::size_t length, std::uint8_t* full);

    const std::string digest_;
    const int macSize_;
    const int macLength_;
    const std::int32_t priority_;
    const SecurityLevel securityLevel_;
    EvpMacCtxPtr ctx_;
    std::string provider_;
};

#define QUORLIN_HMAC_CLASS(Class, Base, Name, Digest, Size, Length, Priority, Level, Etm, KeyRule) \
    class Class : public Base {                                                                   \
    public:                                                                                       \
        Class() : Base(Digest, Size, Length, Priority, SecurityLevel::Level) {}                   \
        std::string getAlgorithm() const override { return Name; }                               \
        bool isETM() const override { return Etm; }                                               \
        class Class##Factory : public SimpleComponentFactory<SshHmac, Class> {                    \
        public:                                                                                   \
            std::vector<std::string> getKeys() const override { return {Name}; }                  \
        };                                                                                        \
                                                                                                  \
    protected:                                                                                    \
        Class(const char* d, int s, int l, std::int32_t p, SecurityLevel v) : Base(d, s, l, p, v) {} \
        int keyLength() const override { return KeyRule; }                                        \
    };

QUORLIN_HMAC_CLASS(HmacMD5, AbstractHmac, "hmac-md5", "MD5", 16, 16, 0, WEAK, false, 16)
QUORLIN_HMAC_CLASS(HmacMD596, AbstractHmac, "hmac-md5-96", "MD5", 16, 12, 0, WEAK, false, 16)
QUORLIN_HMAC_CLASS(HmacMD5ETM, AbstractHmac, "hmac-md5-etm@openssh.com", "MD5", 16, 16, 1, WEAK, true, 16)
QUORLIN_HMAC_CLASS(HmacRipeMd160, AbstractHmac, "hmac-ripemd160", "RIPEMD160", 20, 20, 1, WEAK, false, 20)
QUORLIN_HMAC_CLASS(HmacRipeMd160ETM, AbstractHmac, "hmac-ripemd160-etm@openssh.com", "RIPEMD160", 20, 20, 2, WEAK,
                   true, 20)
QUORLIN_HMAC_CLASS(HmacSha1, AbstractHmac, "hmac-sha1", "SHA1", 20, 20, 5, WEAK, false, shortKeyLength(20))
QUORLIN_HMAC_CLASS(HmacSha196, AbstractHmac, "hmac-sha1-96", "SHA1", 20, 12, 5, WEAK, false, shortKeyLength(20))
QUORLIN_HMAC_CLASS(HmacSha1ETM, AbstractHmac, "hmac-sha1-etm@openssh.com", "SHA1", 20, 20, 6, WEAK, true,
                   shortKeyLength(20))
QUORLIN_HMAC_CLASS(HmacSha256, AbstractHmac, "hmac-sha2-256", "SHA256", 32, 32, 2000, STRONG, false,
                   shortKeyLength(32))
QUORLIN_HMAC_CLASS(HmacSha256_96, HmacSha256, "hmac-sha2-256-96", "SHA256", 32, 12, 2000, STRONG, false,
                   shortKeyLength(32))
// Wire name kept as peers know it; keys with 16 bytes whatever the property says.
QUORLIN_HMAC_CLASS(HmacSha256SshCom, AbstractHmac, "user@example.com", "SHA256", 32, 32, 2000, STRONG, false, 16)
QUORLIN_HMAC_CLASS(HmacSha256ETM, AbstractHmac, "hmac-sha2-256-etm@openssh.com", "SHA256", 32, 32, 2001, STRONG, true,
                   shortKeyLength(32))
QUORLIN_HMAC_CLASS(HmacSha512, AbstractHmac, "hmac-sha2-512", "SHA512", 64, 64, 3000, PARANOID, false, 64)
QUORLIN_HMAC_CLASS(HmacSha512_96, HmacSha512, "hmac-sha2-512-96", "SHA512", 64, 12, 3000, PARANOID, false, 64)
QUORLIN_HMAC_CLASS(HmacSha512ETM, AbstractHmac, "hmac-sha2-512-etm@openssh.com", "SHA512", 64, 64, 3001, PARANOID,
                   true, 64)

#undef QUORLIN_HMAC_CLASS

}  // namespace quorlin::common
