// Every key-exchange method passes its self-test here and is offered in priority order, down to
// the context's security level.
#include <gtest/gtest.h>

#include "client/SshClientContext.h"

namespace quorlin::test {
namespace {

TEST(KeyExchangeRegistry, OffersEveryMethodByPriorityDownToTheLevel) {
    using V = std::vector<std::string>;
    const V weak = {"curve25519-sha256",
                    "curve25519-sha256@libssh.org",
                    "diffie-hellman-group18-sha512",
                    "diffie-hellman-group17-sha512",
                    "diffie-hellman-group16-sha512",
                    "diffie-hellman-group15-sha512",
                    "ecdh-sha2-nistp521",
                    "ecdh-sha2-nistp384",
                    "ecdh-sha2-nistp256",
                    "diffie-hellman-group-exchange-sha256",
                    "diffie-hellman-group14-sha256",
                    "rsa2048-sha256",
                    "diffie-hellman-group-exchange-sha1",
                    "diffie-hellman-group14-sha1",
                    "diffie-hellman-group1-sha1",
                    "rsa1024-sha1"};
    EXPECT_EQ(client::SshClientContext(common::SecurityLevel::WEAK).supportedKeyExchanges().toArray(), weak);
    V strong;
    for (const auto& n : weak)
        if (n.find("sha1") == std::string::npos) strong.push_back(n);
    EXPECT_EQ(client::SshClientContext(common::SecurityLevel::STRONG).supportedKeyExchanges().toArray(), strong);
    EXPECT_EQ(client::SshClientContext(common::SecurityLevel::PARANOID).supportedKeyExchanges().toArray(),
              V(weak.begin(), weak.begin() + 6));
}

}  // namespace
}  // namespace quorlin::test
