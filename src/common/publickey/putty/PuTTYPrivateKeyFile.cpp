/*
 * Reads a PuTTY key file from text to verified key material. readContents parses the fixed opening
 * lines and then the remaining headers in any order, decodes both blobs and picks one of three
 * routes: plain, Argon2 or SHA-1 derivation. Each route ends in assertMac, which covers the
 * decrypted private blob, so decryption has to come first and a wrong passphrase shows up as a MAC
 * failure. Malformed layout raises PuTTYInvalidFormat through invalidFormat, while damaged data
 * raises other errors; toKeyPair turns both into the messages a caller sees.
 */
#include "common/publickey/putty/PuTTYPrivateKeyFile.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <string_view>

#include "common/publickey/KeyFileLineReader.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/vask/AbstractHmac.h"
#include "common/ssh/components/vask/PlatformCipher.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/SystemProperties.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

// The colon belongs to the prefix, so a longer version number such as 30 does not pass for 3.
constexpr std::string_view kVersion3 = "PuTTY-User-Key-File-3:";
constexpr std::string_view kVersion2 = "PuTTY-User-Key-File-2:";

// HMAC-SHA-1 keyed with all 20 bytes whatever "duvadavoved.ssh2.hmac.keys" says: the check of a
// plain file must not make a file unreadable that needs no passphrase.
class FullKeyHmacSha1 : public HmacSha1 {
protected:
    int keyLength() const override { return 20; }
};

// Being noreturn, it lets callers such as parseCount end in it without returning a value.
[[noreturn]] void invalidFormat() { throw PuTTYInvalidFormat("Invalid format"); }

// The trimmed value after the first colon of a line that must start with `prefix`.
std::string expectLine(KeyFileLineReader& reader, std::string_view prefix) {
    // The line is consumed whether it fits or not, so the opening headers must come in exactly the
    // order of the calls. "Encryption: aes256-cbc" gives "aes256-cbc". The prefixes passed in
    // contain the colon, so the search below finds one.
    auto line = reader.next();
    if (!line || !text::startsWith(*line, prefix)) invalidFormat();
    return text::trim(std::string_view(*line).substr(line->find(':') + 1));
}

// Only the number format is checked here. A count of 0 is accepted and makes the line loops read
// nothing; argon2Parameter applies its own range.
int parseCount(const std::string& value) {
    try {
        return text::parseInt(text::trim(value));
    } catch (const NumberFormatException&) {
        invalidFormat();
    }
}

// A limit from its system property when that holds a positive number, else the default.
std::int64_t limitOf(const char* property, std::int64_t defaultLimit) {
    // A property holding 0, a negative number or text that is no number is ignored, so it cannot
    // switch a limit off.
    if (auto configured = SystemProperties::get(property)) {
        if (auto parsed = text::tryParseLong(text::trim(*configured)); parsed && *parsed > 0) return *parsed;
    }
    return defaultLimit;
}

// An Argon2 parameter: a positive decimal number within its limit.
int argon2Parameter(const PuTTYPrivateKeyFile::Headers& headers, const char* name, const char* limitProperty,
                    std::int64_t defaultLimit) {
    auto it = headers.find(name);
    if (it == headers.end()) invalidFormat();
    int value = parseCount(it->second);
    // The lower bound also matters to generate, which casts these values to unsigned.
    if (value < 1 || value > limitOf(limitProperty, defaultLimit)) invalidFormat();
    return value;
}

// Gives a reference into the map, or to a static empty string when the header is absent, so the
// result stays valid after the call as long as the map does.
const std::string& header(const PuTTYPrivateKeyFile::Headers& headers, const char* name) {
    static const std::string empty;
    auto it = headers.find(name);
    return it == headers.end() ? empty : it->second;
}

std::vector<std::uint8_t> decodeBase64(const std::string& text, const char* corrupt) {
    auto bytes = Base64::decode(text);
    if (!bytes) throw IOException(corrupt);
    return std::move(*bytes);
}

}  // namespace

