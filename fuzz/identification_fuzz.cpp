// The peer's identification exchange from the fuzzer: the banner lines before the "SSH-" line, its
// bounds, and the reading in pieces of any size. The first byte sets the size of the pieces.
#include "FuzzSupport.h"
#include "common/util/ByteBuffer.h"
#include "ssh/transport/Identification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    fuzz::Input input(data, size);
    const std::size_t piece = input.byte() % 64 + 1;
    const auto stream = input.rest();
    fuzz::refusesCleanly([&] {
        ssh::IdentificationReader reader;
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t n = std::min(piece, stream.size() - at);
            common::ByteBuffer buffer = common::ByteBuffer::wrap(stream.subspan(at, n));
            const bool complete = reader.read(buffer);
            at += buffer.position();
            if (complete) {
                fuzz::require(reader.line().size() < ssh::IdentificationReader::MAX_IDENTIFICATION_LINE,
                              "identification line within its bound");
                fuzz::require(reader.line().rfind("SSH-", 0) == 0, "identification line starts with SSH-");
                ssh::IdentificationReader::isSupportedVersion(reader.line());
                ssh::IdentificationReader::printable(reader.line());
                return;
            }
            fuzz::require(buffer.position() == n, "an incomplete line consumes every byte");
        }
    });
    return 0;
}
