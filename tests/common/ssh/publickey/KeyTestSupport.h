// Helpers shared by the public-key tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/util/ByteArrayWriter.h"

namespace quorlin::test {

// string name, string raw: the SSH signature blob.
inline std::vector<std::uint8_t> frame(const std::string& name, const std::vector<std::uint8_t>& raw) {
    common::ByteArrayWriter w;
    w.writeString(name);
    w.writeBinaryString(raw);
    return w.toByteArray();
}

}  // namespace quorlin::test
