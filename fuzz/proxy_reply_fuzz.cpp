// A proxy's answers from the fuzzer: the HTTP CONNECT, SOCKS4 and SOCKS5 handshakes run on one end
// of a socket pair whose other end holds the input and then ends, and the HTTP response head
// parser on its own. The first byte picks which.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "FuzzSupport.h"
#include "common/net/HttpHeader.h"
#include "common/util/ByteBuffer.h"
#include "nio/ProtocolContext.h"
#include "nio/ProxyHandshakes.h"

namespace {

using namespace quorlin;

class Context : public nio::ProtocolContext {
public:
    Context() {
        setProxyHostname("proxy.example");
        setProxyPort(3128);
        setProxyUsername(std::string("user"));
        setProxyPassword(std::string("pass"));
    }
    std::shared_ptr<nio::ProtocolEngine> createEngine(const std::shared_ptr<nio::ConnectRequestFuture>&) override {
        return nullptr;
    }
};

void handshake(int which, std::span<const std::uint8_t> answer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // The answer waits in the socket before the handshake starts (it is smaller than the socket's
    // buffer), and the proxy's end closes after it.
    for (std::size_t at = 0; at < answer.size();) {
        const ssize_t n = ::write(fds[1], answer.data() + at, answer.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    auto channel = nio::SocketChannel::adopt(fds[0]);
    channel->setIoTimeout(2000);
    const Context context;
    fuzz::refusesCleanly([&] {
        switch (which) {
            case 0: nio::ProxyHandshakes::sendHTTPProxyRequest(*channel, context, std::string("target.example"), 22); break;
            case 1: nio::ProxyHandshakes::sendSOCKS4ProxyRequest(*channel, context, "127.0.0.1", 22); break;
            default: nio::ProxyHandshakes::sendSOCKS5ProxyRequest(*channel, context, "target.example", 22); break;
        }
    });
    channel->close();
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const int which = input.byte() % 4;
    const auto answer = input.rest();
    if (which < 3) {
        // Within what a socket pair buffers without a reader.
        handshake(which, answer.first(std::min<std::size_t>(answer.size(), 65536)));
        return 0;
    }
    fuzz::refusesCleanly([&] {
        common::ByteBuffer buffer = common::ByteBuffer::wrap(answer);
        common::HttpResponse response;
        response.process(buffer);
        for (const auto& name : response.getHeaderFieldNames()) response.getHeaderField(name);
        response.toString();
    });
    return 0;
}
