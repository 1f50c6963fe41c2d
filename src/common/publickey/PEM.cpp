#include "common/publickey/PEM.h"

#include <openssl/crypto.h>

#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/vask/BlockCiphers.h"
#include "common/util/Base64.h"
#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

bool isBoundary(const std::string& trimmed) {
    return text::startsWith(trimmed, PEM::PEM_BOUNDARY) && text::endsWith(trimmed, PEM::PEM_BOUNDARY) &&
           trimmed.size() >= 5;
}

[[noreturn]] void noBlock() {
    throw IOException("The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or "
                      "-----BEGIN DSA");
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<std::uint8_t> PEM::getKeyFromPassphrase(const std::optional<std::string>& passphrase,
                                                    const std::vector<std::uint8_t>& iv, std::size_t keyLength) {
    if (iv.size() < 8) throw IOException("The DEK-Info IV is too short");
    std::unique_ptr<Digest> md5;
    try {
        md5 = ComponentManager::getInstance().getDigest("MD5");
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
    std::string p = passphrase.value_or("");
    std::span<const std::uint8_t> pass(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    std::span<const std::uint8_t> salt(iv.data(), 8);
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> last;
    while (key.size() < keyLength) {
        if (!last.empty()) md5->putBytes(last);
        md5->putBytes(pass);
        md5->putBytes(salt);
        if (!last.empty()) OPENSSL_cleanse(last.data(), last.size());
        last = md5->doFinal();
        key.insert(key.end(), last.begin(), last.end());
    }
    OPENSSL_cleanse(last.data(), last.size());
    OPENSSL_cleanse(p.data(), p.size());
    std::vector<std::uint8_t> out(key.begin(), key.begin() + static_cast<long>(keyLength));
    OPENSSL_cleanse(key.data(), key.size());
    return out;
}

PEMReader::PEMReader(const std::string& textIn, bool decodeBody) {
    std::vector<std::string> lines = splitLines(textIn);
    std::size_t i = 0;
    std::string line;
    for (;; ++i) {
        if (i >= lines.size()) noBlock();
        line = text::trim(lines[i]);
        if (isBoundary(line)) break;
    }
    if (!text::startsWith(line, PEM::PEM_BEGIN))
        throw IOException("Invalid PEM boundary at line " + std::to_string(i + 1) + ": " + line);
    type_ = line.size() >= 16 ? line.substr(11, line.size() - 16) : std::string();
    ++i;
    for (;; ++i) {
        if (i >= lines.size()) noBlock();
        const std::string& h = lines[i];
        std::size_t colon = h.find(':');
        if (colon == std::string::npos) break;
        std::string name = text::trim(h.substr(0, colon));
        std::string rest = h.substr(colon + 1);
        if (!text::endsWith(rest, "\\")) {
            headers_[name] = text::trim(rest);
            continue;
        }
        std::vector<std::string> parts{text::trim(rest.substr(0, rest.size() - 1))};
        for (;;) {
            ++i;
            if (i >= lines.size()) noBlock();
            const std::string& c = lines[i];
            if (text::endsWith(c, "\\")) {
                parts.push_back(text::trim(c.substr(0, c.size() - 1)));
            } else {
                parts.push_back(text::trim(c));
                break;
            }
        }
        headers_[name] = text::join(parts, " ");
    }
    std::string body = lines[i];
    for (++i; i < lines.size(); ++i) {
        std::string t = text::trim(lines[i]);
        if (isBoundary(t)) {
            if (!text::startsWith(t, std::string(PEM::PEM_END) + type_))
                throw IOException("Invalid PEM end boundary at line " + std::to_string(i + 1) + ": " + t);
            break;
        }
        body += t;
    }
    if (!decodeBody) {
        OPENSSL_cleanse(body.data(), body.size());
        for (auto& l : lines) OPENSSL_cleanse(l.data(), l.size());
        return;
    }
    auto decoded = Base64::decode(body);
    // The body may be an unencrypted key: wipe the text copies.
    OPENSSL_cleanse(body.data(), body.size());
    for (auto& l : lines) OPENSSL_cleanse(l.data(), l.size());
    if (!decoded) throw IOException("Invalid Base64 data in key file");
    payload_ = std::move(*decoded);
}

PEMReader::~PEMReader() { OPENSSL_cleanse(payload_.data(), payload_.size()); }

std::vector<std::uint8_t> PEMReader::decryptPayload(const std::optional<std::string>& passphrase) const {
    auto it = headers_.find("DEK-Info");
    if (it == headers_.end()) return payload_;
    const std::string& info = it->second;
    std::size_t comma = info.find(',');
    if (comma == std::string::npos) throw IOException("Invalid DEK-Info header: " + info);
    std::string algorithm = info.substr(0, comma);
    std::string ivText = info.substr(comma + 1);
    std::vector<std::uint8_t> iv;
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
    if (payload_.size() % block != 0) throw IOException("Encrypted key data is not a whole number of blocks");
    std::vector<std::uint8_t> key = PEM::getKeyFromPassphrase(passphrase, iv, keyLength);
    cipher->init(1, iv, key);
    OPENSSL_cleanse(key.data(), key.size());
    std::vector<std::uint8_t> out(payload_.size());
    if (!out.empty()) cipher->transform(payload_, 0, out, 0, static_cast<int>(out.size()));
    return out;
}

std::string PEMWriter::write(const std::vector<std::uint8_t>& payload) const {
    std::string out = std::string(PEM::PEM_BEGIN) + type_ + PEM::PEM_BOUNDARY + "\n";
    if (!headers_.empty()) {
        for (const auto& [name, value] : headers_) {
            out += name + ": ";
            if (name.size() + value.size() + 2 <= static_cast<std::size_t>(PEM::MAX_LINE_LENGTH)) {
                out += value + "\n";
                continue;
            }
            std::size_t first = name.size() + 2 < static_cast<std::size_t>(PEM::MAX_LINE_LENGTH)
                                    ? PEM::MAX_LINE_LENGTH - name.size() - 2
                                    : 0;
            out += value.substr(0, first) + "\\\n";
            for (std::size_t pos = first; pos < value.size(); pos += PEM::MAX_LINE_LENGTH) {
                out += value.substr(pos, PEM::MAX_LINE_LENGTH);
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
