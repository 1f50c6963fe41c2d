// The interop matrix: every key exchange, cipher, MAC and host-key algorithm the client offers,
// one row each, against real peers on loopback. A row against sshd or asyncssh starts a server
// restricted to that one algorithm, runs the host-key probe of the certificate commands against
// it (the fingerprint must be the one of the key the server holds) and then one authenticated
// connection that must negotiate the algorithm. sshd takes every row it knows; asyncssh takes the
// rows sshd lacks; Dropbear, which cannot be restricted, takes every row it offers with the
// restriction on the client's side, authenticated where Dropbear can run with a home folder of
// its own (it reads only the user's own authorized keys). What a peer lacks is read from the peer itself (`ssh -Q`, asyncssh's own
// lists, Dropbear's KEXINIT) and is a row "not offered by <peer>". Each test prints its table;
// rows run in parallel, one connection each besides the probe.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/SshHostKeyResolver.h"
#include "client/ClientFixtures.h"
#include "client/SshClientContext.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"
#include "support/AsyncsshPeer.h"
#include "support/Peers.h"
#include "support/Process.h"
#include "support/Require.h"
#include "support/TempDir.h"

namespace quorlin::test {
namespace {

using common::EventCodes;
namespace text = common::text;

// Probe: the Dropbear row of the probe with its full offer (Dropbear cannot be restricted).
enum class Kind { KeyExchange, Cipher, Mac, HostKey, Probe };
constexpr Kind kKinds[] = {Kind::KeyExchange, Kind::Cipher, Kind::Mac, Kind::HostKey};

const char* label(Kind kind) {
    switch (kind) {
        case Kind::KeyExchange: return "kex";
        case Kind::Cipher: return "cipher";
        case Kind::Mac: return "mac";
        case Kind::HostKey: return "host key";
        case Kind::Probe: return "probe";
    }
    return "?";
}

// The event attribute that names what was negotiated of a kind.
const char* negotiatedAttribute(Kind kind) {
    switch (kind) {
        case Kind::KeyExchange: return "USING_KEY_EXCHANGE";
        case Kind::Cipher: return "USING_CS_CIPHER";
        case Kind::Mac: return "USING_CS_MAC";
        case Kind::HostKey: return "USING_PUBLICKEY";
        case Kind::Probe: break;
    }
    return "";
}

// The cipher of the MAC rows: one without a tag of its own, so that the MAC is used.
constexpr const char* kMacRowCipher = "aes128-ctr";

using Lists = std::map<Kind, std::vector<std::string>>;

bool offers(const Lists& lists, Kind kind, const std::string& name) {
    auto it = lists.find(kind);
    return it != lists.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!text::trim(l).empty()) v.push_back(text::trim(l));
    return v;
}

// What the client offers: the name-lists of a fresh context at WEAK, the level of the probe.
Lists ourLists() {
    client::SshClientContext context(common::SecurityLevel::WEAK);
    auto names = [](const std::string& list) { return text::split(list, ",", false); };
    return {{Kind::KeyExchange, names(context.supportedKeyExchanges().list(std::nullopt))},
            {Kind::Cipher, names(context.supportedCiphersCS().list(std::nullopt))},
            {Kind::Mac, names(context.supportedMacsCS().list(std::nullopt))},
            {Kind::HostKey, names(context.supportedPublicKeys().list(std::nullopt))}};
}

// The key a host-key algorithm needs: "ed25519", "ecdsa384", "rsa", ..., "+cert" for certificates.
std::string keyNameFor(const std::string& algorithm) {
    static const std::string certSuffix = "-cert-v01@openssh.com";
    std::string base = algorithm;
    const bool cert = base.size() > certSuffix.size() && base.ends_with(certSuffix);
    if (cert) base.resize(base.size() - certSuffix.size());
    std::string key;
    if (base == "ssh-ed25519") key = "ed25519";
    else if (base == "ssh-ed448") key = "ed448";
    else if (base.rfind("ecdsa-sha2-nistp", 0) == 0) key = "ecdsa" + base.substr(16);
    else if (base == "ssh-rsa" || base == "rsa-sha2-256" || base == "rsa-sha2-512") key = "rsa";
    else if (base == "ssh-dss") key = "dsa";
    else return "";
    return cert ? key + "+cert" : key;
}

std::string trimmedLine(const std::string& s) { return text::trim(s.substr(0, s.find('\n'))); }

// "SHA256:" and the unpadded Base64 of the SHA-256 of a public key line's blob, computed with
// OpenSSL alone, as OpenSSH prints a fingerprint.
std::string fingerprintOfLine(const std::string& line) {
    const auto parts = text::split(line, " ", false);
    if (parts.size() < 2) throw std::runtime_error("not a public key line: " + line);
    const std::string& b64 = parts[1];
    std::vector<unsigned char> blob(b64.size());
    int n = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) throw std::runtime_error("bad Base64 in " + line);
    n -= static_cast<int>(std::count(b64.end() - std::min<std::size_t>(2, b64.size()), b64.end(), '='));
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_Digest(blob.data(), static_cast<std::size_t>(n), digest, &dlen, EVP_sha256(), nullptr);
    unsigned char out[64] = {};
    EVP_EncodeBlock(out, digest, 32);
    std::string text(reinterpret_cast<char*>(out));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

struct Row {
    Kind kind;
    std::string algorithm;
    std::string result;  // "ok", "not offered by <peer>", or "FAILED: ..."
    std::string diagnostics;
};

// Runs the rows whose result is still empty on a few threads at once; a row that throws fails.
void runRows(std::vector<Row>& rows, const std::function<void(Row&)>& run, unsigned workers = 4) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < rows.size();) {
                Row& row = rows[i];
                if (!row.result.empty()) continue;
                try {
                    run(row);
                } catch (...) {
                    row.result = "FAILED: " + common::formatErrorChain(std::current_exception());
                }
            }
        });
    for (auto& t : threads) t.join();
}

