// Preloaded into a program (LD_PRELOAD=.../libtcp_nodelay_preload.so) to set TCP_NODELAY on each
// TCP socket it connects, before the connect. OpenSSH's client sets the option only for
// interactive sessions, so a connection that runs a command waits on loopback for Nagle's
// algorithm and the server's delayed ACK; the key-exchange rows time ssh both as it is and with
// this preloaded. With TCP_NODELAY_PRELOAD_REPORT set it says on standard error where it set the
// option, so that a check run shows it took effect. It uses nothing of the C++ library and is
// linked without it, so that the preloaded program loads nothing else.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace {
using Connect = int (*)(int, const sockaddr*, socklen_t);
Connect real;  // the C library's connect, found at the first call
}  // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    if (!real) real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (!real) return -1;
    if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
        int type = 0, one = 1;
        socklen_t typeLen = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM &&
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 && std::getenv("TCP_NODELAY_PRELOAD_REPORT"))
            std::fprintf(stderr, "TCP_NODELAY set on socket %d\n", fd);
    }
    return real(fd, addr, len);
}
