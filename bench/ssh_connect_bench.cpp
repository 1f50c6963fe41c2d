// Connects to an SSH server and authenticates with a private key file, then closes: the client's
// whole road from connect to authenticated, as one process to time against OpenSSH's client.
//
//   ssh_connect_bench [--kex METHOD] [--gex-bits N] HOST PORT USER KEYFILE|- [CONNECTIONS]
//
// With --kex only that key-exchange method is offered. --gex-bits N is the prime size a group
// exchange asks for (within 2048 to 8192 bits, the default range). With "-" for the key file nothing is
// offered beyond "none": the connection closes as soon as the server has answered it, right
// after the key exchange, as `ssh -o PreferredAuthentications=none -o BatchMode=yes` stops.
// Exits 0 when every connection authenticated (with "-": completed its key exchange, with
// METHOD when given). The server's host key is accepted unchecked, as
// `ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null` does in the comparison.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/ssh/HostKeyVerification.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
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
    const char* self = argv[0];
    std::string method;
    int gexBits = 0;
    for (; argc > 2 && argv[1][0] == '-' && argv[1][1] == '-'; argc -= 2, argv += 2) {
        if (std::strcmp(argv[1], "--kex") == 0) method = argv[2];
        else if (std::strcmp(argv[1], "--gex-bits") == 0) gexBits = std::atoi(argv[2]);
        else break;
    }
    if (argc < 5 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s [--kex METHOD] [--gex-bits N] HOST PORT USER KEYFILE|- [CONNECTIONS]\n", self);
        return 2;
    }
    try {
        const bool noKey = std::strcmp(argv[4], "-") == 0;
        std::vector<common::SshKeyPair> identities;
        if (!noKey)
            identities.push_back(
                common::SshPrivateKeyFileFactory::parse(common::files::readAll(argv[4]))->toKeyPair(std::nullopt));
        const int connections = argc > 5 ? std::atoi(argv[5]) : 1;
        for (int i = 0; i < connections; ++i) {
            auto context = std::make_shared<client::SshClientContext>(common::SecurityLevel::WEAK);
            context->setHostKeyVerification(std::make_shared<AnyHostKey>());
            if (!method.empty()) context->setPreferredKeyExchange(context->supportedKeyExchanges().order({method}));
            if (gexBits) context->setPreferredDHGroupExchangeKeySize(gexBits);
            auto c = client::SshClient::SshClientBuilder::create()
                         .withHost(argv[1])
                         .withPort(std::atoi(argv[2]))
                         .withUsername(argv[3])
                         .withSshContext(context)
                         .withIdentities(identities)
                         .build();
            const bool done = noKey ? c->isConnected() : c->isAuthenticated();
            if (!done || (!method.empty() &&
                          c->getConnection()->getTransport()->getNegotiatedAlgorithms().keyExchange != method))
                return 1;
            c->close();
        }
        return 0;
    } catch (...) {
        std::fprintf(stderr, "%s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
