// The client against a scripted server for what real servers never send: banners beyond the
// bounds, messages that strict key exchange forbids, malformed packets, a wrong guess, keys and
// signatures that do not match the negotiation, a host key that changes at a re-key, an all-zero
// shared secret and authentication replies nobody asked for.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "client/ClientFixtures.h"
#include "client/TransportProtocolClient.h"
#include "client/auth/AuthenticationProtocolClient.h"
#include "client/auth/KeyboardInteractiveAuthenticator.h"
#include "common/policy/SignaturePolicy.h"
#include "common/ssh/components/LogCapture.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/SshRsaPublicKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "ssh/connection/Connection.h"
#include "ssh/transport/TransportProtocol.h"
#include "support/Latch.h"
#include "support/Errors.h"
#include "support/Bytes.h"
#include "support/ScriptedSshServer.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

// Host keys made once per process; "ed25519#2" is a second key of the type.
const common::SshKeyPair& hostKey(const std::string& name = "ed25519", int bits = 0) {
    // The map keeps its nodes in place when later keys are added, so a reference handed out
    // earlier stays valid while other names are inserted. Callers keep such references, or pairs
    // built from them, for the length of a test.
    static std::map<std::string, common::SshKeyPair> keys;
    // Scripts ask for keys from the server's thread while the test body may ask too. The lock
    // covers the lookup and the generation; the reference is used after it is released, which
    // works because an entry is not changed again once it holds a key.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    auto& k = keys[name];
    // The part before '#' is the key type: "ssh-rsa#512" generates an "ssh-rsa" key, and a name
    // without '#' is taken whole, since substr accepts npos as the length. The bits count only on
    // the first call for a name; a later call with other bits gets the key already made.
    if (!k.getPublicKey()) k = common::SshKeyPairGenerator::generateKeyPair(name.substr(0, name.find('#')), bits);
    return k;
}

// Reads what the client sends until its SSH_MSG_DISCONNECT: the reason and the text, and the
// message numbers it sent before.
struct Disconnect {
    // An SSH reason code. The tests below expect 2 (protocol error), 3 (key exchange failed), 9
    // (host key not verifiable) and 11 (by application); 0 means that no disconnect was read.
    int reason = 0;
    std::string text;
    std::vector<int> before;
};

// True when the payload is SSH_MSG_DISCONNECT, which is then read into `d`; the number of any
// other message is added to `d.before`.
bool isDisconnect(const std::vector<std::uint8_t>& p, Disconnect& d) {
    // An empty payload has no message number, so it is neither a disconnect nor recorded; without
    // this check p[0] would read past the end.
    if (p.empty()) return false;
    if (p[0] != 1) {
        d.before.push_back(p[0]);
        return false;
    }
    common::ByteArrayReader r(p);
    // Past the message number come the reason as a 32-bit integer and the text as a
    // length-prefixed string. The language tag that follows them is left unread.
    r.skip(1);
    d.reason = static_cast<int>(r.readInt());
    d.text = r.readString();
    return true;
}

Disconnect readDisconnect(ScriptedSshConnection& c) {
    Disconnect d;
    // Runs until a disconnect arrives or a read throws. On a throw nothing is returned, so a
    // caller that assigns the result keeps its default Disconnect with reason 0, and its check of
    // the reason fails.
    while (!isDisconnect(c.readPacket(), d)) {
    }
    return d;
}

// The server's "none" answer: a FAILURE that names "publickey", or a SUCCESS.
void answerNone(ScriptedSshConnection& c, bool accept = false) {
    // 50 is SSH_MSG_USERAUTH_REQUEST. A client opens authentication with the method "none" to
    // learn which methods it may use, so this request has to be consumed before a script can read
    // the next one.
    c.readPacketNumbered(50);
    if (accept) {
        c.sendPacket(payloadOf(52));
        return;
    }
    c.sendPacket(payloadOf(51, [](auto& w) {
        w.writeString("publickey");
        // The partial-success flag: false says that the request refused here did not complete one
        // step of a longer login.
        w.writeBoolean(false);
    }));
}

// Up to the server's answer to "none": identification, key exchange, the service.
void serveUntilAuthentication(ScriptedSshConnection& c, bool acceptNone = false) {
    c.exchangeIdentification();
    c.exchangeKexInit();
    // The server signs with the one algorithm that fits this key, so the default lists of
    // exchangeKexInit must lead both sides to "ssh-ed25519". The service and the "none" request
    // after it already travel under the new keys.
    c.serverKeyExchange(hostKey(), "ssh-ed25519");
    c.acceptService();
    answerNone(c, acceptNone);
}

// Turns a connect into a string the tests can compare: "connected", or the message of the
// library's error. The client that build() makes is not kept, so a test that needs the connection
// afterwards uses connectTo instead. An exception that is not a common::Throwable passes through
// and fails the test.
std::string connectError(int port, std::shared_ptr<client::SshClientContext> context = acceptingContext(),
                         std::chrono::milliseconds timeout = 10s) {
    try {
        client::SshClient::SshClientBuilder::create()
            .withHost("127.0.0.1")
            .withPort(port)
            .withSshContext(std::move(context))
            .withConnectTimeout(timeout)
            .build();
    } catch (const common::Throwable& e) {
        // The message is optional; an error without one is reported by its type name, so a failure
        // does not come back as an empty string.
        return e.getMessage().value_or(e.typeName());
    }
    return "connected";
}

