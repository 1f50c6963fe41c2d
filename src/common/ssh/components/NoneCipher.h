// The "none" cipher: packets pass unencrypted.
#pragma once

#include "common/ssh/components/AbstractSshCipher.h"
#include "common/ssh/components/ComponentInstanceFactory.h"

namespace quorlin::common {

class NoneCipher : public AbstractSshCipher {
public:
    NoneCipher() : AbstractSshCipher("none", SecurityLevel::WEAK, 0) {}
    int getBlockSize() const override { return 8; }
    int getKeyLength() const override { return 8; }
    void init(int, std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {}
    // The transport transforms in place, so leaving the bytes alone passes the packet through.
    void transform(std::span<const std::uint8_t>, std::size_t, std::span<std::uint8_t>, std::size_t, int) override {}

    class NoneCipherFactory : public SimpleComponentFactory<SshCipher, NoneCipher> {
    public:
        std::vector<std::string> getKeys() const override { return {"none"}; }
    };
};

}  // namespace quorlin::common
