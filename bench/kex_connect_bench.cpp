// Connects to an SSH server offering one key-exchange method, and closes as soon as the server has
// answered the "none" authentication request: the road from connect through the key exchange to
// the first authentication answer, as one process to time against OpenSSH's client stopping at the
// same point (ssh -o KexAlgorithms=METHOD -o PreferredAuthentications=none -o BatchMode=yes).
//
//   kex_connect_bench HOST PORT METHOD [CONNECTIONS]
//
// Exits 0 when every connection completed its key exchange with METHOD. The server's host key is
// accepted unchecked, as `ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null` does.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/HostKeyVerification.h"
#include "common/util/Exceptions.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"

using namespace quorlin;

namespace {
class AnyHostKey : public common::HostKeyVerification {
public:
    bool verifyHost(const std::string&, const common::SshPublicKey&) override { return true; }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PORT METHOD [CONNECTIONS]\n", argv[0]);
        return 2;
    }
    try {
        const std::string method = argv[3];
        const int connections = argc > 4 ? std::atoi(argv[4]) : 1;
        for (int i = 0; i < connections; ++i) {
            auto context = std::make_shared<client::SshClientContext>(common::SecurityLevel::WEAK);
            context->setHostKeyVerification(std::make_shared<AnyHostKey>());
            context->setPreferredKeyExchange(context->supportedKeyExchanges().order({method}));
            auto c = client::SshClient::SshClientBuilder::create()
                         .withHost(argv[1])
                         .withPort(std::atoi(argv[2]))
                         .withUsername("tarvel-probe")
                         .withSshContext(context)
                         .build();
            const bool done = c->isConnected() && c->getConnection()->getTransport()->getNegotiatedAlgorithms().keyExchange == method;
            c->close();
            if (!done) {
                std::fprintf(stderr, "the key exchange with %s did not complete\n", method.c_str());
                return 1;
            }
        }
        return 0;
    } catch (...) {
        std::fprintf(stderr, "%s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
