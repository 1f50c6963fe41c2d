// SSH_MSG_EXT_INFO from the fuzzer: the extensions read and "server-sig-algs" applied to a
// connection's signature policy, as the transport applies a server's.
#include <memory>

#include "FuzzSupport.h"
#include "common/policy/SignaturePolicy.h"
#include "ssh/transport/ExtensionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    auto policy = std::make_shared<common::SignaturePolicy>();
    fuzz::refusesCleanly([&] { ssh::processExtensionInfo(policy, std::span<const std::uint8_t>(data, size)); });
    for (const auto& name : policy->getSupportedSignatures())
        fuzz::require(name.find(',') == std::string::npos, "one algorithm per name");
    return 0;
}
