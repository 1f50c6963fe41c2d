// Connects to an SSH server and authenticates with a private key file, then closes: the client's
// whole road from connect to authenticated, as one process to time against OpenSSH's client.
//
//   ssh_connect_bench HOST PORT USER KEYFILE [CONNECTIONS]
//
// Exits 0 when every connection authenticated. The server's host key is accepted unchecked, as
// `ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null` does in the comparison.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/ssh/HostKeyVerification.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"

using namespace quorlin;

namespace {
class AnyHostKey : public common::HostKeyVerification {
public:
    bool verifyHost(const std::string&, const common::SshPublicKey&) override { return true; }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT USER KEYFILE [CONNECTIONS]\n", argv[0]);
        return 2;
    }
    try {
        const auto pair = common::SshPrivateKeyFileFactory::parse(common::files::readAll(argv[4]))->toKeyPair(std::nullopt);
        const int connections = argc > 5 ? std::atoi(argv[5]) : 1;
        for (int i = 0; i < connections; ++i) {
            auto context = std::make_shared<client::SshClientContext>(common::SecurityLevel::WEAK);
            context->setHostKeyVerification(std::make_shared<AnyHostKey>());
            auto c = client::SshClient::SshClientBuilder::create()
                         .withHost(argv[1])
                         .withPort(std::atoi(argv[2]))
                         .withUsername(argv[3])
                         .withSshContext(context)
                         .withIdentities({pair})
                         .build();
            if (!c->isAuthenticated()) return 1;
            c->close();
        }
        return 0;
    } catch (...) {
        std::fprintf(stderr, "%s\n", common::formatErrorChain(std::current_exception()).c_str());
        return 1;
    }
}
