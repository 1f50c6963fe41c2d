// The agent client's framing and reply table over in-memory streams, and finding the agent
// through its transports against a scripted agent on real sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "agent/AgentTestSupport.h"
#include "agent/ScriptedAgent.h"
#include "agent/client/SshAgentClient.h"
#include "agent/exceptions/AgentNotAvailableException.h"
#include "agent/exceptions/InvalidMessageException.h"
#include "agent/provider/ChannelClient.h"
#include "agent/provider/tcp/TCPAgentProvider.h"
#include "agent/provider/uds/UnixDomainSocketAgentProvider.h"
#include "support/Net.h"
#include "support/ScopedProperties.h"
#include "support/TempDir.h"

using namespace quorlin;
using namespace quorlin::agent;
using namespace quorlin::agent::test;
using common::SshKeyPair;
using quorlin::test::ScopedEnvironment;
using quorlin::test::TempDir;

namespace {

// written and closes are shared with the streams the client owns, so a test can still read them
// after the client has been closed or destroyed.
struct Streams {
    std::shared_ptr<std::string> written;
    std::shared_ptr<std::vector<std::string>> closes = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<SshAgentClient> client;
};

// A client over in-memory streams that play `replies` (the first answers the key listing of
// construction).
Streams clientOver(const std::string& replies, std::size_t chunk = 1 << 20, bool failInputClose = false) {
    Streams s;
    auto in = std::make_unique<ScriptedInput>(replies, chunk);
    auto out = std::make_unique<RecordingOutput>();
    auto connection = std::make_unique<RecordingConnection>();
    // The three objects share one log, so the order of their closes can be compared. The output
    // and the connection start with a null log and would crash on close without this.
    in->log_ = out->log_ = connection->log_ = s.closes;
    in->failClose_ = failInputClose;
    // Taken before the move below, after which out no longer holds the stream.
    s.written = out->written_;
    s.client = std::make_unique<SshAgentClient>("tarvel", std::move(connection), std::move(in), std::move(out));
    return s;
}

// The I/O error that constructing a client over these replies raises.
std::string constructionError(const std::string& replies) {
    try {
        clientOver(replies);
    } catch (const common::IOException& e) {
        // A bad reply during construction must surface as a plain I/O error, not as the more
        // specific InvalidMessageException that the client may use inside.
        EXPECT_TRUE(dynamic_cast<const InvalidMessageException*>(&e) == nullptr);
        return e.getMessage().value_or("");
    }
    // Returned in place of an error message, so a caller that expects an error fails on the
    // comparison and shows what happened.
    return "constructed";
}

// The empty key list satisfies the constructor, which leaves the given reply as the answer to the
// add request. Returns "added" on success, otherwise the text of the I/O error.
std::string addError(const std::string& reply, const SshKeyPair& pair = generated("ed25519")) {
    Streams s = clientOver(keyList() + reply);
    try {
        s.client->addKey(pair.getPrivateKey(), pair.getPublicKey(), "c", {});
    } catch (const common::IOException& e) {
        return e.getMessage().value_or("");
    }
    return "added";
}

// Runs f and returns the message of the E it throws. E has to be named by the caller because f
// gives no hint of it; an exception of another type is not caught here and fails the test by
// itself.
template <typename E, typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.getMessage().value_or("");
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned.
    ADD_FAILURE() << "expected an error";
    return "";
}

}  // namespace

TEST(SshAgentClient, ConstructionListsTheKeysOnce) {
    Streams s = clientOver(keyList());
    // One frame of length 1 holding type 11, the listing request. The explicit size 5 is needed
    // because the literal starts with zero bytes, where a plain C string would end. Comparing the
    // whole output also shows that nothing else was sent.
    EXPECT_EQ(*s.written, std::string("\0\0\0\x01\x0b", 5));
    // A length field that arrives a byte at a time is put together first.
    Streams slow = clientOver(keyList() + keyList(), 1);
    // With a chunk of 1 each read yields a single byte. Two lists are scripted because the
    // constructor uses up the first.
    EXPECT_TRUE(slow.client->listKeys().empty());
}

