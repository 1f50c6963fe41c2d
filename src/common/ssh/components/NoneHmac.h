// The "none" MAC: packets pass unauthenticated.
#pragma once

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshHmac.h"

namespace quorlin::common {

// A MAC that adds nothing to a packet. Its length and size are zero and generate leaves the output
// untouched, so sender and receiver agree on an empty tag. It keeps no state, so init has nothing
// to store.
class NoneHmac : public SshHmac {
public:
    std::string getAlgorithm() const override { return "none"; }
    std::int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    void generate(std::int64_t, std::span<const std::uint8_t>, std::size_t, std::size_t, std::span<std::uint8_t>,
                  std::size_t) override {}
    int getMacLength() const override { return 0; }
    int getMacSize() const override { return 0; }
    void init(std::span<const std::uint8_t>) override {}
    bool isETM() const override { return false; }
    bool verify(std::int64_t, std::span<const std::uint8_t>, std::size_t, std::size_t, std::span<const std::uint8_t>,
                std::size_t) override {
        // With a zero-length tag there is nothing to compare, so every packet is accepted whatever
        // its sequence number or content.
        return true;
    }

    class NoneHmacFactory : public SimpleComponentFactory<SshHmac, NoneHmac> {
    public:
        std::vector<std::string> getKeys() const override { return {"none"}; }
    };
};

}  // namespace quorlin::common
