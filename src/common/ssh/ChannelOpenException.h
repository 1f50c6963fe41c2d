// Refusals of a channel the peer asked to open: a refused type, and a refusal with an RFC 4254
// reason code (1 administratively prohibited, 2 connect failed, 3 unknown channel type,
// 4 resource shortage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::common {

class ChannelOpenException : public Exception {
public:
    static constexpr std::int32_t ADMINISTRATIVELY_PROHIBITED = 1;
    static constexpr std::int32_t CONNECT_FAILED = 2;
    static constexpr std::int32_t UNKNOWN_CHANNEL_TYPE = 3;
    static constexpr std::int32_t RESOURCE_SHORTAGE = 4;

    ChannelOpenException(std::optional<std::string> message, std::int32_t reason)
        : Exception(std::move(message)), reason_(reason) {}
    std::int32_t getReason() const noexcept { return reason_; }
    const char* typeName() const noexcept override { return "ChannelOpenException"; }

private:
    std::int32_t reason_;
};

QUORLIN_DECLARE_ERROR(UnsupportedChannelException, Exception)

}  // namespace quorlin::common