TEST(SshAgentClient, ListsKeysWithTheirComments) {
    SshKeyPair ed = generated("ed25519");
    // A well-formed blob of an unknown type: the type name, then a 32-byte string.
    common::ByteArrayWriter unknown;
    unknown.writeString("sk-ssh-ed25519@openssh.com");
    unknown.writeBinaryString(std::vector<std::uint8_t>(32, 7));
    // The first list answers the constructor, the second the listKeys call below.
    Streams s = clientOver(keyList() + keyList({{ed.getPublicKey()->getEncoded(), "alice@tarvel"},
                                                {unknown.toByteArray(), "security key"}}));
    std::vector<AgentIdentity> keys = s.client->listKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].comment, "alice@tarvel");
    EXPECT_EQ(keys[0].getAlgorithm(), "ssh-ed25519");
    EXPECT_TRUE(keys[0].toPublicKey()->equals(*ed.getPublicKey()));
    // A key type this library does not know is listed all the same.
    EXPECT_EQ(keys[1].getAlgorithm(), "sk-ssh-ed25519@openssh.com");
    EXPECT_EQ(keys[1].comment, "security key");
    // The blob is parsed when toPublicKey is called, not while listing. That is why one unknown
    // key does not spoil the list, and why the error appears here.
    EXPECT_THROW(keys[1].toPublicKey(), common::IOException);
    // The IETF key list reads alike.
    const std::string ietfList = frame(104, std::string(4, '\0'));
    // The body is a count of zero. The frame is sent twice because the constructor must accept
    // type 104 as well as listKeys.
    EXPECT_TRUE(clientOver(ietfList + ietfList).client->listKeys().empty());
}

TEST(SshAgentClient, RepliesToAddAndList) {
    // Types 6 and 101 are the two replies that count as success for an add.
    EXPECT_EQ(addError(frame(6)), "added");
    EXPECT_EQ(addError(frame(101)), "added");
    // Refusals (5 and 102) and replies of a type that makes no sense for an add give the caller
    // the same message.
    for (const std::string& refusal : {frame(5), frame(102), keyList(), frame(14)})
        EXPECT_EQ(addError(refusal), "The key could not be added");
    // A success reply is a valid frame but no answer to a listing, so construction fails and names
    // the type it got.
    EXPECT_EQ(constructionError(frame(6)), "The agent responsed with an invalid message :6");
    EXPECT_EQ(constructionError(frame(150)), "The agent responsed with an invalid message :150");
}

TEST(SshAgentClient, MalformedRepliesAreClearErrors) {
    const std::string limit = std::to_string(SshAgentClient::MAX_REPLY_LENGTH);
    struct Case {
        std::string reply;
        std::string error;
    };
    // The length is read as unsigned: 0x80000000 is 2147483648, not a negative number. 0x00040001
    // is 262145. In the short-message case the length says 5, and only the type and one more byte
    // follow. 0x000F4240 announces 1000000 keys with no bytes behind the count, which must fail
    // before space is set aside for them. The last literal is split before "abcd" because those
    // letters are hex digits and would otherwise join the \x09 escape.
    const Case cases[] = {
        {frame(7), "Unrecognised message id 7"},
        {std::string(4, '\0'), "The agent's reply holds no message type"},
        // Refused from the length alone: nothing follows it.
        {std::string("\x80\0\0\0", 4), "The agent's reply of 2147483648 bytes exceeds the limit of " + limit + " bytes"},
        {std::string("\0\x04\0\x01", 4), "The agent's reply of 262145 bytes exceeds the limit of " + limit + " bytes"},
        {"", "The agent closed the connection without a reply"},
        {std::string("\0\0\0", 3), "The agent's reply was cut short: 3 of 4 bytes of its length arrived"},
        {std::string("\0\0\0\x05\x0c\0", 6), "The agent's reply was cut short: 2 of 5 bytes of its message arrived"},
        {frame(12, std::string("\0\x0f\x42\x40", 4)), "The key list announces 1000000 keys in 0 bytes"},
        {frame(12, std::string("\0\0\0\x01\0\0\0\x09" "abcd", 12)), "Unexpected length of 9 bytes exceeds available data of 4 bytes"},
    };
    // Construction makes the first request, so each malformed reply is met there and no further
    // call is needed.
    for (const auto& c : cases) EXPECT_EQ(constructionError(c.reply), c.error);
    // The largest reply allowed is read.
    std::string largest = frame(12, std::string(4, '\0') + std::string(SshAgentClient::MAX_REPLY_LENGTH - 5, 'x'));
    // One type byte, four bytes of count and MAX_REPLY_LENGTH - 5 of filler add up to exactly the
    // limit. The count is zero, and the bytes after it are ignored.
    EXPECT_EQ(constructionError(largest), "constructed");
}