PuTTYPrivateKeyFile::Contents PuTTYPrivateKeyFile::readContents(const std::optional<std::string>& passphrase,
                                                                const ComponentFactory<SshCipher>& ciphers,
                                                                bool& decrypted) const {
    // Reset before anything can throw, so a value left by the caller cannot be mistaken for a
    // successful decryption.
    decrypted = false;
    KeyFileLineReader reader(formattedKey_);
    Contents contents;
    Headers& headers = contents.headers;

    auto first = reader.next();
    if (!first || !(text::startsWith(*first, kVersion3) || text::startsWith(*first, kVersion2))) invalidFormat();
    const bool version3 = text::startsWith(*first, kVersion3);
    // The first line carries both version and algorithm: "PuTTY-User-Key-File-2: ssh-rsa" stores
    // "ssh-rsa".
    headers["Algorithm"] = text::trim(std::string_view(*first).substr(first->find(':') + 1));
    headers["Encryption"] = expectLine(reader, "Encryption:");
    // The MAC covers the comment as written, so only the space after the colon is dropped.
    {
        auto line = reader.next();
        if (!line || !text::startsWith(*line, "Comment:")) invalidFormat();
        std::string_view comment = std::string_view(*line).substr(std::string_view("Comment:").size());
        if (!comment.empty() && comment.front() == ' ') comment.remove_prefix(1);
        headers["Comment"] = std::string(comment);
    }
    const int publicLines = parseCount(expectLine(reader, "Public-Lines:"));

    std::string publicText;
    // The lines are joined without separators and decoded as one Base64 text. If the file ends
    // before the announced count, that is corrupt data and not a layout error.
    for (int i = 0; i < publicLines; ++i) {
        auto line = reader.next();
        if (!line) throw IOException("Corrupt public key data in PuTTY private key");
        publicText += *line;
    }
    contents.publicBlob = decodeBase64(publicText, "Corrupt public key data in PuTTY private key");

    SecretBytes privateText;
    // From here on the order is free, so the Argon2 headers may stand before the private lines and
    // the MAC after them. The loop runs to the end of the text.
    while (auto line = reader.next()) {
        if (text::startsWith(*line, "Private-Lines:")) {
            const int privateLines = parseCount(line->substr(line->find(':') + 1));
            for (int i = 0; i < privateLines; ++i) {
                auto more = reader.next();
                if (!more) throw IOException("Corrupt private key data in PuTTY private key");
                // Collected in SecretBytes and not in a string like the public text, since for a
                // plain file this is the private key itself.
                privateText.append(std::span(reinterpret_cast<const std::uint8_t*>(more->data()), more->size()));
            }
            continue;
        }
        auto colon = line->find(':');
        // A line without a colon is stored under its own text. A repeated header replaces the
        // earlier value.
        if (colon == std::string::npos)
            headers[*line] = text::trim(*line);
        else
            headers[line->substr(0, colon)] = text::trim(std::string_view(*line).substr(colon + 1));
    }
    auto privateBlob = Base64::decode(privateText.span());
    if (!privateBlob) throw IOException("Corrupt private key data in PuTTY private key");
    contents.privateBlob = SecretBytes(std::move(*privateBlob));

    SecretBytes pass(std::string_view(passphrase ? *passphrase : std::string()));
    if (header(headers, "Encryption") == "none") {
        // A plain file still carries a MAC: the one the format defines for no passphrase.
        if (version3) {
            HmacSha256 mac;
            const std::vector<std::uint8_t> emptyKey(64, 0);  // HMAC pads the empty key with zeros
            assertMac(mac, headers, contents.privateBlob.span(), contents.publicBlob, emptyKey);
        } else {
            FullKeyHmacSha1 mac;
            auto digest = ComponentManager::getInstance().getDigest("SHA-1");
            static constexpr std::string_view kMacKeyLabel = "putty-private-key-file-mac-key";
            // The label alone is hashed, which equals the version 2 derivation with an empty
            // passphrase: performSHA1Decryption hashes the same label followed by the passphrase.
            digest->putBytes(std::span(reinterpret_cast<const std::uint8_t*>(kMacKeyLabel.data()), kMacKeyLabel.size()));
            SecretBytes macKey(digest->doFinal());
            assertMac(mac, headers, contents.privateBlob.span(), contents.publicBlob, macKey.span());
        }
        // The flag stays false for a plain file, so toKeyPair reports later failures with their
        // own message and does not blame a passphrase.
        return contents;
    }

    // The header's presence chooses the derivation. The Argon2 route returns a new buffer that
    // replaces the encrypted blob; the other one decrypts the blob where it lies.
    if (headers.count("Key-Derivation")) {
        contents.privateBlob = performDecryption(headers, pass.span(), contents.privateBlob.span(), contents.publicBlob);
    } else {
        auto cipher = ciphers.getInstance(header(headers, "Encryption"));
        performSHA1Decryption(headers, pass.span(), *cipher, contents.privateBlob, contents.publicBlob);
    }
    // Reached only after the MAC check inside either call has passed, because a mismatch throws.
    decrypted = true;
    contents.decrypted = true;
    return contents;
}

