/*
 * Converts key constraints to and from tagged bytes: a code, then a value whose size depends on
 * that code. The reading constructor starts from the field defaults and overwrites those whose
 * codes appear, so what toByteArray writes can be read back.
 */
#include "agent/rfc/KeyConstraints.h"

#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"

namespace quorlin::agent {

KeyConstraints::KeyConstraints(common::ByteArrayReader& reader) {
    while (reader.available() > 0) {
        const int code = reader.read();
        switch (code) {
            case SSH_AGENT_CONSTRAINT_TIMEOUT:
                lifetime = reader.readUINT32();
                break;
            case SSH_AGENT_CONSTRAINT_USE_LIMIT:
                useLimit = reader.readUINT32();
                break;
            case SSH_AGENT_CONSTRAINT_FORWARDING_STEPS:
                forwardingSteps = reader.readUINT32();
                break;
            case SSH_AGENT_CONSTRAINT_FORWARDING_PATH:
                forwardingPath = reader.readString("UTF-8");
                break;
            case SSH_AGENT_CONSTRAINT_SSH1_COMPAT:
            // Both flags share one reading, and the conditional below selects the field to assign.
            // The bytes 96 01 set flag150, since 0x96 is 150; any value other than 0 counts as
            // set.
            case SSH_AGENT_CONSTRAINT_NEED_USER_VERIFICATION: {
                // A flag without its value byte is data cut short, not a set flag.
                const int value = reader.read();
                if (value < 0) throw common::EOFException();
                (code == SSH_AGENT_CONSTRAINT_SSH1_COMPAT ? flag150 : flag151) = value != 0;
                break;
            }
            default:
                break;
        }
    }
}

// Defaults are written too. The numbers take 5 bytes each, an empty path 5 and the flags 2 each:
// 15 + 5 + 4 = 24.
std::vector<std::uint8_t> KeyConstraints::toByteArray() const {
    common::ByteArrayWriter w;
    w.write(SSH_AGENT_CONSTRAINT_TIMEOUT);
    w.writeUINT32(lifetime);
    w.write(SSH_AGENT_CONSTRAINT_USE_LIMIT);
    w.writeUINT32(useLimit);
    w.write(SSH_AGENT_CONSTRAINT_FORWARDING_STEPS);
    w.writeUINT32(forwardingSteps);
    w.write(SSH_AGENT_CONSTRAINT_FORWARDING_PATH);
    w.writeString(forwardingPath, "UTF-8");
    w.write(SSH_AGENT_CONSTRAINT_SSH1_COMPAT);
    w.writeBoolean(flag150);
    w.write(SSH_AGENT_CONSTRAINT_NEED_USER_VERIFICATION);
    w.writeBoolean(flag151);
    return w.toByteArray();
}

bool KeyConstraints::isDefault() const {
    // Must cover every field, because OpenSshAgentAddKey sends no constraints when this is true.
    return lifetime.longValue() == 0 && useLimit.longValue() == UNLIMITED && forwardingSteps.longValue() == UNLIMITED &&
           forwardingPath.empty() && !flag150 && !flag151;
}

}  // namespace quorlin::agent
