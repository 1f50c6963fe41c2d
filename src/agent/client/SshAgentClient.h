// One open connection to an SSH agent: length-framed request and reply messages over blocking
// streams, on the caller's thread. It lists the agent's keys and adds private keys (with their
// certificates, a comment and constraints such as a lifetime).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/AgentMessage.h"
#include "agent/provider/AgentSocketType.h"
#include "agent/rfc/KeyConstraints.h"
#include "agent/rfc/SshAgentReplies.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/util/Streams.h"

namespace quorlin::agent {

class SshAgentClient {
public:
    // The largest reply accepted (as OpenSSH's own clients do); a longer one is refused before
    // anything is read into memory.
    static constexpr std::size_t MAX_REPLY_LENGTH = 256 * 1024;
    // On Windows without SSH_AUTH_SOCK: the OpenSSH agent's pipe.
    static constexpr const char* WINDOWS_AGENT_PIPE = "openssh-ssh-agent";

    // The agent named by SSH_AUTH_SOCK. AgentNotAvailableException "SSH_AUTH_SOCK is undefined"
    // when it is not set; I/O errors when the agent cannot be reached or does not answer.
    static std::unique_ptr<SshAgentClient> connectOpenSSHAgent(const std::string& application);
    // The agent at a location: a Unix-domain socket path (a pipe name on Windows).
    static std::unique_ptr<SshAgentClient> connectOpenSSHAgent(const std::string& application,
                                                               const std::string& location);
    // The first transport that serves the location (TCP, then Unix-domain sockets). I/O errors
    // (also "No unix domain socket provider available." when none serves it) are logged and
    // raised; other errors, such as a port that is no number, pass through.
    static std::unique_ptr<SshAgentClient> connectLocalAgent(const std::string& application,
                                                             const std::string& location, AgentSocketType type);

    // Takes over an open connection and its streams and lists the agent's keys once: an agent
    // that does not answer with a key list fails construction with that I/O error. The
    // application name is not used. The connection may be null.
    SshAgentClient(std::string application, std::unique_ptr<common::Closeable> connection,
                   std::unique_ptr<common::InputStream> in, std::unique_ptr<common::OutputStream> out);
    virtual ~SshAgentClient();
    SshAgentClient(const SshAgentClient&) = delete;
    SshAgentClient& operator=(const SshAgentClient&) = delete;

    // The agent's keys. I/O error "The agent responsed with an invalid message :<type>" for a
    // reply that is no key list, and with the reader's text for a reply that cannot be read.
    std::vector<AgentIdentity> listKeys();
    // Adds a private key. The public key supplies the public half: the plain key, or a
    // certificate of it, which the agent then holds with the key. The comment may be empty.
    // I/O error "The key could not be added" when the agent refuses it, or with the reason
    // when the request cannot be built (then nothing is sent).
    void addKey(const std::shared_ptr<common::SshPrivateKey>& privateKey,
                const std::shared_ptr<common::SshPublicKey>& publicKey, const std::string& comment,
                const KeyConstraints& constraints);
    // Adds the pair's private key together with its certificate. With a lifetime (at least 1
    // second) the agent forgets the key after that many seconds; without one it keeps the key
    // until it is removed (for a certificate valid without end, or longer than a lifetime can
    // say). IllegalArgumentException for a lifetime of 0 or a pair without a private key.
    void addKeyWithCertificate(const common::SshKeyPair& pair,
                               const std::shared_ptr<common::OpenSshCertificate>& certificate,
                               const std::string& comment, std::optional<std::uint32_t> lifetimeSeconds);
    // Closes the input stream, the output stream and the connection, in that order; failures
    // are logged and ignored. A second call does nothing.
    virtual void close();

    // One frame: the message's length as uint32, then its bytes, flushed. An InvalidMessageException
    // of the encoding becomes an I/O error with its text (nothing is sent); the stream's own
    // errors pass unchanged. The message bytes are wiped once written.
    void sendMessage(const AgentMessage& message);
    // One reply frame, decoded by the reply table. Every failure is InvalidMessageException with
    // the reason: the stream ending early, a length of 0 or above MAX_REPLY_LENGTH, a type not in
    // the table ("Unrecognised message id <type>"), a body that cannot be read.
    std::unique_ptr<AgentMessage> readMessage();

private:
    void registerMessages();
    std::unique_ptr<AgentMessage> readFrame();
    // Reads until len bytes have arrived or the stream ends; the count.
    std::size_t readUpTo(std::uint8_t* data, std::size_t len);

    std::unique_ptr<common::Closeable> connection_;
    std::unique_ptr<common::InputStream> in_;
    std::unique_ptr<common::OutputStream> out_;
    std::map<int, std::function<std::unique_ptr<AgentMessage>()>> replies_;
    bool closed_ = false;
};

}  // namespace quorlin::agent
