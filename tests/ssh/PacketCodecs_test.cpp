// The binary packet codecs on bytes alone: every cipher and MAC of the registries round-tripped,
// tampered packets refused, and the checks on lengths, padding and alignment.
#include <gtest/gtest.h>

#include <random>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/compression/ZLibCompression.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Exceptions.h"
#include "common/util/SecureRandom.h"
#include "ssh/transport/PacketCodecs.h"

namespace quorlin::ssh {
namespace {

using common::ByteBuffer;

// The limit counts the 4 bytes of the length field: the largest packet length accepted is 131324,
// and 131324 + 4 = 131328.
constexpr std::size_t kMaximum = 131328;

// Fills the bytes in steps of 7 modulo 256, so the pattern repeats only after 256 bytes and a
// shifted or swapped block shows up in a comparison.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// One direction's components, keyed alike on both ends.
struct Keys {
    std::string cipher;  // empty: none
    std::string mac;     // empty: none
    // The random values are drawn once per Keys object. Two ends agree only when both are made
    // from the same object or from a copy of it.
    std::vector<std::uint8_t> key = common::SecureRandom::bytes(64);
    std::vector<std::uint8_t> iv = common::SecureRandom::bytes(32);
    std::vector<std::uint8_t> macKey = common::SecureRandom::bytes(64);

