// What a server announces before it has proved its host key is read at once (a malformed message
// still ends the connection there) but applied by the transport only when the first key exchange
// has completed.
#include "common/logger/Log.h"
#include "common/policy/SignaturePolicy.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"
#include "ssh/SshContext.h"
#include "ssh/transport/ExtensionInfo.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::ssh {

using common::Log;

Extensions readExtensionInfo(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader reader(payload);
    reader.skip(1);
    const auto count = static_cast<std::int32_t>(reader.readInt());
    if (Log::isDebugEnabled()) Log::debug("Server supports {} extensions", count);
    Extensions extensions;
    for (std::int32_t i = 0; i < count; ++i) {
        std::string name = reader.readString();
        std::string value = reader.readString();
        extensions.emplace_back(std::move(name), std::move(value));
    }
    return extensions;
}

void applyExtensionInfo(std::shared_ptr<common::SignaturePolicy>& policy, const Extensions& extensions) {
    for (const auto& [name, value] : extensions) {
        if (name == "server-sig-algs") {
            common::SignaturePolicy::SignaturePolicyBuilder builder;
            if (policy) builder.fromPolicy(*policy);
            // Empty pieces at the end are dropped, others kept.
            auto names = common::text::split(value, ",", true);
            while (!names.empty() && names.back().empty()) names.pop_back();
            builder.withSupportedSignatures(names);
            policy = std::make_shared<common::SignaturePolicy>(builder.build());
            if (Log::isDebugEnabled()) Log::debug("Remote side supports the signature algorithms {}", common::text::escapeControls(value));
        } else if (name == "no-flow-control") {
            if (Log::isDebugEnabled()) Log::debug("Remote side requested no flow control");
        } else if (name == "accept-channels") {
            if (Log::isDebugEnabled()) Log::debug("Remote side accepts the following channels {}", common::text::escapeControls(value));
        } else if (name == "elevation") {
            if (Log::isDebugEnabled()) Log::debug("Remote side requested elevation value of {}", common::text::escapeControls(value));
        } else if (name == "delay-compression") {
            if (Log::isDebugEnabled()) Log::debug("Remote side supports compression re-negotiation");
        } else if (Log::isDebugEnabled()) {
            Log::debug("Remote side reported unsupported element {} in ext-info with a value of {}",
                       common::text::escapeControls(name), common::text::escapeControls(value));
        }
    }
}

void processExtensionInfo(std::shared_ptr<common::SignaturePolicy>& policy, std::span<const std::uint8_t> payload) {
    applyExtensionInfo(policy, readExtensionInfo(payload));
}

void TransportProtocol::receiveExtensionInfo(std::span<const std::uint8_t> payload) {
    Extensions extensions = readExtensionInfo(payload);
    {
        std::lock_guard<std::mutex> lock(kexStateLock_);
        if (!firstKexComplete_.load()) {
            if (Log::isDebugEnabled()) Log::debug("Holding SSH_MSG_EXT_INFO until the host key has been verified");
            heldExtensions_.insert(heldExtensions_.end(), extensions.begin(), extensions.end());
            return;
        }
    }
    applyServerExtensions(extensions);
}

void TransportProtocol::markFirstKexComplete() {
    Extensions held;
    {
        std::lock_guard<std::mutex> lock(kexStateLock_);
        firstKexComplete_ = true;
        held.swap(heldExtensions_);
    }
    applyServerExtensions(held);
}

// The server's list is this connection's alone; it starts from the context's policy, whose strict
// flag it keeps.
void TransportProtocol::applyServerExtensions(const Extensions& extensions) {
    std::lock_guard<std::mutex> lock(signaturePolicyLock_);
    auto policy = serverSignaturePolicy_ ? serverSignaturePolicy_ : context_->getPolicy<common::SignaturePolicy>();
    const auto before = policy;
    applyExtensionInfo(policy, extensions);
    if (policy != before) serverSignaturePolicy_ = std::move(policy);
}

std::shared_ptr<common::SignaturePolicy> TransportProtocol::getServerSignaturePolicy() const {
    {
        std::lock_guard<std::mutex> lock(signaturePolicyLock_);
        if (serverSignaturePolicy_) return serverSignaturePolicy_;
    }
    return context_->getPolicy<common::SignaturePolicy>();
}

}  // namespace quorlin::ssh
