/*
 * Plays the server end of an SSH connection on loopback, so that a test's script decides what the
 * client receives, broken key exchange replies and floods included. A background thread accepts
 * one client and hands the connection to the script. Received bytes collect in an input buffer,
 * from which identification lines and then packets are taken; outgoing packets are encoded with a
 * running sequence number and may be held back to leave together. A script normally exchanges
 * identification lines, then KEXINITs, then keys, because the exchange hash covers what the
 * earlier steps stored, and only then accepts the service.
 */
#include "support/ScriptedSshServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/compression/ZLibCompression.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/vask/Curve25519.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "common/util/SecureRandom.h"
#include "common/util/Utils.h"
#include "ssh/transport/SessionKeys.h"
#include "support/Net.h"

namespace quorlin::test {

using common::ByteBuffer;

// Takes over the descriptor: the destructor closes it, so the caller must not.
ScriptedSshConnection::ScriptedSshConnection(int fd) : fd_(fd), decoder_(131328) {}

ScriptedSshConnection::~ScriptedSshConnection() { ::close(fd_); }

void ScriptedSshConnection::sendRaw(std::string_view bytes) {
    if (holding_) {
        held_.append(bytes);
        return;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a client that
        // has gone into an exception instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

void ScriptedSshConnection::releaseOutput() {
    // Cleared before sending, or sendRaw would put the bytes straight back into held_.
    holding_ = false;
    const std::string bytes = std::move(held_);
    held_.clear();
    sendRaw(bytes);
}

// Waits for one chunk of input and appends it. The timeout covers this one wait, so a reader that
// needs several chunks may take longer in total.
void ScriptedSshConnection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) throw std::runtime_error("timed out waiting for the client");
    std::uint8_t buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("the client closed the connection");
    input_.insert(input_.end(), buf, buf + n);
}

std::string ScriptedSshConnection::readLine(std::chrono::milliseconds timeout) {
    for (;;) {
        auto lf = std::find(input_.begin(), input_.end(), '\n');
        if (lf != input_.end()) {
            std::string line(input_.begin(), lf);
            input_.erase(input_.begin(), lf + 1);
            // Accepts both line endings: "SSH-2.0-x\r\n" and "SSH-2.0-x\n" give the same line.
            // Bytes after the line feed stay in input_ for readPacket.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        fill(timeout);
    }
}

// The timeout is a deadline for the whole wait, however much data still arrives; that data is kept
// in input_. A reset connection counts as closed too.
bool ScriptedSshConnection::waitForClose(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        std::uint8_t buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
        input_.insert(input_.end(), buf, buf + n);
    }
}

void ScriptedSshConnection::sendPacket(std::span<const std::uint8_t> payload) {
    ByteBuffer buf(payload.size() + 512);
    // The payload goes in behind the space for the packet header, and the 512 spare bytes leave
    // room for that, padding and MAC. After encoding, the buffer's position is the length of the
    // finished packet.
    buf.position(ssh::PacketEncoder::PAYLOAD_OFFSET);
    buf.put(payload);
    encoder_.encode(buf, outgoing_++);
    sendRaw(std::string_view(reinterpret_cast<const char*>(buf.array()), buf.position()));
}

// Sends copies of one payload until about `limit` bytes are out, the client stops reading for
// `stall`, or it closes. Whole batches of at least 256 KiB are sent, so a limit of 1 still sends a
// full batch. It writes to the socket directly, past any held output. An early return can cut a
// packet in two, so no further packet can follow it.
ScriptedSshConnection::FloodResult ScriptedSshConnection::flood(std::span<const std::uint8_t> payload, std::size_t limit,
                                                               std::chrono::milliseconds stall) {
    FloodResult result;
    ByteBuffer packet(payload.size() + 512);
    std::string batch;
    while (result.sent < limit) {
        batch.clear();
        while (batch.size() < 256 * 1024) {
            packet.clear();
            packet.position(ssh::PacketEncoder::PAYLOAD_OFFSET);
            packet.put(payload);
            encoder_.encode(packet, outgoing_++);
            batch.append(reinterpret_cast<const char*>(packet.array()), packet.position());
        }
        std::size_t at = 0;
        while (at < batch.size()) {
            const ssize_t n = ::send(fd_, batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                result.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                // A timed-out poll leaves revents at 0, which is how a client that merely stopped
                // reading is told from one that hung up.
                if (::poll(&p, 1, static_cast<int>(stall.count())) > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
                if (p.revents & (POLLERR | POLLHUP)) {
                    result.clientClosed = true;
                } else {
                    result.blocked = true;
                }
                return result;
            }
            result.clientClosed = true;
            return result;
        }
    }
    return result;
}

std::vector<std::uint8_t> ScriptedSshConnection::readPacket(std::chrono::milliseconds timeout) {
    for (;;) {
        // The decoder keeps a partly read packet between rounds, so the bytes it consumed are
        // erased even when the packet is incomplete. Decoding stops after one packet: whatever
        // follows stays undecoded, which matters when the next packet uses new keys.
        ByteBuffer in = ByteBuffer::wrap(input_);
        bool complete = false;
        while (!complete && decoder_.canDecode(in.remaining())) complete = decoder_.decode(in, incoming_);
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(in.position()));
        if (complete) {
            std::vector<std::uint8_t> payload(decoder_.payload().begin(), decoder_.payload().end());
            decoder_.reset();
            ++incoming_;
            return payload;
        }
        fill(timeout);
    }
}

// Packets with other numbers are dropped for good, though they still count in incoming_. The
// timeout starts anew for each wait.
std::vector<std::uint8_t> ScriptedSshConnection::readPacketNumbered(int messageId, std::chrono::milliseconds timeout) {
    for (;;) {
        auto p = readPacket(timeout);
        if (!p.empty() && p[0] == messageId) return p;
    }
}

void ScriptedSshConnection::exchangeIdentification(const std::string& ours) {
    // Stored without the line ending, since the exchange hash covers both identification lines
    // without CR LF.
    serverId_ = ours;
    sendRaw(ours + "\r\n");
    clientId_ = readLine();
}

void ScriptedSshConnection::exchangeKexInit(std::optional<ssh::KexInitLists> lists) {
    sendKexInit(std::move(lists));
    takeClientKexInit(readPacketNumbered(20));
}

void ScriptedSshConnection::sendKexInit(std::optional<ssh::KexInitLists> lists) {
    serverLists_ = lists.value_or(ssh::KexInitLists{"curve25519-sha256,kex-strict-s-v00@openssh.com", "ssh-ed25519",
                                                     "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
                                                     "none", "none", "", "", false});
    std::array<std::uint8_t, 16> cookie{};
    common::SecureRandom::nextBytes(cookie);
    // Kept byte for byte, random cookie included, because the exchange hash covers the payload
    // exactly as sent.
    serverKexInit_ = ssh::encodeKexInit(cookie, serverLists_);
    sendPacket(serverKexInit_);
}

void ScriptedSshConnection::takeClientKexInit(std::vector<std::uint8_t> payload) {
    clientKexInitPayload_ = std::move(payload);
    clientLists_ = ssh::decodeKexInit(clientKexInitPayload_);
    // Strict key exchange needs the marker from both sides; it makes the sequence numbers restart
    // at 0 after each NEWKEYS.
    strict_ = serverLists_.keyExchanges.find(ssh::STRICT_KEX_SERVER) != std::string::npos &&
              clientLists_.keyExchanges.find(ssh::STRICT_KEX_CLIENT) != std::string::npos;
}

namespace {
// Hashes the bytes as an SSH string, length first: a 32-byte key adds 36 bytes.
void putBytes(common::Digest& d, std::span<const std::uint8_t> b) {
    d.putInt(static_cast<std::int32_t>(b.size()));
    d.putBytes(b);
}
// "aes128-ctr,aes256-ctr" gives "aes128-ctr"; a list without a comma is returned whole. The
// script's lists must therefore start with the algorithm the client will agree on.
std::string first(const std::string& list) { return list.substr(0, list.find(',')); }
}  // namespace

// Runs the server side of curve25519-sha256, whatever method the lists name, then switches each
// direction to the new keys. Both KEXINITs must have been exchanged before.
void ScriptedSshConnection::serverKeyExchange(const common::SshKeyPair& hostKey, const std::string& signingAlgorithm,
                                              const ServerKexTweaks& tweaks) {
    const auto init = readPacketNumbered(30);
    common::ByteArrayReader reader(init);
    reader.skip(1);
    const auto clientValue = reader.readBinaryString();
    std::vector<std::uint8_t> privateKey = common::SecureRandom::bytes(32);
    std::vector<std::uint8_t> serverValue(32);
    common::Curve25519::keygen(serverValue, {}, privateKey);
    // The private key stays the same, so with a different value here the secret computed below no
    // longer matches what the client received.
    if (tweaks.serverValue) serverValue = *tweaks.serverValue;
    std::vector<std::uint8_t> shared(32);
    common::Curve25519::core(shared, {}, privateKey, std::span<const std::uint8_t>(clientValue));
    // The secret is hashed as an SSH mpint: a first byte of 0x80 or more needs a zero in front to
    // stay positive, while surplus zeros are stripped.
    std::vector<std::uint8_t> padded(33, 0);
    std::copy(shared.begin(), shared.end(), padded.begin() + 1);
    const auto secret = common::Utils::stripLeadingZeros(padded);
    const auto hostKeyBlob = hostKey.getPublicKey()->getEncoded();
    auto digest = common::ComponentManager::getInstance().getDigest("SHA-256");
    // The order of these fields is fixed by the protocol; the client hashes the same sequence to
    // check the signature.
    digest->putString(clientId_);
    digest->putString(serverId_);
    putBytes(*digest, clientKexInitPayload_);
    putBytes(*digest, serverKexInit_);
    putBytes(*digest, hostKeyBlob);
    putBytes(*digest, clientValue);
    putBytes(*digest, serverValue);
    putBytes(*digest, secret);
    const auto exchangeHash = digest->doFinal();
    auto signature = const_cast<common::SshKeyPair&>(hostKey).sign(exchangeHash, signingAlgorithm);
    if (tweaks.signatureAlgorithm) {
        // The same signature under another name.
        common::ByteArrayReader s(signature);
        s.readString();
        const auto raw = s.readBinaryString();
        common::ByteArrayWriter w;
        w.writeString(*tweaks.signatureAlgorithm);
        w.writeBinaryString(raw);
        signature = w.toByteArray();
    }
    // Flipping one bit of the last byte leaves the lengths and the algorithm name intact, so the
    // signature still parses but does not verify.
    if (tweaks.corruptSignature) signature.back() ^= 0x01;
    common::ByteArrayWriter reply;
    reply.write(31);
    reply.writeBinaryString(hostKeyBlob);
    reply.writeBinaryString(serverValue);
    reply.writeBinaryString(signature);
    // From here the reply, NEWKEYS and any extra packets collect in held_ and go out together.
    holdOutput();
    sendPacket(reply.toByteArray());
    if (tweaks.replyOnly) {
        releaseOutput();
        return;
    }
    // The first exchange hash remains the session id through later key exchanges, and every key
    // derivation uses it.
    if (sessionId_.empty()) sessionId_ = exchangeHash;
    const std::vector<std::uint8_t> newKeys = {21};
    sendPacket(newKeys);
    // Our direction switches after our SSH_MSG_NEWKEYS, the client's after its own.
    struct Keys {
        std::unique_ptr<common::SshCipher> cipher;
        std::unique_ptr<common::SshHmac> mac;
    };
    // Derives one direction's IV, cipher key and MAC key, each told apart by its letter. A cipher
    // that authenticates by itself gets no separate MAC.
    const auto letters = [&](char iv, char key, char mac, const std::string& cipherName, const std::string& macName,
                             int mode) {
        Keys p;
        auto& manager = common::ComponentManager::getInstance();
        p.cipher = manager.supportedSsh2CiphersCS().getInstance(cipherName);
        auto d = manager.getDigest("SHA-256");
        auto ivBytes = ssh::deriveSessionKey(*d, secret, exchangeHash, iv, sessionId_, p.cipher->getBlockSize());
        auto keyBytes = ssh::deriveSessionKey(*d, secret, exchangeHash, key, sessionId_, p.cipher->getKeyLength());
        p.cipher->init(mode, ivBytes.span(), keyBytes.span());
        if (!p.cipher->isMAC()) {
            p.mac = manager.supportedHMacsCS().getInstance(macName);
            auto macKey = ssh::deriveSessionKey(*d, secret, exchangeHash, mac, sessionId_, p.mac->getMacSize());
            p.mac->init(macKey.span());
        }
        return p;
    };
    auto out = letters('B', 'D', 'F', first(serverLists_.ciphersSC), first(serverLists_.macsSC),
                       common::SshCipher::ENCRYPT_MODE);
    encoder_.setKeys(std::move(out.cipher), std::move(out.mac));
    // If KEXINIT was packet 0, the reply 1 and NEWKEYS 2, the next packet is number 0 in strict
    // mode and 3 otherwise.
    if (strict_) outgoing_ = 0;
    for (const auto& payload : tweaks.afterNewKeys) sendPacket(payload);
    // Must come before the read below: the client sends its NEWKEYS only after it has our reply.
    releaseOutput();
    readPacketNumbered(21);
    auto in = letters('A', 'C', 'E', first(serverLists_.ciphersCS), first(serverLists_.macsCS),
                      common::SshCipher::DECRYPT_MODE);
    decoder_.setKeys(std::move(in.cipher), std::move(in.mac));
    if (strict_) incoming_ = 0;
}

// Answers any service request with "ssh-userauth", without looking at the name asked for.
void ScriptedSshConnection::acceptService() {
    readPacketNumbered(5);
    common::ByteArrayWriter w;
    w.write(6);
    w.writeString("ssh-userauth");
    sendPacket(w.toByteArray());
}

namespace {
std::unique_ptr<common::SshCompression> zlibStream(int mode) {
    auto zlib = std::make_unique<common::OpenSSHZLibCompression>();
    zlib->init(mode, 6);
    return zlib;
}
}  // namespace

// Applies from the next packet sent, so call it exactly where the client starts to expect
// compressed data. Each direction has its own stream.
void ScriptedSshConnection::compressOutgoing() { encoder_.setCompression(zlibStream(common::SshCompression::DEFLATER)); }

void ScriptedSshConnection::decompressIncoming() { decoder_.setCompression(zlibStream(common::SshCompression::INFLATER)); }

// The socket exists before the thread starts, so a client can connect as soon as the constructor
// returns. The thread uses this object until it is joined.
ScriptedSshServer::ScriptedSshServer(Script script) {
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this, script = std::move(script)] {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return;
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        // Outlives the try block, so a failure is recorded before the connection closes.
        ScriptedSshConnection connection(fd);
        try {
            script(connection);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(lock_);
            failure_ = e.what();
        }
    });
}

// Waits for the script to end, then returns its error text, empty if none was recorded. If no
// client connects within 20 seconds, the thread ends without recording a failure.
std::string ScriptedSshServer::finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(lock_);
    return failure_;
}

// The shutdown wakes a thread still waiting for a client. The descriptor is closed only after the
// join, so the thread cannot use a number that has been given to another file; a script still
// running is waited for.
ScriptedSshServer::~ScriptedSshServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

}  // namespace quorlin::test
