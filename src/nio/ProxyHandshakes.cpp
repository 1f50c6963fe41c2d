/*
 * Carries out the client half of three proxy dialogues on a connected channel and throws when the
 * proxy refuses or answers out of form. Each send function checks the port before it writes
 * anything, then alternates between writing a request and reading the answer; a normal return
 * means that the proxy has opened the tunnel. The SOCKS versions read exactly the bytes of each
 * reply, whereas the HTTP version reads in blocks and returns whatever followed the head. No state
 * is kept between calls: the target comes from the caller, the credentials from the context.
 */
#include "nio/ProxyHandshakes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "common/logger/Log.h"
#include "common/net/HttpHeader.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "nio/PomVersion.h"
#include "nio/ProtocolContext.h"

namespace quorlin::nio {

using common::IOException;
using common::Log;

namespace {

// Indexed by the status byte of the SOCKS5 reply, so the order of the entries is fixed;
// socks5Reply carries the matching bound of 9.
const char* const kSocks5Replies[] = {"Success",
                                      "General SOCKS server failure",
                                      "Connection not allowed by ruleset",
                                      "Network unreachable",
                                      "Host unreachable",
                                      "Connection refused",
                                      "TTL expired",
                                      "Command not supported",
                                      "Address type not supported"};

// Entry 0 belongs to code 91, so code 93 picks entry 2.
const char* const kSocks4Refusals[] = {"Request rejected or failed",
                                       "SOCKS server cannot connect to identd on the client",
                                       "The client program and identd report different user-ids"};

// Text that goes into a request head must not be able to end a line of it.
void refuseLineBreaks(const std::string& text, const char* what) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw IOException(std::string("HTTP proxy request refused: the ") + what + " contains a line break");
    }
}

// Nor may the target split the request line into other words.
void refuseBlanks(const std::string& text, const char* what) {
    if (text.find_first_of(" \t") != std::string::npos) {
        throw IOException(std::string("HTTP proxy request refused: the ") + what + " contains a blank");
    }
}

void writeAll(SocketChannel& channel, const std::vector<std::uint8_t>& bytes) {
    channel.writeFully(bytes.data(), bytes.size());
}

// Turns a false from readFully into an exception, so that callers can use the whole field without
// a test of their own.
void readExactly(SocketChannel& channel, std::uint8_t* data, std::size_t len) {
    if (!channel.readFully(data, len)) throw IOException("Socket disconnected whilst expecting data");
}

}  // namespace

void ProxyHandshakes::checkPort(std::int64_t port, const char* what) {
    // Without this test 65537 would be sent as the two port bytes 0 and 1, which is port 1.
    if (port < 1 || port > 65535) {
        throw common::IllegalArgumentException(std::string(what) + " " + std::to_string(port) +
                                               " is out of range (1 to 65535)");
    }
}

const char* ProxyHandshakes::socks5Reply(int status) {
    // A status of 9 or more gives null, and the caller then prints the number instead.
    return status >= 0 && status < 9 ? kSocks5Replies[status] : nullptr;
}

const char* ProxyHandshakes::socks4Refusal(int code) {
    // Code 92 gives index 1; 90, which means granted, lies outside the range and gives null.
    return code >= 91 && code <= 93 ? kSocks4Refusals[code - 91] : nullptr;
}

// The unsigned byte is widened to int, so 0xFF comes back as 255 and not as a negative number. End
// of stream and an empty read both throw, so a caller needs no error value.
int ProxyHandshakes::readByte(SocketChannel& channel) {
    std::uint8_t b = 0;
    long n = channel.read(&b, 1);
    if (n < 0) throw IOException("Socket disconnected whilst expecting data");
    if (n == 0) throw IOException("Unexecpted zero bytes returned from socket");
    return b;
}

// The buffer must still be in fill mode, as its position is taken as the number of bytes received.
// The test for fewer than 5 bytes also keeps n - 4 from wrapping below zero. Only the tail is
// compared, so bytes after the blank line make the answer false.
bool ProxyHandshakes::isHTTPResponseComplete(const common::ByteBuffer& buffer) {
    std::size_t n = buffer.position();
    if (n < 5) return false;
    const std::uint8_t* d = buffer.array();
    return d[n - 4] == '\r' && d[n - 3] == '\n' && d[n - 2] == '\r' && d[n - 1] == '\n';
}