TEST(SshAgentClient, RequestThatCannotBeBuiltSendsNothing) {
    // The success reply is there so that a request sent by mistake would be accepted, and the test
    // would then fail for the missing error.
    Streams s = clientOver(keyList() + frame(6));
    SshKeyPair ed448 = generated("ed448");
    EXPECT_EQ(failure<common::IOException>([&] {
                  s.client->addKey(ed448.getPrivateKey(), ed448.getPublicKey(), "c", {});
              }),
              "Unsupported key type ssh-ed448");
    // Still the 5 bytes of the construction's listing: the key type is refused before the first
    // byte of the add is written. A partly written frame would leave the stream out of step for
    // later requests.
    EXPECT_EQ(s.written->size(), 5u);
}

TEST(SshAgentClient, AddsAKeyWithItsCertificateAndLifetime) {
    SshKeyPair pair = dataPair("ed25519");
    auto cert = dataCertificate("ed25519");
    // One success reply for each of the two adds that follow the listing.
    Streams s = clientOver(keyList() + frame(6) + frame(6));
    s.client->addKeyWithCertificate(pair, cert, "alice@tarvel", 120);
    s.client->addKeyWithCertificate(pair, cert, "alice@tarvel", std::nullopt);
    // Frames: the listing, the constrained add, the plain add.
    const std::vector<std::uint8_t> written = bytes(s.written->substr(5));
    common::ByteArrayReader r(written);
    // A frame is a uint32 length and that many bytes, the same layout as a binary string, so the
    // reader can take whole frames. Declarators are initialised from left to right, which matches
    // the order of the two adds.
    std::vector<std::uint8_t> constrained = r.readBinaryString(), plain = r.readBinaryString();
    // Type 25 is the add request with constraints, type 17 the one without. The lifetime decides
    // which is sent.
    EXPECT_EQ(constrained[0], 25);
    // The constraint closes the message: code 1 for a lifetime, then 120 as a uint32.
    EXPECT_EQ(std::vector<std::uint8_t>(constrained.end() - 5, constrained.end()),
              (std::vector<std::uint8_t>{1, 0, 0, 0, 120}));
    EXPECT_EQ(plain[0], 17);
    // The span skips the type byte and refers to plain, which must stay alive while body is read.
    common::ByteArrayReader body(std::span<const std::uint8_t>(plain).subspan(1));
    EXPECT_EQ(body.readString(), "ssh-ed25519-cert-v01@openssh.com");
    EXPECT_EQ(body.readBinaryString(), cert->getEncoded());

    // Both are refused as bad arguments: a lifetime of zero, and a pair without keys. The scripted
    // replies are used up by now, so a request that was sent would end in an I/O error instead.
    EXPECT_THROW(s.client->addKeyWithCertificate(pair, cert, "c", 0), common::IllegalArgumentException);
    EXPECT_THROW(s.client->addKeyWithCertificate(SshKeyPair(), cert, "c", 1), common::IllegalArgumentException);
}

