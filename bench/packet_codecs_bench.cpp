// The binary packet codecs on 32 KiB payloads, next to the raw cost of the same cipher and MAC on
// the same buffers: encode plus decode of one packet against encrypt, MAC, decrypt and check. The
// framing overhead is the difference. Allocations (operator new and OpenSSL's) are counted per
// packet.
#include <benchmark/benchmark.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "AllocationCount.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/vask/ChaCha20Poly1305.h"
#include "common/util/ByteBuffer.h"
#include "common/util/SecureRandom.h"
#include "common/util/UnsignedInteger64.h"
#include "ssh/transport/PacketCodecs.h"

namespace {

using bench::allocations;

void* countedMalloc(std::size_t n, const char*, int) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void* countedRealloc(void* p, std::size_t n, const char*, int) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) { std::free(p); }

// OpenSSL's allocations too, from before its first one.
const bool cryptoCounted = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;


using namespace quorlin;

constexpr std::size_t kPayload = 32 * 1024;

struct Suite {
    const char* cipher;
    const char* mac;  // empty for a cipher with its own tag
};

constexpr Suite kSuites[] = {
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-gcm@openssh.com", ""},
    {"chacha20-poly1305@openssh.com", ""},
};

struct Keys {
    std::vector<std::uint8_t> key = common::SecureRandom::bytes(64), iv = common::SecureRandom::bytes(32),
                              macKey = common::SecureRandom::bytes(64);
    std::unique_ptr<common::SshCipher> cipher(const Suite& s, int mode) const {
        auto c = common::ComponentManager::getInstance().supportedSsh2CiphersCS().getInstance(s.cipher);
        c->init(mode, iv, key);
        return c;
    }
    std::unique_ptr<common::SshHmac> mac(const Suite& s) const {
        if (!*s.mac) return nullptr;
        auto m = common::ComponentManager::getInstance().supportedHMacsCS().getInstance(s.mac);
        m->init(macKey);
        return m;
    }
};

void report(benchmark::State& state, long before) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
    state.counters["allocs/packet"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_Codec(benchmark::State& state, Suite suite) {
    (void)cryptoCounted;
    Keys keys;
    ssh::PacketEncoder encoder;
    ssh::PacketDecoder decoder(131328);
    encoder.setKeys(keys.cipher(suite, common::SshCipher::ENCRYPT_MODE), keys.mac(suite));
    decoder.setKeys(keys.cipher(suite, common::SshCipher::DECRYPT_MODE), keys.mac(suite));
    common::ByteBuffer out(69632);
    const std::vector<std::uint8_t> payload(kPayload, 0x61);
    std::uint32_t seq = 0;
    // The payload is the message's to write; the codec frames whatever lies in the buffer (the
    // last round's bytes after the first), so only framing, cipher and MAC are timed.
    out.position(ssh::PacketEncoder::PAYLOAD_OFFSET);
    out.put(payload);
    // One packet first, so that nothing made once shows in the count.
    auto round = [&] {
        out.clear();
        out.position(ssh::PacketEncoder::PAYLOAD_OFFSET + kPayload);
        encoder.encode(out, seq);
        out.flip();
        if (!decoder.decode(out, seq)) state.SkipWithError("packet not complete");
        benchmark::DoNotOptimize(decoder.payload().data());
        decoder.reset();
        ++seq;
    };
    round();
    const auto before = allocations.load();
    for (auto _ : state) round();
    report(state, before);
}

// What the packet format must do at least: the cipher over the packet both ways and the MAC (or
// tag) made and checked, on the same sizes, with no framing.
void BM_Raw(benchmark::State& state, Suite suite) {
    Keys keys;
    auto enc = keys.cipher(suite, common::SshCipher::ENCRYPT_MODE);
    auto dec = keys.cipher(suite, common::SshCipher::DECRYPT_MODE);
    auto macOut = keys.mac(suite), macIn = keys.mac(suite);
    const std::size_t packet = 4 + 1 + kPayload + 11;  // as framed: length, padding length, payload, padding
    std::vector<std::uint8_t> buf(packet + 64, 0x61);
    std::span<std::uint8_t> all(buf);
    auto* encChaCha = dynamic_cast<common::ChaCha20Poly1305*>(enc.get());
    auto* decChaCha = dynamic_cast<common::ChaCha20Poly1305*>(dec.get());
    std::uint32_t seq = 0;
    auto round = [&] {
        if (encChaCha) {
            const auto sn = common::UnsignedInteger64::fromUnsigned(seq);
            benchmark::DoNotOptimize(encChaCha->writePacketLength(static_cast<int>(packet - 4), sn));
            encChaCha->transform(all, 4, all, 4, static_cast<int>(packet - 4 + 16));
            benchmark::DoNotOptimize(decChaCha->readPacketLength(all, sn));
            decChaCha->transform(all, 4, all, 4, static_cast<int>(packet - 4 + 16));
        } else if (enc->isMAC()) {
            enc->transform(all, 0, all, 0, static_cast<int>(packet));
            dec->transform(all, 0, all, 0, static_cast<int>(packet + 16));
        } else {
            enc->transform(all, 4, all, 4, static_cast<int>(packet - 4));
            macOut->generate(seq, all, 0, packet, all, packet);
            if (!macIn->verify(seq, all, 0, packet, all, packet)) state.SkipWithError("MAC");
            dec->transform(all, 4, all, 4, static_cast<int>(packet - 4));
        }
        benchmark::DoNotOptimize(buf.data());
        ++seq;
    };
    round();
    const auto before = allocations.load();
    for (auto _ : state) round();
    report(state, before);
}

void registerAll() {
    for (const auto& s : kSuites) {
        const std::string name = std::string(s.cipher) + (*s.mac ? std::string("+") + s.mac : std::string());
        benchmark::RegisterBenchmark(("Codec/" + name).c_str(), BM_Codec, s);
        benchmark::RegisterBenchmark(("Raw/" + name).c_str(), BM_Raw, s);
    }
}

const bool registered = (registerAll(), true);

}  // namespace
