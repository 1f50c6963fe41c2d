/*
 * Turns the peer's KEXINIT and our own into one chosen algorithm per purpose. The free functions
 * split, check and match comma-separated lists. performKeyExchange applies them in a fixed order:
 * key exchange and public key first, then the ciphers, then the MACs, which depend on the ciphers,
 * then compression. Results go into negotiated_ one by one under kexStateLock_, while our own
 * payload is read under sendLock_. A kind with no common name ends the exchange with an exception
 * after an event has been fired.
 */
#include "ssh/transport/KexNegotiation.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/util/DateTime.h"
#include "common/util/Text.h"
#include "ssh/SshContext.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/TransportEvents.h"
#include "ssh/transport/TransportProtocol.h"

namespace quorlin::ssh {

// The base class is built before the members, so the message is composed while both strings are
// still intact; they are moved from afterwards. The server's list is the peer's text and therefore
// goes through peerText with a limit.
NoCommonAlgorithmException::NoCommonAlgorithmException(std::string clientList, std::string serverList)
    : common::IOException("Failed to negotiate a transport component from " + clientList + " and " +
                          common::text::peerText(serverList, NAME_LIST_TEXT_LIMIT)),
      client_(std::move(clientList)),
      server_(std::move(serverList)) {}

namespace {
// Calls f with each name of the list, as splitNameList splits it, in one pass; stops early when f
// answers true (and answers true then).
template <typename F>
bool forEachName(std::string_view list, F&& f) {
    // A list without a comma is passed on whole and untrimmed, so " a" keeps its blank, while " a,
    // b" gives "a" and "b". An empty list yields one empty name, and "a,,b" yields an empty name
    // in the middle.
    if (list.find(',') == std::string_view::npos) return f(list);
    for (;;) {
        const auto comma = list.find(',');
        if (f(common::text::trimView(list.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::string_view firstName(std::string_view list) {
    std::string_view first;
    // Answering true at once stops the walk after the first name. The result is a view into the
    // caller's list and must not outlive it.
    forEachName(list, [&](std::string_view name) {
        first = name;
        return true;
    });
    return first;
}
}  // namespace

std::vector<std::string> splitNameList(std::string_view list) {
    std::vector<std::string> names;
    forEachName(list, [&](std::string_view name) {
        // The views are copied into strings, so the result does not depend on the list staying
        // alive.
        names.emplace_back(name);
        return false;
    });
    return names;
}

std::string selectNegotiatedComponent(const std::string& clientList, const std::string& serverList) {
    // The server's names are looked up, so a list of any length is read once.
    std::unordered_set<std::string_view> server;
    // The set holds views into serverList, which outlives it, so no name is copied.
    forEachName(serverList, [&](std::string_view name) {
        server.insert(name);
        return false;
    });
    std::string chosen;
    // The client's order decides, as RFC 4253 requires: with "a,b,c" from the client and "c,b"
    // from the server the result is "b", whatever the server prefers.
    if (forEachName(clientList, [&](std::string_view name) {
            if (!server.contains(name)) return false;
            chosen = name;
            return true;
        }))
        return chosen;
    throw NoCommonAlgorithmException(clientList, serverList);
}

std::string withoutPseudoAlgorithms(const std::string& keyExchangeList) {
    std::string out;
    forEachName(keyExchangeList, [&](std::string_view name) {
        // These names announce features and are no key exchange methods. Left in, one of them
        // could be chosen if the server's list happened to contain it.
        if (name == EXT_INFO_CLIENT || name == STRICT_KEX_CLIENT) return false;
        if (!out.empty()) out += ',';
        out += name;
        return false;
    });
    return out;
}

bool isGuessRight(const std::string& clientKeyExchanges, const std::string& serverKeyExchanges,
                  const std::string& clientPublicKeys, const std::string& serverPublicKeys) {
    return firstName(clientKeyExchanges) == firstName(serverKeyExchanges) &&
           firstName(clientPublicKeys) == firstName(serverPublicKeys);
}

const std::string& checkValidString(const std::string& label, const std::string& list) {
    // An empty list counts as only separators as well, since all_of is true for an empty range. "
    // , " is refused too, while ",a" passes because it holds a name.
    const bool onlySeparators = std::all_of(list.begin(), list.end(), [](char c) {
        return c == ',' || static_cast<unsigned char>(c) <= ' ';
    });
    if (onlySeparators)
        throw common::IOException("Client sent invalid " + label + " value '" + common::text::peerText(list, NAME_LIST_TEXT_LIMIT) + "'");
    return list;
}

// ---------------------------------------------------------------------------------------------
// The transport's handling of the peer's KEXINIT

void TransportProtocol::fireNegotiationFailure(const std::string& clientList, const std::string& serverList) {
    auto event = transportEvent(*this, common::EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT, true);
    event->addAttribute("LOCAL_COMPONENT_LIST", clientList);
    event->addAttribute("REMOTE_COMPONENT_LIST", serverList);
    common::EventServiceImplementation::getInstance().fireEvent(event);
}

bool TransportProtocol::usesIntegratedMac(const std::string& cipher, bool clientToServer) {
    // An empty name means no cipher to ask about, so the registry is not consulted.
    if (cipher.empty()) return false;
    auto& registry = clientToServer ? context_->supportedCiphersCS() : context_->supportedCiphersSC();
    return registry.getInstance(cipher)->isMAC();
}

void TransportProtocol::performKeyExchange(std::span<const std::uint8_t> payload) {
    // Does nothing if our line has already been posted, as it normally has by the time a KEXINIT
    // arrives.
    sendLocalIdentification();
    checkAlgorithms();
    // The start time is set just on entering the state. If our side began the exchange, its
    // earlier time stays; if the peer did, sendKeyExchangeInit below finds the state already set
    // and leaves this time alone.
    if (transportState_.exchange(KEY_EXCHANGE) != KEY_EXCHANGE) kexStartedAt_ = common::datetime::currentTimeMillis();
    {
        std::lock_guard<std::mutex> lock(kexStateLock_);
        // The payload is kept byte for byte, because the exchange hash of RFC 4253 covers both
        // KEXINIT payloads as they were sent.
        remoteKexInit_.assign(payload.begin(), payload.end());
    }
    // Names chosen so far stay chosen when a later kind fails.
    auto choose = [this](std::string NegotiatedAlgorithms::*field, const std::string& local, const std::string& remote) {
        std::string name;
        try {
            name = selectNegotiatedComponent(local, remote);
        } catch (const NoCommonAlgorithmException& e) {
            // Fired before kexStateLock_ is taken. That lock is not recursive, so a listener
            // called with it held would deadlock on reading state guarded by it.
            fireNegotiationFailure(e.clientList(), e.serverList());
            throw;
        }
        std::lock_guard<std::mutex> lock(kexStateLock_);
        negotiated_.*field = name;
        return name;
    };
    try {
        const KexInitLists remote = decodeKexInit(payload);
        // These four lists must hold a name whatever is chosen. The MAC and compression lists are
        // checked further down, the MAC ones just when they are needed.
        checkValidString("key exchange", remote.keyExchanges);
        checkValidString("public key", remote.publicKeys);
        checkValidString("client->server cipher", remote.ciphersCS);
        checkValidString("server->client cipher", remote.ciphersSC);
        // Strict key exchange is settled by the first exchange and holds for the connection, so
        // the server's name in a later KEXINIT changes nothing.
        if (!firstKexComplete_.load()) strictKex_ = remote.keyExchanges.find(STRICT_KEX_SERVER) != std::string::npos;

        // If the peer started the exchange, our KEXINIT is built here; if we did, the one already
        // sent is kept. The copy of localKexInit_ below depends on this call coming first.
        sendKeyExchangeInit();
        // Negotiate from the lists our KEXINIT actually carried (they differ from the context's
        // when its registries changed since, as with the "Isolate" setting).
        std::vector<std::uint8_t> ownKexInit;
        {
            // sendKeyExchangeInit fills localKexInit_ under the same lock, so the copy cannot
            // catch it half written.
            std::lock_guard<std::recursive_mutex> lock(sendLock_);
            ownKexInit = localKexInit_;
        }
        KexInitLists local = decodeKexInit(ownKexInit);
        local.keyExchanges = withoutPseudoAlgorithms(local.keyExchanges);
        if (common::Log::isDebugEnabled()) {
            using common::Log;
            Log::debug("Remote Key Exchanges: {}", common::text::peerText(remote.keyExchanges, NAME_LIST_TEXT_LIMIT));
            Log::debug("Remote Public Keys: {}", common::text::peerText(remote.publicKeys, NAME_LIST_TEXT_LIMIT));
            Log::debug("Remote Ciphers CS: {}", common::text::peerText(remote.ciphersCS, NAME_LIST_TEXT_LIMIT));
            Log::debug("Remote Ciphers SC: {}", common::text::peerText(remote.ciphersSC, NAME_LIST_TEXT_LIMIT));
            Log::debug("Remote Macs CS: {}", common::text::peerText(remote.macsCS, NAME_LIST_TEXT_LIMIT));
            Log::debug("Remote Macs SC: {}", common::text::peerText(remote.macsSC, NAME_LIST_TEXT_LIMIT));
            Log::debug("Remote Compression CS: {}", common::text::peerText(remote.compressionsCS, NAME_LIST_TEXT_LIMIT));
            Log::debug("Remote Compression SC: {}", common::text::peerText(remote.compressionsSC, NAME_LIST_TEXT_LIMIT));
            Log::debug("Lang: {}", common::text::peerText(remote.languagesSC, NAME_LIST_TEXT_LIMIT));
            Log::debug("First Packet Follows: {}", remote.firstKexPacketFollows);
            Log::debug("Local Key Exchanges: {}", local.keyExchanges);
            Log::debug("Local Public Keys: {}", local.publicKeys);
            Log::debug("Local Ciphers CS: {}", local.ciphersCS);
            Log::debug("Local Ciphers SC: {}", local.ciphersSC);
            Log::debug("Local Macs CS: {}", local.macsCS);
            Log::debug("Local Macs SC: {}", local.macsSC);
            Log::debug("Local Compression CS: {}", local.compressionsCS);
            Log::debug("Local Compression SC: {}", local.compressionsSC);
        }

        // Stores the name in negotiated_ and returns it. With no common name it throws, and
        // nothing below runs.
        const std::string kexName = choose(&NegotiatedAlgorithms::keyExchange, local.keyExchanges, remote.keyExchanges);
        std::shared_ptr<SshKeyExchange> method = context_->supportedKeyExchanges().getInstance(kexName);
        {
            std::lock_guard<std::mutex> lock(kexStateLock_);
            keyExchange_ = method;
        }
        const std::string keyName = choose(&NegotiatedAlgorithms::publicKey, local.publicKeys, remote.publicKeys);
        // This compares the first names, not the chosen ones. With "a,b" here and "b,a" from the
        // server, "a" is chosen, yet the guess is wrong and a packet that follows is dropped.
        const bool guessedRight =
            isGuessRight(local.keyExchanges, remote.keyExchanges, local.publicKeys, remote.publicKeys);
        // RFC 4253 section 7: a wrong guess means the packet that follows is to be ignored.
        ignoreNextKexPacket_ = remote.firstKexPacketFollows && !guessedRight;

        auto event = transportEvent(*this, common::EventCodes::EVENT_KEY_EXCHANGE_INIT, true);
        // The remote lists are reported as received, whereas the local key exchanges come without
        // the two pseudo-algorithms.
        event->addAttribute("REMOTE_KEY_EXCHANGES", remote.keyExchanges);
        event->addAttribute("LOCAL_KEY_EXCHANGES", local.keyExchanges);
        event->addAttribute("REMOTE_PUBLICKEYS", remote.publicKeys);
        event->addAttribute("LOCAL_PUBLICKEYS", local.publicKeys);
        event->addAttribute("REMOTE_CIPHERS_CS", remote.ciphersCS);
        event->addAttribute("LOCAL_CIPHERS_CS", local.ciphersCS);
        event->addAttribute("REMOTE_CIPHERS_SC", remote.ciphersSC);
        event->addAttribute("LOCAL_CIPHERS_SC", local.ciphersSC);
        event->addAttribute("REMOTE_CS_MACS", remote.macsCS);
        event->addAttribute("LOCAL_CS_MACS", local.macsCS);
        event->addAttribute("REMOTE_SC_MACS", remote.macsSC);
        event->addAttribute("LOCAL_SC_MACS", local.macsSC);
        event->addAttribute("REMOTE_CS_COMPRESSIONS", remote.compressionsCS);
        event->addAttribute("LOCAL_CS_COMPRESSIONS", local.compressionsCS);
        event->addAttribute("REMOTE_SC_COMPRESSIONS", remote.compressionsSC);
        event->addAttribute("LOCAL_SC_COMPRESSIONS", local.compressionsSC);
        common::EventServiceImplementation::getInstance().fireEvent(event);
        // The method is initialized once the key exchange and public key are settled, but before
        // ciphers, MACs and compression are chosen. A mismatch in those therefore ends an exchange
        // that has already been set up.
        initializeKeyExchange(*method, remote.firstKexPacketFollows, guessedRight);

        // Both ciphers have to be known before the MACs, because a cipher may bring its own
        // integrity check.
        const std::string cipherCS = choose(&NegotiatedAlgorithms::cipherCS, local.ciphersCS, remote.ciphersCS);
        const std::string cipherSC = choose(&NegotiatedAlgorithms::cipherSC, local.ciphersSC, remote.ciphersSC);
        auto chooseMac = [&](std::string NegotiatedAlgorithms::*field, const std::string& cipher, bool cs,
                             const std::string& localMacs, const std::string& remoteMacs, const char* label) {
            // With such a cipher the MAC lists of that direction are neither checked nor matched,
            // so a server that sends an empty one there still connects. The two directions are
            // independent: one may end with IMPLICIT_MAC and the other with a named MAC.
            if (usesIntegratedMac(cipher, cs)) {
                std::lock_guard<std::mutex> lock(kexStateLock_);
                negotiated_.*field = IMPLICIT_MAC;
                return;
            }
            checkValidString(label, remoteMacs);
            choose(field, localMacs, remoteMacs);
        };
        chooseMac(&NegotiatedAlgorithms::macCS, cipherCS, true, local.macsCS, remote.macsCS, "client->server hmac list");
        chooseMac(&NegotiatedAlgorithms::macSC, cipherSC, false, local.macsSC, remote.macsSC, "server->client hmac list");
        checkValidString("client->server compression list", remote.compressionsCS);
        choose(&NegotiatedAlgorithms::compressionCS, local.compressionsCS, remote.compressionsCS);
        checkValidString("server->client compression list", remote.compressionsSC);
        choose(&NegotiatedAlgorithms::compressionSC, local.compressionsSC, remote.compressionsSC);

        if (common::Log::isDebugEnabled()) {
            using common::Log;
            // A single snapshot is logged instead of reading negotiated_ field by field.
            const auto n = getNegotiatedAlgorithms();
            Log::debug("Negotiated Key Exchange: {}", n.keyExchange);
            Log::debug("Negotiated Public Key: {}", n.publicKey);
            Log::debug("Negotiated Cipher CS: {}", n.cipherCS);
            Log::debug("Negotiated Cipher SC: {}", n.cipherSC);
            Log::debug("Negotiated Mac CS: {}", n.macCS);
            Log::debug("Negotiated Mac SC: {}", n.macSC);
            Log::debug("Negotiated Compression CS: {}", n.compressionCS);
            Log::debug("Negotiated Compression SC: {}", n.compressionSC);
        }
    } catch (const common::SshException& e) {
        if (e.getCause()) common::printErrorChain(e.getCause());
        common::EventServiceImplementation::getInstance().fireEvent(
            transportEvent(*this, common::EventCodes::EVENT_KEY_EXCHANGE_FAILURE, true));
        // Callers get an IOException that keeps the original exception as its cause, so the reason
        // is still there for the error chain. "null" stands in when the original has no message.
        throw common::IOException("Unexpected protocol termination: " + e.getMessage().value_or("null"),
                                  std::current_exception());
    }
}

}  // namespace quorlin::ssh
