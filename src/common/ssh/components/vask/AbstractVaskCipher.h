// Base of every cipher that runs on a cipher of the cryptography provider: binds the SSH name,
// level and priority to a platform transformation and creates the platform cipher at once.
#pragma once

#include <memory>
#include <string>

#include "common/ssh/components/AbstractSshCipher.h"
#include "common/ssh/components/vask/PlatformCipher.h"

namespace quorlin::common {

class AbstractVaskCipher : public AbstractSshCipher {
public:
    int getBlockSize() const override { return cipher_->getBlockSize(); }
    int getKeyLength() const override { return keyLength_; }
    // Passes the bytes through the platform cipher, continuing its running state.
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dst,
                   std::size_t dstOffset, int length) override;
    // Name of the provider that serves the platform cipher.
    std::string getProvider() const { return cipher_->getProvider(); }

protected:
    // Raises IOException "Padding type not supported" or "Algorithm not supported:" + the
    // transformation when the provider lacks it.
    AbstractVaskCipher(std::string transformation, std::string keySpecAlgorithm, int keyLength, std::string algorithm,
                       SecurityLevel level, std::int32_t priority);

    std::unique_ptr<PlatformCipher> createCipher(const std::string& transformation) const;

    const std::string transformation_;
    const std::string keySpecAlgorithm_;
    const int keyLength_;
    std::unique_ptr<PlatformCipher> cipher_;
};

}  // namespace quorlin::common
