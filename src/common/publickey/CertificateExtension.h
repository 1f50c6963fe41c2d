// The extensions and critical options of an OpenSSH certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::common {

// Name and optional data of one extension. Both are set by the protected constructor and have no
// setter, so objects come from the subclasses and keep their content while shared pointers to them
// are passed around.
class CertificateExtension {
public:
    static constexpr const char* NO_PRESENCE_REQUIRED = "no-presence-required";
    static constexpr const char* PERMIT_X11_FORWARDING = "permit-X11-forwarding";
    static constexpr const char* PERMIT_AGENT_FORWARDING = "permit-agent-forwarding";
    static constexpr const char* PERMIT_PORT_FORWARDING = "permit-port-forwarding";
    static constexpr const char* PERMIT_PTY = "permit-pty";
    static constexpr const char* PERMIT_USER_RC = "permit-user-rc";
    static constexpr const char* FORCE_COMMAND = "force-command";
    static constexpr const char* SOURCE_ADDRESS = "source-address";

    virtual ~CertificateExtension() = default;
    const std::string& getName() const { return name_; }
    // The value as stored: none for flags (written as an empty string).
    const std::optional<std::vector<std::uint8_t>>& getStoredValue() const { return value_; }
    // Overridden by NamedCertificateExtension alone; the other classes carry data, even if it is
    // empty.
    virtual bool isFlag() const { return false; }

    // The class for a name: a flag for the six permission names (any data dropped), a string
    // extension for "force-command" and "source-address", a default extension otherwise.
    static std::shared_ptr<CertificateExtension> createKnownExtension(const std::string& name,
                                                                      const std::vector<std::uint8_t>& data);

protected:
    CertificateExtension(std::string name, std::optional<std::vector<std::uint8_t>> value)
        : name_(std::move(name)), value_(std::move(value)) {}

private:
    std::string name_;
    // No value and an empty value differ: a flag holds nullopt, while a string or default
    // extension made from empty data holds an empty vector.
    std::optional<std::vector<std::uint8_t>> value_;
};

// An extension whose presence is its whole meaning, hence no value.
class NamedCertificateExtension : public CertificateExtension {
public:
    explicit NamedCertificateExtension(std::string name) : CertificateExtension(std::move(name), std::nullopt) {}
    bool isFlag() const override { return true; }
};

// Keeps the bytes as given, without decoding or checking them, so whoever reads the command or
// address has to interpret them.
class StringCertificateExtension : public CertificateExtension {
public:
    StringCertificateExtension(std::string name, std::vector<std::uint8_t> data)
        : CertificateExtension(std::move(name), std::move(data)) {}
};

// Holds an extension under a name that createKnownExtension does not list; name and bytes stay
// unchanged.
class DefaultCertificateExtension : public CertificateExtension {
public:
    DefaultCertificateExtension(std::string name, std::vector<std::uint8_t> data)
        : CertificateExtension(std::move(name), std::move(data)) {}
};

// Unlike an extension, an option has a value in every case, possibly an empty one. It shares no
// base class with CertificateExtension, so the two cannot be mixed in one list.
class CriticalOption {
public:
    static constexpr const char* FORCE_COMMAND = "force-command";
    static constexpr const char* SOURCE_ADDRESS = "source-address";

    CriticalOption(std::string name, std::vector<std::uint8_t> data) : name_(std::move(name)), value_(std::move(data)) {}
    const std::string& getName() const { return name_; }
    const std::vector<std::uint8_t>& getStoredValue() const { return value_; }
    // The name selects nothing here: known and unknown options get the same class, and a caller
    // that treats them differently must compare names itself.
    static std::shared_ptr<CriticalOption> createKnownOption(const std::string& name,
                                                             const std::vector<std::uint8_t>& data) {
        return std::make_shared<CriticalOption>(name, data);
    }

private:
    std::string name_;
    std::vector<std::uint8_t> value_;
};

}  // namespace quorlin::common