// Prints the table and expects every row to be ok or not offered.
void report(const std::string& peer, const std::vector<Row>& rows) {
    std::ostringstream table;
    table << "\n| kind | algorithm | peer | result |\n|---|---|---|---|\n";
    for (const auto& r : rows) table << "| " << label(r.kind) << " | " << r.algorithm << " | " << peer << " | " << r.result << " |\n";
    std::cout << table.str() << std::flush;
    for (const auto& r : rows) {
        const bool fine = r.result == "ok" || r.result.rfind("not offered by ", 0) == 0;
        EXPECT_TRUE(fine) << label(r.kind) << " " << r.algorithm << " against " << peer << ": " << r.result << "\n"
                          << r.diagnostics;
    }
}

std::vector<Row> rowsOf(const Lists& ours) {
    std::vector<Row> rows;
    for (Kind kind : kKinds)
        for (const auto& name : ours.at(kind)) rows.push_back({kind, name, "", ""});
    return rows;
}

// A client context that offers only the row's algorithm of its kind.
std::shared_ptr<client::SshClientContext> restrictedContext(Kind kind, const std::string& algorithm,
                                                            const std::shared_ptr<EventRecorder>& events) {
    auto context = acceptingContext();
    context->setConnectionListener(events);
    switch (kind) {
        case Kind::KeyExchange:
            context->setPreferredKeyExchange(context->supportedKeyExchanges().order({algorithm}));
            break;
        case Kind::Mac:
            context->setPreferredMacCS(context->supportedMacsCS().order({algorithm}));
            context->setPreferredMacSC(context->supportedMacsSC().order({algorithm}));
            [[fallthrough]];
        case Kind::Cipher: {
            const std::string cipher = kind == Kind::Mac ? kMacRowCipher : algorithm;
            context->setPreferredCipherCS(context->supportedCiphersCS().order({cipher}));
            context->setPreferredCipherSC(context->supportedCiphersSC().order({cipher}));
            break;
        }
        case Kind::HostKey:
            context->setPreferredPublicKey(context->supportedPublicKeys().order({algorithm}));
            break;
        case Kind::Probe: break;
    }
    return context;
}

