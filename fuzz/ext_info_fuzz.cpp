// SSH_MSG_EXT_INFO from the fuzzer: the extensions read and "server-sig-algs" applied to a client
// context's signature policy, as the transport applies a server's.
#include <memory>

#include "FuzzSupport.h"
#include "client/SshClientContext.h"
#include "common/policy/SignaturePolicy.h"
#include "ssh/transport/ExtensionInfo.h"

namespace {
quorlin::client::SshClientContext& context() {
    static auto* c = new quorlin::client::SshClientContext(nullptr, quorlin::common::SecurityLevel::WEAK);
    return *c;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    context();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    auto& c = context();
    c.setPolicy(std::make_shared<common::SignaturePolicy>());
    fuzz::refusesCleanly([&] { ssh::processExtensionInfo(c, std::span<const std::uint8_t>(data, size)); });
    for (const auto& name : c.getPolicy<common::SignaturePolicy>()->getSupportedSignatures())
        fuzz::require(name.find(',') == std::string::npos, "one algorithm per name");
    return 0;
}
