#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ratio>
#include <type_traits>

#include "common/policy/ForwardingPolicy.h"
#include "common/policy/ForwardingRequest.h"
#include "common/policy/OtherPolicies.h"
#include "common/policy/SignaturePolicy.h"

using namespace quorlin::common;

TEST(ForwardingPolicy, Defaults) {
    ForwardingPolicy p;
    EXPECT_EQ(p.getForwardingMaxWindowSize().longValue(), 327680);
    EXPECT_EQ(p.getForwardingMinWindowSize().longValue(), 32768);
    EXPECT_EQ(p.getForwardingMaxPacketSize(), 65536);
    EXPECT_EQ(p.getPermissions(), 0u);
    EXPECT_EQ(p.getLocalValidator(), p.getRemoteValidator());
}

TEST(ForwardingRequest, KeysAndValues) {
    EXPECT_EQ(ForwardingRequest::key(ForwardingRequest::ForwardingType::REMOTE),
              "com.quorlin.common.forwarding.ForwardingRequest$ForwardingType.REMOTE");
    EXPECT_EQ(ForwardingRequest::forwardingRoles(),
              (std::vector<ForwardingRequest::ForwardingRole>{ForwardingRequest::ForwardingRole::BIND,
                                                              ForwardingRequest::ForwardingRole::CONNECT}));
    EXPECT_STREQ(ForwardingRequest::name(ForwardingRequest::protocols()[1]), "DOMAIN_SOCKETS");
}

TEST(SignaturePolicy, SortedUniqueNamesAndBuilderReplaces) {
    SignaturePolicy p(std::vector<std::string>{"ssh-rsa", "rsa-sha2-256", "rsa-sha2-256"});
    EXPECT_EQ(std::vector<std::string>(p.getSupportedSignatures().begin(), p.getSupportedSignatures().end()),
              (std::vector<std::string>{"rsa-sha2-256", "ssh-rsa"}));
    EXPECT_FALSE(p.getFlag());
    // The set is handed out read-only.
    static_assert(std::is_const_v<std::remove_reference_t<decltype(p.getSupportedSignatures())>>);

    SignaturePolicy ed(std::vector<std::string>{"ssh-ed25519"}, true);
    auto replaced = SignaturePolicy::SignaturePolicyBuilder().fromPolicy(ed).withSupportedSignatures(
        std::vector<std::string>{"rsa-sha2-512"}).build();
    EXPECT_EQ(replaced.getSupportedSignatures(), (std::set<std::string>{"rsa-sha2-512"}));
    EXPECT_TRUE(replaced.getFlag());

    auto merged = SignaturePolicy::SignaturePolicyBuilder().fromPolicy(ed).addSupportedSignatures({"a"}).build();
    EXPECT_EQ(merged.getSupportedSignatures(), (std::set<std::string>{"a", "ssh-ed25519"}));
    EXPECT_TRUE(SignaturePolicy().getSupportedSignatures().empty());
}

TEST(OtherPolicies, Defaults) {
    EXPECT_EQ(ShellPolicy().getPermissions(), 0x7000u);
    EXPECT_EQ(ShellPolicy().getSessionMaxWindowSize().longValue(), 1024000);
    FileSystemPolicy fs;
    EXPECT_EQ(fs.getMaxConcurrentTransfers().longValue(), 16000000);  // not 16 MiB
    EXPECT_EQ(fs.getSftpMaxPacketSize().longValue(), 131072);
    EXPECT_EQ(fs.getOldDatePattern(), "MMM dd  yyyy");
    EXPECT_TRUE(fs.getExtensionFilter().has_value());
    EXPECT_EQ(AuthenticationPolicy().getRequiredAuthenticationStrategy(),
              RequiredAuthenticationStrategy::ONCE_PER_CONNECTION);
    EXPECT_EQ(KeyExchangePolicy().getPermissions(), 0u);
    EXPECT_EQ(ScpPolicy().getCharset(), "UTF-8");
}

#include "common/policy/IPPolicy.h"

TEST(IPPolicy, DefaultsAndExpiringTrackers) {
    std::int64_t now = 1000000;
    IPPolicy p([&] { return now; });
    EXPECT_EQ(p.getPermissions(), 1u);
    EXPECT_TRUE(p.getAllowedAddresses().isEmpty());
    EXPECT_TRUE(p.getBlockedAddresses().isEmpty());

    p.getFailedAuthenticationTracker()->put("10.0.0.1", 1);
    now += 300000;  // exactly five minutes: still there
    EXPECT_TRUE(p.getFailedAuthenticationTracker()->get("10.0.0.1").has_value());
    now += 1;
    EXPECT_FALSE(p.getFailedAuthenticationTracker()->get("10.0.0.1").has_value());

    p.getSecondTracker().put("10.0.0.2", 1);
    now += 18000000;
    EXPECT_TRUE(p.getSecondTracker().get("10.0.0.2").has_value());
    now += 1;
    EXPECT_FALSE(p.getSecondTracker().get("10.0.0.2").has_value());

    p.getFailedAuthenticationTracker()->put("10.0.0.3", 1);
    p.setFailedAuthenticationThresholdPeriod(std::chrono::minutes(10));
    EXPECT_FALSE(p.getFailedAuthenticationTracker()->get("10.0.0.3").has_value());  // dropped with the old map
    p.getFailedAuthenticationTracker()->put("10.0.0.4", 1);
    now += 600000;
    EXPECT_TRUE(p.getFailedAuthenticationTracker()->get("10.0.0.4").has_value());
    now += 1;
    EXPECT_FALSE(p.getFailedAuthenticationTracker()->get("10.0.0.4").has_value());
}

TEST(IPPolicy, PeriodsBeyondWhatMillisecondsCountAreTheLongest) {
    std::int64_t now = 1000000;
    IPPolicy p([&] { return now; });
    auto survivesAnAge = [&](auto period) {
        p.setFailedAuthenticationThresholdPeriod(period);
        now = 1000000;
        p.getFailedAuthenticationTracker()->put("10.0.0.1", 1);
        now = std::numeric_limits<std::int64_t>::max() - 1;
        return p.getFailedAuthenticationTracker()->get("10.0.0.1").has_value();
    };
    EXPECT_TRUE(survivesAnAge(std::chrono::hours::max()));
    EXPECT_TRUE(survivesAnAge(std::chrono::hours(std::numeric_limits<std::int64_t>::max() / 3600000 + 1)));
    EXPECT_TRUE(survivesAnAge(std::chrono::duration<double, std::ratio<31556952>>(1e300)));  // years
    EXPECT_TRUE(survivesAnAge(std::chrono::duration<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_FALSE(survivesAnAge(std::chrono::hours(1)));
}

TEST(DefaultSecurityPolicy, KeepsItsLevel) {
    EXPECT_EQ(DefaultSecurityPolicy(SecurityLevel::STRONG).getMinimumSecurityLevel(), SecurityLevel::STRONG);
}
