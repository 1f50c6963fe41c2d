// The authentication methods against a scripted port: what they send, what they sign, how they
// move on, and the keyboard-interactive prompts and answers.
#include <gtest/gtest.h>

#include "client/auth/AuthenticationProtocolClient.h"
#include "client/auth/KeyboardInteractiveAuthenticator.h"
#include "client/auth/PublicKeyAuthenticator.h"
#include "common/policy/SignaturePolicy.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Text.h"

namespace quorlin::client {
namespace {

// Plays the protocol's side for a method under test. Messages are kept as bytes, callbacks wait
// until the test runs them, and refused keys are remembered by their blob. Nothing is answered by
// itself: a test reads what was posted and feeds a reply through deliver(). It must be owned by a
// shared_ptr, because sharedPort() relies on shared_from_this().
class FakePort : public AuthenticationPort, public std::enable_shared_from_this<FakePort> {
public:
    void postMessage(std::shared_ptr<common::SshMessage> m) override {
        // The message is written out at once, so the tests look at the bytes that would be sent
        // and not at a message object.
        common::ByteBuffer b(70000);
        m->writeMessageIntoBuffer(b);
        b.flip();
        posted.push_back(b.toByteArray());
    }
    std::vector<std::uint8_t> getSessionIdentifier() override { return sessionId; }
    std::shared_ptr<common::SignaturePolicy> getSignaturePolicy() override { return policy; }
    // Only "ssh-rsa" depends on the sha1 switch; any other name is allowed whatever its value.
    bool allowsSignature(const std::string& algorithm) override { return algorithm != "ssh-rsa" || sha1; }
    void partialSuccess(const std::string& method) override { partial.push_back(method); }
    void runCallback(std::function<void()> c) override { callbacks.push_back(std::move(c)); }
    // The set belongs to the port and not to a method, so a key refused during one method is known
    // to the next one that uses the same port.
    bool wasRefused(std::span<const std::uint8_t> blob) override {
        return refused.count(std::vector<std::uint8_t>(blob.begin(), blob.end())) != 0;
    }
    void markRefused(std::span<const std::uint8_t> blob) override { refused.insert({blob.begin(), blob.end()}); }
    std::shared_ptr<AuthenticationPort> sharedPort() override { return shared_from_this(); }

    void runCallbacks() {
        // The queue is moved out before it is run, so a callback that posts another does not
        // change the vector being walked; the new one waits for the next call. The clear() is
        // there because a moved-from vector is not guaranteed to be empty.
        auto pending = std::move(callbacks);
        callbacks.clear();
        for (auto& c : pending) c();
    }

