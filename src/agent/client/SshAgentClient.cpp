/*
 * Talks to a key agent over a pair of streams, one request and one reply at a time. The connect
 * functions choose an address and ask the providers for a client; the constructor then fills the
 * table of replies and requests the key list, so a finished client has already had one valid
 * answer. A request leaves through sendMessage and its reply is read by readMessage straight
 * after, an order that matters because the frame has no field tying a reply to its request. Read
 * failures become InvalidMessageException, and callers see them as IOException.
 */
#include "agent/client/SshAgentClient.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "agent/exceptions/AgentNotAvailableException.h"
#include "agent/exceptions/InvalidMessageException.h"
#include "agent/openssh/OpenSshAgentAddKey.h"
#include "agent/provider/AgentProvider.h"
#include "common/logger/Log.h"
#include "common/util/SecretBytes.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::agent {

using common::IOException;
using common::Log;

namespace {

// A failed uname counts as not Windows. The system name is lower-cased before the prefix test, so
// "Windows_NT" matches.
bool isWindows() {
    utsname u{};
    return ::uname(&u) == 0 && common::text::startsWith(common::text::toLowerAscii(u.sysname), "windows");
}

// Falls back to the name of the exception's type, so an error without a message still gives the
// log or caller some text.
std::string messageOf(const std::exception_ptr& e) {
    return common::errorMessage(e).value_or(common::errorTypeName(e));
}

// The reply of a request, with a failure to read it as the I/O error callers expect.
template <typename F>
std::unique_ptr<AgentMessage> asIoError(F&& f) {
    try {
        return f();
    } catch (const InvalidMessageException& e) {
        throw IOException(e.getMessage(), std::current_exception());
    }
}

// Gives a factory rather than a message, so each reply is parsed into a fresh object that the
// reader owns.
template <typename Reply>
std::function<std::unique_ptr<AgentMessage>()> replyOf() {
    return [] { return std::make_unique<Reply>(); };
}

}  // namespace

std::unique_ptr<SshAgentClient> SshAgentClient::connectOpenSSHAgent(const std::string& application) {
    std::optional<std::string> location;
    // The environment variable wins on every platform; the fixed pipe name is used only on Windows
    // when the variable is unset.
    if (const char* socket = std::getenv("SSH_AUTH_SOCK")) location = socket;
    if (!location && isWindows()) location = WINDOWS_AGENT_PIPE;
    if (!location) throw AgentNotAvailableException("SSH_AUTH_SOCK is undefined");
    return connectOpenSSHAgent(application, *location);
}

std::unique_ptr<SshAgentClient> SshAgentClient::connectOpenSSHAgent(const std::string& application,
                                                                    const std::string& location) {
    // The socket type follows the platform, not the form of the address.
    return connectLocalAgent(application, location,
                             isWindows() ? AgentSocketType::WINDOWS_NAMED_PIPE : AgentSocketType::UNIX_DOMAIN);
}

std::unique_ptr<SshAgentClient> SshAgentClient::connectLocalAgent(const std::string& application,
                                                                  const std::string& location, AgentSocketType type) {
    try {
        for (const auto& provider : agentProviders()) {
            // A null client means this provider passes, and the next in the list is tried. A
            // provider that throws ends the search; its IOException is logged and rethrown below.
            if (auto client = provider->client(application, location, type)) return client;
        }
        throw IOException(
            "No unix domain socket provider available. Make an agent transport for this kind of address available "
            "(a Unix-domain socket transport, or one for Windows named pipes) and check that the address is in the "
            "correct format.");
    } catch (const IOException&) {
        Log::error("Agent socket error :", std::current_exception());
        throw;
    }
}

SshAgentClient::SshAgentClient(std::string, std::unique_ptr<common::Closeable> connection,
                               std::unique_ptr<common::InputStream> in, std::unique_ptr<common::OutputStream> out)
    : connection_(std::move(connection)), in_(std::move(in)), out_(std::move(out)) {
    // Checked first because listKeys below writes and reads at once. The connection may be null,
    // and close then skips it.
    if (!in_ || !out_) throw common::IllegalArgumentException("The agent client needs both streams");
    Log::info("New SshAgentClient instance created");
    registerMessages();
    // Has to come after registerMessages, or the answer's number would not be found in the table.
    // The keys themselves are dropped: a failure here leaves the constructor, so no client is made
    // for an agent that does not answer properly.
    listKeys();
}

