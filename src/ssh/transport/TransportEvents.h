// Events of a transport: the transport as source and its connection record as "CONNECTION".
#pragma once

#include <memory>

#include "common/events/Event.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::ssh {

inline std::shared_ptr<common::Event> transportEvent(TransportProtocol& transport, std::int32_t code, bool success) {
    auto event = std::make_shared<common::Event>(common::EventValue(transport.shared_from_this()), code, success);
    event->addAttribute("CONNECTION", common::EventValue(transport.getConnectionRecord()));
    return event;
}

}  // namespace quorlin::ssh
