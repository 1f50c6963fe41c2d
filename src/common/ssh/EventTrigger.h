// Objects that deliver events to listeners of their own (a connection delivers to its listeners).
#pragma once

#include <memory>

namespace quorlin::common {

class Event;
using EventPtr = std::shared_ptr<const Event>;

class EventTrigger {
public:
    virtual ~EventTrigger() = default;
    virtual void fireEvent(const EventPtr& event) = 0;
};

}  // namespace quorlin::common