TEST(SshAgentClient, CloseClosesEverythingInOrderOnce) {
    // The input throws on close. The output and the connection must be closed all the same, and
    // close() must not pass the error on.
    Streams s = clientOver(keyList(), 1 << 20, true);
    s.client->close();
    EXPECT_EQ(*s.closes, (std::vector<std::string>{"in", "out", "connection"}));
    s.client->close();
    // The destructor must not close a second time either. The log is read through s.closes, which
    // outlives the client.
    s.client.reset();
    EXPECT_EQ(s.closes->size(), 3u);
}

TEST(AgentLocation, FromSshAuthSock) {
    {
        // An unset variable is reported as an agent that is not available, a type of its own.
        ScopedEnvironment unset("SSH_AUTH_SOCK", std::nullopt);
        EXPECT_EQ(failure<AgentNotAvailableException>([] { SshAgentClient::connectOpenSSHAgent("tarvel"); }),
                  "SSH_AUTH_SOCK is undefined");
    }
    {
        ScopedEnvironment empty("SSH_AUTH_SOCK", "");
        EXPECT_EQ(failure<common::IOException>([] { SshAgentClient::connectOpenSSHAgent("tarvel"); }),
                  "Connect to a Unix-domain socket needs a path");
    }
    TempDir dir;
    const std::string path = dir.file("agent.sock");
    // Two replies: one for the listing at construction, one for the explicit call.
    ScriptedAgent agent(path, {keyList(), keyList()});
    ScopedEnvironment set("SSH_AUTH_SOCK", path);
    auto client = SshAgentClient::connectOpenSSHAgent("tarvel");
    EXPECT_TRUE(client->listKeys().empty());
    client->close();
    // clientClosed joins the agent's thread, so the list of requests is complete when the next
    // line reads it.
    EXPECT_TRUE(agent.clientClosed());
    EXPECT_EQ(agent.requests(), (std::vector<std::string>{"\x0b", "\x0b"}));
}

TEST(AgentTransports, EachServesItsOwnSocketType) {
    // Fixes the set of types and their order.
    EXPECT_EQ(agentSocketTypes(),
              (std::array{AgentSocketType::TCPIP, AgentSocketType::UNIX_DOMAIN, AgentSocketType::WINDOWS_NAMED_PIPE}));
    TCPAgentProvider tcp;
    UnixDomainSocketAgentProvider uds;
    // A transport declines a location of another socket type with an empty result instead of an
    // error, which lets the lookup go on to the next transport.
    EXPECT_FALSE(tcp.client("tarvel", "127.0.0.1:1", AgentSocketType::UNIX_DOMAIN));
    EXPECT_FALSE(tcp.client("tarvel", "127.0.0.1:1", AgentSocketType::WINDOWS_NAMED_PIPE));
    // Without a port the TCP transport declines too. A port that is present but not a number, or
    // above 65535, is an error.
    EXPECT_FALSE(tcp.client("tarvel", "localhost", AgentSocketType::TCPIP));
    EXPECT_EQ(failure<common::NumberFormatException>([&] { tcp.client("tarvel", "localhost:agent", AgentSocketType::TCPIP); }),
              "For input string: \"agent\"");
    EXPECT_THROW(tcp.client("tarvel", "localhost:70000", AgentSocketType::TCPIP), common::IllegalArgumentException);
    EXPECT_FALSE(uds.client("tarvel", "/nonexistent", AgentSocketType::TCPIP));
    // Here the type is the right one, so a failed connect is an error and not a decline.
    EXPECT_THROW(uds.client("tarvel", "/nonexistent/agent.sock", AgentSocketType::UNIX_DOMAIN), common::IOException);

    // A number-format error passes through the lookup; I/O errors are raised as they are.
    EXPECT_THROW(SshAgentClient::connectLocalAgent("tarvel", "h:x", AgentSocketType::TCPIP), common::NumberFormatException);
    // A port on which nothing listens, so the connect is refused at once.
    quorlin::test::ClosedPort closed;
    EXPECT_NE(failure<common::IOException>([&] {
                  SshAgentClient::connectLocalAgent("tarvel", "127.0.0.1:" + std::to_string(closed.port()),
                                                    AgentSocketType::TCPIP);
              }).find("Connection refused"),
              std::string::npos);
    // rfind with position 0 tests for a prefix, so the message may say more after it. Neither
    // transport takes a named pipe, and the lookup ends with this error.
    EXPECT_EQ(failure<common::IOException>([] {
                  SshAgentClient::connectLocalAgent("tarvel", "openssh-ssh-agent", AgentSocketType::WINDOWS_NAMED_PIPE);
              }).rfind("No unix domain socket provider available.", 0),
              0u);
}

