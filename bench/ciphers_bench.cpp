// One packet transform of aes128-ctr, aes256-gcm@openssh.com and hmac-sha2-256, each next to the
// same work done with raw OpenSSL EVP calls on the same buffers, to show the wrapper's overhead.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <vector>

#include "common/ssh/components/vask/AESGcm.h"
#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/ssh/components/vask/BlockCiphers.h"

using namespace quorlin::common;

namespace {

// Measures throughput for three pairs of benchmarks, where each pair gets the same key, IV and
// buffer sizes. Contexts and buffers are set up before the timed loop, so what is timed is the
// cost per packet with the key already loaded. The raw calls read only the leading bytes they need
// from these constants: 16 key bytes for AES-128, 32 for AES-256 and for the HMAC.
const std::vector<std::uint8_t> kKey(64, 0x42);
const std::vector<std::uint8_t> kIv(16, 0x24);

void sizes(benchmark::internal::Benchmark* b) {
    // Each size becomes one run and reaches the benchmark as state.range(0), in bytes.
    for (int n : {32, 1024, 16 * 1024, 32 * 1024}) b->Arg(n);
}

void BM_Aes128Ctr_Ours(benchmark::State& state) {
    AES128Ctr c;
    c.init(SshCipher::ENCRYPT_MODE, kIv, kKey);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        // Input and output are the same buffer, so each pass encrypts the result of the one
        // before.
        c.transform(buf, 0, buf, 0, static_cast<int>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Aes128Ctr_Evp(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.data(), kIv.data());
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 1);
    int n = 0;
    for (auto _ : state) {
        // The context carries the CTR counter from call to call, so packets continue one key
        // stream and need no new IV. A stream mode holds back no partial block, so no final call
        // is needed.
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Aes256Gcm_Ours(benchmark::State& state) {
    AES256Gcm c;
    c.init(SshCipher::ENCRYPT_MODE, kIv, kKey);
    const auto len = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buf(len + 16, 1);
    for (auto _ : state) {
        c.transform(buf, 0, buf, 0, static_cast<int>(len));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Aes256Gcm_Evp(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), kIv.data());
    const auto len = static_cast<std::size_t>(state.range(0));
    // The 16 bytes past len receive the tag; they are left out of the byte count below.
    std::vector<std::uint8_t> buf(len + 16, 1);
    std::uint8_t iv[12];
    // GCM's default nonce is 12 bytes, so only the first 12 of the 16 IV bytes are used.
    std::copy(kIv.begin(), kIv.begin() + 12, iv);
    int n = 0;
    for (auto _ : state) {
        // Null cipher and key arguments keep the expanded key and set just the nonce, which must
        // differ for each packet under one key.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        // A null output pointer marks these 4 bytes as additional data: authenticated but not
        // encrypted, like the SSH packet length. For a 32-byte packet, 4 bytes are authenticated
        // only and 28 are encrypted.
        EVP_EncryptUpdate(ctx, nullptr, &n, buf.data(), 4);
        EVP_EncryptUpdate(ctx, buf.data() + 4, &n, buf.data() + 4, static_cast<int>(len - 4));
        EVP_EncryptFinal_ex(ctx, buf.data() + len, &n);
        // The tag can be fetched only after the final call has completed it.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + len);
        // Bytes 4 to 11 form a big-endian counter, and the first 4 stay fixed. The loop stops at
        // the first byte that does not wrap: the last byte starts at 0x24, so the 220th packet
        // turns it to 0 and carries, making byte 10 0x25.
        for (int i = 11; i >= 4; --i)
            if (++iv[i] != 0) break;
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HmacSha256_Ours(benchmark::State& state) {
    HmacSha256 m;
    m.init(kKey);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 1), mac(32);
    std::int64_t seq = 0;
    for (auto _ : state) {
        // The sequence number advances with each packet, as it does in the raw version.
        m.generate(seq++, data, 0, data.size(), mac, 0);
        benchmark::DoNotOptimize(mac.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HmacSha256_Evp(benchmark::State& state) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    // A size of 0 makes OpenSSL take the length of the digest name from its terminating null.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, kKey.data(), 32, params);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 1), out(32);
    std::uint32_t seq = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        // SSH authenticates the sequence number as 4 big-endian bytes ahead of the packet; 258
        // becomes 0, 0, 1, 2.
        const std::uint8_t s[4] = {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                   static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
        ++seq;
        EVP_MAC_update(ctx, s, 4);
        EVP_MAC_update(ctx, data.data(), data.size());
        EVP_MAC_final(ctx, out.data(), &n, out.size());
        // The final call ends the computation, and a null key restarts it with the key already
        // set, avoiding a new key setup per packet.
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Each wrapper is registered just before its raw counterpart, so their results print next to each
// other.
BENCHMARK(BM_Aes128Ctr_Ours)->Apply(sizes);
BENCHMARK(BM_Aes128Ctr_Evp)->Apply(sizes);
BENCHMARK(BM_Aes256Gcm_Ours)->Apply(sizes);
BENCHMARK(BM_Aes256Gcm_Evp)->Apply(sizes);
BENCHMARK(BM_HmacSha256_Ours)->Apply(sizes);
BENCHMARK(BM_HmacSha256_Evp)->Apply(sizes);
