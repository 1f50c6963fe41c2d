// The connection protocol's messages from the fuzzer, as a server sends them to an authenticated
// client: global requests and their answers, channel opens of the server and the answers to the
// client's own, window adjusts, data, extended data, requests and their answers, EOF and close.
//
// The client side runs without a socket: a transport with no connection record, so that every
// channel task runs in order on the calling thread. Three "session"-like channels are opened
// before the first message (numbers 0, 1 and 2, as a client that runs two commands and tries one
// forwarding has them); each sends a request with want-reply once the server confirms it.
//
// Input: frames, each one payload handed to the protocol. A frame that starts with 0 (no message
// has that number) is an action of the client instead, chosen by its next byte, on the channel its
// third byte names: open one more channel, read what the channel has cached, send EOF, close,
// close by force, send a request with want-reply. After the last frame every cached byte is read
// and the protocol stops as when the socket closes. Between frames the messages the client queued
// are written out, as the socket would write them, so that the hooks of sent messages run, and
// no channel's window may have grown beyond what its cache holds.
#include <memory>

#include "FuzzSupport.h"
#include "client/ConnectionProtocolClient.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/util/ByteBuffer.h"
#include "ssh/connection/ChannelNG.h"

namespace {

using namespace quorlin;
using common::UnsignedInteger32;

constexpr std::int64_t kWindow = 65536;
constexpr std::int32_t kPacket = 32768;

class FuzzChannel : public ssh::ChannelNG {
public:
    FuzzChannel()
        : ssh::ChannelNG("session", kPacket, UnsignedInteger32(kWindow), UnsignedInteger32(kWindow),
                         UnsignedInteger32(kWindow / 10)) {}
    void openChannel(std::span<const std::uint8_t>) override {}

protected:
    void onChannelOpenConfirmation() override { sendChannelRequest("exec", true, {0, 0, 0, 1, 'x'}); }
    void onRemoteClose() override { close(); }
};

// The server may open "x-fuzz" channels; other types as the client's own factory answers them.
class FuzzChannelFactory : public client::DefaultClientChannelFactory {
protected:
    std::shared_ptr<ssh::ChannelNG> onCreateChannel(const std::string& type,
                                                    const std::shared_ptr<ssh::Connection>& connection) override {
        if (type == "x-fuzz") return std::make_shared<FuzzChannel>();
        return client::DefaultClientChannelFactory::onCreateChannel(type, connection);
    }
};

std::shared_ptr<client::SshClientContext> context() {
    static const auto c = [] {
        auto made = std::make_shared<client::SshClientContext>(nullptr, common::SecurityLevel::WEAK);
        made->setChannelFactory(std::make_shared<FuzzChannelFactory>());
        // Few numbers, so that running out of them is in reach; small packets, so that each new
        // transport's buffers are quick to make.
        made->setChannelLimit(8);
        made->setMaximumPacketLength(35000);
        return made;
    }();
    return c;
}

// What the socket does with the queued messages: each is written into a packet and, once written,
// told so.
void writeQueued(ssh::TransportProtocol& transport) {
    static common::ByteBuffer buffer(static_cast<std::size_t>(context()->getMaximumPacketLength()) + 4096);
    while (transport.wantsToWrite()) {
        buffer.clear();
        auto written = transport.onSocketWrite(buffer);
        if (!written) break;
        written->completedWrite();
    }
}

// The window never promises more than the channel's cache holds.
void checkWindows(const ssh::ConnectionProtocol& protocol) {
    for (std::int32_t id = 0; id < context()->getChannelLimit(); ++id)
        if (auto channel = protocol.getChannel(id))
            fuzz::require(channel->getLocalWindow().getWindowSpace().longValue() <= kWindow,
                          "a local window within its initial size");
}

void readCached(ssh::ChannelNG& channel) {
    std::vector<std::uint8_t> out(4096);
    while (channel.read(out, 0) > 0) {
    }
}

void act(ssh::ConnectionProtocol& protocol, std::span<const std::uint8_t> action) {
    const std::uint8_t what = action.size() > 1 ? action[1] : 0;
    if (what % 6 == 0) {
        protocol.openChannel(std::make_shared<FuzzChannel>());
        return;
    }
    auto channel = protocol.getChannel(action.size() > 2 ? action[2] : 0);
    if (!channel) return;
    switch (what % 6) {
        case 1: readCached(*channel); break;
        case 2: channel->sendEOF(); break;
        case 3: channel->close(); break;
        case 4: channel->close(true); break;
        default: channel->sendChannelRequest("env", true, {}); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    context();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    auto transport = std::make_shared<client::TransportProtocolClient>(context(), nullptr);
    auto protocol = std::make_shared<client::ConnectionProtocolClient>(transport, "alice");
    fuzz::refusesCleanly([&] {
        for (int i = 0; i < 3; ++i) protocol->openChannel(std::make_shared<FuzzChannel>());
        writeQueued(*transport);
        while (!input.empty()) {
            const auto payload = input.frame();
            if (!payload.empty() && payload[0] == 0)
                act(*protocol, payload);
            else
                protocol->processMessage(payload);
            writeQueued(*transport);
            checkWindows(*protocol);
        }
    });
    fuzz::refusesCleanly([&] {
        for (std::int32_t id = 0; id < context()->getChannelLimit(); ++id)
            if (auto channel = protocol->getChannel(id)) readCached(*channel);
        writeQueued(*transport);
    });
    protocol->stop();
    fuzz::require(protocol->getChannelCount() == 0, "no channel is left once the connection has stopped");
    return 0;
}
