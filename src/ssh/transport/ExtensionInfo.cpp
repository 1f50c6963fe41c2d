// SSH_MSG_EXT_INFO is taken only where RFC 8308 puts it: as the server's first packet after its
// first NEWKEYS (applied once that exchange has completed, so only after the host key has been
// verified) and right before USERAUTH_SUCCESS. Anywhere else it is answered UNIMPLEMENTED and
// neither read nor kept.
#include "common/logger/Log.h"
#include "common/policy/SignaturePolicy.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Text.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/ExtensionInfo.h"
#include "ssh/transport/KexNegotiation.h"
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
            if (Log::isDebugEnabled()) Log::debug("Remote side supports the signature algorithms {}", common::text::peerText(value, NAME_LIST_TEXT_LIMIT));
        } else if (name == "no-flow-control") {
            if (Log::isDebugEnabled()) Log::debug("Remote side requested no flow control");
        } else if (name == "accept-channels") {
            if (Log::isDebugEnabled()) Log::debug("Remote side accepts the following channels {}", common::text::peerText(value, NAME_LIST_TEXT_LIMIT));
        } else if (name == "elevation") {
            if (Log::isDebugEnabled()) Log::debug("Remote side requested elevation value of {}", common::text::peerText(value, NAME_LIST_TEXT_LIMIT));
        } else if (name == "delay-compression") {
            if (Log::isDebugEnabled()) Log::debug("Remote side supports compression re-negotiation");
        } else if (Log::isDebugEnabled()) {
            Log::debug("Remote side reported unsupported element {} in ext-info with a value of {}",
                       common::text::peerText(name), common::text::peerText(value, NAME_LIST_TEXT_LIMIT));
        }
    }
}

void processExtensionInfo(std::shared_ptr<common::SignaturePolicy>& policy, std::span<const std::uint8_t> payload) {
    applyExtensionInfo(policy, readExtensionInfo(payload));
}

void TransportProtocol::receiveExtensionInfo(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo) {
    if (newKeysReceived_.load() && incomingPacketsTotal_.load() == extInfoPacket_) {
        // The first packet after the server's first NEWKEYS: taken, but applied only once the
        // exchange has completed (host key verified), which may come with our own NEWKEYS later.
        Extensions extensions = readExtensionInfo(payload);
        {
            std::lock_guard<std::mutex> lock(kexStateLock_);
            if (!firstKexComplete_.load()) {
                if (Log::isDebugEnabled()) Log::debug("Holding SSH_MSG_EXT_INFO until the host key has been verified");
                heldExtensions_ = std::move(extensions);
                return;
            }
        }
        applyServerExtensions(extensions);
        return;
    }
    if (firstKexComplete_.load() && !authExtInfoTaken_) {
        // Perhaps the one a server may send right before USERAUTH_SUCCESS: it counts only if the
        // next packet is that, so it is kept for one packet.
        Extensions extensions = readExtensionInfo(payload);
        if (authExtInfo_) replyUnimplemented(authExtInfo_->sequenceNo);
        authExtInfo_ = HeldExtensionInfo{std::move(extensions), sequenceNo};
        return;
    }
    // Anywhere else it is no extension negotiation: a server, or a man in the middle before the
    // keys are in force, could otherwise rewrite what the client believes the server accepts.
    if (Log::isDebugEnabled()) Log::debug("Ignoring SSH_MSG_EXT_INFO where no extension information may come");
    replyUnimplemented(sequenceNo);
}

void TransportProtocol::takeAuthExtensionInfo(int nextMessageId) {
    HeldExtensionInfo held = std::move(*authExtInfo_);
    authExtInfo_.reset();
    auto service = getActiveService();
    if (nextMessageId == SshMessages::SSH_MSG_USERAUTH_SUCCESS && service && service->takesAuthenticationSuccess()) {
        authExtInfoTaken_ = true;
        applyServerExtensions(held.extensions);
        return;
    }
    if (Log::isDebugEnabled()) Log::debug("Ignoring SSH_MSG_EXT_INFO that did not come right before USERAUTH_SUCCESS");
    replyUnimplemented(held.sequenceNo);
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