// One connection that offers only the row's algorithm: it must negotiate it (and, with a key,
// authenticate). Returns "ok" or what went wrong.
std::string connectRestricted(int port, Kind kind, const std::string& algorithm, const TestKey* key) {
    auto events = std::make_shared<EventRecorder>();
    auto context = restrictedContext(kind, algorithm, events);
    auto c = key ? connectTo(port, context, currentUserName(), {key->pair}) : connectTo(port, context);
    std::string result = "ok";
    if (key && !c->isAuthenticated()) result = "FAILED: not authenticated";
    else if (!events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 1)) result = "FAILED: no key exchange completed";
    else if (events->attribute(negotiatedAttribute(kind)) != algorithm)
        result = "FAILED: negotiated " + events->attribute(negotiatedAttribute(kind));
    c->close();
    return result;
}

// The probe of the certificate commands; "ok" when it reports the expected fingerprint.
std::string probe(int port, const std::string& expectedFingerprint) {
    const auto fingerprint = tarvel::SshHostKeyResolver::resolveHostKeyFingerprint("127.0.0.1", port);
    return fingerprint == expectedFingerprint ? "ok" : "FAILED: the probe reported " + fingerprint + ", not " + expectedFingerprint;
}

std::string logTail(const std::string& log) {
    const auto all = lines(log);
    std::string out;
    for (std::size_t i = all.size() > 12 ? all.size() - 12 : 0; i < all.size(); ++i) out += "    " + all[i] + "\n";
    return out;
}

// ---- sshd

// What this sshd can do (`ssh -Q`, the same build), host-key algorithms only where a key is there.
Lists sshdLists(const std::set<std::string>& keys) {
    Lists lists{{Kind::KeyExchange, lines(runChecked({"ssh", "-Q", "kex"}))},
                {Kind::Cipher, lines(runChecked({"ssh", "-Q", "cipher"}))},
                {Kind::Mac, lines(runChecked({"ssh", "-Q", "mac"}))}};
    for (const auto& name : lines(runChecked({"ssh", "-Q", "HostKeyAlgorithms"})))
        if (keys.count(keyNameFor(name))) lists[Kind::HostKey].push_back(name);
    return lists;
}

// The host keys of the sshd rows: the fixture's (the same in every SshdPeer of this process, so
// one peer shows them all), ECDSA keys on the two larger curves, and a certificate of each by a
// CA of this test.
struct SshdHostKeys {
    TempDir dir;
    std::map<std::string, std::string> publicLines;  // key name -> public key (or certificate) line
    std::vector<std::string> configLines;            // HostKey and HostCertificate lines

    SshdHostKeys() {
        SshdPeer source;
        std::vector<std::pair<std::string, std::string>> keys;  // key name, public key file
        for (const auto& type : source.hostKeyTypes()) {
            const std::string name = type == "ecdsa" ? "ecdsa256" : type;
            writeTextFile(dir.file(name + ".pub"), source.hostPublicKey(type) + "\n");
            keys.emplace_back(name, dir.file(name + ".pub"));
        }
        for (const char* bits : {"384", "521"}) {
            const std::string name = std::string("ecdsa") + bits, path = dir.file(name);
            runChecked({"ssh-keygen", "-q", "-t", "ecdsa", "-b", bits, "-N", "", "-C", "host-" + name, "-f", path});
            configLines.push_back("HostKey " + path);
            keys.emplace_back(name, path + ".pub");
        }
        runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host-ca", "-f", dir.file("ca")});
        for (const auto& [name, pub] : keys) {
            publicLines[name] = trimmedLine(readTextFile(pub));
            runChecked({"ssh-keygen", "-q", "-s", dir.file("ca"), "-I", "host-" + name, "-h", "-n", "127.0.0.1", pub});
            const std::string cert = pub.substr(0, pub.size() - 4) + "-cert.pub";
            publicLines[name + "+cert"] = trimmedLine(readTextFile(cert));
            configLines.push_back("HostCertificate " + cert);
        }
    }
    std::set<std::string> names() const {
        std::set<std::string> s;
        for (const auto& [name, line] : publicLines) s.insert(name);
        return s;
    }
};