TEST(ScriptedServer, LinesBeforeTheIdentificationAreSkipped) {
    ScriptedSshServer server([](ScriptedSshConnection& c) {
        c.sendRaw("Welcome to the test\r\nsecond banner line\r\n");
        serveUntilAuthentication(c);
        // Keeps the script running until the client closes, so that the check of isConnected()
        // does not race with the end of the script. For the same reason the test closes the client
        // before it calls finish().
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    EXPECT_TRUE(client->isConnected());
    client->close();
    EXPECT_EQ(server.finish(), "");
}

TEST(ScriptedServer, LinesBeyondTheBoundsCloseTheSocketWithoutAnotherByte) {
    std::string many;
    for (int i = 0; i < 12000; ++i) many += "line\r\n";  // 72000 bytes: beyond the 64 KiB in all
    // Three ways past a bound: an identification line of 310 bytes (8 + 300 + CR LF) where the
    // protocol allows 255, one other line of 9002 bytes, and many short lines that are harmless
    // one by one but together exceed 65536 bytes.
    for (const std::string& lines : {"SSH-2.0-" + std::string(300, 'x') + "\r\n", std::string(9000, 'b') + "\r\n", many}) {
        std::string unread;
        ScriptedSshServer server([&](ScriptedSshConnection& c) {
            // The script reads nothing before or after this, not even the identification, so
            // unread() holds the whole of what the client wrote up to its close.
            c.sendRaw(lines);
            EXPECT_TRUE(c.waitForClose());
            unread = c.unread();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(connectError(server.port()), "connected");
        // The connect's own time-out is 10 s by default, so a client that merely waited for it
        // would miss this bound of 8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the connect waited for its time-out";
        EXPECT_EQ(server.finish(), "");
        // The client's identification line and nothing behind it: a framed SSH_MSG_DISCONNECT
        // would show up here as extra bytes.
        EXPECT_EQ(unread, "SSH-2.0-MirvaneVelmora\r\n");
    }
}

TEST(ScriptedServer, AnIdentificationLineEndingInBlanksIsHashedAsSent) {
    // The exchange hash takes the line without CR LF only; the log keeps the trimmed text.
    ScriptedSshServer server([](ScriptedSshConnection& c) {
        // The server hashes the line with its blank and tab. A client that hashed the trimmed text
        // would get another exchange hash, the host key's signature over it would not verify, and
        // the connect below would fail; connecting is therefore the proof.
        c.exchangeIdentification("SSH-2.0-Scripted \t");
        c.exchangeKexInit();
        c.serverKeyExchange(hostKey(), "ssh-ed25519");
        c.acceptService();
        answerNone(c);
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->getConnection()->getTransport()->getRemoteIdentification(), "SSH-2.0-Scripted");
    client->close();
    EXPECT_EQ(server.finish(), "");
}

TEST(ScriptedServer, StrictKeyExchangeRefusesEarlyMessagesUnprocessed) {
    // Messages that a lenient key exchange tolerates at this point. The payloads are well formed,
    // so that the refusal can come from strict mode and not from a parsing error.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
    } cases[] = {
        {"IGNORE", payloadOf(2, [](auto& w) { w.writeString("x"); })},
        {"DEBUG", payloadOf(4, [](auto& w) {
             w.writeBoolean(true);
             w.writeString("hello");
             w.writeString("");
         })},
        {"EXT_INFO", payloadOf(7, [](auto& w) {
             // One extension follows, as a name and a value. Were it applied, the context's
             // signature policy would list "ssh-ed25519", which is what the last check of the loop
             // looks for.
             w.writeInt(1);
             w.writeString("server-sig-algs");
             w.writeString("ssh-ed25519");
         })},
        {"UNIMPLEMENTED", payloadOf(3, [](auto& w) { w.writeInt(0); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the server because the script writes to it from the server's thread. The
        // test reads it after finish(), when the script is done.
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            conn.exchangeIdentification();
            conn.exchangeKexInit();
            // Both KEXINITs have been exchanged, so both sides know that strict mode is on, and
            // the client now waits for the key-exchange reply. The script sends no reply; the next
            // thing it expects is the disconnect.
            conn.sendPacket(c.payload);
            d = readDisconnect(conn);
        });
        auto context = acceptingContext();
        EXPECT_NE(connectError(server.port(), context), "connected");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(d.reason, 2);
        EXPECT_EQ(d.text, "Strict KEX mode encountered a message that is not permitted at this time");
        // Nothing was answered, and the extension was not applied.
        EXPECT_EQ(std::count(d.before.begin(), d.before.end(), 3), 0);
        EXPECT_TRUE(context->getPolicy<common::SignaturePolicy>()->getSupportedSignatures().empty());
    }
}

TEST(ScriptedServer, StrictKexInitMustBeTheFirstPacket) {
    Disconnect d;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        // When this packet arrives the client cannot yet know that the server supports strict
        // mode, as the marker comes in the KEXINIT. The refusal is thus due once the KEXINIT shows
        // that another packet came before it, and the script has to send that KEXINIT before it
        // reads the disconnect.
        c.sendPacket(payloadOf(2, [](auto& w) { w.writeString("early"); }));
        c.exchangeKexInit();
        d = readDisconnect(c);
    });
    EXPECT_NE(connectError(server.port()), "connected");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(d.reason, 2);
    EXPECT_EQ(d.text, "Strict KEX mode encountered a message that is not permitted at this time");
}

// A packet in clear with the given fields, as the first packet after the identification lines.
std::string rawPacket(std::uint32_t length, std::uint8_t padding, std::size_t body) {
    std::string p(4, '\0');
    // The length goes out in network order, highest byte first: 200000 is 0x00030D40 and becomes
    // the bytes 00 03 0D 40. The cast keeps the low eight bits after the shift.
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
    // In a sound packet the length counts this padding byte and the body, so length equals body +
    // 1. The function does not enforce that, which lets the callers declare a length or a padding
    // that does not match what is sent.
    p += static_cast<char>(padding);
    p += std::string(body, '\x05');
    return p;
}

TEST(ScriptedServer, MalformedPacketsEndTheConnectionWithAProtocolError) {
    // The cases break one rule at a time. With 11 body bytes 16 bytes are sent, a whole block
    // pair, so a declared length of 12 with padding 2 is wrong in its padding alone; with length
    // 13 the packet has 4 + 13 = 17 bytes, which is no multiple of 8.
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {rawPacket(0, 4, 11), "The application encountered an error"},
        {rawPacket(200000, 4, 11), "Incoming packet length 200000 exceeds maximum supported length of 131328"},
        {rawPacket(12, 2, 11), "The application encountered an error"},  // padding below 4
        {rawPacket(13, 4, 12), "The application encountered an error"},  // not a multiple of 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            conn.exchangeIdentification();
            // Sent in place of the server's KEXINIT, so the client meets these bytes while packets
            // are still in clear and no negotiated cipher or MAC takes part in the checks.
            conn.sendRaw(c.bytes);
            d = readDisconnect(conn);
        });
        EXPECT_NE(connectError(server.port()), "connected");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(d.reason, 2);
        EXPECT_EQ(d.text, c.text);
    }
}

TEST(ScriptedServer, ATruncatedPacketAndACloseFailTheConnectAtOnce) {
    ScriptedSshServer server([](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        c.sendRaw(rawPacket(60, 4, 20));  // 40 bytes short
    });
    const auto start = std::chrono::steady_clock::now();
    // The connect may take 20 s but has to fail within 10 s, so the time-out cannot pass for the
    // quick failure. What must end the connect is the close that cuts the packet short.
    EXPECT_NE(connectError(server.port(), acceptingContext(), 20s), "connected");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(server.finish(), "");
}

TEST(ScriptedServer, AMessageBeforeAnyKeyExchangeMethodDisconnects) {
    Disconnect d;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        // 31 lies in the range whose meaning depends on the negotiated method (30 to 49). The
        // server has sent no KEXINIT yet, so there is no method that could take the message, and
        // the client has to end the connection instead of dispatching it.
        c.sendPacket(payloadOf(31, [](auto& w) { w.writeString("junk"); }));
        d = readDisconnect(c);
    });
    EXPECT_NE(connectError(server.port()), "connected");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(d.reason, 2);
}

TEST(ScriptedServer, TheKexPacketAfterAWrongGuessIsIgnored) {
    ScriptedSshServer server([](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        // The last field, true, announces that a guessed packet follows. The server's first method
        // is nistp256 while the exchange below runs with its second, curve25519-sha256, so the
        // guess is wrong and the protocol tells the client to drop exactly one packet.
        ssh::KexInitLists lists{"ecdh-sha2-nistp256,curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
                                "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", "", true};
        c.exchangeKexInit(lists);
        // The guessed packet for a method the client does not choose: junk it must not read.
        c.sendPacket(payloadOf(31, [](auto& w) { w.writeString("guessed"); }));
        // The real exchange follows the junk. A client that took the junk for the reply, or that
        // dropped two packets, would not complete this step and the connect would fail.
        c.serverKeyExchange(hostKey(), "ssh-ed25519");
        c.acceptService();
        answerNone(c);
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    EXPECT_TRUE(client->isConnected());
    client->close();
    EXPECT_EQ(server.finish(), "");
}

TEST(ScriptedServer, HostKeysAndSignaturesMustMatchTheNegotiation) {
    // The algorithm in `negotiated` is the only host-key algorithm the server offers, so the
    // client has to agree to it; `signing` is what the server then really signs with. The cases
    // let the two disagree, or spoil the signature itself.
    struct Case {
        const char* what;
        std::string keyType;
        int bits;
        std::string negotiated;
        std::string signing;
        ServerKexTweaks tweaks;
        std::string text;
    } cases[] = {
        {"corrupt signature", "ed25519", 0, "ssh-ed25519", "ssh-ed25519", {std::nullopt, std::nullopt, true, false, {}},
         "Invalid host key signature"},
        {"ssh-rsa signature for rsa-sha2-512", "ssh-rsa", 2048, "rsa-sha2-512", "ssh-rsa", {}, "Invalid host key signature"},
        {"ecdsa key for ssh-ed25519", "ecdsa", 256, "ssh-ed25519", "ecdsa-sha2-nistp256", {},
         "The host key could not be verified."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            conn.exchangeIdentification();
            conn.exchangeKexInit(ssh::KexInitLists{"curve25519-sha256", c.negotiated, "aes128-ctr", "aes128-ctr",
                                                   "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", "", false});
            // In the second case the key is a proper RSA key and its signature is sound, but made
            // as "ssh-rsa" where "rsa-sha2-512" was agreed. Accepting it would let a server fall
            // back to the weaker hash after the negotiation.
            conn.serverKeyExchange(hostKey(c.keyType, c.bits), c.signing, c.tweaks);
            d = readDisconnect(conn);
        });
        auto verification = std::make_shared<RecordingVerification>();
        EXPECT_NE(connectError(server.port(), acceptingContext(verification)), "connected");
        EXPECT_EQ(server.finish(), "");
        // 9 is the reason for a host key that cannot be verified. It is the same for a bad
        // signature and for a key of the wrong type; the text tells them apart.
        EXPECT_EQ(d.reason, 9);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(verification->calls(), 0u) << "the verifier saw a key that failed its checks";
    }
}

TEST(ScriptedServer, ExtensionInfoCountsOnlyOnceTheHostKeyIsVerified) {
    // EXT_INFO right behind SSH_MSG_NEWKEYS, in the write that brings the reply: the client reads
    // it before its own NEWKEYS has gone out and the signature has been checked.
    const auto extInfo = payloadOf(7, [](auto& w) {
        w.writeInt(1);
        w.writeString("server-sig-algs");
        w.writeString("ssh-ed25519,rsa-sha2-256");
    });
    struct Case {
        const char* what;
        bool corruptSignature;
        // The algorithms the connection's own policy must hold afterwards, as a set, so the order
        // in the extension's list does not matter. It is empty for the invalid signature, where no
        // client is left to ask.
        std::set<std::string> policy;
    } cases[] = {
        {"a valid signature", false, {"ssh-ed25519", "rsa-sha2-256"}},
        {"an invalid signature", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            conn.exchangeIdentification();
            conn.exchangeKexInit();
            ServerKexTweaks tweaks;
            tweaks.corruptSignature = c.corruptSignature;
            // These packets are sent directly behind the server's NEWKEYS and so under the new
            // keys, the first place where a server may send EXT_INFO.
            tweaks.afterNewKeys = {extInfo};
            conn.serverKeyExchange(hostKey(), "ssh-ed25519", tweaks);
            if (c.corruptSignature) {
                d = readDisconnect(conn);
                // The client gives up on the signature and asks for no service, so the script must
                // stop here instead of waiting for a request that does not come.
                return;
            }
            conn.acceptService();
            answerNone(conn);
            conn.waitForClose();
        });
        auto context = acceptingContext();
        if (c.corruptSignature) {
            EXPECT_NE(connectError(server.port(), context), "connected");
        } else {
            // The list belongs to the connection that received it, not to the context.
            auto client = connectTo(server.port(), context);
            EXPECT_EQ(client->getConnection()->getTransport()->getServerSignaturePolicy()->getSupportedSignatures(), c.policy);
        }
        EXPECT_EQ(server.finish(), "");
        EXPECT_TRUE(context->getPolicy<common::SignaturePolicy>()->getSupportedSignatures().empty());
        if (c.corruptSignature) {
            EXPECT_EQ(d.text, "Invalid host key signature");
        }
    }
}

