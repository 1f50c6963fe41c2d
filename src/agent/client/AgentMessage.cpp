/*
 * Turns a message into one type byte followed by a body and back, with virtual hooks that
 * subclasses override for the body. An IOException from a hook leaves as InvalidMessageException.
 */
#include "agent/client/AgentMessage.h"

#include "agent/exceptions/InvalidMessageException.h"
#include "common/util/Exceptions.h"

namespace quorlin::agent {

void AgentMessage::constructByteArray(common::ByteArrayWriter&) const {}

void AgentMessage::constructMessage(common::ByteArrayReader&) {}

std::string AgentMessage::getMessageName() const { return std::to_string(type_); }

std::vector<std::uint8_t> AgentMessage::toByteArray() const {
    common::ByteArrayWriter writer;
    try {
        writer.write(type_);
        constructByteArray(writer);
    } catch (const common::IOException&) {
        throw InvalidMessageException("The message data cannot be written!");
    }
    return writer.toByteArray();
}

void AgentMessage::fromByteArray(std::span<const std::uint8_t> data) {
    if (data.empty()) throw InvalidMessageException("Not enough message data to complete the message");
    // Replaces the type given at construction, so one class can serve several numbers. A one-byte
    // message then hands the body reader an empty span.
    type_ = data[0];
    try {
        common::ByteArrayReader reader(data.subspan(1));
        constructMessage(reader);
    } catch (const common::IOException&) {
        throw InvalidMessageException("The message data cannot be read!");
    }
}

}  // namespace quorlin::agent
