// UMAC (RFC 4418) as an SSH MAC: the tag of a packet under the 8-byte big-endian sequence number
// as nonce. Twelve names share the one function; they differ in tag length, priority and whether
// the MAC is computed after encryption.
#pragma once

#include <memory>
#include <string>

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/vask/UMacCore.h"

namespace quorlin::common {

class AbstractUmac : public SshHmac {
public:
    std::int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    // Writes the tag of `length` bytes of data from `offset`; a provider failure of the pad's
    // AES raises IllegalStateException "UMAC generate failed".
    void generate(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset,
                  std::size_t length, std::span<std::uint8_t> output, std::size_t outputOffset) override;
    int getMacLength() const override { return tagLength_; }
    int getMacSize() const override { return 16; }
    // K is the first 16 bytes of the key data (zero-padded when shorter). A provider failure
    // raises SshException with the provider's message.
    void init(std::span<const std::uint8_t> keydata) override;
    bool isETM() const override { return false; }
    // Compares the tags in constant time; a mismatch returns false.
    bool verify(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset,
                std::size_t length, std::span<const std::uint8_t> mac, std::size_t macOffset) override;

protected:
    AbstractUmac(int tagLength, std::int32_t priority);

private:
    void computeTag(std::int64_t sequenceNo, std::span<const std::uint8_t> data, std::size_t offset,
                    std::size_t length, std::uint8_t* tag);

    const int tagLength_;
    const std::int32_t priority_;
    std::unique_ptr<UMacCore> core_;
};

#define QUORLIN_UMAC_CLASS(Class, Name, Tag, Priority, Etm)                        \
    class Class : public AbstractUmac {                                            \
    public:                                                                        \
        Class() : AbstractUmac(Tag, Priority) {}                                   \
        std::string getAlgorithm() const override { return Name; }                \
        bool isETM() const override { return Etm; }                                \
        class Class##Factory : public SimpleComponentFactory<SshHmac, Class> {     \
        public:                                                                    \
            std::vector<std::string> getKeys() const override { return {Name}; }   \
        };                                                                         \
    };

QUORLIN_UMAC_CLASS(Umac32, "umac-32", 4, 1000, false)
QUORLIN_UMAC_CLASS(Umac64, "umac-64", 8, 1001, false)
QUORLIN_UMAC_CLASS(Umac96, "umac-96", 12, 1002, false)
QUORLIN_UMAC_CLASS(Umac128, "umac-128", 16, 1003, false)
QUORLIN_UMAC_CLASS(Umac32OpenSsh, "umac-32@openssh.com", 4, 1004, false)
QUORLIN_UMAC_CLASS(Umac64OpenSsh, "umac-64@openssh.com", 8, 1005, false)
QUORLIN_UMAC_CLASS(Umac96OpenSsh, "umac-96@openssh.com", 12, 1006, false)
QUORLIN_UMAC_CLASS(Umac128OpenSsh, "umac-128@openssh.com", 16, 1007, false)
QUORLIN_UMAC_CLASS(Umac32OpenSshEtm, "umac-32-etm@openssh.com", 4, 1008, true)
QUORLIN_UMAC_CLASS(Umac64OpenSshEtm, "umac-64-etm@openssh.com", 8, 1009, true)
QUORLIN_UMAC_CLASS(Umac96OpenSshEtm, "umac-96-etm@openssh.com", 12, 1010, true)
QUORLIN_UMAC_CLASS(Umac128OpenSshEtm, "umac-128-etm@openssh.com", 16, 1011, true)

#undef QUORLIN_UMAC_CLASS

}  // namespace quorlin::common