// The sshd_config lines that keep sshd to one algorithm of a kind.
std::vector<std::string> sshdRestriction(Kind kind, const std::string& algorithm, const SshdHostKeys& keys) {
    switch (kind) {
        case Kind::KeyExchange: return {"KexAlgorithms " + algorithm};
        case Kind::Cipher: return {"Ciphers " + algorithm};
        case Kind::Mac: return {std::string("Ciphers ") + kMacRowCipher, "MACs " + algorithm};
        case Kind::HostKey: {
            auto config = keys.configLines;
            config.push_back("HostKeyAlgorithms " + algorithm);
            return config;
        }
        case Kind::Probe: break;
    }
    return {};
}

TEST(InteropMatrix, Sshd) {
    const SshdHostKeys keys;
    const Lists theirs = sshdLists(keys.names());
    TempDir dir;
    const TestKey user = makeKey(dir, "ed25519");
    auto rows = rowsOf(ourLists());
    for (auto& row : rows)
        if (!offers(theirs, row.kind, row.algorithm)) row.result = "not offered by sshd";
    runRows(rows, [&](Row& row) {
        SshdPeer sshd(SshdOptions{sshdRestriction(row.kind, row.algorithm, keys), {}});
        sshd.authorizeKey(user.publicLine);
        // A certificate's fingerprint is its plain key's, as OpenSSH prints it.
        std::string key = row.kind == Kind::HostKey ? keyNameFor(row.algorithm) : "ed25519";
        if (key.ends_with("+cert")) key.resize(key.size() - 5);
        try {
            row.result = probe(sshd.port(), fingerprintOfLine(keys.publicLines.at(key)));
            if (row.result == "ok") row.result = connectRestricted(sshd.port(), row.kind, row.algorithm, &user);
        } catch (...) {
            row.result = "FAILED: " + common::formatErrorChain(std::current_exception());
        }
        if (row.result != "ok") row.diagnostics = "  sshd's log:\n" + logTail(sshd.log());
    });
    report("sshd", rows);
}

// ---- asyncssh

// asyncssh's own lists; host-key algorithms only where the fixture can make the key.
Lists asyncsshLists() {
    const std::string script =
        "import json, warnings\n"
        "warnings.filterwarnings('ignore')\n"
        "import asyncssh.kex, asyncssh.encryption, asyncssh.mac, asyncssh.public_key as pk\n"
        "names = lambda v: [n.decode() for n in v]\n"
        "print(json.dumps({'kex': names(asyncssh.kex.get_kex_algs()),\n"
        "                  'cipher': names(asyncssh.encryption.get_encryption_algs()),\n"
        "                  'mac': names(asyncssh.mac.get_mac_algs()),\n"
        "                  'hostkey': names(pk.get_public_key_algs())}))\n";
    const auto json = nlohmann::json::parse(runChecked({"/usr/bin/python3", "-c", script}));
    Lists lists{{Kind::KeyExchange, json["kex"].get<std::vector<std::string>>()},
                {Kind::Cipher, json["cipher"].get<std::vector<std::string>>()},
                {Kind::Mac, json["mac"].get<std::vector<std::string>>()}};
    for (const auto& name : json["hostkey"].get<std::vector<std::string>>())
        if (const auto key = keyNameFor(name); key == "ed25519" || key == "ed448" || key == "ecdsa256" || key == "rsa")
            lists[Kind::HostKey].push_back(name);
    return lists;
}

// The server of one asyncssh row: restricted to the algorithm, with the host key it needs.
AsyncsshOptions asyncsshRestriction(Kind kind, const std::string& algorithm, const TestKey& user) {
    AsyncsshOptions options;
    options.authorizedKeys = {user.publicLine};
    auto& config = options.config;
    config["quick_kex"] = true;  // one transient RSA key and short exponents: the big groups in seconds
    switch (kind) {
        case Kind::KeyExchange: config["kex_algs"] = {algorithm}; break;
        case Kind::Cipher: config["encryption_algs"] = {algorithm}; break;
        case Kind::Mac:
            config["encryption_algs"] = {kMacRowCipher};
            config["mac_algs"] = {algorithm};
            break;
        case Kind::HostKey: {
            const std::string key = keyNameFor(algorithm);
            // A server offers the host-key algorithms of the keys it holds: just this one.
            options.hostKeyTypes = {key == "ecdsa256" ? "ecdsa" : key};
            break;
        }
        case Kind::Probe: break;
    }
    return options;
}