TEST(ScriptedServer, NewKeysIsRefusedBeforeTheExchangeHoldsItsKeysAndASecondTime) {
    // Without the marker for strict mode in the first list the client falls back to the lenient
    // rules, and the same misplaced NEWKEYS has to be caught by the ordinary state checks. Hence
    // the two different texts below.
    const ssh::KexInitLists withoutStrictKex{"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
                                             "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", "", false};
    struct Case {
        const char* what;
        bool strict;
        bool early;  // right after the client's ECDH_INIT, else after a whole exchange
        std::string text;
    } cases[] = {
        {"strict, before the reply", true, true, "Strict KEX mode encountered a message that is not permitted at this time"},
        {"before the reply", false, true, "The application encountered an error"},
        {"strict, a second one", true, false, "Strict KEX mode encountered a message that is not permitted at this time"},
        {"a second one", false, false, "The application encountered an error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            conn.exchangeIdentification();
            if (c.strict)
                conn.exchangeKexInit();
            else
                conn.exchangeKexInit(withoutStrictKex);
            if (c.early)
                conn.readPacketNumbered(30);
            else
                conn.serverKeyExchange(hostKey(), "ssh-ed25519");
            // 21 is SSH_MSG_NEWKEYS. In the early cases it answers the client's ECDH_INIT, before
            // there is a shared secret to derive keys from. In the others serverKeyExchange has
            // already sent one, so this is the second and comes under the new keys.
            conn.sendPacket(payloadOf(21));
            d = readDisconnect(conn);
        });
        EXPECT_NE(connectError(server.port()), "connected");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(d.reason, 2);
        EXPECT_EQ(d.text, c.text);
    }
}

// Errors of a kind the library never raises itself.
class ThrowingVerification : public common::HostKeyVerification {
public:
    bool verifyHost(const std::string&, const common::SshPublicKey&) override {
        // A std::runtime_error is no common::Throwable, so a client that caught its own error type
        // alone would let this escape from the host-key check. The test expects it to count as a
        // refusal, with reason 9.
        throw std::runtime_error("the verifier failed");
    }
};

// Only the callback is overridden, so the message goes out as an ordinary IGNORE and the error
// arises on the client's side after the write, where no caller of the test is there to catch it.
class FailsWhenSent : public IgnoreMessage {
public:
    void messageSent(std::int64_t) override { throw std::runtime_error("not a library error"); }
};

TEST(ScriptedServer, AnyErrorOfAVerifierOrOfAWrittenMessageEndsTheConnection) {
    {
        // The reply and NEWKEYS come in one write, so the check runs when our NEWKEYS has been written.
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& c) {
            c.exchangeIdentification();
            c.exchangeKexInit();
            c.serverKeyExchange(hostKey(), "ssh-ed25519");
            d = readDisconnect(c);
        });
        EXPECT_NE(connectError(server.port(), acceptingContext(std::make_shared<ThrowingVerification>()), 20s),
                  "connected");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(d.reason, 9);
        EXPECT_EQ(d.text, "The host key could not be verified.");
    }
    {
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& c) {
            serveUntilAuthentication(c);
            d = readDisconnect(c);
        });
        auto client = connectTo(server.port(), acceptingContext());
        client->getConnection()->getTransport()->postMessage(std::make_shared<FailsWhenSent>());
        // finish() comes first because it waits for the script, which ends with the disconnect.
        // The server may read that before the client has changed its own state, which is why
        // isConnected() is polled below and not checked once.
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(d.reason, 2);
        EXPECT_EQ(d.text, "Internal error");
        EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    }
}

TEST(ScriptedServer, AnAllZeroSharedSecretAbortsTheKeyExchange) {
    Disconnect d;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        c.exchangeKexInit();
        // The point of order 1: every private key gives the all-zero value.
        ServerKexTweaks tweaks;
        // With this public value X25519 yields 32 zero bytes whatever the client's private key is,
        // so anyone could compute the session keys. The client has to notice the zero result
        // itself, as the message is otherwise well formed.
        tweaks.serverValue = std::vector<std::uint8_t>(32, 0);
        tweaks.replyOnly = true;  // the client never gets as far as SSH_MSG_NEWKEYS
        c.serverKeyExchange(hostKey(), "ssh-ed25519", tweaks);
        d = readDisconnect(c);
    });
    EXPECT_NE(connectError(server.port()), "connected");
    // Called for its wait, so that `d` may be read; its result is not compared in this test.
    server.finish();
    EXPECT_EQ(d.reason, 3);
    EXPECT_EQ(d.text, "Key exchange failed");
}

// An "ssh-rsa-cert-v01@openssh.com" host certificate of the subject's key, signed by the
// authority with the signature algorithm given.
std::shared_ptr<common::SshPublicKey> hostCertificate(const common::SshKeyPair& subject, common::SshKeyPair& authority,
                                                      const std::string& signing) {
    // The subject must hold a plain RSA key: the cast to a reference throws std::bad_cast for
    // another type.
    const auto& rsa = dynamic_cast<const common::SshRsaPublicKey&>(*subject.getPublicKey());
    common::ByteArrayWriter w;
    w.writeString("ssh-rsa-cert-v01@openssh.com");
    // From here on the order of the fields is that of the OpenSSH certificate format. A field
    // moved or left out shifts those behind it, and the decoder would read the wrong values.
    w.writeBinaryString(std::vector<std::uint8_t>(32, 7));  // nonce
    w.writeBigInteger(rsa.getPublicExponent());
    w.writeBigInteger(rsa.getModulus());
    w.writeUINT64(std::uint64_t{1});
    w.writeInt(2);  // host certificate
    w.writeString("scripted host");
    common::ByteArrayWriter principals;
    principals.writeString("127.0.0.1");
    w.writeBinaryString(principals.view());
    // Valid from 0 to 2^64 - 1, the largest value and the format's way to say "forever", so the
    // validity period cannot be the cause of a refusal.
    w.writeUINT64(std::uint64_t{0});
    w.writeUINT64(~std::uint64_t{0});
    w.writeString("");  // critical options
    w.writeString("");  // extensions
    w.writeString("");  // reserved
    w.writeBinaryString(authority.getPublicKey()->getEncoded());
    // The signature covers the fields written so far, the authority's key included. The argument
    // is computed before the writer appends it, so the signature does not cover itself; anything
    // added between the key and this line would become part of the signed data.
    w.writeBinaryString(authority.sign(w.toByteArray(), signing));
    return common::SshPublicKeyFileFactory::decodeSSH2PublicKey(w.toByteArray());
}

