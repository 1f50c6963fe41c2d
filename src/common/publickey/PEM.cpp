/*
 * Parses PEM text into a type, headers and a binary payload, decrypts a payload protected the
 * traditional way, and writes blocks. The PEMReader constructor does all the parsing in one
 * forward pass and throws on bad input, so a reader that exists has passed those checks.
 * decryptPayload is a separate step: it takes the cipher and IV from the parsed headers, gets its
 * key from PEM::getKeyFromPassphrase and returns a new buffer. The stored payload stays as it was,
 * so another passphrase can be tried on the same reader. PEMWriter only formats: it writes the
 * payload as given and encrypts nothing.
 */
#include "common/publickey/PEM.h"

#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/Base64.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

// The lines of the text as views into it, so that no copy of a key body is left behind.
std::vector<std::string_view> splitLines(std::string_view text) {
    // Blank lines are kept and CR LF counts as one line end, so index i is always line i + 1 of
    // the text, which the error messages rely on. The views are valid only while the caller's text
    // lives.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool isBoundary(std::string_view trimmed) {
    // The two tests may match the same dashes, so a bare "-----" is a boundary too; the
    // constructor then refuses it where it expects a begin line.
    return text::startsWith(trimmed, PEM::PEM_BOUNDARY) && text::endsWith(trimmed, PEM::PEM_BOUNDARY) &&
           trimmed.size() >= 5;
}

[[noreturn]] void noBlock() {
    throw IOException("The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or "
                      "-----BEGIN DSA");
}

// Gives -1 for a character that is not a hex digit; callers must test for it before combining
// digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