std::vector<std::uint8_t> ProxyHandshakes::sendHTTPProxyRequest(SocketChannel& channel, const ProtocolContext& context,
                                                                const std::optional<std::string>& host, int port) {
    if (Log::isDebugEnabled()) {
        Log::debug("Connecting via HTTP proxy {}:{}", context.getProxyHostname(), context.getProxyPort());
    }
    // An absent host is sent as the word null. The checks that follow all come before the first
    // write, so a refused value leaves no partial request on the channel.
    const std::string target = host.value_or("null");
    const std::string& version = PomVersion::getVersion("mirvane-velmora-common");
    refuseLineBreaks(target, "host name");
    refuseBlanks(target, "host name");
    checkPort(port, "Port");
    refuseLineBreaks(context.getProxyHostname(), "proxy host name");
    refuseLineBreaks(version, "version text");
    const auto& user = context.getProxyUsername();
    // A missing or blank user name means that no credentials are sent, even if a password is set.
    const bool withAuth = user && !common::text::isBlank(*user);
    if (withAuth) refuseLineBreaks(*user, "user name");

    common::HttpRequest request;
    // Host example.org with port 22 gives CONNECT example.org:22 HTTP/1.0.
    request.setStartLine("CONNECT " + target + ":" + std::to_string(port) + " HTTP/1.0");
    request.setHeaderField("User-Agent", "MirvaneVelmora/" + version);
    request.setHeaderField("Pragma", "No-Cache");
    request.setHeaderField("Host", context.getProxyHostname());
    request.setHeaderField("Proxy-Connection", "Keep-Alive");
    if (withAuth) request.setBasicAuthentication(user, context.getProxyPassword());
    std::string head = request.toString();
    channel.writeFully(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());

    // Read until the answer holds a whole head. The end of the head is looked for anywhere in
    // what arrived, since the first bytes of the tunnel may come in the same read.
    common::ByteBuffer received(kHttpBufferSize);
    common::HttpResponse response;
    std::optional<std::size_t> headEnd;
    while (!headEnd) {
        // The buffer does not grow: 4096 bytes without a complete head end the handshake, which
        // bounds what a proxy can make the client hold.
        if (!received.hasRemaining()) {
            throw IOException("HTTP proxy response head is larger than " + std::to_string(kHttpBufferSize) + " bytes");
        }
        int n = channel.read(received);
        if (n < 0) break;
        // Each pass parses from the first byte again with a new view and a new response, because a
        // failed attempt may have moved its view and filled part of the response.
        common::ByteBuffer view = common::ByteBuffer::wrap(
            std::span<const std::uint8_t>(received.array(), received.position()));
        try {
            response = common::HttpResponse();
            response.process(view);
            // The view's position after parsing is the length of the head. With a head of 39 bytes
            // and 60 bytes received, the last 21 belong to the tunnel.
            headEnd = view.position();
        } catch (const common::EOFException&) {
            // Not complete yet.
        }
    }
    if (!headEnd) {
        // The proxy closed first: what arrived is parsed, and a short head fails there.
        common::ByteBuffer view = common::ByteBuffer::wrap(
            std::span<const std::uint8_t>(received.array(), received.position()));
        response = common::HttpResponse();
        // No handler surrounds this call, so the EOFException of a short head reaches the caller.
        response.process(view);
        headEnd = view.position();
    }
    // Any other status is refused, other 2xx codes included, and the proxy's own start line goes
    // into the message.
    if (response.getStatus() != 200) {
        throw IOException("Invalid HTTP proxy response! " + response.getStartLine().value_or("null"));
    }
    // Empty when nothing followed the head.
    return std::vector<std::uint8_t>(received.array() + *headEnd, received.array() + received.position());
}

