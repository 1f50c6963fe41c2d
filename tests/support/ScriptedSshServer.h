// An SSH server for the tests that follows a script: it accepts one loopback connection and
// hands it to the test's function, which speaks raw bytes, packets (in clear, or with the keys of
// a key exchange it ran) and, as a server, the curve25519-sha256 key exchange. It serves what real
// servers never send: banners beyond the bounds, malformed packets, early or wrong messages, a
// host key that changes at a re-key, a wrong signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/ssh/components/SshKeyPair.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/PacketCodecs.h"

namespace quorlin::test {

// What the scripted server does differently in its key-exchange reply.
struct ServerKexTweaks {
    std::optional<std::vector<std::uint8_t>> serverValue;  // Q_S instead of a fresh value
    std::optional<std::string> signatureAlgorithm;       // the signature under another name
    bool corruptSignature = false;
    bool replyOnly = false;  // stop after the reply (no SSH_MSG_NEWKEYS, no new keys)
    // Payloads sent with the new keys right after SSH_MSG_NEWKEYS, in the same write as the reply
    // (which, as from sshd, always arrives together with SSH_MSG_NEWKEYS).
    std::vector<std::vector<std::uint8_t>> afterNewKeys;
};

class ScriptedSshConnection {
public:
    explicit ScriptedSshConnection(int fd);
    ~ScriptedSshConnection();

    // --- bytes
    void sendRaw(std::string_view bytes);
    // While output is held, bytes and packets are kept; releaseOutput sends them in one write.
    void holdOutput() { holding_ = true; }
    void releaseOutput();
    // The next line without its LF (and CR); throws on end of stream or time-out.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the client has closed the connection (bytes that arrive meanwhile are dropped).
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // --- packets, framed with the current keys
    void sendPacket(std::span<const std::uint8_t> payload);
    // The next payload; throws on end of stream or time-out.
    std::vector<std::uint8_t> readPacket(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads packets until one whose first byte is the message number; the others are dropped.
    std::vector<std::uint8_t> readPacketNumbered(int messageId, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // --- floods, as a hostile server sends them
    struct FloodResult {
        std::size_t sent = 0;       // bytes that left
        bool clientClosed = false;  // the client closed the connection
        bool blocked = false;       // nothing could be sent for `stall`: the client reads no more
    };
    // Sends the payload as packets (with the current keys) again and again and never reads, until
    // `limit` bytes have left, the client has closed the connection, or no byte could be sent for
    // `stall`. Packets are framed in batches, so the flood costs the server little.
    FloodResult flood(std::span<const std::uint8_t> payload, std::size_t limit,
                      std::chrono::milliseconds stall = std::chrono::seconds(3));

    // --- the server's side of the handshake
    // Sends our line and reads the client's identification line.
    void exchangeIdentification(const std::string& ours = "SSH-2.0-ScriptedServer");
    // Sends our KEXINIT and reads the client's; `lists` defaults to curve25519-sha256, ssh-ed25519,
    // aes128-ctr, hmac-sha2-256, none (with strict key exchange announced).
    void exchangeKexInit(std::optional<ssh::KexInitLists> lists = std::nullopt);
    // The two halves: our KEXINIT, and the client's (read before, for a re-key it started).
    void sendKexInit(std::optional<ssh::KexInitLists> lists = std::nullopt);
    void takeClientKexInit(std::vector<std::uint8_t> payload);
    using KexTweaks = ServerKexTweaks;
    // Runs curve25519-sha256 as the server with the host key (signing with `signingAlgorithm`),
    // exchanges SSH_MSG_NEWKEYS and switches both directions to the negotiated keys (the names of
    // the server's KEXINIT lists, which must be the client's first choice of each kind).
    void serverKeyExchange(const common::SshKeyPair& hostKey, const std::string& signingAlgorithm,
                           const ServerKexTweaks& tweaks = ServerKexTweaks());
    // Reads SSH_MSG_SERVICE_REQUEST and accepts it.
    void acceptService();
    // Compresses the packets we send from now on, or inflates the client's ("zlib" or
    // "zlib@openssh.com", one stream per direction as the transport keeps it).
    void compressOutgoing();
    void decompressIncoming();

    const std::string& clientIdentification() const { return clientId_; }
    // Bytes received and not read yet (after waitForClose: everything the client still sent).
    std::string unread() const { return std::string(input_.begin(), input_.end()); }
    const ssh::KexInitLists& clientKexInit() const { return clientLists_; }
    std::span<const std::uint8_t> sessionId() const { return sessionId_; }

private:
    void fill(std::chrono::milliseconds timeout);
    void switchKeys(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> exchangeHash);

    int fd_;
    bool holding_ = false;
    std::string held_;
    std::vector<std::uint8_t> input_;
    std::string serverId_;
    std::string clientId_;
    std::vector<std::uint8_t> serverKexInit_;
    std::vector<std::uint8_t> clientKexInitPayload_;
    ssh::KexInitLists serverLists_;
    ssh::KexInitLists clientLists_;
    bool strict_ = false;
    std::vector<std::uint8_t> sessionId_;
    ssh::PacketEncoder encoder_;
    ssh::PacketDecoder decoder_;
    std::uint32_t outgoing_ = 0;
    std::uint32_t incoming_ = 0;
};

class ScriptedSshServer {
public:
    using Script = std::function<void(ScriptedSshConnection&)>;
    explicit ScriptedSshServer(Script script);
    // Waits for the script to end.
    ~ScriptedSshServer();
    ScriptedSshServer(const ScriptedSshServer&) = delete;
    ScriptedSshServer& operator=(const ScriptedSshServer&) = delete;

    int port() const { return port_; }
    // Waits for the script to end; the text of what it threw, or empty.
    std::string finish();

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string failure_;
};

}  // namespace quorlin::test
