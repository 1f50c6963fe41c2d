// How an agent location is reached.
#pragma once

namespace quorlin::agent {

enum class AgentSocketType {
    TCPIP,               // host, colon and port
    UNIX_DOMAIN,         // the path of a Unix-domain stream socket
    WINDOWS_NAMED_PIPE,  // the name of a Windows named pipe; no transport serves it here
};

}  // namespace quorlin::agent
