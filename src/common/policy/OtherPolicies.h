// Policies of server-side features. They are part of the library; no component of the client
// asks for them, so they carry their settings and defaults only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/policy/Policy.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/util/UnsignedInteger32.h"

namespace quorlin::common {

// Groups small settings holders for authentication, file systems, key exchange, scp, shells and
// security levels. Their values come from member initialisers or constructors and are read through
// getters; only the authentication strategy has a setter. Most build on Permissions, and the shell
// policy also hands it a starting mask, while the class loader and security policies stand apart
// with virtual destructors of their own. Nothing here locks.
enum class RequiredAuthenticationStrategy { ONCE_PER_CONNECTION, ONCE_PER_AUTHENTICATION_ATTEMPT };

// Written out by hand in declaration order, so a new strategy has to be added here as well.
inline std::vector<RequiredAuthenticationStrategy> requiredAuthenticationStrategies() {
    return {RequiredAuthenticationStrategy::ONCE_PER_CONNECTION,
            RequiredAuthenticationStrategy::ONCE_PER_AUTHENTICATION_ATTEMPT};
}

// Starts with no required authentications and no banner; an absent banner is distinct from an
// empty one.
class AuthenticationPolicy : public Permissions {
public:
    RequiredAuthenticationStrategy getRequiredAuthenticationStrategy() const { return strategy_; }
    void setRequiredAuthenticationStrategy(RequiredAuthenticationStrategy s) { strategy_ = s; }
    const std::vector<std::string>& getRequiredAuthentications() const { return required_; }
    const std::optional<std::string>& getBannerMessage() const { return banner_; }

private:
    RequiredAuthenticationStrategy strategy_ = RequiredAuthenticationStrategy::ONCE_PER_CONNECTION;
    std::vector<std::string> required_;
    std::optional<std::string> banner_;
};

// Names the lookup context through which named types are resolved; there is one, the process's.
class ClassLoaderPolicy {
public:
    virtual ~ClassLoaderPolicy() = default;
    const std::string& getLookupContext() const { return context_; }

private:
    std::string context_ = "default";
};

class FileSystemPolicy : public Permissions {
public:
    // Sets only the transfer size and the filter; the other members keep the defaults given below.
    FileSystemPolicy();

    const std::set<std::string>& getSupportedExtensions() const { return extensions_; }
    UnsignedInteger32 getMaxConcurrentTransfers() const { return maxTransferSize_; }
    UnsignedInteger32 getSftpMaxPacketSize() const { return maxPacketSize_; }
    const std::string& getCharset() const { return charset_; }
    const std::optional<std::string>& getHomeDirectory() const { return home_; }
    const std::string& getOldDatePattern() const { return oldDatePattern_; }
    const std::string& getRecentDatePattern() const { return recentDatePattern_; }
    const std::vector<std::string>& getRoots() const { return roots_; }
    // There are two layers to check before a call: the optional may be empty, and so may the
    // function in it, which would then throw std::bad_function_call. The constructor fills both.
    const std::optional<std::function<bool(const std::string&)>>& getExtensionFilter() const { return filter_; }

private:
    std::set<std::string> extensions_;
    UnsignedInteger32 maxTransferSize_;
    // 128 KiB, that is 128 * 1024.
    UnsignedInteger32 maxPacketSize_{131072};
    std::string charset_ = "UTF-8";
    std::optional<std::string> home_;
    // The doubled space makes this pattern 12 characters long, the same as the recent one, so
    // dates of both kinds take equal width.
    std::string oldDatePattern_ = "MMM dd  yyyy";
    std::string recentDatePattern_ = "MMM dd HH:mm";
    std::vector<std::string> roots_;
    std::optional<std::function<bool(const std::string&)>> filter_;
};

// Adds no settings; it only gives key exchange a policy type of its own.
class KeyExchangePolicy : public Permissions {};

class ScpPolicy : public Permissions {
public:
    const std::string& getCharset() const { return charset_; }

private:
    std::string charset_ = "UTF-8";
};

class ShellPolicy : public Permissions {
public:
    // Each constant is a separate bit, so they can be combined with "|"; all three together make
    // 0x7000.
    static constexpr std::uint64_t EXEC = 0x1000;
    static constexpr std::uint64_t SHELL = 0x2000;
    static constexpr std::uint64_t SUBSYSTEM = 0x4000;

    // Starts with all three kinds of session request permitted.
    ShellPolicy() : Permissions(EXEC | SHELL | SUBSYSTEM) {}
    const std::optional<std::string>& getTerminalType() const { return terminal_; }
    UnsignedInteger32 getSessionMaxWindowSize() const { return maxWindow_; }
    UnsignedInteger32 getSessionMaxPacketSize() const { return maxPacket_; }

private:
    std::optional<std::string> terminal_;
    // 1000 * 1024 bytes, slightly less than 1 MiB (1048576).
    UnsignedInteger32 maxWindow_{1024000};
    UnsignedInteger32 maxPacket_{131072};
};

// Interface of the security-level policies.
class SecurityPolicy {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~SecurityPolicy() = default;
    virtual SecurityLevel getMinimumSecurityLevel() const = 0;
};

class DefaultSecurityPolicy : public SecurityPolicy {
public:
    // Explicit, so a bare SecurityLevel never turns into a policy unnoticed; the level has no
    // setter afterwards.
    explicit DefaultSecurityPolicy(SecurityLevel minimum) : minimum_(minimum) {}
    SecurityLevel getMinimumSecurityLevel() const override { return minimum_; }

private:
    SecurityLevel minimum_;
};

}  // namespace quorlin::common
