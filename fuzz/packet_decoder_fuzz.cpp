// The binary packet decoder from the fuzzer, in each of its forms: no keys, the original form
// (MAC over the plain packet), encrypt-then-MAC, a tag cipher (AES-GCM) and
// "chacha20-poly1305@openssh.com", with and without compression.
//
// Input: a form byte, a flags byte (bit 0 compression, bit 1 a damaged MAC or tag on the last
// packet), a piece-size byte, then the packets in clear (uint32 length, padding length, payload,
// padding) as a sender would lay them out. Where the form has keys, each packet is sealed with the
// encoder's own last step before the decoder sees it, so that the fuzzer reaches what lies behind
// the MAC; a length that cannot be sealed ends the stream with the rest of the bytes as they are.
#include <array>
#include <memory>

#include "FuzzSupport.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/compression/ZLibCompression.h"
#include "common/util/ByteBuffer.h"
#include "ssh/transport/PacketCodecs.h"

namespace {

using namespace quorlin;

// The largest packet the decoder takes: kept small, so that the fuzzer meets the bound.
constexpr std::size_t kMaximumPacket = 35000;

struct Form {
    const char* cipher;  // nullptr: none
    const char* mac;     // nullptr: none
};
constexpr std::array<Form, 6> kForms = {{
    {nullptr, nullptr},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {nullptr, "umac-64-etm@openssh.com"},
    {"aes256-gcm@openssh.com", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
}};

const std::vector<std::uint8_t> kKey(64, 0x5a), kIv(32, 0xa5), kMacKey(64, 0x3c);

std::unique_ptr<common::SshCipher> cipher(const Form& form, int mode) {
    if (!form.cipher) return nullptr;
    auto c = common::ComponentManager::getInstance().supportedSsh2CiphersCS().getInstance(form.cipher);
    c->init(mode, kIv, kKey);
    return c;
}

std::unique_ptr<common::SshHmac> mac(const Form& form) {
    if (!form.mac) return nullptr;
    auto m = common::ComponentManager::getInstance().supportedHMacsCS().getInstance(form.mac);
    m->init(kMacKey);
    return m;
}

std::uint32_t lengthAt(std::span<const std::uint8_t> p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The packets in clear as they travel under the form's keys.
std::vector<std::uint8_t> seal(const Form& form, std::span<const std::uint8_t> clear, bool damageLast) {
    if (!form.cipher && !form.mac) return {clear.begin(), clear.end()};
    ssh::PacketEncoder sealer;
    sealer.setKeys(cipher(form, common::SshCipher::ENCRYPT_MODE), mac(form));
    std::vector<std::uint8_t> wire;
    std::size_t lastMac = 0;
    std::uint32_t sequence = 0;
    std::size_t at = 0;
    while (clear.size() - at >= 4) {
        const std::size_t length = lengthAt(clear.subspan(at));
        if (length < 1 || 4 + length > kMaximumPacket || 4 + length > clear.size() - at) break;
        std::vector<std::uint8_t> packet(4 + length + sealer.macLength());
        std::copy_n(clear.begin() + static_cast<std::ptrdiff_t>(at), 4 + length, packet.begin());
        sealer.seal(packet, length, sequence++);
        lastMac = wire.size() + 4 + length;
        wire.insert(wire.end(), packet.begin(), packet.end());
        at += 4 + length;
    }
    if (damageLast && lastMac < wire.size()) wire[lastMac] ^= 1;
    wire.insert(wire.end(), clear.begin() + static_cast<std::ptrdiff_t>(at), clear.end());
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const Form& form = kForms[input.byte() % kForms.size()];
    const std::uint8_t flags = input.byte();
    const std::size_t piece = input.byte() + 1;
    const auto clear = input.rest();
    fuzz::refusesCleanly([&] {
        const auto wire = seal(form, clear, flags & 2);
        ssh::PacketDecoder decoder(kMaximumPacket);
        decoder.setKeys(cipher(form, common::SshCipher::DECRYPT_MODE), mac(form));
        if (flags & 1) {
            auto inflater = std::make_unique<common::ZLibCompression>();
            inflater->init(common::SshCompression::INFLATER, 6);
            inflater->setMaximumPayload(kMaximumPacket);
            decoder.setCompression(std::move(inflater));
        }
        // The socket buffer: bytes arrive in pieces, what the decoder leaves stays for the next.
        std::vector<std::uint8_t> pending;
        std::uint32_t sequence = 0;
        for (std::size_t at = 0; at < wire.size();) {
            const std::size_t n = std::min(piece, wire.size() - at);
            pending.insert(pending.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                           wire.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            common::ByteBuffer in = common::ByteBuffer::wrap(pending);
            while (decoder.canDecode(in.remaining())) {
                if (!decoder.decode(in, sequence)) continue;
                fuzz::require(decoder.payload().size() <= kMaximumPacket, "payload within the maximum packet");
                decoder.reset();
                ++sequence;
            }
            pending.assign(in.readable().begin(), in.readable().end());
        }
    });
    return 0;
}
