// Writing SSH data types (RFC 4251 section 5) straight into the transport's outgoing buffer, for
// messages that put their payload there without building it elsewhere first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/util/ByteBuffer.h"

namespace quorlin::ssh::payload {

inline void putUint32(common::ByteBuffer& b, std::uint32_t v) { b.putInt(static_cast<std::int32_t>(v)); }

inline void putString(common::ByteBuffer& b, std::span<const std::uint8_t> bytes) {
    putUint32(b, static_cast<std::uint32_t>(bytes.size()));
    b.put(bytes);
}

// Text is written as its UTF-8 bytes.
inline void putString(common::ByteBuffer& b, std::string_view text) {
    putString(b, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline void putBoolean(common::ByteBuffer& b, bool v) { b.put(static_cast<std::uint8_t>(v ? 1 : 0)); }

}  // namespace quorlin::ssh::payload
