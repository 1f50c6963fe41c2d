// Whether and how connection settings reach a server through a proxy.
#pragma once

#include <array>

namespace quorlin::common {

enum class ProxyType { NONE, SOCKS4, SOCKS5, HTTP };

struct ProxyTypes {
    // All four kinds in declaration order, as a new array.
    static std::array<ProxyType, 4> values() {
        return {ProxyType::NONE, ProxyType::SOCKS4, ProxyType::SOCKS5, ProxyType::HTTP};
    }
    static const char* name(ProxyType t) {
        switch (t) {
            case ProxyType::NONE: return "NONE";
            case ProxyType::SOCKS4: return "SOCKS4";
            case ProxyType::SOCKS5: return "SOCKS5";
            case ProxyType::HTTP: return "HTTP";
        }
        return "NONE";
    }
};

}  // namespace quorlin::common
