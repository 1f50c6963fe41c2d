// The signature algorithms that the peer is known to accept. Replaced as a whole (a new object)
// when the peer announces its list, so readers see either the old or the new set.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/policy/Policy.h"

namespace quorlin::common {

class SignaturePolicy : public Policy {
public:
    class SignaturePolicyBuilder {
    public:
        // Takes over the policy's names (replacing the builder's) and its flag.
        SignaturePolicyBuilder& fromPolicy(const SignaturePolicy& policy);
        // Replaces the builder's names with the given ones.
        SignaturePolicyBuilder& withSupportedSignatures(const std::vector<std::string>& names);
        SignaturePolicyBuilder& withSupportedSignatures(const std::set<std::string>& names);
        // Adds the given names to those already held.
        SignaturePolicyBuilder& addSupportedSignatures(const std::vector<std::string>& names);
        SignaturePolicy build() const { return SignaturePolicy(names_, flag_); }

    private:
        std::set<std::string> names_;
        bool flag_ = false;
    };

    SignaturePolicy() = default;
    explicit SignaturePolicy(const std::vector<std::string>& names) : names_(names.begin(), names.end()) {}
    explicit SignaturePolicy(const std::set<std::string>& names) : names_(names) {}
    SignaturePolicy(const std::vector<std::string>& names, bool flag)
        : names_(names.begin(), names.end()), flag_(flag) {}
    SignaturePolicy(const std::set<std::string>& names, bool flag) : names_(names), flag_(flag) {}

    // The names in character order; read-only.
    const std::set<std::string>& getSupportedSignatures() const noexcept { return names_; }
    bool getFlag() const noexcept { return flag_; }

private:
    std::set<std::string> names_;
    bool flag_ = false;
};

}  // namespace quorlin::common