    std::vector<std::vector<std::uint8_t>> posted;
    // A fixed value, so that a test can rebuild the exact data a signature has to cover.
    std::vector<std::uint8_t> sessionId = {9, 8, 7, 6};
    std::shared_ptr<common::SignaturePolicy> policy = std::make_shared<common::SignaturePolicy>();
    std::vector<std::function<void()>> callbacks;
    std::set<std::vector<std::uint8_t>> refused;
    bool sha1 = true;
    // The names passed to partialSuccess(), in order of arrival.
    std::vector<std::string> partial;
};

// A USERAUTH_REQUEST for "publickey" taken apart.
struct Request {
    std::string user, service, method;
    // False marks a query that only asks whether the key would do; the signature blob then stays
    // empty.
    bool signature = false;
    std::string algorithm;
    std::vector<std::uint8_t> blob, signatureBlob;
};

// The fields are read in the order they have on the wire, starting with message number 50,
// SSH_MSG_USERAUTH_REQUEST. A wrong number is recorded as a test failure but does not stop the
// parsing.
Request parse(const std::vector<std::uint8_t>& payload) {
    common::ByteArrayReader r(payload);
    EXPECT_EQ(r.read(), 50);
    Request q;
    q.user = r.readString();
    q.service = r.readString();
    q.method = r.readString();
    q.signature = r.readBoolean();
    q.algorithm = r.readString();
    q.blob = r.readBinaryString();
    // A query ends after the key blob, so reading a signature without looking at the flag would
    // run past the end of the payload.
    if (q.signature) q.signatureBlob = r.readBinaryString();
    return q;
}

// SSH_MSG_USERAUTH_FAILURE naming "publickey".
std::vector<std::uint8_t> failure(bool partialSuccess = false) {
    common::ByteArrayWriter w;
    w.write(51);
    w.writeString("publickey");
    w.writeBoolean(partialSuccess);
    return w.toByteArray();
}

// SSH_MSG_USERAUTH_PK_OK naming the algorithm and key of a request.
std::vector<std::uint8_t> pkOk(const std::string& algorithm, std::span<const std::uint8_t> blob) {
    common::ByteArrayWriter w;
    // Number 60 belongs to the method in progress: here it is PK_OK, while infoRequest() below
    // uses it for the keyboard-interactive prompts.
    w.write(60);
    w.writeString(algorithm);
    w.writeBinaryString(blob);
    return w.toByteArray();
}

// The PK_OK that answers the query posted last.
std::vector<std::uint8_t> pkOkFor(const std::vector<std::uint8_t>& query) {
    // Algorithm and blob are copied from the request, so the reply matches it exactly. This works
    // for a signed request too, since parse() reads both forms.
    const auto q = parse(query);
    return pkOk(q.algorithm, q.blob);
}

// The result tells whether the method dealt with the message; false leaves it to the protocol. The
// payload starts with its message number, and as a by-value parameter it outlives the reader that
// walks over it.
bool deliver(ClientAuthenticator& method, std::vector<std::uint8_t> payload) {
    common::ByteArrayReader r(payload);
    return method.processMessage(r);
}

// Keys are generated on first use and then shared by the tests, as RSA generation is slow. The
// size is part of the map key, so "ssh-rsa" with 2048 bits is stored under "ssh-rsa2048". Callers
// may keep the reference while asking for more keys, because inserting into a std::map does not
// move its entries.
const common::SshKeyPair& key(const std::string& algorithm, int bits = 0) {
    static std::map<std::string, common::SshKeyPair> keys;
    auto& k = keys[algorithm + std::to_string(bits)];
    // operator[] creates an empty pair for a new name, and the absent public key shows that it
    // still has to be generated.
    if (!k.getPublicKey()) k = common::SshKeyPairGenerator::generateKeyPair(algorithm, bits);
    return k;
}

TEST(PublicKeyAuthenticator, WithoutKeysItFailsAtOnceAndSendsNothing) {
    auto port = std::make_shared<FakePort>();
    KeyPairAuthenticator method({});
    method.authenticate(*port, "alice");
    // Done without success is how a method reports failure. It is reached inside authenticate(),
    // with no message from a server needed.
    EXPECT_TRUE(method.isDone());
    EXPECT_FALSE(method.isSuccess());
    EXPECT_TRUE(port->posted.empty());
}

TEST(PublicKeyAuthenticator, QueriesThenSignsOnceTheServerAcceptsTheKey) {
    auto port = std::make_shared<FakePort>();
    const auto& pair = key("ed25519");
    KeyPairAuthenticator method({pair});
    method.authenticate(*port, "alice");
    ASSERT_EQ(port->posted.size(), 1u);
    const auto query = parse(port->posted[0]);
    EXPECT_EQ(query.user, "alice");
    EXPECT_EQ(query.service, "ssh-connection");
    EXPECT_EQ(query.method, "publickey");
    EXPECT_FALSE(query.signature);
    EXPECT_EQ(query.algorithm, "ssh-ed25519");
    // The query carries the whole public key but no signature, so the server can turn a key down
    // before anything is signed.
    EXPECT_EQ(query.blob, pair.getPublicKey()->getEncoded());

    EXPECT_TRUE(deliver(method, pkOkFor(port->posted[0])));
    ASSERT_EQ(port->posted.size(), 2u);
    const auto signedRequest = parse(port->posted[1]);
    ASSERT_TRUE(signedRequest.signature);
    // The signed data: the session id as a string, the request with the boolean set.
    common::ByteArrayWriter data;
    // The session id ties the signature to this connection. It goes in with a length in front,
    // unlike the fields after it, which repeat the request byte for byte up to the signature.
    data.writeBinaryString(port->sessionId);
    data.write(50);
    data.writeString("alice");
    data.writeString("ssh-connection");
    data.writeString("publickey");
    data.writeBoolean(true);
    data.writeString("ssh-ed25519");
    data.writeBinaryString(pair.getPublicKey()->getEncoded());
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(signedRequest.signatureBlob, data.view()));
    // Sending the signature settles nothing yet; the method stays open until the server has
    // replied to it.
    EXPECT_FALSE(method.isDone());
}

TEST(PublicKeyAuthenticator, ARefusedKeyIsFollowedByTheNextAndNotOfferedAgain) {
    auto port = std::make_shared<FakePort>();
    const auto& first = key("ecdsa", 256);
    const auto& second = key("ed25519");
    KeyPairAuthenticator method({first, second});
    method.authenticate(*port, "alice");
    // This FAILURE answers the query for the first key. The method takes it as its own because a
    // second key is left to try.
    EXPECT_TRUE(deliver(method, failure()));
    ASSERT_EQ(port->posted.size(), 2u);
    EXPECT_EQ(parse(port->posted[1]).algorithm, "ssh-ed25519");
    EXPECT_TRUE(port->wasRefused(first.getPublicKey()->getEncoded()));
    // A second method with the refused key skips it.
    KeyPairAuthenticator again({first});
    again.authenticate(*port, "alice");
    // The count stays at two: the skipped key was not even queried, and having no other key the
    // method ended at once.
    EXPECT_EQ(port->posted.size(), 2u);
    EXPECT_TRUE(again.isDone());
    EXPECT_FALSE(again.isSuccess());
    // With nothing left, the FAILURE is the protocol's to handle.
    EXPECT_FALSE(deliver(method, failure()));
}

// A PK_OK is signed for only when it answers the query just sent, for its algorithm and key, and
// each key at most once: otherwise the next key is queried (or, with none left, the method fails).
TEST(PublicKeyAuthenticator, SignsOnlyForAPkOkThatNamesTheQueryAndOncePerKey) {
    const auto& ed = key("ed25519");
    const auto& rsa = key("ssh-rsa", 2048);
    // The blobs are held in named variables because pkOk() takes a span and the last case below
    // cuts one short.
    const auto edBlob = ed.getPublicKey()->getEncoded();
    const auto rsaBlob = rsa.getPublicKey()->getEncoded();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> answer;
        bool signs;
    };
    const Case cases[] = {
        {"the key and algorithm offered", pkOk("rsa-sha2-512", rsaBlob), true},
        {"the key under another algorithm", pkOk("ssh-rsa", rsaBlob), false},
        {"another key", pkOk("ssh-ed25519", edBlob), false},
        {"a blob cut short", pkOk("rsa-sha2-512", std::span<const std::uint8_t>(rsaBlob).first(rsaBlob.size() - 1)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto port = std::make_shared<FakePort>();
        // With "rsa-sha2-512" in the list the RSA key is offered under that name. The case
        // answering "ssh-rsa" therefore names the right key under an algorithm that was not asked
        // about.
        port->policy = std::make_shared<common::SignaturePolicy>(std::set<std::string>{"rsa-sha2-512", "ssh-ed25519"});
        KeyPairAuthenticator method({rsa, ed});
        method.authenticate(*port, "alice");
        ASSERT_EQ(parse(port->posted[0]).algorithm, "rsa-sha2-512");
        EXPECT_TRUE(deliver(method, c.answer));
        // Whatever the answer, exactly one more message follows: the signed request when the
        // answer fits, or else the query for the ed25519 key.
        ASSERT_EQ(port->posted.size(), 2u);
        const auto next = parse(port->posted[1]);
        EXPECT_EQ(next.signature, c.signs);
        EXPECT_EQ(next.algorithm, c.signs ? "rsa-sha2-512" : "ssh-ed25519");
        EXPECT_FALSE(method.isDone());
    }
    // Answering PK_OK to everything, also to the signed requests: one signature per key, then the
    // method gives up instead of signing again.
    auto port = std::make_shared<FakePort>();
    // The first key is listed again at the end. A PK_OK in reply to a signed request answers no
    // query, so it moves the method on to the next key instead of producing a second signature.
    KeyPairAuthenticator method({ed, key("ecdsa", 256), ed});
    method.authenticate(*port, "alice");
    // The limit of 50 rounds makes a method that goes on signing fail the checks below instead of
    // looping forever.
    for (int round = 0; round < 50 && !method.isDone(); ++round) deliver(method, pkOkFor(port->posted.back()));
    EXPECT_TRUE(method.isDone());
    EXPECT_FALSE(method.isSuccess());
    int signatures = 0;
    for (const auto& p : port->posted) signatures += parse(p).signature ? 1 : 0;
    EXPECT_EQ(signatures, 2) << "the key listed twice is signed once";
}

// A partial success after a signed key: when the server asks for another "publickey", the keys
// not tried yet are queried and the protocol is told of the partial success; otherwise (another
// method asked for, or no key left) the protocol completes the method with it.
TEST(PublicKeyAuthenticator, APartialSuccessGoesOnWithTheKeysNotTriedYet) {
    const auto& first = key("ecdsa", 256);
    const auto& second = key("ed25519");
    // The list names the methods that can continue the login, and the final true says that the
    // step just taken was accepted.
    auto partialFailure = [](const std::string& methods) {
        common::ByteArrayWriter w;
        w.write(51);
        w.writeString(methods);
        w.writeBoolean(true);
        return w.toByteArray();
    };
    struct Case {
        const char* what;
        std::string methods;
        std::vector<common::SshKeyPair> keys;
        // Also the result expected from processMessage(): true when the method keeps the message
        // and queries another key, false when the protocol is to handle it.
        bool goesOn;
    };
    const Case cases[] = {
        {"another publickey asked for", "password,publickey", {first, second}, true},
        {"another method asked for", "keyboard-interactive", {first, second}, false},
        {"no key left", "publickey", {first}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto port = std::make_shared<FakePort>();
        KeyPairAuthenticator method(c.keys);
        method.authenticate(*port, "alice");
        EXPECT_TRUE(deliver(method, pkOkFor(port->posted[0])));
        ASSERT_EQ(port->posted.size(), 2u);
        // Two messages are out by now, the query and the signed request, so this FAILURE replies
        // to a signature the server accepted.
        EXPECT_EQ(deliver(method, partialFailure(c.methods)), c.goesOn);
        // The message number is that of a refusal, but the partial success means the key was good,
        // so it must not be remembered as refused.
        EXPECT_FALSE(port->wasRefused(first.getPublicKey()->getEncoded()));
        // This holds in the cases that stop as well: the method only declines the message, and
        // completing it is left to the protocol.
        EXPECT_FALSE(method.isDone());
        if (c.goesOn) {
            ASSERT_EQ(port->posted.size(), 3u);
            const auto next = parse(port->posted[2]);
            EXPECT_FALSE(next.signature);
            EXPECT_EQ(next.blob, second.getPublicKey()->getEncoded());
            // The port is told only when the method keeps the message. When it returns false the
            // protocol still has the FAILURE in hand and can see the partial success for itself.
            EXPECT_EQ(port->partial, std::vector<std::string>{"publickey"});
        } else {
            EXPECT_EQ(port->posted.size(), 2u);
            EXPECT_TRUE(port->partial.empty());
        }
    }
}

TEST(PublicKeyAuthenticator, RsaKeysFollowTheServersSignatureAlgorithms) {
    const auto& rsa = key("ssh-rsa", 2048);
    // "ssh-rsa" (SHA-1) is used alike whether the server sends no list or lists it, and only
    // when the configuration allows SHA-1 signatures.
    struct Case {
        // An empty set plays a server that sends no list, which differs from a list without any
        // RSA algorithm: with SHA-1 allowed the first gives "ssh-rsa", the second skips the key.
        std::set<std::string> announced;
        bool sha1;
        std::string offered;  // empty: the key is skipped
    } cases[] = {
        {{}, true, "ssh-rsa"},
        {{}, false, ""},
        {{"rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519"}, true, "rsa-sha2-512"},
        {{"rsa-sha2-256"}, false, "rsa-sha2-256"},
        {{"ssh-rsa", "ssh-ed25519"}, true, "ssh-rsa"},
        {{"ssh-rsa", "ssh-ed25519"}, false, ""},
        {{"ssh-ed25519"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(common::text::join(std::vector<std::string>(c.announced.begin(), c.announced.end()), ",") +
                     (c.sha1 ? " with SHA-1" : " without SHA-1"));
        auto port = std::make_shared<FakePort>();
        port->sha1 = c.sha1;
        // The set is sorted, so "rsa-sha2-256" comes before "rsa-sha2-512". Expecting the latter
        // when both are announced shows that the choice follows the client's preference and not
        // the order of the set.
        port->policy = std::make_shared<common::SignaturePolicy>(c.announced);
        KeyPairAuthenticator method({rsa});
        method.authenticate(*port, "bob");
        // A key with no usable algorithm is passed over without a query, and as it is the only key
        // here the method ends straight away.
        if (c.offered.empty()) {
            EXPECT_TRUE(port->posted.empty());
            EXPECT_TRUE(method.isDone());
            continue;
        }
        ASSERT_EQ(port->posted.size(), 1u);
        const auto q = parse(port->posted[0]);
        EXPECT_EQ(q.algorithm, c.offered);
        EXPECT_EQ(q.blob, rsa.getPublicKey()->getEncoded()) << "the blob stays ssh-rsa";
        ASSERT_TRUE(deliver(method, pkOkFor(port->posted[0])));
        const auto s = parse(port->posted[1]);
        // A signature blob begins with the name of its algorithm, which must be the one offered in
        // the request.
        common::ByteArrayReader sig(s.signatureBlob);
        EXPECT_EQ(sig.readString(), c.offered);
    }
}

// A private key that cannot sign.
class BrokenKey : public common::SshPrivateKey {
public:
    // Matches the ed25519 public key it is paired with below, so the pair can be offered like a
    // working one.
    std::string getAlgorithm() const override { return "ssh-ed25519"; }
    EVP_PKEY* getVaskPrivateKey() const override { return nullptr; }
    // Throws whatever the data and algorithm, so the failure appears only when a signature is
    // wanted and not while the key is being offered.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t>, const std::string&) override {
        throw common::SshException(std::string("the token is unplugged"), common::SshException::INTERNAL_ERROR);
    }
    bool equals(const SshPrivateKey& o) const override { return this == &o; }
    // A constant satisfies the rule that equal keys have equal hashes.
    std::size_t hashCode() const override { return 1; }
};

TEST(PublicKeyAuthenticator, ALocalSigningFailureMovesOnToTheNextKey) {
    auto port = std::make_shared<FakePort>();
    // The public half is a real key, so the query is well formed and the server's PK_OK can match
    // it.
    common::SshKeyPair broken(std::make_shared<BrokenKey>(), key("ed25519").getPublicKey());
    const auto& good = key("ecdsa", 256);
    KeyPairAuthenticator method({broken, good});
    method.authenticate(*port, "alice");
    EXPECT_TRUE(deliver(method, pkOkFor(port->posted[0])));  // the server would take the first key; signing fails
    // The exception does not come out of deliver(): the method catches it and posts the query for
    // the ECDSA key instead of a signed request.
    ASSERT_EQ(port->posted.size(), 2u);
    const auto next = parse(port->posted[1]);
    EXPECT_FALSE(next.signature);
    EXPECT_EQ(next.algorithm, "ecdsa-sha2-nistp256");
    EXPECT_FALSE(method.isDone());
}

// Without a count the request states the true number of prompts. Giving one lets a test claim more
// prompts than the message holds.
std::vector<std::uint8_t> infoRequest(const std::vector<std::pair<std::string, bool>>& prompts,
                                      std::optional<std::uint32_t> count = std::nullopt) {
    common::ByteArrayWriter w;
    w.write(60);
    w.writeString("name");
    w.writeString("instruction");
    w.writeString("");
    w.writeInt(count.value_or(static_cast<std::uint32_t>(prompts.size())));
    for (const auto& [text, echo] : prompts) {
        w.writeString(text);
        w.writeBoolean(echo);
    }
    return w.toByteArray();
}

// Reads message 61, the reply to the prompts: a count followed by that many strings, in the order
// of the prompts.
std::vector<std::string> responses(const std::vector<std::uint8_t>& payload) {
    common::ByteArrayReader r(payload);
    EXPECT_EQ(r.read(), 61);
    std::vector<std::string> out;
    for (auto n = r.readInt(); n > 0; --n) out.push_back(r.readString());
    return out;
}

TEST(KeyboardInteractiveAuthenticator, RequestPromptsAndAnswers) {
    auto port = std::make_shared<FakePort>();
    struct Callback : KeyboardInteractiveCallback {
        std::string seen;
        void showPrompts(const std::string& name, const std::string& instruction,
                         std::vector<KeyboardInteractivePrompt>& prompts,
                         const std::shared_ptr<KeyboardInteractivePromptCompletor>& completor) override {
            seen = name + "/" + instruction + "/" + std::to_string(prompts.size());
            // The two answers differ by the echo flag, so the check on the reply also shows that
            // each one stayed with its prompt.
            for (auto& p : prompts) p.response = common::SecretBytes(std::string_view(p.echo ? "shown" : "hidden"));
            completor->complete();
        }
    };
    auto callback = std::make_shared<Callback>();
    auto method = std::make_shared<KeyboardInteractiveAuthenticator>(callback);
    method->authenticate(*port, "carol");
    ASSERT_EQ(port->posted.size(), 1u);
    // After the method name: an empty language tag and empty submethods.
    const auto& request = port->posted[0];
    // An empty string is sent as a four-byte length of zero, so two of them make the last eight
    // bytes of the request zero.
    EXPECT_EQ(std::vector<std::uint8_t>(request.end() - 8, request.end()), std::vector<std::uint8_t>(8, 0));
    EXPECT_TRUE(deliver(*method, infoRequest({{"Password: ", false}, {"Colour: ", true}})));
    // The callback runs on the callbacks queue, not while the message is read.
    EXPECT_TRUE(callback->seen.empty());
    // Runs what the method queued; the callback fills in the responses and complete() makes the
    // method post them.
    port->runCallbacks();
    EXPECT_EQ(callback->seen, "name/instruction/2");
    ASSERT_EQ(port->posted.size(), 2u);
    EXPECT_EQ(responses(port->posted[1]), (std::vector<std::string>{"hidden", "shown"}));
    // A request without prompts still reaches the callback.
    EXPECT_TRUE(deliver(*method, infoRequest({})));
    port->runCallbacks();
    EXPECT_EQ(callback->seen, "name/instruction/0");
    // The message number alone is enough for the method to decline a FAILURE; it has no second
    // attempt to make from it.
    EXPECT_FALSE(deliver(*method, {51}));
}

TEST(KeyboardInteractiveAuthenticator, RefusesMoreThan64Prompts) {
    auto port = std::make_shared<FakePort>();
    auto method = std::make_shared<KeyboardInteractiveAuthenticator>(
        std::make_shared<PasswordOverKeyboardInteractiveCallback>("pw"));
    method->authenticate(*port, "carol");
    // One prompt over the limit, each of a kind the password callback would accept, so only their
    // number can be the reason for the refusal.
    std::vector<std::pair<std::string, bool>> many(65, {"Password: ", false});
    EXPECT_THROW(deliver(*method, infoRequest(many)), common::IOException);
    // The count has its top bit set and would be negative as a signed 32-bit number. It has to be
    // refused from the count itself, before room is made for the prompts or the missing ones are
    // read.
    EXPECT_THROW(deliver(*method, infoRequest({}, 0x80000000u)), common::IOException);
    // Neither refused request got as far as queueing the callback.
    EXPECT_TRUE(port->callbacks.empty());
    // Exactly 64 is still accepted, which fixes the limit from both sides.
    std::vector<std::pair<std::string, bool>> most(64, {"Password: ", false});
    EXPECT_TRUE(deliver(*method, infoRequest(most)));
    port->runCallbacks();
}

TEST(PasswordOverKeyboardInteractiveCallback, AnswersOnlyHiddenPasswordPromptsAndOnce) {
    // Every prompt of a request has to qualify: in the last case the password prompt alone would
    // be answered, but the "OTP: " beside it makes the callback give up on both.
    struct Case {
        std::vector<std::pair<std::string, bool>> prompts;
        bool answered;
    } cases[] = {
        {{{"Password: ", false}}, true},
        {{{"Password: ", true}}, false},  // it would be shown
        {{{"Verification code: ", false}}, false},
        {{{"Password: ", false}, {"OTP: ", false}}, false},
    };
    for (const auto& c : cases) {
        auto port = std::make_shared<FakePort>();
        auto method = std::make_shared<KeyboardInteractiveAuthenticator>(
            std::make_shared<PasswordOverKeyboardInteractiveCallback>("s3cret"));
        method->authenticate(*port, "dave");
        deliver(*method, infoRequest(c.prompts));
        // The callback is only queued by deliver(), so without this call neither an answer nor a
        // refusal would have happened yet.
        port->runCallbacks();
        if (c.answered) {
            ASSERT_EQ(port->posted.size(), 2u);
            EXPECT_EQ(responses(port->posted[1]), std::vector<std::string>{"s3cret"});
            // Used once: the next request finds no password and the method gives up.
            deliver(*method, infoRequest(c.prompts));
            port->runCallbacks();
            // Still the opening request and the one answer; giving up sends nothing to the server.
            EXPECT_EQ(port->posted.size(), 2u);
        } else {
            EXPECT_EQ(port->posted.size(), 1u);
        }
        // Both branches end here: an unsuitable prompt ends the method at the first request, a
        // suitable one at the second, when the password has been used up.
        EXPECT_EQ(method->isDone(), true);
        EXPECT_FALSE(method->isSuccess());
    }
}

TEST(AuthenticationReply, ReadsFailureSuccessAndBanner) {
    // Puts the message number in front of whatever the given function writes, so each case below
    // spells out only its own fields.
    auto payload = [](int id, auto write) {
        common::ByteArrayWriter w;
        w.write(id);
        write(w);
        return w.toByteArray();
    };
    auto read = [](const std::vector<std::uint8_t>& p) {
        common::ByteArrayReader r(p);
        return readAuthenticationReply(r);
    };
    const auto failure = read(payload(51, [](auto& w) {
        w.writeString("publickey,,password,,");
        w.writeBoolean(true);
    }));
    EXPECT_EQ(failure.messageId, 51);
    EXPECT_TRUE(failure.partialSuccess);
    // The empty name between two commas is kept, while the empty ones at the end are dropped:
    // "publickey,,password,," gives three names and not five.
    EXPECT_EQ(failure.methodNames(), (std::vector<std::string>{"publickey", "", "password"}));
    // A FAILURE that ends after its list is no partial success.
    EXPECT_FALSE(read(payload(51, [](auto& w) { w.writeString("publickey"); })).partialSuccess);
    EXPECT_EQ(read(payload(52, [](auto&) {})).messageId, 52);
    const auto banner = read(payload(53, [](auto& w) {
        w.writeString("Authorised use only.\n");
        w.writeString("en");
    }));
    EXPECT_EQ(banner.banner, "Authorised use only.\n");
    EXPECT_EQ(banner.language, "en");
    // A banner without its language tag is taken as well.
    EXPECT_EQ(read(payload(53, [](auto& w) { w.writeString("hi"); })).banner, "hi");
    // Other messages are left to their method.
    EXPECT_EQ(read(payload(60, [](auto& w) { w.writeString("ssh-ed25519"); })).messageId, 0);
    // A FAILURE cut inside its list is the reader's error.
    EXPECT_THROW(read(std::vector<std::uint8_t>{51, 0, 0, 0, 9, 'p'}), common::EOFException);
}

}  // namespace
}  // namespace quorlin::client
