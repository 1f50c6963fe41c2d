// The event codes the library fires, and their names for log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace quorlin::common {

struct EventCodes {

    // A new transport's socket is connected, before it sends its identification line.
    static constexpr std::int32_t EVENT_CONNECTED = static_cast<std::int32_t>(0xFF000001u);
    // The host key's signature over the exchange hash does not verify.
    static constexpr std::int32_t EVENT_HOST_KEY_REJECTED = static_cast<std::int32_t>(0xFF000003u);
    // The host key has been accepted and its signature verified.
    static constexpr std::int32_t EVENT_HOST_KEY_ACCEPTED = static_cast<std::int32_t>(0xFF000004u);
    // A key exchange is starting.
    static constexpr std::int32_t EVENT_KEY_EXCHANGE_INIT = static_cast<std::int32_t>(0xFF000005u);
    // The key exchange failed.
    static constexpr std::int32_t EVENT_KEY_EXCHANGE_FAILURE = static_cast<std::int32_t>(0xFF000006u);
    // A key exchange has completed and the new keys are in use.
    static constexpr std::int32_t EVENT_KEY_EXCHANGE_COMPLETE = static_cast<std::int32_t>(0xFF000007u);
    // No common algorithm in a local and a remote name-list.
    static constexpr std::int32_t EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT = static_cast<std::int32_t>(0xFF000008u);
    // The remote identification line has been accepted.
    static constexpr std::int32_t EVENT_NEGOTIATED_PROTOCOL = static_cast<std::int32_t>(0xFF00000Au);
    // User authentication has succeeded.
    static constexpr std::int32_t EVENT_USERAUTH_SUCCESS = static_cast<std::int32_t>(0xFF000012u);
    // Handled like EVENT_NEGOTIATED_PROTOCOL by the per-connection logs; not fired.
    static constexpr std::int32_t EVENT_IDENTIFICATION_COMPLETE = static_cast<std::int32_t>(0xFF000013u);
    // An SSH disconnect message has been received.
    static constexpr std::int32_t EVENT_RECEIVED_DISCONNECT = static_cast<std::int32_t>(0xFF0000FEu);
    // The transport has disconnected and cleaned up.
    static constexpr std::int32_t EVENT_DISCONNECTED = static_cast<std::int32_t>(0xFF0000FFu);

    // The constants in their order, for turning a code into a name. A constant table, never
    // destroyed: events are still fired and logged while the process ends.
    static std::span<const std::pair<std::string_view, std::int32_t>> table();
};

}  // namespace quorlin::common
