/*
 * Writes an event's source and its attributes as text; attributes come out sorted by name, and an
 * event without any gives an empty string.
 */
#include "common/events/Event.h"

namespace quorlin::common {

std::string EventObject::toString() const {
    return "com.quorlin.common.events.Event[source=" + source_.toString() + "]";
}

std::string Event::logAttributes() const {
    std::string out;
    for (const auto& [name, value] : attributes_) {
        if (!out.empty()) out += ' ';
        out += name;
        out += '=';
        out += value.toString();
    }
    return out;
}

}  // namespace quorlin::common
