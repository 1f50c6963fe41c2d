/*
 * Translates between a KEXINIT payload and its ten name-lists, and builds the client's own offer.
 * generateKexInit fills the lists from the context's registries and preferences, then
 * encodeKexInit puts them behind a random cookie. decodeKexInit reverses this, and
 * performKeyExchange uses it for the peer's payload as well as for our own.
 */
#include "common/ssh/components/ComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "ssh/SshContext.h"
#include "ssh/SshMessages.h"
#include "ssh/transport/KexInit.h"

namespace quorlin::ssh {

namespace {
// The "none" cipher and MAC stay registered but are offered only when the direction's preferred
// algorithm is "none" itself: a server that offers nothing else would otherwise get our
// passwords and data in the clear, or without integrity, without anyone having asked for it.
std::vector<std::string> leaveOutNone(const std::string& preferred) {
    // The result is the list of names to leave out, so an empty one lets "none" into the offer.
    if (preferred == "none") return {};
    return {"none"};
}
}  // namespace

std::vector<std::uint8_t> encodeKexInit(std::span<const std::uint8_t, 16> cookie, const KexInitLists& l) {
    common::ByteArrayWriter w(512);
    w.write(SshMessages::SSH_MSG_KEXINIT);
    w.write(cookie);
    // The lists carry no tag on the wire and are told apart by position alone. This order must
    // stay the same as in decodeKexInit, or one list would be read as another.
    for (const std::string* s : {&l.keyExchanges, &l.publicKeys, &l.ciphersCS, &l.ciphersSC, &l.macsCS, &l.macsSC,
                                 &l.compressionsCS, &l.compressionsSC, &l.languagesCS, &l.languagesSC})
        w.writeString(*s);
    w.writeBoolean(l.firstKexPacketFollows);
    // The reserved uint32 that ends the payload; decodeKexInit does not read it.
    w.writeInt(0);
    return w.toByteArray();
}

KexInitLists decodeKexInit(std::span<const std::uint8_t> payload) {
    common::ByteArrayReader r(payload);
    // One byte of message number and sixteen of cookie come before the first list.
    r.skip(17);
    KexInitLists l;
    for (std::string* s : {&l.keyExchanges, &l.publicKeys, &l.ciphersCS, &l.ciphersSC, &l.macsCS, &l.macsSC,
                           &l.compressionsCS, &l.compressionsSC, &l.languagesCS, &l.languagesSC})
        *s = r.readString();
    const int follows = r.read();
    l.firstKexPacketFollows = follows != 0;  // -1 (the payload ended) counts as set
    return l;
}

std::vector<std::uint8_t> TransportProtocolHelper::generateKexInit(SshContext& context, bool, const std::string& extInfo,
                                                                  const std::string& strictKex) {
    KexInitLists l;
    l.keyExchanges = context.supportedKeyExchanges().createDelimitedList(context.getPreferredKeyExchange());
    // The pseudo-algorithms go last so that the first name stays a real method, which is what a
    // guessed first packet is based on. An empty argument adds neither a name nor a comma.
    // performKeyExchange strips both names again before it negotiates.
    if (!extInfo.empty()) l.keyExchanges += "," + extInfo;
    if (!strictKex.empty()) l.keyExchanges += "," + strictKex;
    l.publicKeys = context.getSupportedPublicKeys();
    // Each direction is judged by its own preference: preferring "none" from client to server does
    // not put it into the server-to-client list.
    l.ciphersCS = context.supportedCiphersCS().createDelimitedList(context.getPreferredCipherCS(),
                                                                   leaveOutNone(context.getPreferredCipherCS()));
    l.ciphersSC = context.supportedCiphersSC().createDelimitedList(context.getPreferredCipherSC(),
                                                                   leaveOutNone(context.getPreferredCipherSC()));
    l.macsCS = context.supportedMacsCS().createDelimitedList(context.getPreferredMacCS(),
                                                             leaveOutNone(context.getPreferredMacCS()));
    l.macsSC = context.supportedMacsSC().createDelimitedList(context.getPreferredMacSC(),
                                                             leaveOutNone(context.getPreferredMacSC()));
    l.compressionsCS = context.supportedCompressionsCS().createDelimitedList(context.getPreferredCompressionCS());
    l.compressionsSC = context.supportedCompressionsSC().createDelimitedList(context.getPreferredCompressionSC());
    std::array<std::uint8_t, 16> cookie{};
    // A new cookie is drawn on each call, which keeps the payload, and with it the exchange hash,
    // from being the same for two exchanges with equal lists.
    common::ComponentManager::getInstance().getRND()->nextBytes(cookie);
    return encodeKexInit(cookie, l);
}

}  // namespace quorlin::ssh
