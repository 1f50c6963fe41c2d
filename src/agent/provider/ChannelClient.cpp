/*
 * Fits a socket channel to the stream and closing interfaces that SshAgentClient works with. Three
 * small adapters share the one channel, which therefore lives until the last of them is gone.
 * clientOverChannel sets blocking mode and the timeout before it builds the client, because
 * construction already talks to the agent.
 */
#include "agent/provider/ChannelClient.h"

#include "agent/client/SshAgentClient.h"

namespace quorlin::agent {

namespace {

class ChannelInputStream : public common::InputStream {
public:
    explicit ChannelInputStream(std::shared_ptr<nio::SocketChannel> channel) : channel_(std::move(channel)) {}
    long read(std::uint8_t* data, std::size_t len) override { return channel_->read(data, len); }

private:
    std::shared_ptr<nio::SocketChannel> channel_;
};

class ChannelOutputStream : public common::OutputStream {
public:
    explicit ChannelOutputStream(std::shared_ptr<nio::SocketChannel> channel) : channel_(std::move(channel)) {}
    using common::OutputStream::write;
    void write(const std::uint8_t* data, std::size_t off, std::size_t len) override {
        // Sends the whole range before returning, so a message is not left half written by a short
        // write.
        channel_->writeFully(data + off, len);
    }

private:
    std::shared_ptr<nio::SocketChannel> channel_;
};

class ChannelConnection : public common::Closeable {
public:
    explicit ChannelConnection(std::shared_ptr<nio::SocketChannel> channel) : channel_(std::move(channel)) {}
    void close() override { channel_->close(); }

private:
    std::shared_ptr<nio::SocketChannel> channel_;
};

}  // namespace

std::unique_ptr<SshAgentClient> clientOverChannel(const std::string& application,
                                                  std::shared_ptr<nio::SocketChannel> channel,
                                                  std::int32_t ioTimeoutMs) {
    channel->configureBlocking(true);
    channel->setIoTimeout(ioTimeoutMs);
    try {
        return std::make_unique<SshAgentClient>(application, std::make_unique<ChannelConnection>(channel),
                                                std::make_unique<ChannelInputStream>(channel),
                                                std::make_unique<ChannelOutputStream>(channel));
    } catch (...) {
        // The adapters have no destructor that closes the channel, so a failed first key listing
        // must close it here before the error goes on.
        channel->close();
        throw;
    }
}

}  // namespace quorlin::agent