    // Each call makes a new cipher that starts at the same key and IV, so encoder and decoder
    // advance separately. An empty name gives null, which setKeys takes as no cipher.
    std::unique_ptr<common::SshCipher> makeCipher(int mode) const {
        if (cipher.empty()) return nullptr;
        auto c = common::ComponentManager::getInstance().supportedSsh2CiphersCS().getInstance(cipher);
        c->init(mode, iv, key);
        return c;
    }
    std::unique_ptr<common::SshHmac> makeMac() const {
        if (mac.empty()) return nullptr;
        auto m = common::ComponentManager::getInstance().supportedHMacsCS().getInstance(mac);
        m->init(macKey);
        return m;
    }
};

// An encoder and a decoder with matching keys. Their cipher state runs on from packet to packet,
// so packets have to be decoded in the order in which they were encoded.
struct Pipe {
    explicit Pipe(const Keys& k) : decoder(kMaximum) {
        encoder.setKeys(k.makeCipher(common::SshCipher::ENCRYPT_MODE), k.makeMac());
        decoder.setKeys(k.makeCipher(common::SshCipher::DECRYPT_MODE), k.makeMac());
    }
    std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload, std::uint32_t seq) {
        ByteBuffer buf(69632);
        // The payload goes in behind a gap of PAYLOAD_OFFSET bytes, which the encoder needs for
        // the header. Afterwards the packet runs from the start of the array to the position.
        buf.position(PacketEncoder::PAYLOAD_OFFSET);
        buf.put(payload);
        encoder.encode(buf, seq);
        return std::vector<std::uint8_t>(buf.array(), buf.array() + buf.position());
    }
    // Feeds the bytes in pieces of `step`; the payload once the packet is complete.
    std::optional<std::vector<std::uint8_t>> decode(const std::vector<std::uint8_t>& wire, std::uint32_t seq,
                                                    std::size_t step = 1 << 20) {
        // Holds the bytes that have arrived but that the decoder has not yet taken; each new piece
        // is appended to them.
        std::vector<std::uint8_t> pending;
        for (std::size_t at = 0; at < wire.size();) {
            const std::size_t n = std::min(step, wire.size() - at);
            pending.insert(pending.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                           wire.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            ByteBuffer in = ByteBuffer::wrap(pending);
            // A decode call may return false after taking only part of a packet, so canDecode is
            // asked again with what remains before more input is added.
            while (decoder.canDecode(in.remaining())) {
                if (decoder.decode(in, seq)) {
                    std::vector<std::uint8_t> out(decoder.payload().begin(), decoder.payload().end());
                    EXPECT_EQ(in.remaining(), 0u) << "the decoder read past its packet";
                    // The payload is copied out first, because the reset makes the decoder ready
                    // for the next packet.
                    decoder.reset();
                    return out;
                }
            }
            pending.assign(in.readable().begin(), in.readable().end());
        }
        // All bytes were fed without completing a packet. The tampering test counts this as a
        // refusal, for instance when a changed length asks for more bytes than exist.
        return std::nullopt;
    }
    PacketEncoder encoder;
    PacketDecoder decoder;
};

// The entry "none" is taken out because Keys expresses it with an empty name.
std::vector<std::string> names(std::vector<std::string> all) {
    std::erase(all, "none");
    return all;
}

// True for a cipher that authenticates its packets itself and so is used without a separate MAC.
bool carriesTag(const std::string& cipher) {
    return common::ComponentManager::getInstance().supportedSsh2CiphersCS().getInstance(cipher)->isMAC();
}

TEST(PacketCodecs, EveryCipherAndMacRoundTripsAndRefusesTamperedPackets) {
    auto& manager = common::ComponentManager::getInstance();
    const auto ciphers = names(manager.supportedSsh2CiphersCS().toArray());
    const auto macs = names(manager.supportedHMacsCS().toArray());
    ASSERT_FALSE(ciphers.empty());
    ASSERT_FALSE(macs.empty());
    // The sizes cover an empty payload, both sides of a 16-byte block boundary, and one payload of
    // 32768 bytes.
    const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 255, 1000, 32768};
    for (const auto& cipher : ciphers) {
        const bool tag = carriesTag(cipher);
        // A cipher with its own tag runs once, with an empty MAC name; the others run with every
        // MAC of the registry.
        for (const auto& mac : tag ? std::vector<std::string>{""} : macs) {
            SCOPED_TRACE(cipher + " / " + (mac.empty() ? "<tag>" : mac));
            Keys keys{cipher, mac};
            Pipe pipe(keys);
            // One pipe serves all sizes, with the number rising by one per packet on both ends, so
            // this also checks that the cipher state carries over between packets.
            std::uint32_t seq = 5;
            for (auto n : sizes) {
                const auto payload = bytes(n, static_cast<std::uint8_t>(n));
                const auto wire = pipe.encode(payload, seq);
                // Split reads only for the small packets; they exercise the same paths.
                const auto decoded = pipe.decode(wire, seq, n < 100 ? 3 : wire.size());
                ASSERT_TRUE(decoded.has_value()) << "size " << n;
                EXPECT_EQ(*decoded, payload) << "size " << n;
                ++seq;
            }
            // A flipped bit in the body or in the MAC or tag is refused; one in the length is
            // refused or leaves the packet incomplete, never accepted.
            const auto payload = bytes(100, 1);
            // Byte 2 lies in the 4-byte length field and byte 20 in the body. The value 0 stands
            // for the last byte of the wire, which belongs to the MAC or tag.
            for (std::size_t where : {std::size_t{2}, std::size_t{20}, std::size_t{0} /* last byte */}) {
                // Each tampered packet gets its own pipe, since a refused packet leaves the
                // decoder and its cipher in the middle of a stream.
                Pipe fresh(keys);
                auto wire = fresh.encode(payload, 9);
                const std::size_t at = where == 0 ? wire.size() - 1 : where;
                // In a length sent in clear, this bit of byte 2 is worth 4096, so the decoder
                // would wait for far more bytes than the packet has.
                wire[at] ^= 0x10;
                std::optional<std::vector<std::uint8_t>> got;
                try {
                    got = fresh.decode(wire, 9);
                } catch (const common::IOException&) {
                    continue;
                }
                EXPECT_FALSE(got.has_value()) << "tampered byte " << at << " accepted";
            }
        }
    }
}

TEST(PacketCodecs, PaddingFollowsTheFormat) {
    const std::vector<std::uint8_t> one = {42};
    // Before any key exchange: packet length 12, 10 bytes of padding, 16 on the wire.
    {
        Pipe pipe(Keys{});
        const auto wire = pipe.encode(one, 0);
        // 4 length bytes + 1 padding length byte + 1 payload byte + 10 bytes of padding = 16, a
        // multiple of the block size 8 used before any keys are set.
        EXPECT_EQ(wire.size(), 16u);
        EXPECT_EQ(wire[3], 12);
        EXPECT_EQ(wire[4], 10);
    }
    // With these ciphers the 4 length bytes do not count for the alignment: 1 + 1 + 14 = 16 fills
    // one AES block, and 1 + 1 + 6 = 8 is enough for chacha20.
    struct Case {
        std::string cipher, mac;
        int packetLength;
    } cases[] = {
        {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", 16},  // 14 bytes of padding
        {"aes128-gcm@openssh.com", "", 16},                   // 14
        {"chacha20-poly1305@openssh.com", "", 8},             // 6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        Keys keys{c.cipher, c.mac};
        Pipe pipe(keys);
        auto wire = pipe.encode(one, 0);
        // chacha20-poly1305 encrypts the length field too, so only the other two show their packet
        // length on the wire.
        if (c.cipher.find("chacha") == std::string::npos) {
            EXPECT_EQ(wire[3], c.packetLength);
        }
        // The length on the wire fixes the padding (packet length = 1 + payload + padding).
        PacketDecoder decoder(kMaximum);
        // This second decoder starts at the initial IV. That fits because the wire holds the first
        // packet of the pipe's encoder.
        decoder.setKeys(keys.makeCipher(common::SshCipher::DECRYPT_MODE), keys.makeMac());
        ByteBuffer in = ByteBuffer::wrap(wire);
        ASSERT_TRUE(decoder.decode(in, 0));
        // GCM and Poly1305 tags have 16 bytes, HMAC-SHA-256 has 32. The totals are 4 + 16 + 32 =
        // 52, 4 + 16 + 16 = 36 and 4 + 8 + 16 = 28 bytes.
        const std::size_t tagOrMac = c.mac.empty() ? 16 : 32;
        EXPECT_EQ(wire.size(), 4u + static_cast<std::size_t>(c.packetLength) + tagOrMac);
    }
}

// A packet in clear as a peer sends it before any key exchange.
std::vector<std::uint8_t> clearPacket(std::uint32_t packetLength, std::uint8_t padding, std::size_t bodyBytes) {
    // The body size is independent of the stated packet length, so a test can state a false one.
    // In a consistent packet the body has packetLength - 1 bytes, because the padding length byte
    // counts too.
    std::vector<std::uint8_t> p(5 + bodyBytes, 0x2a);
    // The length goes out with its highest byte first: 131324 becomes 00 02 00 fc.
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(packetLength >> (24 - 8 * i));
    p[4] = padding;
    return p;
}

// Turns the result of one decode into text for comparing. The length exception has its own handler
// ahead of the general one, which marks the cases that carry a disconnect text.
std::string refusal(PacketDecoder& decoder, std::vector<std::uint8_t> wire) {
    ByteBuffer in = ByteBuffer::wrap(wire);
    try {
        decoder.decode(in, 0);
    } catch (const PacketLengthException& e) {
        return "disconnect: " + e.disconnectText();
    } catch (const common::IOException& e) {
        return e.getMessage().value_or("");
    }
    // Reached whenever nothing was thrown, also when decode returned false for an incomplete
    // packet.
    return "accepted";
}

TEST(PacketCodecs, LengthsPaddingAndAlignmentAreCheckedBeforeAnythingIsRead) {
    PacketDecoder decoder(kMaximum);
    // The largest packet fills the buffer exactly.
    {
        // 131324 + 4 = 131328 is exactly the limit and a multiple of 8. Less 4 bytes of padding
        // and the padding length byte, 131319 bytes of payload remain.
        auto wire = clearPacket(131324, 4, 131324 - 1);
        ByteBuffer in = ByteBuffer::wrap(wire);
        ASSERT_TRUE(decoder.decode(in, 0));
        EXPECT_EQ(decoder.payload().size(), 131324u - 4 - 1);
        decoder.reset();
    }
    // Each case breaks one rule. 131325 is one above the largest length, and 0x80000000 is
    // negative as a signed number. For 0x7ffffffe, adding the 4 length bytes no longer fits a
    // signed 32-bit number. Padding has to be at least 4 and leave room for its own length byte,
    // and 13 + 4 = 17 is not a multiple of 8.
    struct Case {
        std::uint32_t length;
        std::uint8_t padding;
        std::string expected;
    } cases[] = {
        {131325, 4, "disconnect: Incoming packet length 131325 exceeds maximum supported length of 131328"},
        {0, 4, "Client sent invalid message length of 0"},
        {0x80000000u, 4, "Client sent invalid message length of -2147483648"},
        {0x7ffffffeu, 4, "disconnect: Incoming packet length 2147483646 is too small"},
        {12, 3, "Invalid padding length 3 in packet of length 12"},
        {12, 12, "Invalid padding length 12 in packet of length 12"},
        {13, 4, "Incoming packet length 13 is not a multiple of the cipher block size 8"},
    };
    for (const auto& c : cases) {
        PacketDecoder fresh(kMaximum);
        // 16 body bytes are more than a packet of length 12 or 13 needs, so those refusals cannot
        // come from input that ends early.
        EXPECT_EQ(refusal(fresh, clearPacket(c.length, c.padding, 16)), c.expected) << c.length;
    }
}

TEST(PacketCodecs, OneBlockWithoutMacIsTakenWhenItArrives) {
    // A 16-byte block cipher and no MAC: the whole packet is one block.
    Keys keys{"aes128-ctr", ""};
    Pipe pipe(keys);
    // 4 + 1 + 3 bytes and 8 of padding make exactly 16.
    const auto wire = pipe.encode(std::vector<std::uint8_t>{7, 7, 7}, 0);
    ASSERT_EQ(wire.size(), 16u);
    // A decoder that wanted more than the first block before it starts would wait forever here, as
    // no MAC bytes follow.
    EXPECT_TRUE(pipe.decoder.canDecode(16));
    ByteBuffer in = ByteBuffer::wrap(wire);
    ASSERT_TRUE(pipe.decoder.decode(in, 0));
    EXPECT_EQ(pipe.decoder.payload().size(), 3u);
}

TEST(PacketCodecs, TwoPacketsInOneReadAndTheSequenceWrap) {
    Keys keys{"aes256-ctr", "hmac-sha2-256"};
    Pipe pipe(keys);
    // The number after 0xffffffff is 0, and both ends have to agree on that for the MAC of the
    // second packet to verify.
    const std::uint32_t last = 0xffffffffu;
    auto wire = pipe.encode(bytes(40, 3), last);
    const auto second = pipe.encode(bytes(50, 4), 0);
    const std::size_t firstSize = wire.size();
    wire.insert(wire.end(), second.begin(), second.end());
    ByteBuffer in = ByteBuffer::wrap(wire);
    ASSERT_TRUE(pipe.decoder.decode(in, last));
    EXPECT_EQ(pipe.decoder.payload().size(), 40u);
    // The decoder must stop at the end of the first packet and leave the bytes of the second in
    // the buffer.
    EXPECT_EQ(in.position(), firstSize);
    pipe.decoder.reset();
    ASSERT_TRUE(pipe.decoder.decode(in, 0));
    EXPECT_EQ(pipe.decoder.payload().size(), 50u);
    EXPECT_FALSE(in.hasRemaining());
}

TEST(PacketCodecs, AnInflatedPayloadBeyondTheLimitIsRefused) {
    // The transport limits what a payload may inflate to by its maximum packet length.
    auto deflater = std::make_unique<common::ZLibCompression>();
    deflater->init(common::SshCompression::DEFLATER, 6);
    auto inflater = std::make_unique<common::ZLibCompression>();
    inflater->init(common::SshCompression::INFLATER, 6);
    inflater->setMaximumPayload(kMaximum);
    PacketEncoder encoder;
    encoder.setCompression(std::move(deflater));
    PacketDecoder decoder(kMaximum);
    decoder.setCompression(std::move(inflater));
    // The buffer has to hold the 200000 bytes before they are compressed. That is more than the
    // 131328 allowed after inflating.
    ByteBuffer buf(300000);
    buf.position(PacketEncoder::PAYLOAD_OFFSET);
    buf.put(std::vector<std::uint8_t>(200000, 0));  // a few hundred bytes once compressed
    encoder.encode(buf, 0);
    ByteBuffer in = ByteBuffer::wrap(std::span<const std::uint8_t>(buf.array(), buf.position()));
    // The compressed packet itself is small and passes the length checks, so the refusal comes
    // from the inflater's limit.
    EXPECT_THROW(decoder.decode(in, 0), common::IOException);
}

// The sequence number is not sent but goes into the MAC on each side. The length is in clear with
// this MAC, so the packet is found complete and then fails on the comparison of 3 with 4.
TEST(PacketCodecs, AWrongSequenceNumberFailsTheMac) {
    Keys keys{"aes128-ctr", "hmac-sha2-256-etm@openssh.com"};
    Pipe pipe(keys);
    const auto wire = pipe.encode(bytes(20, 1), 3);
    EXPECT_THROW(pipe.decode(wire, 4), common::IOException);
}

}  // namespace
}  // namespace quorlin::ssh