SecretBytes PuTTYPrivateKeyFile::performDecryption(const Headers& headers, std::span<const std::uint8_t> passphrase,
                                                   std::span<const std::uint8_t> privateBlob,
                                                   std::span<const std::uint8_t> publicBlob) {
    // The numbers chosen below are passed on to generate, which casts them to argon2_type.
    const std::string& kdf = header(headers, "Key-Derivation");
    int type;
    if (kdf == "Argon2d")
        type = 0;
    else if (kdf == "Argon2i")
        type = 1;
    else if (kdf == "Argon2id")
        type = 2;
    else
        throw IOException("Unexpected Key-Derivation value " + kdf);

    // The limits are checked before any derivation starts, since the file itself sets the cost.
    // With the defaults, 1048576 KiB and 2 passes are each allowed, but their product 2097152
    // exceeds 1048576 and is refused. The product is taken in 64 bits because raised limits could
    // overflow an int.
    const int memory = argon2Parameter(headers, "Argon2-Memory", kMaxMemoryProperty, kDefaultMaxMemoryKiB);
    const int passes = argon2Parameter(headers, "Argon2-Passes", kMaxPassesProperty, kDefaultMaxPasses);
    const int parallelism =
        argon2Parameter(headers, "Argon2-Parallelism", kMaxParallelismProperty, kDefaultMaxParallelism);
    // Each below its own limit, the two may still multiply to minutes of work.
    if (std::int64_t{memory} * passes > limitOf(kMaxCostProperty, kDefaultMaxCost)) invalidFormat();
    const auto salt = text::fromHex(header(headers, "Argon2-Salt"));

    // One derivation yields all the secrets: bytes 0 to 31 are the AES key, 32 to 47 the IV and 48
    // to 79 the MAC key, 80 in total.
    SecretBytes derived = generate(type, passes, memory, parallelism, passphrase, salt, 80);
    SecretBytes plain;
    try {
        // Without padding there is nothing here to expose a wrong key; it just gives wrong bytes,
        // which the MAC check below rejects. What fails here is, for example, a blob that is not a
        // whole number of blocks.
        plain = decryptAes256Cbc(privateBlob, derived.subspan(0, 32), derived.subspan(32, 16));
    } catch (...) {
        throw IOException("Failed to decrypt PuTTY v3 private key blob", std::current_exception());
    }
    HmacSha256 mac;
    assertMac(mac, headers, plain.span(), publicBlob, derived.subspan(48, 32));
    return plain;
}

void PuTTYPrivateKeyFile::performSHA1Decryption(const Headers& headers, std::span<const std::uint8_t> passphrase,
                                                SshCipher& cipher, SecretBytes& privateBlob,
                                                std::span<const std::uint8_t> publicBlob) {
    auto& manager = ComponentManager::getInstance();
    auto digest = manager.getDigest("SHA-1");
    SecretBytes key;
    // Two SHA-1 digests, over counter 0 and counter 1 each followed by the passphrase, give 20
    // bytes apiece and so a 40-byte key. The digest object is used again after each doFinal.
    for (std::int32_t counter = 0; counter < 2; ++counter) {
        digest->putInt(counter);
        digest->putBytes(passphrase);
        SecretBytes part(digest->doFinal());
        key.append(part.span());
    }
    // The format stores no IV for version 2; it is one cipher block of zeros, 16 bytes for a
    // 16-byte block.
    const std::vector<std::uint8_t> iv(static_cast<std::size_t>(cipher.getBlockSize()), 0);
    cipher.init(SshCipher::DECRYPT_MODE, iv, key.span());
    // Overwrites the caller's buffer before the MAC is checked, so its content counts only if this
    // method returns normally.
    cipher.transformInPlace(privateBlob.span());

    static constexpr std::string_view kMacKeyLabel = "putty-private-key-file-mac-key";
    // The MAC key comes from its own label and the passphrase, separate from the cipher key above.
    digest->putBytes(std::span(reinterpret_cast<const std::uint8_t*>(kMacKeyLabel.data()), kMacKeyLabel.size()));
    digest->putBytes(passphrase);
    SecretBytes macKey(digest->doFinal());
    HmacSha1 mac;
    assertMac(mac, headers, privateBlob.span(), publicBlob, macKey.span());
}

