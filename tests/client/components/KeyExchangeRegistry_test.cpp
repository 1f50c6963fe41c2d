// Every key-exchange method passes its self-test here (logged in provider order) and is offered in
// priority order, down to the context's security level.
#include <gtest/gtest.h>

#include "client/SshClientContext.h"
#include "common/ssh/components/LogCapture.h"
#include "common/util/Threads.h"

namespace quorlin::test {
namespace {

TEST(KeyExchangeRegistry, OffersEveryMethodByPriorityDownToTheLevel) {
    using V = std::vector<std::string>;
    // The order is the order of preference, and the checks for the higher levels below are derived
    // from this list, so a new method has to be put in at its exact place.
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
    std::vector<std::string> lines;
    {
        // The capture must exist before the context is made, since the lines are logged while the
        // methods are being set up and tested.
        common::test::LogCapture log(common::Log::Level::INFO);
        EXPECT_EQ(client::SshClientContext(common::SecurityLevel::WEAK).supportedKeyExchanges().toArray(), weak);
        // Other INFO lines may be logged in the same span; only the heading and the lines for
        // single client methods are compared.
        for (const auto& l : log.lines)
            if (l.find("client key exchanges") != std::string::npos || l.find("(client)") != std::string::npos)
                lines.push_back(l);
    }
    V expected = {"INFO Initializing client key exchanges"};
    // This is the order in which the methods are logged, which differs from the order of
    // preference above: group 14 comes before group 18 here, for example.
    for (const char* name : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                             "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha1",
                             "diffie-hellman-group14-sha256", "diffie-hellman-group15-sha512",
                             "diffie-hellman-group16-sha512", "diffie-hellman-group17-sha512",
                             "diffie-hellman-group18-sha512", "diffie-hellman-group1-sha1",
                             "diffie-hellman-group-exchange-sha1", "diffie-hellman-group-exchange-sha256",
                             "rsa1024-sha1", "rsa2048-sha256"}) {
        // rfind with position 0 matches only at the start of the name. The curve25519 methods
        // report an empty provider, so their lines end in the space after "Provider".
        const bool own = std::string(name).rfind("curve25519", 0) == 0;
        expected.push_back(std::string("INFO    ") + name + " (client) will be supported using Vask Provider " +
                           (own ? "" : "default"));
    }
    EXPECT_EQ(lines, expected);
    // Filtering keeps the relative order. Four of the sixteen names contain sha1, which leaves
    // twelve at this level.
    V strong;
    for (const auto& n : weak)
        if (n.find("sha1") == std::string::npos) strong.push_back(n);
    EXPECT_EQ(client::SshClientContext(common::SecurityLevel::STRONG).supportedKeyExchanges().toArray(), strong);
    // The first six names are the two curve25519 methods and groups 18 down to 15.
    EXPECT_EQ(client::SshClientContext(common::SecurityLevel::PARANOID).supportedKeyExchanges().toArray(),
              V(weak.begin(), weak.begin() + 6));
}

TEST(KeyExchangeRegistry, SelfTestsRunOnTheCallersThreadWhenNoThreadCanBeHad) {
    std::vector<std::string> offered;
    {
        // Lives until the offered names have been read, so no part of the set-up can start a
        // thread.
        common::Threads::RefuseStartsForTesting refuse;
        offered = client::SshClientContext(nullptr, common::SecurityLevel::WEAK).supportedKeyExchanges().toArray();
    }
    // The full count of the WEAK list: running without threads must not drop a method.
    EXPECT_EQ(offered.size(), 16u);
}

}  // namespace
}  // namespace quorlin::test