// RSA host keys below 1024 bits are refused at every level, as the key itself or inside a host
// certificate (the certified key or its authority), before any verifier sees them.
TEST(ScriptedServer, RsaHostKeysBelow1024BitsAreRefusedAtEveryLevel) {
    // hostCertificate takes the authority without const because it signs with it. The cast is well
    // defined: the pairs are ordinary, non-const entries of the map in hostKey.
    auto& ca = const_cast<common::SshKeyPair&>(hostKey());
    auto& smallCa = const_cast<common::SshKeyPair&>(hostKey("ssh-rsa#512", 512));
    // The same name gives the same cached pair, so the small key that serves as a host key here is
    // also the small authority above.
    const common::SshKeyPair small = hostKey("ssh-rsa#512", 512);
    // A pair with the plain private key but the certificate in the place of the public key: the
    // server presents the certificate and can still sign the exchange hash.
    const common::SshKeyPair smallCertified(small.getPrivateKey(), hostCertificate(small, ca, "ssh-ed25519"));
    const common::SshKeyPair& good = hostKey("ssh-rsa#1024", 1024);
    // A 512-bit modulus has room for 64 bytes. A PKCS#1 v1.5 signature with SHA-256 needs 62 of
    // them (32 for the hash, 19 for its prefix, 11 for padding) and fits, while SHA-512 would need
    // 94. The small keys therefore sign with rsa-sha2-256 or ssh-rsa.
    const common::SshKeyPair signedBySmall(good.getPrivateKey(), hostCertificate(good, smallCa, "rsa-sha2-256"));
    const common::SshKeyPair goodCertified(good.getPrivateKey(), hostCertificate(good, ca, "ssh-ed25519"));
    const struct {
        const char* what;
        common::SecurityLevel level;
        // A reference, not a copy: the pairs above must outlive the table.
        const common::SshKeyPair& key;
        std::string negotiated;
        std::string signing;
        std::string error;  // "" when the connection is made
    } cases[] = {
        {"512 bits, WEAK", common::SecurityLevel::WEAK, small, "ssh-rsa", "ssh-rsa",
         "The server's host key is a 512-bit RSA key; at least 1024 bits are required"},
        {"512 bits, STRONG", common::SecurityLevel::STRONG, small, "rsa-sha2-256", "rsa-sha2-256",
         "The server's host key is a 512-bit RSA key; at least 1024 bits are required"},
        {"512-bit certified key", common::SecurityLevel::WEAK, smallCertified, "ssh-rsa-cert-v01@openssh.com",
         "ssh-rsa", "The server's certified host key is a 512-bit RSA key; at least 1024 bits are required"},
        {"512-bit authority", common::SecurityLevel::WEAK, signedBySmall, "ssh-rsa-cert-v01@openssh.com", "ssh-rsa",
         "The server's host certificate's authority is a 512-bit RSA key; at least 1024 bits are required"},
        {"1024 bits, STRONG", common::SecurityLevel::STRONG, good, "rsa-sha2-512", "rsa-sha2-512", ""},
        {"1024-bit certified key", common::SecurityLevel::WEAK, goodCertified, "ssh-rsa-cert-v01@openssh.com",
         "ssh-rsa", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            conn.exchangeIdentification();
            conn.exchangeKexInit(ssh::KexInitLists{"curve25519-sha256", c.negotiated, "aes128-ctr", "aes128-ctr",
                                                   "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", "", false});
            conn.serverKeyExchange(c.key, c.signing);
            if (!c.error.empty()) {
                d = readDisconnect(conn);
                return;
            }
            conn.acceptService();
            answerNone(conn);
            conn.waitForClose();
        });
        auto verification = std::make_shared<RecordingVerification>();
        // Built directly and not by acceptingContext(), because the security level differs from
        // case to case. The recording verifier then shows whether the client consulted it at all.
        auto context = std::make_shared<client::SshClientContext>(c.level);
        context->setHostKeyVerification(verification);
        EXPECT_EQ(connectError(server.port(), context), c.error.empty() ? "connected" : c.error);
        EXPECT_EQ(server.finish(), "");
        if (!c.error.empty()) {
            EXPECT_EQ(d.reason, 9);
            EXPECT_EQ(verification->calls(), 0u);
        }
    }
}

TEST(ScriptedServer, AHostKeyThatChangesAtAReKeyDisconnects) {
    Disconnect d;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveUntilAuthentication(c);
        // The server starts a re-key and presents another key.
        c.exchangeKexInit();
        // The second key has the same type, fits the same algorithm and signs correctly, so the
        // change of key is the sole ground for a refusal. The first key was accepted at the
        // connect and is what the client has to compare with.
        c.serverKeyExchange(hostKey("ed25519#2"), "ssh-ed25519");
        d = readDisconnect(c);
    });
    auto client = connectTo(server.port(), acceptingContext());
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(d.reason, 9);
    EXPECT_EQ(d.text, "The host key changed during a key re-exchange");
    EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }));
}

TEST(ScriptedServer, AuthenticationRepliesWithNoMethodRunningAreIgnored) {
    std::atomic<bool> processed{false};
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveUntilAuthentication(c);
        // Unasked: a FAILURE and a SUCCESS, then a message the client answers with UNIMPLEMENTED,
        // which shows that the two before it have been processed.
        c.sendPacket(payloadOf(51, [](auto& w) {
            w.writeString("publickey");
            w.writeBoolean(false);
        }));
        c.sendPacket(payloadOf(52));
        // 5 is SSH_MSG_SERVICE_REQUEST, which a client does not serve. Messages are handled in
        // order, so its UNIMPLEMENTED reply (3) cannot overtake the handling of the two replies
        // before it.
        c.sendPacket(payloadOf(5, [](auto& w) { w.writeString("anything"); }));
        c.readPacketNumbered(3);
        processed = true;
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    EXPECT_TRUE(waitUntil([&] { return processed.load(); }));
    EXPECT_TRUE(client->isConnected());
    // The SUCCESS that nobody asked for must not log the client in, even though a "none" request
    // was refused on this connection before.
    EXPECT_FALSE(client->isAuthenticated());
    client->close();
    EXPECT_EQ(server.finish(), "");
}

TEST(ScriptedServer, DelayedCompressionStartsWithThePacketAfterTheAuthenticationSuccess) {
    const ssh::KexInitLists lists{"curve25519-sha256,kex-strict-s-v00@openssh.com", "ssh-ed25519", "aes128-ctr",
                                  "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "zlib@openssh.com",
                                  "zlib@openssh.com", "", "", false};
    // SUCCESS and the first compressed packet come in one write, as a busy server sends them;
    // whether the client decodes both before its service has seen the SUCCESS depends on timing,
    // so a few rounds.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Written by the script and polled by the test while the script still runs, hence atomic.
        // 0 stands for no answer yet, as it is no SSH message number.
        std::atomic<int> answer{0};
        ScriptedSshServer server([&](ScriptedSshConnection& c) {
            c.exchangeIdentification();
            c.exchangeKexInit(lists);
            c.serverKeyExchange(hostKey(), "ssh-ed25519");
            c.acceptService();
            c.readPacketNumbered(50);
            c.holdOutput();
            c.sendPacket(payloadOf(52));
            // Must come after SUCCESS has been queued and before the request: SUCCESS itself goes
            // out uncompressed, the next packet is the first compressed one. Moved by one packet,
            // the two sides would disagree about where the zlib stream starts.
            c.compressOutgoing();
            c.sendPacket(payloadOf(80, [](auto& w) {
                w.writeString("keepalive@openssh.com");
                w.writeBoolean(true);
            }));
            c.releaseOutput();
            // The other direction switches too: once the client has seen the SUCCESS, what it
            // sends is compressed. Its reply is the first such packet, so the script has to
            // inflate from here on.
            c.decompressIncoming();
            answer = c.readPacket()[0];
            c.waitForClose();
        });
        auto client = connectTo(server.port(), acceptingContext());
        EXPECT_TRUE(client->isAuthenticated());
        EXPECT_TRUE(waitUntil([&] { return answer.load() != 0; }));
        // 82 is SSH_MSG_REQUEST_FAILURE, the proper answer to a global request that wants a reply
        // but is not supported. It shows that the client inflated the packet and read its name and
        // flag.
        EXPECT_EQ(answer.load(), 82) << "the request was not read as sent (3 is SSH_MSG_UNIMPLEMENTED)";
        client->close();
        EXPECT_EQ(server.finish(), "");
    }
}

