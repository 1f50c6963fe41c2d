// Key constraints in the IETF tagged form from the fuzzer, read as the add-key reader reads them.
// Constraints that read must write the six tagged values (24 bytes and the path) and read back
// to the same values.
#include "FuzzSupport.h"
#include "agent/rfc/KeyConstraints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    fuzz::refusesCleanly([&] {
        common::ByteArrayReader reader(std::span<const std::uint8_t>(data, size));
        agent::KeyConstraints read(reader);
        const auto bytes = read.toByteArray();
        fuzz::require(bytes.size() == 24 + read.forwardingPath.size(), "six tagged values and the path");
        common::ByteArrayReader back(bytes);
        agent::KeyConstraints again(back);
        fuzz::require(again.lifetime.longValue() == read.lifetime.longValue() &&
                          again.useLimit.longValue() == read.useLimit.longValue() &&
                          again.forwardingSteps.longValue() == read.forwardingSteps.longValue() &&
                          again.forwardingPath == read.forwardingPath && again.flag150 == read.flag150 &&
                          again.flag151 == read.flag151,
                      "constraints read back to the same values");
        fuzz::require(again.toByteArray() == bytes, "and write the same bytes");
        fuzz::require(read.isDefault() == (bytes == agent::KeyConstraints().toByteArray()), "defaults are the default bytes");
    });
    return 0;
}
