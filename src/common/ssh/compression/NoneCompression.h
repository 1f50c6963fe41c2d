// The "none" compression method: payloads pass unchanged.
#pragma once

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshCompression.h"

namespace quorlin::common {

class NoneCompression : public SshCompression {
public:
    std::string getAlgorithm() const override { return "none"; }
    void init(int, int) override {}
    // The range as a new array (a byte view cannot be handed back as "the same array").
    std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, std::size_t start,
                                       std::size_t length) override;
    std::vector<std::uint8_t> uncompress(std::span<const std::uint8_t> data, std::size_t start,
                                         std::size_t length) override;

    class NoneCompressionFactory : public SimpleComponentFactory<SshCompression, NoneCompression> {
    public:
        std::vector<std::string> getKeys() const override { return {"none"}; }
    };
};

}  // namespace quorlin::common
