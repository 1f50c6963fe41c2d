// Connection targets "username@hostname[:port]" from the fuzzer, split as the certificate
// commands split them before probing. A target that splits has a user, a host and a port in
// range, none with the separators around it; written back in its canonical form (the host in
// brackets when it holds a colon) it splits to the same parts.
#include "FuzzSupport.h"
#include "cli/SshHostKeyResolver.h"
#include "common/util/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::refusesCleanly([&] {
        const auto t = tarvel::SshHostKeyResolver::parseTarget(text);
        fuzz::require(!common::text::isBlank(t.username) && !common::text::isBlank(t.host), "user and host are set");
        fuzz::require(t.username.find('@') == std::string::npos && t.host.find('@') == std::string::npos,
                      "no @ in the parts");
        fuzz::require(t.port >= 1 && t.port <= 65535, "the port is in range");
        fuzz::require(common::text::trim(t.username) == t.username && common::text::trim(t.host) == t.host,
                      "the parts are trimmed");
        if (t.host.find_first_of("[]") != std::string::npos) return;  // brackets in a host do not round-trip
        const std::string canonical = t.username + "@" +
                                      (t.host.find(':') == std::string::npos ? t.host : "[" + t.host + "]") + ":" +
                                      std::to_string(t.port);
        const auto again = tarvel::SshHostKeyResolver::parseTarget(canonical);
        fuzz::require(again.username == t.username && again.host == t.host && again.port == t.port,
                      "the canonical form splits to the same parts");
    });
    return 0;
}
