// The process-wide event service: an event goes first to the listeners of its connection (the
// "CONNECTION" attribute) and then to the global listeners. A failing global listener is logged
// and the others are still called.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/events/Event.h"

namespace quorlin::common {

class EventService {
public:
    virtual ~EventService() = default;
    virtual void fireEvent(const EventPtr& event) = 0;
    virtual void addListener(std::shared_ptr<EventListener> listener) = 0;
    virtual void removeListener(const std::shared_ptr<EventListener>& listener) = 0;
    virtual std::string getEventName(std::int32_t code) = 0;
};

class EventServiceImplementation : public EventService {
public:
    static EventServiceImplementation& getInstance();

    EventServiceImplementation();
    void fireEvent(const EventPtr& event) override;
    void addListener(std::shared_ptr<EventListener> listener) override;
    void removeListener(const std::shared_ptr<EventListener>& listener) override;
    // The constant's name for a known code, else the code in lower-case hexadecimal.
    std::string getEventName(std::int32_t code) override;

private:
    using Listeners = std::vector<std::shared_ptr<EventListener>>;
    std::mutex listenersLock_;
    std::shared_ptr<const Listeners> listeners_;  // replaced on change, so delivery needs no lock
    std::mutex namesLock_;
    std::map<std::int32_t, std::string> names_;
};

}  // namespace quorlin::common
