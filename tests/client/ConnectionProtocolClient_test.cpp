// The client's connection protocol on its own, without a socket: the transport has no connection
// record, so each channel task runs in order on the calling thread, and log lines can be caught.
#include <gtest/gtest.h>

#include "client/ConnectionProtocolClient.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/ssh/components/LogCapture.h"
#include "common/util/ByteArrayWriter.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::test {
namespace {

TEST(ConnectionProtocolClient, PeerNamesInLogLinesAreEscapedAndNeverTakenAsTheFormat) {
    auto context = std::make_shared<client::SshClientContext>(nullptr, common::SecurityLevel::WEAK);
    auto transport = std::make_shared<client::TransportProtocolClient>(context, nullptr);
    auto protocol = std::make_shared<client::ConnectionProtocolClient>(transport, "alice");
    common::test::LogCapture log(common::Log::Level::DEBUG);
    {
        common::ByteArrayWriter open;
        open.write(90);
        open.writeString("x-{}\x1b[2J");
        open.writeInt(7);
        open.writeInt(65536);
        open.writeInt(32768);
        protocol->processMessage(open.toByteArray());
    }
    {
        common::ByteArrayWriter request;
        request.write(80);
        request.writeString("g-{}\x1b]0;owned\x07");
        request.writeBoolean(true);
        protocol->processMessage(request.toByteArray());
    }
    EXPECT_EQ(log.count("DEBUG Received SSH_MSG_CHANNEL_OPEN channeltype=x-{}\\x1b[2J remote=7 remotepacket=32768 "
                        "window=65536"),
              1);
    EXPECT_EQ(log.count("DEBUG Received SSH_MSG_GLOBAL_REQUEST request=g-{}\\x1b]0;owned\\x07 wantReply=true"), 1);
    for (const auto& line : log.lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    protocol->stop();
}

TEST(ConnectionProtocolClient, RepliesToThePeerHoldNoneOfItsBytesTheyDoNotSend) {
    // A refused global request and a refused open of a long name, queued and never written (the
    // peer does not read): each reply counts the object and a cut text, not the name.
    auto context = std::make_shared<client::SshClientContext>(nullptr, common::SecurityLevel::WEAK);
    auto transport = std::make_shared<client::TransportProtocolClient>(context, nullptr);
    auto protocol = std::make_shared<client::ConnectionProtocolClient>(transport, "alice");
    const std::string name(64 * 1024, 'n');
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "DEBUG on" : "DEBUG off");
        common::test::LogCapture log(debug ? common::Log::Level::DEBUG : common::Log::Level::INFO);
        const std::size_t before = transport->getQueuedBytes();
        common::ByteArrayWriter request;
        request.write(80);
        request.writeString(name);
        request.writeBoolean(true);
        protocol->processMessage(request.toByteArray());
        common::ByteArrayWriter open;
        open.write(90);
        open.writeString(name);
        open.writeInt(7);
        open.writeInt(65536);
        open.writeInt(32768);
        protocol->processMessage(open.toByteArray());
        EXPECT_LE(transport->getQueuedBytes() - before, 2 * (ssh::TransportProtocol::QUEUED_MESSAGE_COST + 512));
    }
    protocol->stop();
}

}  // namespace
}  // namespace quorlin::test