// The user and method of an SSH_MSG_USERAUTH_REQUEST the client sends.
std::pair<std::string, std::string> readAuthenticationRequest(ScriptedSshConnection& c) {
    const auto p = c.readPacketNumbered(50);
    common::ByteArrayReader r(p);
    r.skip(1);
    std::string user = r.readString();
    r.readString();  // the service
    // The fields come as user, service, method. The first two were read by statements of their
    // own, as reading from `r` moves its position and the order of the reads decides what is what.
    return {user, r.readString()};
}

TEST(ScriptedServer, ClientsSharingAContextEachAuthenticateOnTheirOwnConnection) {
    // A connects, then B with the same context and another user name; A's key exchange ends
    // first, B's last. A then authenticates: on its own connection, as its own user.
    Latch aIdentified, bIdentified, aConnected;
    std::vector<std::pair<std::string, std::string>> requestsOfA;
    Disconnect endOfB;
    ScriptedSshServer serverA([&](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        aIdentified.open();
        // A stops here until B has identified itself, so that both clients are in the middle of
        // connecting with the shared context. The limit of 20 s keeps a failed connect on one side
        // from blocking the other for good.
        bIdentified.wait(20s);
        c.exchangeKexInit();
        c.serverKeyExchange(hostKey(), "ssh-ed25519");
        c.acceptService();
        requestsOfA.push_back(readAuthenticationRequest(c));
        c.sendPacket(payloadOf(51, [](auto& w) {
            w.writeString("keyboard-interactive");
            w.writeBoolean(false);
        }));
        requestsOfA.push_back(readAuthenticationRequest(c));
        // SUCCESS directly on the request, without prompts: the test is about which connection and
        // user the request belongs to, and the password is not asked for.
        c.sendPacket(payloadOf(52));
        c.waitForClose();
    });
    ScriptedSshServer serverB([&](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        bIdentified.open();
        aConnected.wait(20s);
        c.exchangeKexInit();
        c.serverKeyExchange(hostKey(), "ssh-ed25519");
        c.acceptService();
        answerNone(c);
        endOfB = readDisconnect(c);
    });
    auto context = acceptingContext();
    std::unique_ptr<client::SshClient> a, b;
    auto connect = [&](std::unique_ptr<client::SshClient>& client, int port, const char* user) {
        // The lambda runs on its own thread, where an exception that escapes would end the whole
        // process through std::terminate. It is reported as a test failure, and the client pointer
        // stays null.
        try {
            client = connectTo(port, context, user);
        } catch (const std::exception& e) {
            ADD_FAILURE() << user << ": " << e.what();
        }
    };
    std::thread connectA([&] { connect(a, serverA.port(), "alice"); });
    aIdentified.wait(20s);
    std::thread connectB([&] { connect(b, serverB.port(), "bob"); });
    connectA.join();
    aConnected.open();
    connectB.join();
    // Comes after both joins: a failing ASSERT returns from the test, and destroying a thread that
    // is still joinable would terminate the process.
    ASSERT_TRUE(a && b);
    auto method = std::make_shared<client::KeyboardInteractiveAuthenticator>(
        std::make_shared<client::PasswordOverKeyboardInteractiveCallback>("secret-for-A"));
    EXPECT_TRUE(a->authenticate(method, 10000));
    EXPECT_TRUE(a->isAuthenticated());
    b->close();
    a->close();
    EXPECT_EQ(serverA.finish(), "");
    EXPECT_EQ(serverB.finish(), "");
    using Request = std::pair<std::string, std::string>;
    EXPECT_EQ(requestsOfA, (std::vector<Request>{{"alice", "none"}, {"alice", "keyboard-interactive"}}));
    // B's "none" request was consumed by answerNone, so a request (50) counted here is one that
    // B's user did not make. It would mean that the context led A's login to the connection that
    // finished last.
    EXPECT_EQ(std::count(endOfB.before.begin(), endOfB.before.end(), 50), 0) << "B's server got A's request";
}

// An SSH_MSG_USERAUTH_REQUEST taken apart; the key fields only for "publickey".
struct UserauthRequest {
    std::string method;
    // False for a query that asks whether the key would do, true for a request that carries a
    // signature. The signature itself is not read.
    bool signature = false;
    std::string algorithm;
    std::vector<std::uint8_t> blob;
};

UserauthRequest readUserauthRequest(ScriptedSshConnection& c) {
    const auto p = c.readPacketNumbered(50);
    common::ByteArrayReader r(p);
    r.skip(1);
    r.readString();  // the user
    r.readString();  // the service
    UserauthRequest q;
    q.method = r.readString();
    // The fields behind the method name differ from method to method, so reading them for another
    // method, such as "none", would run past the data or misread it.
    if (q.method == "publickey") {
        q.signature = r.readBoolean();
        q.algorithm = r.readString();
        q.blob = r.readBinaryString();
    }
    return q;
}

// SSH_MSG_USERAUTH_PK_OK has to repeat the algorithm and the key of the query, so that the client
// can tell which key was accepted.
std::vector<std::uint8_t> pkOk(const UserauthRequest& q) {
    return payloadOf(60, [&](auto& w) {
        w.writeString(q.algorithm);
        w.writeBinaryString(q.blob);
    });
}

std::vector<std::uint8_t> userauthFailure(const std::string& methods = "publickey") {
    return payloadOf(51, [&](auto& w) {
        w.writeString(methods);
        w.writeBoolean(false);
    });
}

TEST(ScriptedServer, AServerAnsweringPkOkToEveryRequestGetsOneSignaturePerKey) {
    // Plain integers although the script's thread counts in them: the test reads them after
    // finish().
    int signatures = 0, requests = 0;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveUntilAuthentication(c);
        // PK_OK to every query and every signed request alike, for as long as the client asks.
        try {
            // The cap ends the script for a client that would go on asking for ever. The last
            // check, fewer than 200 requests, then tells that the client stopped by itself and not
            // because of the cap.
            for (; requests < 200; ++requests) {
                const auto q = readUserauthRequest(c);
                if (q.method != "publickey") {
                    c.sendPacket(userauthFailure());
                    continue;
                }
                // For one key the exchange runs: query, PK_OK, signed request, PK_OK again. The
                // second PK_OK must count as a refusal and not as an invitation to sign once more,
                // so two keys make two signatures.
                if (q.signature) ++signatures;
                c.sendPacket(pkOk(q));
            }
        } catch (const std::exception&) {
            // the client gave up and closed
        }
    });
    const std::vector<common::SshKeyPair> keys = {hostKey("ed25519#user"), hostKey("ecdsa#user", 256)};
    EXPECT_EQ(typeAndMessageOf([&] { connectTo(server.port(), acceptingContext(), "alice", keys); }),
              "IOException: Authentication failed");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(signatures, 2);
    EXPECT_LT(requests, 200);
}

// Serves "publickey" logins that take only the one algorithm, recording the algorithms offered,
// until a signed request under it succeeds.
void serveOnlyAlgorithm(ScriptedSshConnection& c, const std::string& accepted, std::vector<std::string>& offered) {
    c.acceptService();
    for (;;) {
        const auto q = readUserauthRequest(c);
        // Refuses "none" as well as a public key under another algorithm, but records only the
        // latter, so `offered` shows which algorithms the client tried and in which order.
        if (q.method != "publickey" || q.algorithm != accepted) {
            if (q.method == "publickey") offered.push_back(q.algorithm);
            c.sendPacket(userauthFailure());
            continue;
        }
        // Reached for the query and again for the signed request, so a client that picks the right
        // algorithm at once leaves it in the list twice. That is what the test below compares
        // with.
        offered.push_back(q.algorithm);
        if (!q.signature) {
            c.sendPacket(pkOk(q));
            continue;
        }
        c.sendPacket(payloadOf(52));
        break;
    }
    c.waitForClose();
}