void ProxyHandshakes::sendSOCKS5ProxyRequest(SocketChannel& channel, const ProtocolContext& context,
                                             const std::string& host, int port) {
    if (Log::isDebugEnabled()) {
        Log::debug("Connecting via SOCKS5 proxy {}:{}", context.getProxyHostname(), context.getProxyPort());
    }
    // Checked before anything is sent: the length has one byte on the wire, the port two.
    if (host.size() > 255) throw IOException("SOCKS5 host name is longer than 255 bytes");
    checkPort(port, "Port");
    const auto invalid = [&](int version) {
        return IOException("Invalid response from SOCKS5 server (" + std::to_string(version) + ") " +
                           context.getProxyHostname() + ":" + std::to_string(context.getProxyPort()));
    };

    // Version 5 with two methods on offer: 0 for no authentication, 2 for user name and password.
    // Both are offered whatever the context holds, so a missing user name matters only if the
    // proxy picks 2.
    writeAll(channel, {5, 2, 0, 2});
    int version = readByte(channel);
    if (version != 5) throw invalid(version);
    int method = readByte(channel);
    if (method == 2) {
        // RFC 1929 user name and password sub-negotiation.
        const std::string user = context.getProxyUsername().value_or("");
        const std::string password = context.getProxyPassword().value_or("");
        if (user.empty()) throw IOException("SOCKS5 server requires a user name and password");
        // Each length travels in one byte: 256 would be written as 0 and every field after it
        // would be misread. An empty password is allowed and goes out with length 0.
        if (user.size() > 255 || password.size() > 255) {
            throw IOException("SOCKS5 user name and password must each be at most 255 bytes");
        }
        // User "ab" with password "xyz" gives 1, 2, a, b, 3, x, y, z.
        std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(user.size())};
        auth.insert(auth.end(), user.begin(), user.end());
        auth.push_back(static_cast<std::uint8_t>(password.size()));
        auth.insert(auth.end(), password.begin(), password.end());
        writeAll(channel, auth);
        int authVersion = readByte(channel);
        int status = readByte(channel);
        if (authVersion != 1 || status != 0) {
            throw IOException("SOCKS5 server refused our user name and password");
        }
    } else if (method != 0) {
        // Reached for 255, with which a server turns down every offered method, and for a method
        // that was not offered.
        throw IOException("SOCKS5 server does not support our authentication methods");
    }

    // Version 5, command 1 for connect, a reserved 0, and 3 to say that a host name follows. The
    // name is thus resolved by the proxy and not on this machine.
    std::vector<std::uint8_t> request{5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    // High byte first: port 2222 becomes 8 and 174.
    request.push_back(static_cast<std::uint8_t>((port >> 8) & 0xFF));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    writeAll(channel, request);

    version = readByte(channel);
    if (version != 5) throw invalid(version);
    int status = readByte(channel);
    if (status != 0) {
        const char* text = socks5Reply(status);
        throw IOException(std::string("SOCKS5 server unable to connect, reason: ") +
                          (text ? std::string(text) : std::to_string(status)));
    }
    readByte(channel);  // reserved
    int type = readByte(channel);
    // The bound address is read in full, so that none of it is left to be taken for protocol data.
    std::uint8_t bound[255];
    if (type == 1) {
        readExactly(channel, bound, 4);
    } else if (type == 4) {
        readExactly(channel, bound, 16);
    } else if (type == 3) {
        // The length is a single byte, so it cannot exceed the 255 bytes of the array.
        int n = readByte(channel);
        readExactly(channel, bound, static_cast<std::size_t>(n));
    } else {
        throw IOException("SOCKS5 gave unsupported address type: " + std::to_string(type));
    }
    // The port ends the reply. Its value is not used, but it has to be off the stream before the
    // protocol starts reading.
    std::uint8_t boundPort[2];
    if (!channel.readFully(boundPort, 2)) throw IOException("SOCKS5 error reading port");
}

void ProxyHandshakes::sendSOCKS4ProxyRequest(SocketChannel& channel, const ProtocolContext& context,
                                             const std::string& host, int port) {
    if (Log::isDebugEnabled()) {
        Log::debug("Connecting via SOCKS4 proxy {}:{}", context.getProxyHostname(), context.getProxyPort());
    }
    checkPort(port, "Port");
    // SOCKS4 carries a 4-byte address, so the target is resolved here, to IPv4.
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) throw IOException(host + ": " + gai_strerror(rc));
    std::uint8_t address[4];
    // The address is already in network byte order, so its four bytes are copied as they stand.
    std::memcpy(address, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    freeaddrinfo(res);

    const std::string user = context.getProxyUsername().value_or("");
    std::vector<std::uint8_t> request{4,          1,          static_cast<std::uint8_t>((port >> 8) & 0xFF),
                                      static_cast<std::uint8_t>(port & 0xFF),
                                      address[0], address[1], address[2], address[3]};
    // A zero byte ends the user id on the wire, so one inside it would cut it short. The size test
    // counts the 8 fixed bytes and the terminator, which leaves at most 1015 bytes for the user
    // id.
    if (user.find('\0') != std::string::npos || request.size() + user.size() + 1 > 1024) {
        throw IOException("SOCKS4 user id is not usable");
    }
    request.insert(request.end(), user.begin(), user.end());
    request.push_back(0);
    writeAll(channel, request);

    std::uint8_t reply[8];
    // The reply is always 8 bytes long. Only the first two are examined, but the rest must be
    // consumed as well.
    readExactly(channel, reply, 8);
    // The first byte of a SOCKS4 reply is 0, not the 4 of the request.
    if (reply[0] != 0) {
        throw IOException("Invalid response from SOCKS4 server (" + std::to_string(reply[0]) + ") " +
                          context.getProxyHostname() + ":" + std::to_string(context.getProxyPort()));
    }
    if (reply[1] != 90) {
        const char* text = socks4Refusal(reply[1]);
        throw IOException(std::string("SOCKS4 server unable to connect, reason: ") +
                          (text ? std::string(text) : std::to_string(reply[1])));
    }
}

}  // namespace quorlin::nio
