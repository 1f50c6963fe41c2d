// Server addresses from the fuzzer: the URI parser and the normaliser that turns a user's address
// into the canonical "scheme://host[:port]". A canonical address normalises to itself, parses
// with no path, query, fragment or user-info, and names a store folder.
#include "FuzzSupport.h"
#include "lib/AbstractFileDeviceStore.h"
#include "lib/ServerUrlNormalizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::refusesCleanly([&] {
        const auto uri = lib::ParsedUri::parse(text);
        if (uri.port >= 0) fuzz::require(uri.host.has_value(), "a port comes with a host");
    });
    fuzz::refusesCleanly([&] {
        const std::string canonical = lib::ServerUrlNormalizer::normalize(text);
        fuzz::require(canonical.rfind("https://", 0) == 0 || canonical.rfind("http://", 0) == 0,
                      "a canonical address is http or https");
        fuzz::require(lib::ServerUrlNormalizer::normalize(canonical) == canonical, "a canonical address is its own form");
        const auto uri = lib::ParsedUri::parse(canonical);
        fuzz::require(uri.host && !uri.query && !uri.fragment && !uri.userInfo && (!uri.path || uri.path->empty()),
                      "a canonical address is scheme, host and port");
        const std::string key = lib::AbstractFileDeviceStore::toServerKey(canonical);
        fuzz::require(key.find('/') == std::string::npos && key != "." && key != "..", "the folder is one level down");
    });
    return 0;
}