// "server-sig-algs" is the list of the connection that received it: after a server that lists
// rsa-sha2-512, one that sends no list (and so knows only "ssh-rsa") gets an "ssh-rsa" login on
// the same context, and so does one that lists "ssh-rsa" alone.
TEST(ScriptedServer, ServerSignatureAlgorithmsBelongToTheirConnection) {
    const auto extInfo = [](const std::string& list) {
        return payloadOf(7, [&](auto& w) {
            w.writeInt(1);
            w.writeString("server-sig-algs");
            w.writeString(list);
        });
    };
    struct Server {
        const char* what;
        std::optional<std::string> list;
        std::string accepted;
    };
    const Server servers[] = {
        {"rsa-sha2 listed", "ssh-ed25519,rsa-sha2-256,rsa-sha2-512", "rsa-sha2-512"},
        {"no list", std::nullopt, "ssh-rsa"},
        {"ssh-rsa alone listed", "ssh-ed25519,ssh-rsa", "ssh-rsa"},
    };
    auto context = acceptingContext();
    const common::SshKeyPair& rsa = hostKey("ssh-rsa#user", 2048);
    std::vector<std::unique_ptr<client::SshClient>> clients;
    // The servers take their turn on one context, and their order matters: had the first server's
    // list stayed in the context, the client would offer rsa-sha2-512 to the second, and the
    // recorded list would start with it.
    for (const auto& s : servers) {
        SCOPED_TRACE(s.what);
        std::vector<std::string> offered;
        ScriptedSshServer server([&](ScriptedSshConnection& c) {
            c.exchangeIdentification();
            c.exchangeKexInit();
            ServerKexTweaks tweaks;
            if (s.list) tweaks.afterNewKeys = {extInfo(*s.list)};
            c.serverKeyExchange(hostKey(), "ssh-ed25519", tweaks);
            serveOnlyAlgorithm(c, s.accepted, offered);
        });
        try {
            clients.push_back(connectTo(server.port(), context, "alice", {rsa}));
            EXPECT_TRUE(clients.back()->isAuthenticated());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // The script waits for the close, so this must come before finish(). The loop also covers
        // a failed connect, which leaves the vector empty.
        for (auto& client : clients) client->close();
        clients.clear();
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(offered, (std::vector<std::string>{s.accepted, s.accepted}));
    }
    EXPECT_TRUE(context->getPolicy<common::SignaturePolicy>()->getSupportedSignatures().empty());
}

// Prompts a user is answering hold off the client's unauthenticated idle time-out; once the answers
// are out, the time-out runs again for a server that then says nothing.
TEST(ScriptedServer, KeyboardInteractivePromptsHoldOffTheIdleTimeOut) {
    for (const bool serverAnswers : {true, false}) {
        SCOPED_TRACE(serverAnswers ? "the server answers" : "the server stays silent after the answers");
        Disconnect d;
        std::vector<std::uint8_t> response;
        ScriptedSshServer server([&](ScriptedSshConnection& c) {
            serveUntilAuthentication(c);
            c.readPacketNumbered(50);
            c.sendPacket(payloadOf(60, [](auto& w) {
                // Name, instruction and language tag, all empty, then one prompt with its text and
                // its echo flag. The client must answer with exactly one response.
                w.writeString("");
                w.writeString("");
                w.writeString("");
                w.writeInt(1);
                w.writeString("Password: ");
                w.writeBoolean(false);
            }));
            // Waits far longer than the 5 s the user takes, so that a missing answer points to the
            // client and not to the script's own patience.
            response = c.readPacketNumbered(61, 60s);
            if (!serverAnswers) {
                d = readDisconnect(c);
                return;
            }
            c.sendPacket(payloadOf(52));
            c.waitForClose();
        });
        auto context = acceptingContext();
        // The user below types for 5 s, more than two of these periods, so a time-out that kept
        // running would cut the connection before the answer. The silent server is then dropped
        // about one period after the answers.
        context->setIdleAuthenticationTimeoutSeconds(2);
        auto client = connectTo(server.port(), context);
        // A user slower than the time-out: the answer comes well after two periods.
        struct SlowUser : client::KeyboardInteractiveCallback {
            void showPrompts(const std::string&, const std::string&, std::vector<client::KeyboardInteractivePrompt>& prompts,
                             const std::shared_ptr<client::KeyboardInteractivePromptCompletor>& completor) override {
                // The sleep blocks the thread that delivered the prompts, as a console prompt
                // would. The answers are stored in the prompts themselves and count as given once
                // complete() is called.
                std::this_thread::sleep_for(5s);
                for (auto& p : prompts) p.response = common::SecretBytes(std::string_view("typed"));
                completor->complete();
            }
        };
        auto method = std::make_shared<client::KeyboardInteractiveAuthenticator>(std::make_shared<SlowUser>());
        // The limit of 30 s lies well above typing plus time-out, so in the silent case the result
        // is false because the connection ended and not because this call gave up.
        EXPECT_EQ(client->authenticate(method, 30000), serverAnswers);
        EXPECT_EQ(server.finish(), "");
        EXPECT_FALSE(response.empty()) << "the connection was cut while the user typed";
        if (!serverAnswers) {
            EXPECT_EQ(d.reason, 11);
            EXPECT_EQ(d.text, "Idle unauthenticated connection");
        }
        client->close();
    }
}

TEST(ScriptedServer, PeerTextInLogLinesIsEscapedAndNeverTakenAsTheFormat) {
    ScriptedSshServer server([](ScriptedSshConnection& c) {
        serveUntilAuthentication(c);
        c.waitForClose();
    });
    auto client = connectTo(server.port(), acceptingContext());
    auto transport = std::dynamic_pointer_cast<client::TransportProtocolClient>(client->getConnection()->getTransport());
    ASSERT_TRUE(transport);
    auto authentication = transport->getAuthenticationClient();
    ASSERT_TRUE(authentication);
    {
        // With no method running, both are only logged.
        common::test::LogCapture log(common::Log::Level::DEBUG);
        authentication->processMessage(payloadOf(53, [](auto& w) {
            w.writeString("banner");
            // "{}" would be taken for a placeholder if the text served as the format string. The
            // literal is split before "en" because a hex escape takes as many hex digits as
            // follow: "\x07e" would be a single character.
            w.writeString("{}\x1b]0;owned\x07" "en");
        }));
        authentication->processMessage(payloadOf(51, [](auto& w) {
            w.writeString("publickey,\x1b[2Jpassword");
            w.writeBoolean(false);
        }));
        // The braces must come out untouched and the control bytes as visible text, so the log
        // line cannot steer the terminal of whoever reads it.
        EXPECT_EQ(log.count("DEBUG {}\\x1b]0;owned\\x07en"), 1);
        EXPECT_EQ(log.count("DEBUG SSH_MSG_USERAUTH_FAILURE received auths=publickey,\\x1b[2Jpassword"), 1);
    }
    client->close();
    EXPECT_EQ(server.finish(), "");
}

// Authenticated by "none", then a client re-key that the server never answers; while it
// trickles, the server sends SSH_MSG_IGNORE every 300 ms (for at most 15 s).
void serveAStalledRekey(ScriptedSshConnection& c, Disconnect& d, bool trickle = false) {
    serveUntilAuthentication(c, true);
    // 20 is the client's KEXINIT. It comes once the client's packet limit is reached, behind the
    // IGNORE messages the test has posted by then. The script does not answer it, which leaves the
    // client in the re-key.
    c.readPacketNumbered(20);
    if (!trickle) {
        d = readDisconnect(c);
        return;
    }
    for (int i = 0; i < 50; ++i) {
        c.sendPacket(payloadOf(2, [](auto& w) { w.writeString("trickle"); }));
        try {
            // The wait for a packet also sets the pace of the trickle. A packet that is no
            // disconnect is noted in `d` and the loop goes on; if none comes within the 50 rounds,
            // `d` keeps reason 0 and the caller's check fails.
            if (isDisconnect(c.readPacket(300ms), d)) return;
        } catch (const std::runtime_error&) {
            // nothing within 300 ms
        }
    }
}

std::shared_ptr<client::SshClientContext> rekeyingContext() {
    auto context = acceptingContext();
    // A re-key is due after 100 packets. The tests post 110 messages, which passes the limit
    // without counting those of the connect.
    context->setKeyExchangePacketLimit(100);
    context->setIdleAuthenticationTimeoutSeconds(2);
    return context;
}

TEST(ScriptedServer, AStalledRekeyEndsAfterTheAuthenticationTimeOut) {
    // Also while the server keeps talking, which keeps the idle callback from running.
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "the server trickles" : "the server is silent");
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& c) { serveAStalledRekey(c, d, trickle); });
        auto client = connectTo(server.port(), rekeyingContext());
        ASSERT_TRUE(client->isAuthenticated());
        auto transport = client->getConnection()->getTransport();
        for (int i = 0; i < 110; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
        // 20 s is more than the 15 s the trickle lasts at most, so the wait covers the whole
        // script.
        EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }, 20s));
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(d.reason, 11);
        // The two seconds are the context's idle authentication time-out, which here also bounds a
        // re-key although the user is already authenticated.
        EXPECT_EQ(d.text, "Remote exceeded idle timeout of 2 seconds during key exchange");
    }
}

