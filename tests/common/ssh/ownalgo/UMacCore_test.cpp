#include "common/ssh/components/vask/UMacCore.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/util/Exceptions.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"
#include "support/Require.h"

using namespace quorlin::common;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string umac(int tagLength, const Bytes& key, const Bytes& msg, const std::uint8_t nonce[8]) {
    UMacCore core(tagLength);
    core.setKey(key);
    std::uint8_t tag[16];
    core.mac(msg.data(), msg.size(), nonce, tag);
    return text::toHex(tag, tagLength);
}

Bytes repeat(const std::string& s, std::size_t times) {
    Bytes out(s.size() * times);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(s[i % s.size()]);
    return out;
}

// Nettle's UMAC, loaded at run time when the library is present, serves as an independent oracle.
class NettleUmac {
public:
    NettleUmac() {
        lib_ = dlopen("libnettle.so.8", RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        for (int t : {4, 8, 12, 16}) {
            const std::string n = std::to_string(t * 8);
            Fns& f = fns_[t / 4 - 1];
            f.setKey = reinterpret_cast<SetKey>(dlsym(lib_, ("nettle_umac" + n + "_set_key").c_str()));
            f.setNonce = reinterpret_cast<SetNonce>(dlsym(lib_, ("nettle_umac" + n + "_set_nonce").c_str()));
            f.update = reinterpret_cast<Update>(dlsym(lib_, ("nettle_umac" + n + "_update").c_str()));
            f.digest = reinterpret_cast<Digest>(dlsym(lib_, ("nettle_umac" + n + "_digest").c_str()));
            if (!f.setKey || !f.setNonce || !f.update || !f.digest) {
                dlclose(lib_);
                lib_ = nullptr;
                return;
            }
        }
    }
    ~NettleUmac() {
        if (lib_) dlclose(lib_);
    }
    bool available() const { return lib_ != nullptr; }
    std::string mac(int tagLength, const Bytes& key, const Bytes& msg, const std::uint8_t nonce[8]) {
        // Larger than any of Nettle's UMAC contexts (about 2.5 KiB for UMAC-128).
        alignas(64) static unsigned char ctx[16384];
        const Fns& f = fns_[tagLength / 4 - 1];
        f.setKey(ctx, key.data());
        f.setNonce(ctx, 8, nonce);
        f.update(ctx, msg.size(), msg.data());
        std::uint8_t out[16];
        f.digest(ctx, tagLength, out);
        return text::toHex(out, tagLength);
    }

private:
    using SetKey = void (*)(void*, const std::uint8_t*);
    using SetNonce = void (*)(void*, std::size_t, const std::uint8_t*);
    using Update = void (*)(void*, std::size_t, const std::uint8_t*);
    using Digest = void (*)(void*, std::size_t, std::uint8_t*);
    struct Fns {
        SetKey setKey;
        SetNonce setNonce;
        Update update;
        Digest digest;
    };
    void* lib_ = nullptr;
    Fns fns_[4] = {};
};

const Bytes kKey = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
const std::uint8_t kNonce[8] = {'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};

}  // namespace

// The test vectors of RFC 4418's appendix (key "abcdefghijklmnop", nonce "bcdefghi"). The
// appendix's row for 'a' * 2^25 is wrong (Nettle, like us, computes another value); that length is
// checked against Nettle below.
TEST(UMacCoreTest, Rfc4418Vectors) {
    struct Case {
        Bytes msg;
        const char* u32;
        const char* u64;
        const char* u96;
    };
    const Case cases[] = {
        {{}, "113145fb", "6e155fad26900be1", "32fedb100c79ad58f07ff764"},
        {repeat("a", 3), "3b91d102", "44b5cb542f220104", "185e4fe905cba7bd85e4c2dc"},
        {repeat("a", 1 << 10), "599b350b", "26bf2f5d60118bd9", "7a54abe04af82d60fb298c3c"},
        {repeat("a", 1 << 15), "58dcf532", "27f8ef643b0d118d", "7b136bd911e4b734286ef2be"},
        {repeat("a", 1 << 20), "db6364d1", "a4477e87e9f55853", "f8acfa3ac31cfeea047f7b11"},
        {repeat("abc", 1), "abf3a3a0", "d4d7b9f6bd4fbfcf", "883c3d4b97a61976ffcf2323"},
        {repeat("abc", 500), "abeb3c8b", "d4cf26ddefd5c01a", "8824a260c53c66a36c9260a6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.size());
        EXPECT_EQ(umac(4, kKey, c.msg, kNonce), c.u32);
        EXPECT_EQ(umac(8, kKey, c.msg, kNonce), c.u64);
        EXPECT_EQ(umac(12, kKey, c.msg, kNonce), c.u96);
    }
}

// Lengths around the 32-byte NH block and the 1024-byte chunk (where level 2 starts), random keys
// and nonces (all four pad positions of the short tags), against Nettle for all tag lengths.
TEST(UMacCoreTest, AgreesWithNettleAcrossBoundaries) {
    NettleUmac nettle;
    QUORLIN_REQUIRE(nettle.available(), "libnettle.so.8");
    const Bytes big = SecureRandom::bytes(40000);
    std::uint8_t nonce[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int n = 0;
    for (std::size_t len : {0, 1, 31, 32, 33, 1023, 1024, 1025, 2048, 2049, 16384, 35000}) {
        const Bytes key = SecureRandom::bytes(16);
        const Bytes msg(big.begin(), big.begin() + static_cast<long>(len));
        nonce[7] = static_cast<std::uint8_t>(n++);
        for (int tag : {4, 8, 12, 16}) {
            EXPECT_EQ(umac(tag, key, msg, nonce), nettle.mac(tag, key, msg, nonce))
                << "length " << len << " tag " << tag;
        }
    }
    // Past 2^17 bytes of level-1 output, level 2 goes on with POLY128: an odd number of extra
    // words (a half word of padding), an even one, and the RFC's 'a' * 2^25.
    for (std::size_t len : {(std::size_t{1} << 24) + 2 * 1024 + 100, std::size_t{1} << 25}) {
        const Bytes huge(len, 'a');
        for (int tag : {4, 16}) {
            EXPECT_EQ(umac(tag, kKey, huge, kNonce), nettle.mac(tag, kKey, huge, kNonce)) << len;
        }
    }
}

TEST(UMacCoreTest, KeyIsFirstSixteenBytesZeroPadded) {
    const Bytes msg = repeat("xyz", 100);
    Bytes longKey = kKey;
    for (std::uint8_t b : {1, 2, 3, 4}) longKey.push_back(b);
    EXPECT_EQ(umac(8, longKey, msg, kNonce), umac(8, kKey, msg, kNonce));
    const Bytes shortKey = {'k', 'e', 'y'};
    Bytes padded = shortKey;
    padded.resize(16, 0);
    EXPECT_EQ(umac(8, shortKey, msg, kNonce), umac(8, padded, msg, kNonce));
    EXPECT_THROW(UMacCore{10}, IllegalArgumentException);
}