TEST(AgentTransports, TcpAndUnixDomainConnect) {
    ScriptedAgent tcpAgent({keyList(), frame(6)});
    auto overTcp = SshAgentClient::connectLocalAgent("tarvel", "127.0.0.1:" + std::to_string(tcpAgent.port()),
                                                     AgentSocketType::TCPIP);
    SshKeyPair pair = generated("ed25519");
    overTcp->addKey(pair.getPrivateKey(), pair.getPublicKey(), "over tcp", {});
    overTcp->close();
    EXPECT_TRUE(tcpAgent.clientClosed());
    // An ASSERT, because the next line indexes the second request.
    ASSERT_EQ(tcpAgent.requests().size(), 2u);
    // An add with default constraints goes out as the plain type 17.
    EXPECT_EQ(tcpAgent.requests()[1][0], 17);

    // For a Unix-domain location the TCP transport declines and the next one connects.
    TempDir dir;
    ScriptedAgent unixAgent(dir.file("a.sock"), {keyList()});
    EXPECT_TRUE(SshAgentClient::connectLocalAgent("tarvel", dir.file("a.sock"), AgentSocketType::UNIX_DOMAIN));
}

TEST(AgentTransports, ConnectionIsClosedWhenTheFirstListingFails) {
    TempDir dir;
    // The failure reply answers the listing that the constructor sends, so no client object ever
    // reaches the caller, who could not close the connection.
    ScriptedAgent agent(dir.file("a.sock"), {frame(5)});
    EXPECT_EQ(failure<common::IOException>([&] {
                  SshAgentClient::connectLocalAgent("tarvel", dir.file("a.sock"), AgentSocketType::UNIX_DOMAIN);
              }),
              "The agent responsed with an invalid message :5");
    // The agent waits up to 5 seconds for the end of the stream. A connection left open would run
    // into that bound and give false.
    EXPECT_TRUE(agent.clientClosed());
}

// An agent that takes the connection and never answers ends the client's wait after the bound.
TEST(AgentTransports, AnAgentThatNeverAnswersTimesOut) {
    // The default is checked as a constant. The wait below uses 300 ms to keep the test short.
    EXPECT_EQ(AGENT_IO_TIMEOUT_MS, 30000);
    TempDir dir;
    const std::string path = dir.file("silent.sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zero-filled, which supplies the terminator after the path.
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog, unanswered
    auto channel = nio::SocketChannel::open();
    // The kernel completes the connection through the backlog, so this succeeds although accept is
    // never called.
    channel->connectUnix(path, 5000);
    const auto start = std::chrono::steady_clock::now();
    // The constructor's listing request is sent and its reply never comes, which is where the 300
    // ms bound applies.
    const std::string message = failure<common::IOException>([&] { clientOverChannel("tarvel", channel, 300); });
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    // Leaves plenty of room for a slow machine, yet stays below the 30-second default, so a client
    // that ignored the given bound would be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ::close(listener);
}