TEST(ScriptedServer, ADisconnectDuringARekeyIsWrittenAtOnce) {
    Disconnect d;
    ScriptedSshServer server([&](ScriptedSshConnection& c) { serveAStalledRekey(c, d); });
    auto context = rekeyingContext();
    // Raised from the 2 s of rekeyingContext(), so that the stalled re-key does not end the
    // connection before close() does.
    context->setIdleAuthenticationTimeoutSeconds(60);
    auto client = connectTo(server.port(), context);
    auto transport = client->getConnection()->getTransport();
    for (int i = 0; i < 110; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
    // Messages are sent asynchronously, so the state has to be awaited: a close before the re-key
    // starts would test nothing. During the exchange ordinary messages are held back, and the
    // disconnect must not wait among them.
    ASSERT_TRUE(waitUntil([&] { return transport->getState() == ssh::TransportProtocol::KEY_EXCHANGE; }));
    const auto start = std::chrono::steady_clock::now();
    client->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(d.reason, 11);
    EXPECT_EQ(d.text, "By Application");
}

TEST(ScriptedServer, ADisconnectDuringIdentificationClosesTheSocketWithoutFraming) {
    std::string unread;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        // Never a word: the client's authentication time-out ends the connection.
        EXPECT_TRUE(c.waitForClose(15s));
        unread = c.unread();
    });
    auto context = acceptingContext();
    // 1 s is far below the script's 15 s and the connect's 20 s, so it is this time-out that ends
    // the connection.
    context->setIdleAuthenticationTimeoutSeconds(1);
    EXPECT_NE(connectError(server.port(), context, 20s), "connected");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(unread, "SSH-2.0-MirvaneVelmora\r\n");
}

// The lists of a server that does not announce strict key exchange.
ssh::KexInitLists lenientLists() {
    // The order is that of the KEXINIT message: key exchange, host key, ciphers, MACs, compression
    // and languages, the latter four once for each direction, then the flag for a guessed packet.
    // Strict mode would need its marker in the first list.
    return {"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
            "none", "none", "", "", false};
}

TEST(ScriptedServer, InsideAKeyExchangeOnlyItsMessagesAreTaken) {
    // After the server's KEXINIT and before its NEWKEYS: a thousand copies of each, of which the
    // first ends the connection and none is answered.
    std::array<std::uint8_t, 16> cookie{};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
        // The text names the id as a signed byte: message 200 appears as 200 - 256 = -56, while 50
        // and 80 are below 128 and appear as they are.
        std::string text;
    } cases[] = {
        {"an authentication request", payloadOf(50, [](auto& w) { w.writeString("root"); }),
         "Message id 50 is not permitted during a key exchange"},
        {"a global request", payloadOf(80, [](auto& w) {
             w.writeString("keepalive@openssh.com");
             w.writeBoolean(true);
         }),
         "Message id 80 is not permitted during a key exchange"},
        {"an unknown message", payloadOf(200), "Message id -56 is not permitted during a key exchange"},
        {"a second KEXINIT", ssh::encodeKexInit(cookie, lenientLists()), "SSH_MSG_KEXINIT arrived again during a key exchange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disconnect d;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            conn.exchangeIdentification();
            // Lenient lists, so that the refusal comes from the general rule for key exchanges and
            // not from strict mode, which has a text of its own.
            conn.exchangeKexInit(lenientLists());
            // The copies are collected and released together, so the client has many more behind
            // the first when it refuses it. An answer to one of them would be counted as an
            // UNIMPLEMENTED in d.before.
            conn.holdOutput();
            for (int i = 0; i < 1000; ++i) conn.sendPacket(c.payload);
            conn.releaseOutput();
            d = readDisconnect(conn);
        });
        EXPECT_NE(connectError(server.port()), "connected");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(d.reason, 2);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(std::count(d.before.begin(), d.before.end(), 3), 0);
    }
}