SecretBytes PEM::getKeyFromPassphrase(const std::optional<std::string>& passphrase,
                                      const std::vector<std::uint8_t>& iv, std::size_t keyLength) {
    if (iv.size() < 8) throw IOException("The DEK-Info IV is too short");
    std::unique_ptr<Digest> md5;
    try {
        md5 = ComponentManager::getInstance().getDigest("MD5");
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
    std::span<const std::uint8_t> pass = passphrase ? text::bytesOf(*passphrase) : std::span<const std::uint8_t>();
    std::span<const std::uint8_t> salt(iv.data(), 8);
    SecretBytes key;
    SecretBytes last;
    // Each round hashes the previous digest, the passphrase and the salt, and adds 16 bytes. A
    // 24-byte key takes two rounds (32 bytes, cut to 24), a 16-byte key just one. The first round
    // has no previous digest, and a missing passphrase hashes like an empty one.
    while (key.size() < keyLength) {
        if (!last.empty()) md5->putBytes(last.span());
        md5->putBytes(pass);
        md5->putBytes(salt);
        last = SecretBytes(md5->doFinal());
        key.append(last.span());
    }
    return SecretBytes(key.first(keyLength));
}

PEMReader::PEMReader(std::string_view textIn, bool decodeBody) {
    std::vector<std::string_view> lines = splitLines(textIn);
    std::size_t i = 0;
    std::string line;
    for (;; ++i) {
        if (i >= lines.size()) noBlock();
        line = text::trim(lines[i]);
        if (isBoundary(line)) break;
    }
    if (!text::startsWith(line, PEM::PEM_BEGIN))
        throw IOException("Invalid PEM boundary at line " + std::to_string(i + 1) + ": " + line);
    // 11 is the length of "-----BEGIN " and 16 adds the five closing dashes: "-----BEGIN RSA
    // PRIVATE KEY-----" has 31 characters, so the 15 from position 11 are the type.
    type_ = line.size() >= 16 ? line.substr(11, line.size() - 16) : std::string();
    ++i;
    for (;; ++i) {
        if (i >= lines.size()) noBlock();
        std::string_view h = lines[i];
        std::size_t colon = h.find(':');
        // Base64 has no colon, so the first line without one ends the headers. It is either the
        // blank separator or already body text, which is why i stays on it.
        if (colon == std::string::npos) break;
        std::string name = text::trim(h.substr(0, colon));
        std::string_view rest = h.substr(colon + 1);
        // The backslash must be the very last character, as the line is not trimmed before this
        // test. Continued pieces are trimmed and joined with one blank: "abc\" followed by "def"
        // gives "abc def". A repeated name keeps its last value.
        if (!text::endsWith(rest, "\\")) {
            headers_[name] = text::trim(rest);
            continue;
        }
        std::vector<std::string> parts{text::trim(rest.substr(0, rest.size() - 1))};
        for (;;) {
            ++i;
            if (i >= lines.size()) noBlock();
            std::string_view c = lines[i];
            if (text::endsWith(c, "\\")) {
                parts.push_back(text::trim(c.substr(0, c.size() - 1)));
            } else {
                parts.push_back(text::trim(c));
                break;
            }
        }
        headers_[name] = text::join(parts, " ");
    }
    // The body may be an unencrypted key: it is read from views of the text into wiped storage.
    SecretBytes body;
    body.append(text::bytesOf(lines[i]));
    for (++i; i < lines.size(); ++i) {
        std::string_view t = text::trimView(lines[i]);
        if (isBoundary(t)) {
            // The end line has to name the same type as the begin line.
            if (!text::startsWith(t, std::string(PEM::PEM_END) + type_))
                throw IOException("Invalid PEM end boundary at line " + std::to_string(i + 1) + ": " + std::string(t));
            break;
        }
        body.append(text::bytesOf(t));
    }
    if (!decodeBody) return;
    auto decoded = Base64::decode(body.span());
    if (!decoded) throw IOException("Invalid Base64 data in key file");
    payload_ = SecretBytes(std::move(*decoded));
}

SecretBytes PEMReader::decryptPayload(const std::optional<std::string>& passphrase) const {
    auto it = headers_.find("DEK-Info");
    // Without this header the result is a copy of the payload and the passphrase is not looked at.
    if (it == headers_.end()) return SecretBytes(payload_.span());
    const std::string& info = it->second;
    std::size_t comma = info.find(',');
    if (comma == std::string::npos) throw IOException("Invalid DEK-Info header: " + info);
    std::string algorithm = info.substr(0, comma);
    std::string ivText = info.substr(comma + 1);
    std::vector<std::uint8_t> iv;
    // Two digits make one byte: "1F" is 1 * 16 + 15 = 31. The text after the comma is not trimmed,
    // so a blank there is refused as a bad digit.
    for (std::size_t k = 0; k + 1 < ivText.size(); k += 2) {
        int hi = hexValue(ivText[k]), lo = hexValue(ivText[k + 1]);
        if (hi < 0 || lo < 0) throw IOException("Invalid DEK-Info IV: " + ivText);
        iv.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    std::unique_ptr<SshCipher> cipher;
    std::size_t keyLength;
    if (text::equalsIgnoreCase(algorithm, "DES-EDE3-CBC")) {
        cipher = std::make_unique<TripleDesCbc>();
        keyLength = 24;
    } else if (text::equalsIgnoreCase(algorithm, "AES-128-CBC")) {
        cipher = std::make_unique<AES128Cbc>();
        keyLength = 16;
    } else {
        throw IOException("Unsupported passphrase algorithm: " + algorithm);
    }
    std::size_t block = static_cast<std::size_t>(cipher->getBlockSize());
    if (iv.size() < block) throw IOException("The DEK-Info IV is shorter than the cipher's block");
    // CBC works on whole blocks only: with a block of 16, a payload of 100 bytes leaves 4 over and
    // is refused before any key is derived.
    if (payload_.size() % block != 0) throw IOException("Encrypted key data is not a whole number of blocks");
    // The IV also serves as the salt, through its first 8 bytes. The derived key is a temporary
    // that lives until init returns.
    cipher->init(1, iv, PEM::getKeyFromPassphrase(passphrase, iv, keyLength).span());
    SecretBytes out(payload_.size());
    if (!out.empty()) cipher->transform(payload_.span(), 0, out.span(), 0, static_cast<int>(out.size()));
    // Any padding is still at the end, and nothing here tests whether the passphrase was right; a
    // wrong one shows only when the caller parses the bytes.
    return out;
}

std::string PEMWriter::write(std::span<const std::uint8_t> payload) const {
    std::string out = std::string(PEM::PEM_BEGIN) + type_ + PEM::PEM_BOUNDARY + "\n";
    if (!headers_.empty()) {
        for (const auto& [name, value] : headers_) {
            out += name + ": ";
            if (name.size() + value.size() + 2 <= static_cast<std::size_t>(PEM::MAX_LINE_LENGTH)) {
                out += value + "\n";
                continue;
            }
            // Room left for the value after "name: ". A 7-character name leaves 66, so a value of
            // 100 is split into 66 and 34. The test keeps the unsigned subtraction from wrapping
            // when the name alone fills the line.
            std::size_t first = name.size() + 2 < static_cast<std::size_t>(PEM::MAX_LINE_LENGTH)
                                    ? PEM::MAX_LINE_LENGTH - name.size() - 2
                                    : 0;
            out += value.substr(0, first) + "\\\n";
            for (std::size_t pos = first; pos < value.size(); pos += PEM::MAX_LINE_LENGTH) {
                out += value.substr(pos, PEM::MAX_LINE_LENGTH);
                // Every piece but the last ends in a backslash, which comes on top of the 75
                // characters.
                out += pos + PEM::MAX_LINE_LENGTH < value.size() ? "\\\n" : "\n";
            }
        }
        out += "\n";
    }
    out += Base64::encodeBytes(payload, false) + "\n";
    out += std::string(PEM::PEM_END) + type_ + PEM::PEM_BOUNDARY + "\n";
    return out;
}

}  // namespace quorlin::common