SshAgentClient::~SshAgentClient() {
    // An exception escaping a destructor would end the program, so errors stop here. After an
    // explicit close this call does nothing.
    common::swallowErrors("SshAgentClient", [this] { close(); });
}

void SshAgentClient::registerMessages() {
    // Maps the first byte of a reply to the class that parses it. The numbers of both protocols
    // share classes, for example 6 and 101 for success, so callers can test the class and ignore
    // which protocol the agent used.
    replies_[messages::SSH_AGENT_SUCCESS] = replyOf<SshAgentSuccess>();
    replies_[messages::SSH_AGENT_FAILURE] = replyOf<SshAgentFailure>();
    replies_[messages::SSH_AGENT_IDENTITIES_ANSWER] = replyOf<SshAgentKeyList>();
    replies_[messages::SSH_AGENT_VERSION_RESPONSE] = replyOf<SshAgentVersionResponse>();
    replies_[messages::SSH_AGENT_SUCCESS_IETF] = replyOf<SshAgentSuccess>();
    replies_[messages::SSH_AGENT_FAILURE_IETF] = replyOf<SshAgentFailure>();
    replies_[messages::SSH_AGENT_KEY_LIST] = replyOf<SshAgentKeyList>();
    replies_[messages::SSH_AGENT_RANDOM_DATA] = replyOf<SshAgentRandomData>();
    replies_[messages::SSH_AGENT_ALIVE] = replyOf<SshAgentAlive>();
    replies_[messages::SSH_AGENT_OPERATION_COMPLETE] = replyOf<SshAgentOperationComplete>();
    replies_[messages::SSH_AGENT_SIGN_RESPONSE] = replyOf<SshAgentOperationComplete>();
}

std::vector<AgentIdentity> SshAgentClient::listKeys() {
    sendMessage(AgentMessage(messages::SSH_AGENTC_REQUEST_IDENTITIES));
    std::unique_ptr<AgentMessage> reply = asIoError([this] { return readMessage(); });
    auto* list = dynamic_cast<SshAgentKeyList*>(reply.get());
    if (!list) throw IOException("The agent responsed with an invalid message :" + reply->getMessageName());
    return list->getKeys();
}

void SshAgentClient::addKey(const std::shared_ptr<common::SshPrivateKey>& privateKey,
                            const std::shared_ptr<common::SshPublicKey>& publicKey, const std::string& comment,
                            const KeyConstraints& constraints) {
    sendMessage(OpenSshAgentAddKey(privateKey, publicKey, comment, constraints));
    std::unique_ptr<AgentMessage> reply = asIoError([this] { return readMessage(); });
    // Any reply other than success gives the same error, whether it is a failure or a message of
    // an unexpected kind.
    if (!dynamic_cast<SshAgentSuccess*>(reply.get())) throw IOException("The key could not be added");
}

void SshAgentClient::addKeyWithCertificate(const common::SshKeyPair& pair,
                                           const std::shared_ptr<common::OpenSshCertificate>& certificate,
                                           const std::string& comment, std::optional<std::uint32_t> lifetimeSeconds) {
    if (!pair.getPrivateKey()) throw common::IllegalArgumentException("The key pair has no private key");
    if (!certificate) throw common::IllegalArgumentException("No certificate to add with the key");
    KeyConstraints constraints;
    if (lifetimeSeconds) {
        // A lifetime of 0 would have the agent drop the key at once.
        if (*lifetimeSeconds == 0) throw common::IllegalArgumentException("A key lifetime must be at least 1 second");
        constraints.lifetime = common::UnsignedInteger32(*lifetimeSeconds);
    }
    // The certificate takes the place of the plain public key in the request. Without a lifetime
    // the constraints stay as default-constructed.
    addKey(pair.getPrivateKey(), certificate, comment, constraints);
}

