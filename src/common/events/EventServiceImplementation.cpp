#include "common/events/EventServiceImplementation.h"

#include <algorithm>
#include <cstdio>

#include "common/events/EventCodes.h"
#include "common/logger/Log.h"

namespace quorlin::common {

const std::vector<std::pair<std::string_view, std::int32_t>>& EventCodes::table() {
    static const std::vector<std::pair<std::string_view, std::int32_t>> t = {
        {"EVENT_CONNECTED", EVENT_CONNECTED},
        {"EVENT_HOST_KEY_REJECTED", EVENT_HOST_KEY_REJECTED},
        {"EVENT_HOST_KEY_ACCEPTED", EVENT_HOST_KEY_ACCEPTED},
        {"EVENT_KEY_EXCHANGE_INIT", EVENT_KEY_EXCHANGE_INIT},
        {"EVENT_KEY_EXCHANGE_FAILURE", EVENT_KEY_EXCHANGE_FAILURE},
        {"EVENT_KEY_EXCHANGE_COMPLETE", EVENT_KEY_EXCHANGE_COMPLETE},
        {"EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT", EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT},
        {"EVENT_NEGOTIATED_PROTOCOL", EVENT_NEGOTIATED_PROTOCOL},
        {"EVENT_USERAUTH_SUCCESS", EVENT_USERAUTH_SUCCESS},
        {"EVENT_IDENTIFICATION_COMPLETE", EVENT_IDENTIFICATION_COMPLETE},
        {"EVENT_RECEIVED_DISCONNECT", EVENT_RECEIVED_DISCONNECT},
        {"EVENT_DISCONNECTED", EVENT_DISCONNECTED},
    };
    return t;
}

EventServiceImplementation& EventServiceImplementation::getInstance() {
    static EventServiceImplementation* instance = new EventServiceImplementation();  // lives until exit
    return *instance;
}

EventServiceImplementation::EventServiceImplementation()
    : listeners_(std::make_shared<const Listeners>()), codeTables_{&EventCodes::table()} {}

void EventServiceImplementation::addListener(std::shared_ptr<EventListener> listener) {
    std::lock_guard<std::mutex> g(listenersLock_);
    auto next = std::make_shared<Listeners>(*listeners_);
    next->push_back(std::move(listener));
    listeners_ = std::move(next);
}

void EventServiceImplementation::removeListener(const std::shared_ptr<EventListener>& listener) {
    std::lock_guard<std::mutex> g(listenersLock_);
    auto next = std::make_shared<Listeners>(*listeners_);
    next->erase(std::remove(next->begin(), next->end(), listener), next->end());
    listeners_ = std::move(next);
}

void EventServiceImplementation::fireEvent(const EventPtr& event) {
    if (!event) return;
    if (Log::isDebugEnabled())
        Log::debug("Firing {} success={} {}", getEventName(event->getId()), event->getState() ? "true" : "false",
                   event->logAttributes());
    if (const EventValue* connection = event->getAttribute("CONNECTION")) {
        if (auto trigger = connection->asTrigger()) trigger->fireEvent(event);
    }
    std::shared_ptr<const Listeners> listeners;
    {
        std::lock_guard<std::mutex> g(listenersLock_);
        listeners = listeners_;
    }
    for (const auto& l : *listeners) {
        try {
            l->processEvent(event);
        } catch (...) {
            Log::warn("Caught exception from event listener", std::current_exception());
        }
    }
}

std::string EventServiceImplementation::getEventName(std::int32_t code) {
    std::lock_guard<std::mutex> g(namesLock_);
    auto it = names_.find(code);
    if (it != names_.end()) return it->second;
    for (const auto* table : codeTables_)
        for (const auto& [name, value] : *table)
            if (value == code) return names_[code] = std::string(name);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return hex;
}

}  // namespace quorlin::common
