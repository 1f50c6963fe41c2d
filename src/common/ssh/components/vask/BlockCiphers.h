// The CBC and CTR ciphers: AES in both modes, Blowfish and triple DES. Each is its mode's base
// with fixed parameters and a nested factory.
#pragma once

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/vask/AbstractCBCCipher.h"
#include "common/ssh/components/vask/AbstractCTRCipher.h"

namespace quorlin::common {

// Base decides the chaining mode and Transformation names it again in text; the macro passes both
// on unchecked, so a new row must keep them in agreement. Level is pasted behind SecurityLevel::
// and therefore has to be a bare enumerator such as WEAK. Name goes to the constructor and to the
// factory's key list, so the two can't drift apart.
#define QUORLIN_MODE_CIPHER(Class, Base, Name, Transformation, KeySpec, KeyLength, Level, Priority, Enabled) \
    class Class : public Base {                                                                          \
    public:                                                                                              \
        Class() : Base(Transformation, KeySpec, KeyLength, Name, SecurityLevel::Level, Priority) {}     \
        class Class##Factory : public SimpleComponentFactory<SshCipher, Class> {                         \
        public:                                                                                          \
            std::vector<std::string> getKeys() const override { return {Name}; }                         \
            bool isEnabledByDefault() const override { return Enabled; }                                 \
        };                                                                                               \
    };

// Key lengths are in bytes: 16, 24 and 32 for the three AES sizes, and 24 for triple DES, which is
// three 8-byte DES keys. Each CTR row is enabled by default and each CBC row is not. Among the AES
// rows priority grows with key length within a mode, and the CTR values start at 2000, far above
// the CBC ones.
QUORLIN_MODE_CIPHER(AES128Cbc, AbstractCBCCipher, "aes128-cbc", "AES/CBC/NoPadding", "AES", 16, WEAK, 0, false)
QUORLIN_MODE_CIPHER(AES192Cbc, AbstractCBCCipher, "aes192-cbc", "AES/CBC/NoPadding", "AES", 24, WEAK, 1, false)
QUORLIN_MODE_CIPHER(AES256Cbc, AbstractCBCCipher, "aes256-cbc", "AES/CBC/NoPadding", "AES", 32, WEAK, 3, false)
QUORLIN_MODE_CIPHER(AES128Ctr, AbstractCTRCipher, "aes128-ctr", "AES/CTR/NoPadding", "AES", 16, STRONG, 2000, true)
QUORLIN_MODE_CIPHER(AES192Ctr, AbstractCTRCipher, "aes192-ctr", "AES/CTR/NoPadding", "AES", 24, STRONG, 2001, true)
QUORLIN_MODE_CIPHER(AES256Ctr, AbstractCTRCipher, "aes256-ctr", "AES/CTR/NoPadding", "AES", 32, STRONG, 2002, true)
QUORLIN_MODE_CIPHER(BlowfishCbc, AbstractCBCCipher, "blowfish-cbc", "Blowfish/CBC/NoPadding", "Blowfish", 16, WEAK, 0,
                    false)
QUORLIN_MODE_CIPHER(TripleDesCbc, AbstractCBCCipher, "3des-cbc", "DESede/CBC/NoPadding", "DESede", 24, WEAK, -1, false)
QUORLIN_MODE_CIPHER(TripleDesCtr, AbstractCTRCipher, "3des-ctr", "DESede/CTR/NoPadding", "DESede", 24, WEAK, 0, true)

#undef QUORLIN_MODE_CIPHER

}  // namespace quorlin::common
