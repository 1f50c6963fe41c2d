/*
 * Fills the builder of SignaturePolicy: the with calls replace the names held, the add call
 * extends them, and build() copies names and flag into a new policy, so a policy already built
 * stays as it is when the builder is used again.
 */
#include "common/policy/SignaturePolicy.h"

namespace quorlin::common {

SignaturePolicy::SignaturePolicyBuilder& SignaturePolicy::SignaturePolicyBuilder::fromPolicy(const SignaturePolicy& policy) {
    withSupportedSignatures(policy.getSupportedSignatures());
    // The builder has no setter for the flag, so this copy is its one way to become true.
    flag_ = policy.getFlag();
    return *this;
}

SignaturePolicy::SignaturePolicyBuilder& SignaturePolicy::SignaturePolicyBuilder::withSupportedSignatures(
    const std::vector<std::string>& names) {
    names_.clear();
    names_.insert(names.begin(), names.end());
    return *this;
}

SignaturePolicy::SignaturePolicyBuilder& SignaturePolicy::SignaturePolicyBuilder::withSupportedSignatures(
    const std::set<std::string>& names) {
    names_ = names;
    return *this;
}

SignaturePolicy::SignaturePolicyBuilder& SignaturePolicy::SignaturePolicyBuilder::addSupportedSignatures(
    const std::vector<std::string>& names) {
    names_.insert(names.begin(), names.end());
    return *this;
}

}  // namespace quorlin::common
