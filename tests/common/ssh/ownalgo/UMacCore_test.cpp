#include "common/ssh/components/vask/UMacCore.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

namespace {

// A message of 1024-byte chunks whose level-1 words (NH + 8192, for the first iteration of the
// hash) are the given values: with the level-1 key known, each chunk's message words are chosen
// so that NH adds up to exactly the wanted value. Random messages reach the polynomial hash's
// marker branches (words at or above 2^64 - 2^32, or 2^128 - 2^96) once in 2^32 words.
Bytes messageWithLevel1Words(const Bytes& key, const std::vector<std::uint64_t>& words) {
    std::array<std::uint8_t, 16> k{};
    std::memcpy(k.data(), key.data(), 16);
    const Bytes l1 = UMacCore::kdf(k, 1, 1024);
    auto keyWord = [&](std::size_t j) {
        return std::uint32_t{l1[4 * j]} << 24 | std::uint32_t{l1[4 * j + 1]} << 16 |
               std::uint32_t{l1[4 * j + 2]} << 8 | l1[4 * j + 3];
    };
    Bytes msg(1024 * words.size());
    for (std::size_t c = 0; c < words.size(); ++c) {
        // NH = x0 * x4 + x1 * x5 + x2 * x6 over the sums x = message word + key word (mod 2^32),
        // every other sum zero: x0 = x1 = 2^32 - 1, x2 = 1 and x4 + x5 = q, x6 = r for
        // NH = q (2^32 - 1) + r.
        const std::uint64_t nh = words[c] - 8192;
        const std::uint64_t q = nh / 0xFFFFFFFFu, r = nh % 0xFFFFFFFFu;
        std::uint32_t sums[256] = {};
        sums[0] = sums[1] = 0xFFFFFFFFu;
        sums[2] = 1;
        sums[4] = static_cast<std::uint32_t>(std::min<std::uint64_t>(q, 0xFFFFFFFFu));
        sums[5] = static_cast<std::uint32_t>(q - sums[4]);
        sums[6] = static_cast<std::uint32_t>(r);
        for (std::size_t j = 0; j < 256; ++j) {
            const std::uint32_t m = sums[j] - keyWord(j);
            for (int b = 0; b < 4; ++b) msg[1024 * c + 4 * j + b] = static_cast<std::uint8_t>(m >> (8 * b));
        }
    }
    return msg;
}

}  // namespace

// Level-1 words at and past the POLY64 bound 2^64 - 2^32 (the marker step), just below it, and,
// after 2^17 bytes of level-1 output, POLY128 words at and past 2^128 - 2^96, also as the
// padded half word at the end. Known answers from Nettle's UMAC, which is asked again when present.
TEST(UMacCoreTest, CraftedWordsReachThePolynomialMarkerBranches) {
    const std::uint64_t bound64 = 0xFFFFFFFF00000000ull, max64 = ~std::uint64_t{0};
    struct Case {
        const char* what;
        std::vector<std::uint64_t> tail;  // the crafted words, after `lead` words of 8192
        std::size_t lead;
        const char* u32;
        const char* u128;
    };
    const Case cases[] = {
        {"POLY64 at the bound", {bound64, 5, bound64 - 1}, 0, "a0a9412c", "8366dfc70741ef9c950e8ac5cb8898f2"},
        {"POLY64 above the bound", {max64, bound64 + 1, max64}, 0, "62f0f37b", "413f6d90aaf1799be42edb3088f6fe6f"},
        {"POLY128 at the bound", {bound64, 0}, 16384, "cbf12586", "e83ebb6d16a47ec172e7d17a9084b005"},
        {"POLY128 above the bound, and a half word", {max64, max64, bound64 + 1}, 16384, "60e445ff",
         "432bdb142deb9e5cef821a24941cbd71"},
    };
    NettleUmac nettle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> words(c.lead, 8192);
        words.insert(words.end(), c.tail.begin(), c.tail.end());
        const Bytes msg = messageWithLevel1Words(kKey, words);
        const std::string u32 = umac(4, kKey, msg, kNonce), u128 = umac(16, kKey, msg, kNonce);
        EXPECT_EQ(u32, c.u32);
        EXPECT_EQ(u128, c.u128);
        if (nettle.available()) {
            EXPECT_EQ(u32, nettle.mac(4, kKey, msg, kNonce));
            EXPECT_EQ(u128, nettle.mac(16, kKey, msg, kNonce));
        }
    }
}
