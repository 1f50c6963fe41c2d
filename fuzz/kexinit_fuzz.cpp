// SSH_MSG_KEXINIT from the fuzzer: the peer's ten name-lists read, checked and negotiated against
// the lists a client context offers, as the transport does with a server's offer; what is read
// must encode back to the same lists.
#include <array>
#include <memory>

#include "FuzzSupport.h"
#include "client/SshClientContext.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/KexNegotiation.h"

namespace {

using namespace quorlin;

// Builds the local offer on the first call and returns the same object for the rest of the run.
// The offer is encoded by generateKexInit and decoded again, so both sides of a negotiation come
// out of decodeKexInit in the same form.
const ssh::KexInitLists& ownLists() {
    static const ssh::KexInitLists lists = [] {
        auto context = std::make_shared<client::SshClientContext>(nullptr, common::SecurityLevel::WEAK);
        auto own = ssh::decodeKexInit(
            ssh::TransportProtocolHelper::generateKexInit(*context, true, ssh::EXT_INFO_CLIENT, ssh::STRICT_KEX_CLIENT));
        // The two markers passed above are not key-exchange methods. Left in the list, one that
        // the peer also names could be selected as the method.
        own.keyExchanges = ssh::withoutPseudoAlgorithms(own.keyExchanges);
        return own;
    }();
    return lists;
}

// Compares the ten name-lists as exact text, order included, and the first-packet flag. The cookie
// takes no part.
bool sameLists(const ssh::KexInitLists& a, const ssh::KexInitLists& b) {
    return a.keyExchanges == b.keyExchanges && a.publicKeys == b.publicKeys && a.ciphersCS == b.ciphersCS &&
           a.ciphersSC == b.ciphersSC && a.macsCS == b.macsCS && a.macsSC == b.macsSC &&
           a.compressionsCS == b.compressionsCS && a.compressionsSC == b.compressionsSC &&
           a.languagesCS == b.languagesCS && a.languagesSC == b.languagesSC &&
           a.firstKexPacketFollows == b.firstKexPacketFollows;
}

// The order matters because a throw skips everything after it: the first four lists are checked
// before any selection, while each MAC and compression list is checked just before its own.
void negotiate(const ssh::KexInitLists& remote) {
    const auto& local = ownLists();
    ssh::checkValidString("key exchange", remote.keyExchanges);
    ssh::checkValidString("public key", remote.publicKeys);
    ssh::checkValidString("client->server cipher", remote.ciphersCS);
    ssh::checkValidString("server->client cipher", remote.ciphersSC);
    (void)(remote.keyExchanges.find(ssh::STRICT_KEX_SERVER) != std::string::npos);
    const auto kex = ssh::selectNegotiatedComponent(local.keyExchanges, remote.keyExchanges);
    const auto key = ssh::selectNegotiatedComponent(local.publicKeys, remote.publicKeys);
    // Needs both selections above, and runs whether or not the peer set firstKexPacketFollows.
    // Only the call matters, as its result is dropped.
    ssh::isGuessRight(remote.keyExchanges, remote.publicKeys, kex, key);
    ssh::selectNegotiatedComponent(local.ciphersCS, remote.ciphersCS);
    ssh::selectNegotiatedComponent(local.ciphersSC, remote.ciphersSC);
    ssh::checkValidString("client->server hmac list", remote.macsCS);
    ssh::selectNegotiatedComponent(local.macsCS, remote.macsCS);
    ssh::checkValidString("server->client hmac list", remote.macsSC);
    ssh::selectNegotiatedComponent(local.macsSC, remote.macsSC);
    ssh::checkValidString("client->server compression list", remote.compressionsCS);
    ssh::selectNegotiatedComponent(local.compressionsCS, remote.compressionsCS);
    ssh::checkValidString("server->client compression list", remote.compressionsSC);
    ssh::selectNegotiatedComponent(local.compressionsSC, remote.compressionsSC);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Made here, outside refusesCleanly, so that an exception while building the local offer is
    // not mistaken for a refusal of some input.
    ownLists();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    fuzz::refusesCleanly([&] {
        const auto remote = ssh::decodeKexInit(payload);
        // Any sixteen bytes would do, since sameLists ignores the cookie.
        const std::array<std::uint8_t, 16> cookie{};
        fuzz::require(sameLists(ssh::decodeKexInit(ssh::encodeKexInit(cookie, remote)), remote),
                      "the lists read encode back to themselves");
        // Split before negotiate, which may throw first.
        for (const auto* list : {&remote.keyExchanges, &remote.publicKeys, &remote.ciphersCS, &remote.macsCS})
            ssh::splitNameList(*list);
        negotiate(remote);
    });
    return 0;
}