void SshAgentClient::close() {
    if (closed_) return;
    // Set before the streams are closed, so a later call, such as the destructor's, returns at
    // once even if an attempt failed.
    closed_ = true;
    Log::info("Closing agent client");
    auto attempt = [](common::Closeable* c, const char* failure) {
        if (!c) return;
        try {
            c->close();
        } catch (...) {
            Log::error(failure, std::current_exception());
        }
    };
    // Each attempt logs and absorbs its own error, so a stream that fails to close does not keep
    // the connection open.
    attempt(in_.get(), "Error in closing inputstream");
    attempt(out_.get(), "Error in closing outputstream");
    attempt(connection_.get(), "Error in closing socket");
}

void SshAgentClient::sendMessage(const AgentMessage& message) {
    Log::info("Sending message {}", message.getMessageName());
    common::SecretBytes body;
    try {
        body = common::SecretBytes(message.toByteArray());
    } catch (const InvalidMessageException& e) {
        Log::error("Message sending error :", std::current_exception());
        throw IOException(e.getMessage(), std::current_exception());
    }
    // One write of the whole frame; both buffers are wiped when they go.
    common::ByteArrayWriter frame(body.size() + 4);
    // The length counts the type byte and body but not itself. A key list request has a body of 1
    // byte, so the frame is 5 bytes: 0, 0, 0, 1, 11.
    frame.writeInt(static_cast<std::int64_t>(body.size()));
    frame.write(body.span());
    out_->write(frame.view());
    out_->flush();
}

std::unique_ptr<AgentMessage> SshAgentClient::readMessage() {
    try {
        return readFrame();
    } catch (const InvalidMessageException&) {
        throw;
    } catch (...) {
        // End of stream, a bad length and stream errors all take this one type, which lets
        // asIoError handle a single case. InvalidMessageException passes above unchanged to avoid
        // wrapping it twice.
        throw InvalidMessageException(messageOf(std::current_exception()), std::current_exception());
    }
}

std::unique_ptr<AgentMessage> SshAgentClient::readFrame() {
    std::uint8_t header[4];
    // Nothing read means the agent hung up between messages; 1 to 3 bytes mean it stopped inside
    // the length. The two get different messages.
    if (std::size_t got = readUpTo(header, sizeof header); got < sizeof header) {
        if (got == 0) throw common::EOFException("The agent closed the connection without a reply");
        throw common::EOFException("The agent's reply was cut short: " + std::to_string(got) +
                                   " of 4 bytes of its length arrived");
    }
    const std::int64_t length = common::ByteArrayReader::readInt(header, 0);
    // Both length checks come before the buffer is allocated: data[0] below needs at least one
    // byte, and the limit keeps a peer's number from deciding how much memory is taken.
    if (length == 0) throw IOException("The agent's reply holds no message type");
    if (length > static_cast<std::int64_t>(MAX_REPLY_LENGTH)) {
        throw IOException("The agent's reply of " + std::to_string(length) + " bytes exceeds the limit of " +
                          std::to_string(MAX_REPLY_LENGTH) + " bytes");
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    if (std::size_t got = readUpTo(data.data(), data.size()); got < data.size()) {
        throw common::EOFException("The agent's reply was cut short: " + std::to_string(got) + " of " +
                                   std::to_string(data.size()) + " bytes of its message arrived");
    }
    const int type = data[0];
    auto factory = replies_.find(type);
    // The whole message has been read by now, so an unknown number leaves the stream at the start
    // of the next frame.
    if (factory == replies_.end()) throw InvalidMessageException("Unrecognised message id " + std::to_string(type));
    std::unique_ptr<AgentMessage> reply = factory->second();
    // Receives the data with its type byte still in front, since fromByteArray strips it. A
    // success reply of length 1 is just the byte 6.
    reply->fromByteArray(data);
    Log::info("Received message {}", reply->getMessageName());
    return reply;
}

std::size_t SshAgentClient::readUpTo(std::uint8_t* data, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        // One read may return less than asked, so the loop continues from where the last ended: 3
        // bytes and then 1 fill a header. Zero or a negative count ends it, and the caller
        // compares the total with what it needed.
        const long n = in_->read(data + got, len - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace quorlin::agent
