// The RC4 ciphers: "arcfour" (RFC 4253) and "arcfour128"/"arcfour256", which drop the first
// 1536 bytes of keystream (RFC 4345).
#pragma once

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/vask/AbstractVaskCipher.h"

namespace quorlin::common {

// Shared base of the three ciphers: they differ only in constructor arguments, and this one init
// keys them all.
class AbstractArcFour : public AbstractVaskCipher {
public:
    ~AbstractArcFour() override = default;
    // RC4 has no block of its own; 8 is the smallest unit to which SSH pads its packets.
    int getBlockSize() const override { return 8; }
    // A fresh platform cipher keyed with the first key-length bytes; the IV is ignored.
    void init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) override;

protected:
    AbstractArcFour(int keyLength, std::string algorithm, std::int32_t priority, bool discard)
        : AbstractVaskCipher("ARCFOUR", "ARCFOUR", keyLength, std::move(algorithm), SecurityLevel::WEAK, priority),
          discard_(discard) {}

private:
    // Fixed at construction, so each init on the same object repeats the drop for its new key.
    const bool discard_;
};

// Class is also pasted into the factory's name, so ArcFour gets the nested ArcFourFactory. Name
// serves twice, as the cipher's algorithm and as its factory's single key, which keeps the two
// equal.
#define QUORLIN_ARCFOUR(Class, Name, KeyLength, Priority, Discard)                          \
    class Class : public AbstractArcFour {                                                  \
    public:                                                                                 \
        Class() : AbstractArcFour(KeyLength, Name, Priority, Discard) {}                    \
        class Class##Factory : public SimpleComponentFactory<SshCipher, Class> {            \
        public:                                                                             \
            std::vector<std::string> getKeys() const override { return {Name}; }            \
            bool isEnabledByDefault() const override { return false; }                      \
        };                                                                                  \
    };

// KeyLength is in bytes. The first two rows share 16 and differ in the discard, so the same key
// gives them different streams.
QUORLIN_ARCFOUR(ArcFour, "arcfour", 16, 0, false)
QUORLIN_ARCFOUR(ArcFour128, "arcfour128", 16, 0, true)
QUORLIN_ARCFOUR(ArcFour256, "arcfour256", 32, 1, true)

#undef QUORLIN_ARCFOUR

}  // namespace quorlin::common
