// A "session" channel (RFC 4254 section 6) for the benchmarks: opened by this side, it runs one
// command with "exec" and either keeps what the command writes in the receive cache for read()
// (drain() reads it all, as a program writing it somewhere would) or counts and drops it as it
// arrives. It accepts no channel the server opens.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh/ChannelOpenException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "ssh/connection/ChannelNG.h"
#include "ssh/connection/ConnectionProtocol.h"

namespace quorlin::bench {

class SessionChannel : public ssh::ChannelNG {
public:
    // An 8 MiB window granted again below 4 MiB, and OpenSSH's 32 KiB packets. OpenSSH's client
    // grants 2 MiB, but its window adjust leaves at once from its single thread; ours passes the
    // engine's thread hand-offs, and on a busy machine sshd would stall while it travels.
    static constexpr std::int64_t kWindow = 8 * 1024 * 1024;
    static constexpr std::int32_t kPacket = 32768;

    // discard: count and drop the output as it arrives, on the message path unless queued is set.
    explicit SessionChannel(bool discard = false, bool queued = false, std::int64_t window = kWindow,
                            std::int32_t packet = kPacket)
        : ssh::ChannelNG("session", packet, common::UnsignedInteger32(window), common::UnsignedInteger32(window),
                         common::UnsignedInteger32(window / 2), std::make_shared<common::ChannelRequestFuture>(),
                         discard),
          queued_(queued) {}

    bool receivesOnMessagePath() const override { return !queued_; }

    // Opens the channel on the connection and waits for the answer; true when the server accepted.
    bool openOn(ssh::ConnectionProtocol& protocol, std::int64_t timeoutMs) {
        protocol.openChannel(std::static_pointer_cast<ChannelNG>(shared_from_this()));
        getOpenFuture()->waitFor(timeoutMs);
        return getOpenFuture()->isDone() && getOpenFuture()->isSuccess();
    }
    // Runs the command; true when the server accepted the request.
    bool exec(const std::string& command, std::int64_t timeoutMs) {
        common::ByteArrayWriter w;
        w.writeString(command);
        auto reply = sendChannelRequest("exec", true, w.toByteArray());
        reply->waitFor(timeoutMs);
        return reply->isDone() && reply->isSuccess();
    }

    void openChannel(std::span<const std::uint8_t>) override {
        throw common::ChannelOpenException(std::string("Session channels are opened by the client"),
                                           common::ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
    }
    void onChannelRequest(const std::string& type, bool wantReply, std::span<const std::uint8_t> data) override {
        if (type == "exit-status" && data.size() >= 4) exitStatus_ = static_cast<int>(common::ByteArrayReader::readInt(data, 0));
        if (wantReply) sendRequestResponse(false);
    }

    // Reads until the end of the output (or until nothing comes for timeoutMs): the bytes read.
    std::int64_t drain(std::int64_t timeoutMs) {
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::int64_t total = 0;
        for (;;) {
            const long n = read(buffer, timeoutMs);
            if (n <= 0) return total;
            total += n;
        }
    }

    // The bytes received so far (read or not).
    std::int64_t received() const { return received_.load(); }
    std::int64_t errorBytes() const { return errorBytes_.load(); }
    std::optional<int> exitStatus() const { return exitStatus_.load() >= 0 ? std::optional<int>(exitStatus_.load()) : std::nullopt; }

protected:
    void onChannelData(std::span<const std::uint8_t> data) override {
        received_ += static_cast<std::int64_t>(data.size());
        ChannelNG::onChannelData(data);
    }
    void onExtendedData(std::span<const std::uint8_t> data, std::int32_t) override {
        errorBytes_ += static_cast<std::int64_t>(data.size());
    }
    void onRemoteClose() override { close(); }

private:
    const bool queued_;
    std::atomic<std::int64_t> received_{0};
    std::atomic<std::int64_t> errorBytes_{0};
    std::atomic<int> exitStatus_{-1};
};

}  // namespace quorlin::bench