SecretBytes PuTTYPrivateKeyFile::generate(int type, int iterations, int memoryKiB, int parallelism,
                                          std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          int length) {
    // Checked before the cast below, which would turn a negative length into an enormous size.
    if (length < 1) throw IllegalArgumentException("Argon2 output length must be positive");
    SecretBytes out(static_cast<std::size_t>(length));
    // The null pointer and zero length decline the encoded text form of the hash, so only the raw
    // bytes in out are produced.
    int rc = argon2_hash(static_cast<std::uint32_t>(iterations), static_cast<std::uint32_t>(memoryKiB),
                         static_cast<std::uint32_t>(parallelism), password.data(), password.size(), salt.data(),
                         salt.size(), out.data(), out.size(), nullptr, 0, static_cast<argon2_type>(type),
                         ARGON2_VERSION_13);
    if (rc != ARGON2_OK) throw IOException(std::string("Argon2 failed: ") + argon2_error_message(rc));
    return out;
}

SecretBytes PuTTYPrivateKeyFile::decryptAes256Cbc(std::span<const std::uint8_t> data,
                                                  std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> iv) {
    if (data.size() % 16 != 0)
        throw IllegalBlockSizeException("Input length not multiple of 16 bytes");
    auto cipher = PlatformCipher::create("AES/CBC/NoPadding", 32);
    cipher->init(false, key, iv);
    SecretBytes out(data.size());
    // Empty input skips update and goes straight to doFinal. Otherwise doFinal writes behind the n
    // bytes already produced.
    int n = data.empty() ? 0 : cipher->update(data.data(), static_cast<int>(data.size()), out.data());
    n += cipher->doFinal(out.data() + n);
    // With no padding the output must be as long as the input, 48 bytes for 48; a shorter result
    // would leave part of out unfilled.
    if (static_cast<std::size_t>(n) != data.size()) throw IllegalStateException("AES decryption gave a short result");
    return out;
}

void PuTTYPrivateKeyFile::assertMac(AbstractHmac& mac, const Headers& headers,
                                    std::span<const std::uint8_t> privateBlob,
                                    std::span<const std::uint8_t> publicBlob, std::span<const std::uint8_t> macKey) {
    ByteArrayWriter input;
    // The order of these five fields is fixed by the format, and the private blob goes in
    // decrypted. Changing the order or trimming a value would make valid files fail.
    input.writeString(header(headers, "Algorithm"));
    input.writeString(header(headers, "Encryption"));
    input.writeString(header(headers, "Comment"));
    input.writeBinaryString(publicBlob);
    input.writeBinaryString(privateBlob);

    std::vector<std::uint8_t> computed;
    try {
        mac.init(macKey);
        SecretBytes bytes(input.toByteArray());
        mac.update(bytes.span());
        computed = mac.doFinal();
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
    auto it = headers.find("Private-MAC");
    std::vector<std::uint8_t> expected;
    // A missing header, bad hex, a wrong length and a wrong value all end in the same error below.
    bool ok = it != headers.end();
    if (ok) {
        try {
            expected = text::fromHex(it->second);
        } catch (const IllegalArgumentException&) {
            ok = false;
        }
    }
    // The sizes are compared first, so CRYPTO_memcmp never reads past the end of a short value.
    // HMAC-SHA-256 gives 32 bytes, which means 64 hex digits in the header.
    ok = ok && expected.size() == computed.size() &&
         CRYPTO_memcmp(expected.data(), computed.data(), computed.size()) == 0;
    if (!ok) throw IOException("Invalid mac in PuTTY private key file");
}

}  // namespace quorlin::common
