// The transport's message dispatch from the fuzzer, as a server's packets in clear reach a client
// after the identification lines: KEXINIT (first or repeated), the key exchange's messages, the
// transport's own (DISCONNECT, IGNORE, UNIMPLEMENTED, DEBUG, EXT_INFO, NEWKEYS) and any other
// number, in any state the client reaches without keys.
//
// The client runs without a socket: a transport with no connection record, whose queued output is
// written out (as the socket would write it) only when the input asks, so that a server that never
// reads is one input among others. Packets arrive through the socket-read entry with everything
// not taken kept for the next read, as the socket connection keeps it.
//
// Input: a sequence of steps, each a byte then, unless the byte says "write", a frame. Byte % 4:
// 0 writes every queued message out; 1 to 3 sends the frame as one packet's payload. After every
// step the bytes counted against the queue bound stay within it and one packet, and the transport
// asks for no more input while they are above it.
#include <memory>

#include "FuzzSupport.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/util/ByteBuffer.h"
#include "nio/ConnectRequestFuture.h"
#include "ssh/transport/PacketCodecs.h"

namespace {

using namespace quorlin;

constexpr std::int32_t kMaximumPacket = 70000;

std::shared_ptr<client::SshClientContext> context() {
    static const auto c = [] {
        auto made = std::make_shared<client::SshClientContext>(nullptr, common::SecurityLevel::WEAK);
        made->setMaximumPacketLength(kMaximumPacket);
        return made;
    }();
    return c;
}

void writeQueued(ssh::TransportProtocol& transport) {
    static common::ByteBuffer buffer(static_cast<std::size_t>(kMaximumPacket) + 4096);
    while (transport.wantsToWrite()) {
        buffer.clear();
        auto written = transport.onSocketWrite(buffer);
        if (!written) break;
        written->completedWrite();
    }
}

// The bytes of a packet in clear carrying the payload.
void appendPacket(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload, std::uint32_t sequence) {
    static ssh::PacketEncoder encoder;
    common::ByteBuffer packet(payload.size() + 512);
    packet.position(ssh::PacketEncoder::PAYLOAD_OFFSET);
    packet.put(payload);
    encoder.encode(packet, sequence);
    out.insert(out.end(), packet.array(), packet.array() + packet.position());
}

// What the socket connection does with a read: nothing while the transport wants no input, else
// the transport takes what it can and the rest waits.
void offer(ssh::TransportProtocol& transport, std::vector<std::uint8_t>& pending) {
    if (pending.empty() || !transport.wantsToRead()) return;
    common::ByteBuffer in = common::ByteBuffer::wrap(pending);
    transport.onSocketRead(in);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(in.position()));
}

void checkBound(ssh::TransportProtocol& transport) {
    const std::size_t queued = transport.getQueuedBytes();
    fuzz::require(queued <= ssh::TransportProtocol::MAX_QUEUED_BYTES + kMaximumPacket +
                                 2 * ssh::TransportProtocol::QUEUED_MESSAGE_COST,
                  "queued bytes within the bound and one packet");
    // Input is wanted exactly while the queue is within its bound, and never once a disconnect
    // has begun (nothing would be decoded then).
    fuzz::require(transport.wantsToRead() ==
                      (queued <= ssh::TransportProtocol::MAX_QUEUED_BYTES && !transport.isDisconnecting()),
                  "no input wanted while the queue is above its bound or a disconnect has begun");
}

// Every level up to DEBUG: the TRACE lines are hex dumps of each packet both ways, which would
// take most of the time of an input of thousands of packets.
class UpToDebug : public fuzz::DiscardingLog {
public:
    bool isLogging(common::Log::Level level) override { return level <= common::Log::Level::DEBUG; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static UpToDebug log;
    common::Log::setupCurrentContext(&log);
    context();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    auto transport = std::make_shared<client::TransportProtocolClient>(
        context(), std::make_shared<nio::ConnectRequestFuture>("127.0.0.1", 22));
    std::vector<std::uint8_t> pending;
    std::uint32_t sequence = 0;
    fuzz::refusesCleanly([&] {
        const std::string line = "SSH-2.0-FuzzServer\r\n";
        pending.assign(line.begin(), line.end());
        offer(*transport, pending);
        writeQueued(*transport);
        while (!input.empty()) {
            const std::uint8_t step = input.byte();
            if (step % 4 == 0) {
                writeQueued(*transport);
            } else {
                appendPacket(pending, input.frame(), sequence++);
            }
            offer(*transport, pending);
            checkBound(*transport);
        }
        writeQueued(*transport);
        offer(*transport, pending);
        checkBound(*transport);
    });
    transport->kill();
    return 0;
}
