// The vocabulary of forwarding requests.
#pragma once

#include <string>
#include <vector>

namespace quorlin::common {

class ForwardingRequest {
public:
    enum class ForwardingRole { BIND, CONNECT };
    enum class ForwardingType { LOCAL, REMOTE };
    enum class Protocol { TCP, DOMAIN_SOCKETS };

    // Every constant of each enumeration in declaration order, as a fresh copy on every call.
    static std::vector<ForwardingRole> forwardingRoles() { return {ForwardingRole::BIND, ForwardingRole::CONNECT}; }
    static std::vector<ForwardingType> forwardingTypes() { return {ForwardingType::LOCAL, ForwardingType::REMOTE}; }
    static std::vector<Protocol> protocols() { return {Protocol::TCP, Protocol::DOMAIN_SOCKETS}; }

    static const char* name(ForwardingRole v) { return v == ForwardingRole::BIND ? "BIND" : "CONNECT"; }
    static const char* name(ForwardingType v) { return v == ForwardingType::LOCAL ? "LOCAL" : "REMOTE"; }
    static const char* name(Protocol v) { return v == Protocol::TCP ? "TCP" : "DOMAIN_SOCKETS"; }

    // The key under which the forwarding registry keeps the handles of one forwarding type.
    static std::string key(ForwardingType type) {
        return std::string("com.quorlin.common.forwarding.ForwardingRequest$ForwardingType.") + name(type);
    }
};

}  // namespace quorlin::common