TEST(InteropMatrix, AsyncsshForWhatSshdLacks) {
    QUORLIN_REQUIRE(AsyncsshPeer::available(), "python3-asyncssh");
    const Lists sshd = sshdLists(SshdHostKeys().names());
    const Lists theirs = asyncsshLists();
    TempDir dir;
    const TestKey user = makeKey(dir, "ed25519");
    std::vector<Row> rows;
    for (auto& row : rowsOf(ourLists()))
        if (!offers(sshd, row.kind, row.algorithm)) rows.push_back(row);
    for (auto& row : rows)
        if (!offers(theirs, row.kind, row.algorithm)) row.result = "not offered by asyncssh";
    runRows(rows, [&](Row& row) {
        AsyncsshOptions options = asyncsshRestriction(row.kind, row.algorithm, user);
        AsyncsshPeer server(options);
        try {
            row.result = probe(server.port(), fingerprintOfLine(server.hostPublicKey(options.hostKeyTypes.front())));
            if (row.result == "ok") row.result = connectRestricted(server.port(), row.kind, row.algorithm, &user);
        } catch (...) {
            row.result = "FAILED: " + common::formatErrorChain(std::current_exception());
        }
        if (row.result != "ok") row.diagnostics = "  asyncssh's log:\n" + logTail(server.log());
    });
    report("asyncssh", rows);
}

// ---- Dropbear

TEST(InteropMatrix, Dropbear) {
    // Authenticated where Dropbear can have a home of its own for the test's key (root with mount
    // namespaces). A machine without them still runs the key-exchange rows; the table says so,
    // since that is a property of the machine, not a missing package.
    const bool authenticated = DropbearPeer::ownHomeAvailable();
    if (!authenticated)
        std::cout << "Dropbear: no mount namespace of its own here (root, unshare): authentication rows not run\n";
    DropbearPeer dropbear({}, authenticated);
    TempDir dir;
    const TestKey user = makeKey(dir, "ed25519");
    if (authenticated) dropbear.authorizeKey(user.publicLine);
    // Dropbear's lists are those of its KEXINIT, which the probe's connection receives.
    Lists theirs;
    {
        auto events = std::make_shared<EventRecorder>();
        auto context = acceptingContext();
        context->setConnectionListener(events);
        auto c = connectTo(dropbear.port(), context);
        ASSERT_TRUE(events->waitFor(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, 1));
        theirs = {{Kind::KeyExchange, text::split(events->attribute("REMOTE_KEY_EXCHANGES"), ",", false)},
                  {Kind::Cipher, text::split(events->attribute("REMOTE_CIPHERS_CS"), ",", false)},
                  {Kind::Mac, text::split(events->attribute("REMOTE_CS_MACS"), ",", false)},
                  {Kind::HostKey, text::split(events->attribute("REMOTE_PUBLICKEYS"), ",", false)}};
        c->close();
    }
    auto rows = rowsOf(ourLists());
    for (auto& row : rows)
        if (!offers(theirs, row.kind, row.algorithm)) row.result = "not offered by dropbear";
    // The probe itself, with its full offer: Dropbear prefers its Ed25519 key as we do.
    rows.insert(rows.begin(), Row{Kind::Probe, "(its full offer)", "", ""});
    // Two at a time: Dropbear drops a sixth unauthenticated connection from one address, and a
    // closed one counts until its server process has ended.
    runRows(
        rows,
        [&](Row& row) {
            row.result = row.kind == Kind::Probe ? probe(dropbear.port(), fingerprintOfLine(dropbear.hostPublicKey("ed25519")))
                                                 : connectRestricted(dropbear.port(), row.kind, row.algorithm,
                                                                     authenticated ? &user : nullptr);
        },
        2);
    for (auto& row : rows)
        if (row.result != "ok" && row.result.rfind("not offered", 0) != 0) row.diagnostics = "  dropbear's log:\n" + logTail(dropbear.log());
    report(authenticated ? "dropbear" : "dropbear (unauthenticated)", rows);
}

}  // namespace
}  // namespace quorlin::test
