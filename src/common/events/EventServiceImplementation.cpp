/*
 * Delivers events and turns their codes into names. An event is logged when debug is on, then
 * handed to the trigger stored under "CONNECTION", then to the global listeners in the order they
 * were added. The listener list is never edited in place: adding and removing publish a changed
 * copy, so a delivery under way keeps walking the list it took. Listeners and names have separate
 * locks, and neither is held while a listener runs.
 */
#include "common/events/EventServiceImplementation.h"

#include <algorithm>
#include <cstdio>

#include "common/events/EventCodes.h"
#include "common/logger/Log.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {
// Constant-initialised and without a destructor, so a thread that fires an event while the
// process ends (static objects going, shutdown hooks not yet run) still finds every name.
constexpr std::pair<std::string_view, std::int32_t> kEventNames[] = {
    {"EVENT_CONNECTED", EventCodes::EVENT_CONNECTED},
    {"EVENT_HOST_KEY_REJECTED", EventCodes::EVENT_HOST_KEY_REJECTED},
    {"EVENT_HOST_KEY_ACCEPTED", EventCodes::EVENT_HOST_KEY_ACCEPTED},
    {"EVENT_KEY_EXCHANGE_INIT", EventCodes::EVENT_KEY_EXCHANGE_INIT},
    {"EVENT_KEY_EXCHANGE_FAILURE", EventCodes::EVENT_KEY_EXCHANGE_FAILURE},
    {"EVENT_KEY_EXCHANGE_COMPLETE", EventCodes::EVENT_KEY_EXCHANGE_COMPLETE},
    {"EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT", EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT},
    {"EVENT_NEGOTIATED_PROTOCOL", EventCodes::EVENT_NEGOTIATED_PROTOCOL},
    {"EVENT_USERAUTH_SUCCESS", EventCodes::EVENT_USERAUTH_SUCCESS},
    {"EVENT_IDENTIFICATION_COMPLETE", EventCodes::EVENT_IDENTIFICATION_COMPLETE},
    {"EVENT_RECEIVED_DISCONNECT", EventCodes::EVENT_RECEIVED_DISCONNECT},
    {"EVENT_DISCONNECTED", EventCodes::EVENT_DISCONNECTED},
};
}  // namespace

std::span<const std::pair<std::string_view, std::int32_t>> EventCodes::table() { return kEventNames; }

EventServiceImplementation& EventServiceImplementation::getInstance() {
    static EventServiceImplementation* instance = new EventServiceImplementation();  // lives until exit
    return *instance;
}

EventServiceImplementation::EventServiceImplementation()
    : listeners_(std::make_shared<const Listeners>()) {}

// Copies the whole list, which keeps changes costly but deliveries cheap. There is no test for
// duplicates: a listener added twice is called twice per event.
void EventServiceImplementation::addListener(std::shared_ptr<EventListener> listener) {
    std::lock_guard<std::mutex> g(listenersLock_);
    auto next = std::make_shared<Listeners>(*listeners_);
    next->push_back(std::move(listener));
    listeners_ = std::move(next);
}

// Drops every entry that is the same pointer, so one call undoes repeated adds. An unknown
// listener changes nothing.
void EventServiceImplementation::removeListener(const std::shared_ptr<EventListener>& listener) {
    std::lock_guard<std::mutex> g(listenersLock_);
    auto next = std::make_shared<Listeners>(*listeners_);
    next->erase(std::remove(next->begin(), next->end(), listener), next->end());
    listeners_ = std::move(next);
}

void EventServiceImplementation::fireEvent(const EventPtr& event) {
    if (!event) return;
    // Attributes carry the peer's text and bytes (its name-lists, its host key): escaped, they
    // cannot reach a terminal raw or forge a log line.
    if (Log::isDebugEnabled())
        Log::debug("Firing {} success={} {}", getEventName(event->getId()), event->getState() ? "true" : "false",
                   text::escapeControls(event->logAttributes()));
    if (const EventValue* connection = event->getAttribute("CONNECTION")) {
        if (auto trigger = connection->asTrigger()) trigger->fireEvent(event);
    }
    std::shared_ptr<const Listeners> listeners;
    {
        // The lock covers just the pointer copy. A listener may therefore add or remove listeners
        // from within processEvent without deadlock, but one removed meanwhile can still receive
        // this event.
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

// Looks in the cache first, then in the constant table, and remembers a name found there. Unknown
// codes are formatted again on each call and not stored, so arbitrary codes cannot grow the map.
std::string EventServiceImplementation::getEventName(std::int32_t code) {
    std::lock_guard<std::mutex> g(namesLock_);
    auto it = names_.find(code);
    if (it != names_.end()) return it->second;
    for (const auto& [name, value] : EventCodes::table())
        if (value == code) return names_[code] = std::string(name);
    char hex[16];
    // The unsigned cast makes negative codes print as their 32 bits: -1 gives "ffffffff", 16 gives
    // "10". Eight digits and the terminator fit the buffer.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return hex;
}

}  // namespace quorlin::common