TEST(ScriptedServer, AMessageBeforeTheServersKexInitOfOurReKeyGoesToTheService) {
    // A keep-alive and a stray key-exchange reply between our re-key KEXINIT and the server's:
    // the finished method never sees them, and the re-key completes.
    std::vector<int> answers;
    std::promise<void> answered;
    ScriptedSshServer server([&](ScriptedSshConnection& c) {
        serveUntilAuthentication(c, true);
        // The client's KEXINIT is kept as received, because both KEXINIT payloads go into the
        // exchange hash. It is handed over by takeClientKexInit once the server's own has been
        // sent.
        auto ours = c.readPacketNumbered(20);
        c.sendPacket(payloadOf(80, [](auto& w) {
            w.writeString("keepalive@openssh.com");
            w.writeBoolean(true);
        }));
        // The client's first key exchange is over and the server has not yet sent the KEXINIT of
        // the second, so 31 belongs to no running method and is an unknown message like others.
        c.sendPacket(payloadOf(31, [](auto& w) { w.writeString("stray"); }));
        c.sendKexInit();
        c.takeClientKexInit(std::move(ours));
        c.serverKeyExchange(hostKey(), "ssh-ed25519");
        // The answers held back during the re-key go out once it has completed.
        while (answers.size() < 2) {
            const auto p = c.readPacket();
            // Other packets, such as the IGNORE messages the test posted, are passed over. The
            // answers must keep the order of the requests: 82 for the global request, then 3 for
            // the stray reply.
            if (p[0] == 3 || p[0] == 82) answers.push_back(p[0]);
        }
        answered.set_value();
        c.waitForClose();
    });
    auto context = rekeyingContext();
    context->setIdleAuthenticationTimeoutSeconds(60);
    auto client = connectTo(server.port(), context);
    ASSERT_TRUE(client->isAuthenticated());
    auto transport = client->getConnection()->getTransport();
    for (int i = 0; i < 110; ++i) transport->postMessage(std::make_shared<IgnoreMessage>());
    // Waits for the script's answers before the close, which would otherwise cut the re-key short.
    // The limit keeps the test from hanging if the script fails and leaves the promise unset.
    EXPECT_EQ(answered.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(client->isConnected());
    client->close();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(answers, (std::vector<int>{82, 3}));
}

TEST(ScriptedServer, ExtensionInfoCountsOnlyWhereItMayCome) {
    const auto extInfo = payloadOf(7, [](auto& w) {
        w.writeInt(1);
        w.writeString("server-sig-algs");
        w.writeString("ssh-ed25519");
    });
    const auto ignore = payloadOf(2, [](auto& w) { w.writeString(""); });
    // The number of UNIMPLEMENTED answers the server sees after its script (-1: the fixture's own
    // reads may have dropped it).
    struct Case {
        const char* what;
        bool applied;
        int unimplemented;
        std::function<void(ScriptedSshConnection&)> serve;
    } cases[] = {
        {"in clear before NEWKEYS", false, -1,
         [&](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             // Under strict rules the EXT_INFO that follows would end the connection. With lenient
             // lists it is tolerated, but it came in clear and unauthenticated, so its list must
             // not be applied.
             c.exchangeKexInit(lenientLists());
             c.sendPacket(extInfo);
             c.serverKeyExchange(hostKey(), "ssh-ed25519");
             c.acceptService();
             answerNone(c);
         }},
        {"as the second packet after NEWKEYS", false, -1,
         [&](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             c.exchangeKexInit();
             ServerKexTweaks tweaks;
             // The IGNORE in front takes the one place directly behind NEWKEYS, so the extension
             // arrives as the second packet and no longer counts, although it is encrypted.
             tweaks.afterNewKeys = {ignore, extInfo};
             c.serverKeyExchange(hostKey(), "ssh-ed25519", tweaks);
             c.acceptService();
             answerNone(c);
         }},
        {"right before USERAUTH_SUCCESS", true, 0,
         [&](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             c.exchangeKexInit();
             c.serverKeyExchange(hostKey(), "ssh-ed25519");
             c.acceptService();
             c.readPacketNumbered(50);
             // The second place the standard gives a server: immediately before SUCCESS. The
             // client can judge it only by what comes next, so no other packet may be put between
             // the two.
             c.sendPacket(extInfo);
             c.sendPacket(payloadOf(52));
         }},
        {"after authentication, before anything else", false, 1,
         [&](ScriptedSshConnection& c) {
             c.exchangeIdentification();
             c.exchangeKexInit();
             c.serverKeyExchange(hostKey(), "ssh-ed25519");
             c.acceptService();
             answerNone(c, true);
             // The SUCCESS has already gone out, so the extension comes too late. The IGNORE
             // behind it makes sure that the client has a next packet to judge it by.
             c.sendPacket(extInfo);
             c.sendPacket(ignore);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int unimplemented = 0;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            c.serve(conn);
            // Whatever the client sends until it closes: an UNIMPLEMENTED for a misplaced one.
            try {
                // Adds one for an UNIMPLEMENTED and nothing for other packets. The loop is left by
                // the exception of a read that gets nothing for two seconds, which the catch takes
                // as the normal end.
                for (;;) unimplemented += conn.readPacket(2s)[0] == 3;
            } catch (const std::runtime_error&) {
            }
        });
        auto context = acceptingContext();
        auto client = connectTo(server.port(), context);
        // The script ends once the client has said nothing for two seconds.
        EXPECT_EQ(server.finish(), "");
        const auto transport = client->getConnection()->getTransport();
        EXPECT_EQ(!transport->getServerSignaturePolicy()->getSupportedSignatures().empty(), c.applied);
        if (c.unimplemented >= 0) {
            EXPECT_EQ(unimplemented, c.unimplemented);
        }
        client->close();
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The peak resident set of this process so far, in bytes.
std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    // The line reads like "VmHWM:   12345 kB". Behind the six characters of the name, stoul skips
    // the blanks and stops at the unit; the factor 1024 makes bytes of it. The result is 0 where
    // the file or the line does not exist.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

TEST(ScriptedServer, AServerThatFloodsAndNeverReadsLeavesTheClientBounded) {
    // Each message makes the client answer (UNIMPLEMENTED, a global-request failure, a channel-open
    // refusal); the server reads none of it. Where the answers are as large as the flood, the
    // client stops reading once its queue passes the bound and the flood blocks; where they are
    // small, the client keeps reading at the flood's pace. Either way it holds no more than the
    // bound and one packet, and no answer keeps the peer's bytes.
    const std::string longName(64 * 1024, 'n');
    struct Case {
        const char* what;
        bool authenticated;
        bool blocks;
        std::vector<std::uint8_t> payload;
    } cases[] = {
        {"unknown messages", false, true, payloadOf(200, [](auto& w) { w.writeInt(0); })},
        {"extension information after authentication", true, true, payloadOf(7, [](auto& w) {
             w.writeInt(1);
             w.writeString("server-sig-algs");
             w.writeString("ssh-ed25519");
         })},
        {"global requests with long names", true, false, payloadOf(80, [&](auto& w) {
             w.writeString(longName);
             w.writeBoolean(true);
         })},
        {"channel opens of a long type", true, false, payloadOf(90, [&](auto& w) {
             w.writeString(longName);
             w.writeInt(0);
             w.writeInt(65536);
             w.writeInt(32768);
         })},
    };
    // 64 MiB, the most the flood sends. In the blocking cases the flood must stall before that; in
    // the others it may run to the end.
    const std::size_t limit = 64u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The peak does not fall between the cases, so what is measured is the growth over the
        // earlier ones. The later comparison is made in double because an unsigned difference
        // would wrap if the second reading were the lower one.
        const std::size_t peakBefore = peakResidentBytes();
        std::promise<ScriptedSshConnection::FloodResult> flooded;
        std::promise<void> checked;
        ScriptedSshServer server([&](ScriptedSshConnection& conn) {
            serveUntilAuthentication(conn, c.authenticated);
            flooded.set_value(conn.flood(c.payload, limit));
            // Keeps the connection open and the client's answers unread while the test measures.
            // The promise is therefore set before finish(), which would otherwise wait for a
            // script that waits for the test.
            checked.get_future().wait();
        });
        auto client = connectTo(server.port(), acceptingContext());
        // Blocks until the flood has ended, so the checks below see the client with its queue at
        // its fullest.
        const auto result = flooded.get_future().get();
        EXPECT_FALSE(result.clientClosed);
        if (c.blocks) {
            EXPECT_TRUE(result.blocked);
            EXPECT_LT(result.sent, limit);
        }
        EXPECT_TRUE(client->isConnected());
        auto transport = client->getConnection()->getTransport();
        // The bound may be passed by the answers to what had already been read when the client
        // stopped reading; 300 KiB is the allowance for that.
        EXPECT_LE(transport->getQueuedBytes(), ssh::TransportProtocol::MAX_QUEUED_BYTES + 300 * 1024);
        // (AddressSanitizer keeps freed memory aside, so only the optimised build can tell.)
        if (!kSanitized) {
            // (The kernel counts lazily: a later reading may even be a little lower.)
            EXPECT_LT(static_cast<double>(peakResidentBytes()) - static_cast<double>(peakBefore), 128.0 * 1024 * 1024);
        }
        checked.set_value();
        EXPECT_EQ(server.finish(), "");
        client->close();
    }
}

TEST(ScriptedServer, PeerTextIsQuotedEscapedAndCut) {
    // 8 + 102400 = 102408 bytes: an escape sequence near the start, where cutting cannot remove
    // it, and a long tail that has to be cut.
    const std::string huge = "bye \x1b[2J" + std::string(100 * 1024, 'x');
    // A DISCONNECT text reaches the caller's error escaped and cut, with its size.
    ScriptedSshServer disconnecting([&](ScriptedSshConnection& c) {
        c.exchangeIdentification();
        c.exchangeKexInit();
        c.sendPacket(payloadOf(1, [&](auto& w) {
            w.writeInt(2);
            w.writeString(huge);
            w.writeString("");
        }));
        c.waitForClose();
    });
    const std::string error = connectError(disconnecting.port());
    EXPECT_EQ(disconnecting.finish(), "");
    EXPECT_LT(error.size(), 1024u);
    EXPECT_NE(error.find("bye \\x1b[2Jxxx"), std::string::npos) << error;
    // The size given is that of the text as the peer sent it, 102408 bytes, and not that of the
    // shortened or escaped form.
    EXPECT_NE(error.find("... (" + std::to_string(huge.size()) + " bytes)"), std::string::npos) << error;
    // A channel-open refusal quotes the peer's channel type escaped and cut.
    std::string refusal;
    std::promise<void> refused;
    ScriptedSshServer opening([&](ScriptedSshConnection& c) {
        serveUntilAuthentication(c, true);
        c.sendPacket(payloadOf(90, [&](auto& w) {
            w.writeString(huge);
            w.writeInt(7);
            w.writeInt(65536);
            w.writeInt(32768);
        }));
        common::ByteArrayReader r(c.readPacketNumbered(92));
        // Skips the message number (1 byte), the recipient channel (4) and the reason code (4) to
        // reach the description.
        r.skip(9);
        refusal = r.readString();
        refused.set_value();
        c.waitForClose();
    });
    auto client = connectTo(opening.port(), acceptingContext());
    // The refusal must have arrived before the client closes, as the close could otherwise get in
    // first.
    EXPECT_EQ(refused.get_future().wait_for(20s), std::future_status::ready);
    client->close();
    EXPECT_EQ(opening.finish(), "");
    EXPECT_LT(refusal.size(), 512u);
    EXPECT_EQ(refusal.rfind("Unknown channel type bye \\x1b[2Jxxx", 0), 0u) << refusal;
    // Here the whole sentence is cut and not the type alone, so the size includes the 21
    // characters of "Unknown channel type ": 102408 + 21 = 102429 bytes.
    EXPECT_NE(refusal.find("... (" + std::to_string(huge.size() + 21) + " bytes)"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace quorlin::test
