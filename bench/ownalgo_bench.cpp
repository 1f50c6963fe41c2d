// Our own algorithms next to OpenSSL on the same inputs: the chacha20-poly1305@openssh.com packet
// transform against OpenSSL's ChaCha20 and Poly1305 doing the same work, UMAC against
// HMAC-SHA-256, and the X25519 shared secret against OpenSSL's X25519 derive on the same keys.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/ssh/components/vask/AbstractUmac.h"
#include "common/ssh/components/vask/ChaCha20Poly1305.h"
#include "common/ssh/components/vask/Curve25519.h"
#include "common/util/OpenSsl.h"
#include "common/util/SecureRandom.h"

using namespace quorlin::common;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Encrypts one packet of `packet` bytes the way the transport does: length, payload, tag.
void BM_ChaCha20Poly1305Packet(benchmark::State& state) {
    const auto packet = static_cast<std::size_t>(state.range(0));
    ChaCha20Poly1305 cipher;
    cipher.init(SshCipher::ENCRYPT_MODE, Bytes(8), SecureRandom::bytes(64));
    Bytes buf = SecureRandom::bytes(4 + packet + 16);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        const auto len = cipher.writePacketLength(static_cast<int>(packet), UnsignedInteger64::fromUnsigned(seq++));
        std::memcpy(buf.data(), len.data(), 4);
        cipher.transform(buf, 4, buf, 4, static_cast<int>(packet + 16));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet));
}

// The same packet with a chosen kernel (the default one above is the best the processor has).
template <chacha_poly::Kernel K>
void BM_ChaCha20Poly1305PacketWith(benchmark::State& state) {
    if (!chacha_poly::kernelAvailable(K)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto saved = chacha_poly::activeKernel();
    chacha_poly::setKernel(K);
    BM_ChaCha20Poly1305Packet(state);
    chacha_poly::setKernel(saved);
}

// The same packet with OpenSSL's ChaCha20 (length, Poly1305 key block, payload) and its POLY1305
// EVP_MAC over the encrypted length and payload. The cipher and the MAC are fetched once and each
// context keyed once; a packet only sets the nonce (and the one-time Poly1305 key), as a
// connection would.
void BM_OpenSslChaCha20Poly1305Packet(benchmark::State& state) {
    const auto packet = static_cast<std::size_t>(state.range(0));
    const Bytes mainKey = SecureRandom::bytes(32), headerKey = SecureRandom::bytes(32);
    Bytes buf = SecureRandom::bytes(4 + packet + 16);
    EvpCipherPtr chacha(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr));
    EvpCipherCtxPtr header(EVP_CIPHER_CTX_new()), body(EVP_CIPHER_CTX_new());
    std::uint8_t iv[16] = {};
    EVP_EncryptInit_ex2(header.get(), chacha.get(), headerKey.data(), iv, nullptr);
    EVP_EncryptInit_ex2(body.get(), chacha.get(), mainKey.data(), iv, nullptr);
    EvpMacPtr mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    EvpMacCtxPtr m(EVP_MAC_CTX_new(mac.get()));
    std::uint64_t seq = 0;
    for (auto _ : state) {
        iv[0] = 0;
        for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
        ++seq;
        int outl = 0;
        EVP_EncryptInit_ex2(header.get(), nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(header.get(), buf.data(), &outl, buf.data(), 4);
        std::uint8_t polyKey[32] = {};
        EVP_EncryptInit_ex2(body.get(), nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(body.get(), polyKey, &outl, polyKey, 32);
        iv[0] = 1;
        EVP_EncryptInit_ex2(body.get(), nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(body.get(), buf.data() + 4, &outl, buf.data() + 4, static_cast<int>(packet));
        EVP_MAC_init(m.get(), polyKey, 32, nullptr);
        EVP_MAC_update(m.get(), buf.data(), 4 + packet);
        std::size_t tagLen = 0;
        EVP_MAC_final(m.get(), buf.data() + 4 + packet, &tagLen, 16);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet));
}

template <typename Mac>
void BM_Mac(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Mac mac;
    mac.init(SecureRandom::bytes(64));
    const Bytes data = SecureRandom::bytes(size);
    Bytes out(static_cast<std::size_t>(mac.getMacLength()));
    std::int64_t seq = 0;
    for (auto _ : state) {
        mac.generate(seq++, data, 0, data.size(), out, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One pair of X25519 keys for both shared-secret benchmarks: our private key (clamped) and the
// peer's public value.
struct X25519Keys {
    Bytes priv = SecureRandom::bytes(32), pub = Bytes(32), peer = Bytes(32);
    X25519Keys() {
        Bytes peerPriv = SecureRandom::bytes(32);
        Curve25519::keygen(pub, {}, priv);
        Curve25519::keygen(peer, {}, peerPriv);
    }
    static const X25519Keys& get() {
        static const X25519Keys keys;
        return keys;
    }
};

void BM_X25519SharedSecret(benchmark::State& state) {
    const auto& keys = X25519Keys::get();
    Bytes priv = keys.priv, out(32);
    for (auto _ : state) {
        Curve25519::core(out, {}, priv, std::span<const std::uint8_t>(keys.peer));
        benchmark::DoNotOptimize(out.data());
    }
}

// The same secret from OpenSSL: the keys and the derive context are made once and the context
// derives again and again, as a connection that kept its context would; the first secret must be
// ours.
void BM_OpenSslX25519Derive(benchmark::State& state) {
    const auto& keys = X25519Keys::get();
    EvpPkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys.priv.data(), 32));
    EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, keys.peer.data(), 32));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    Bytes out(32), ours(32), priv = keys.priv;
    std::size_t len = out.size();
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
        state.SkipWithError("OpenSSL cannot derive an X25519 secret");
        return;
    }
    Curve25519::core(ours, {}, priv, std::span<const std::uint8_t>(keys.peer));
    if (out != ours) {
        state.SkipWithError("OpenSSL's X25519 secret differs from ours");
        return;
    }
    for (auto _ : state) {
        len = out.size();
        EVP_PKEY_derive(ctx.get(), out.data(), &len);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_ChaCha20Poly1305PacketWith<chacha_poly::Kernel::Avx2>)->Name("BM_ChaCha20Poly1305Packet_Avx2")->Arg(1024)->Arg(16384)->Arg(32768);
BENCHMARK(BM_ChaCha20Poly1305PacketWith<chacha_poly::Kernel::Sse>)->Name("BM_ChaCha20Poly1305Packet_Sse")->Arg(1024)->Arg(16384)->Arg(32768);
BENCHMARK(BM_ChaCha20Poly1305PacketWith<chacha_poly::Kernel::Portable>)->Name("BM_ChaCha20Poly1305Packet_Portable")->Arg(1024)->Arg(16384)->Arg(32768);
BENCHMARK(BM_OpenSslChaCha20Poly1305Packet)->Arg(1024)->Arg(16384)->Arg(32768);
BENCHMARK(BM_Mac<Umac64>)->Arg(1024)->Arg(32768);
BENCHMARK(BM_Mac<Umac128>)->Arg(1024)->Arg(32768);
BENCHMARK(BM_Mac<HmacSha256>)->Arg(1024)->Arg(32768);
BENCHMARK(BM_X25519SharedSecret);
BENCHMARK(BM_OpenSslX25519Derive);
