/*
 * Turns a public key into its one-line text and back. One shared scan splits the text into
 * algorithm, blob and comment; isFormatted() stops at judging the blob's characters, while
 * toPublicKey() goes on to decode the blob and hands it with the algorithm name to
 * SshPublicKeyFileFactory. The comment is filled in by toPublicKey(), so getComment() is empty
 * until that has run, even on an object built from a key and a comment.
 */
#include "common/publickey/OpenSSHPublicKeyFile.h"

#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/util/Base64.h"
#include "common/util/Text.h"

namespace quorlin::common {

namespace {

struct Scan {
    bool found = false;
    std::string algorithm;
    std::string blob;
    std::optional<std::string> comment;
};

// Line breaks are dropped first, so a blob wrapped over several lines joins up again. Tokens
// before the first supported algorithm name are skipped: in "opt ssh-rsa AAAA me", "opt" is passed
// over, "AAAA" is the blob and "me" the comment.
Scan scan(const std::vector<std::uint8_t>& formatted) {
    std::string joined;
    for (std::uint8_t c : formatted)
        if (c != '\n' && c != '\r') joined += static_cast<char>(c);
    Scan result;
    ComponentFactory<SshPublicKey> keys = ComponentManager::getInstance().supportedPublicKeys();
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = joined.find(' ', start);
        if (blank == std::string::npos) return result;
        std::string token = joined.substr(start, blank - start);
        if (!token.empty() && keys.contains(token)) {
            result.algorithm = token;
            std::size_t blobStart = blank + 1;
            std::size_t next = joined.find(' ', blobStart);
            if (next == std::string::npos) {
                result.blob = joined.substr(blobStart);
            } else {
                result.blob = joined.substr(blobStart, next - blobStart);
                result.comment = text::trim(joined.substr(next));
            }
            result.found = true;
            return result;
        }
        start = blank + 1;
    }
}

// The whole token matches (?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{0,2}==|[A-Za-z0-9+/]{0,3}=)?
// Checked in one pass: a backtracking regex engine recurses once per character and a long line
// would exhaust the stack.
bool isBase64(const std::string& token) {
    std::size_t pads = 0;
    while (pads < token.size() && token[token.size() - 1 - pads] == '=') ++pads;
    if (pads > 2) return false;
    std::size_t chars = token.size() - pads;
    for (std::size_t i = 0; i < chars; ++i) {
        char c = token[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    // Without padding only whole groups of four pass. With two pads "AA==" passes (2 left over)
    // and "AAA==" fails (3 left over). One pad allows any remainder, so the decoder still has to
    // be asked.
    if (pads == 0) return chars % 4 == 0;
    if (pads == 2) return chars % 4 <= 2;
    return true;
}

}  // namespace

OpenSSHPublicKeyFile::OpenSSHPublicKeyFile(const SshPublicKey& key, const std::string& comment) {
    std::string line;
    try {
        line = key.getAlgorithm() + " " + Base64::encodeBytes(key.getEncoded(), true);
    } catch (const SshException&) {
        throw IOException("Failed to encode public key");
    }
    // A blank comment adds nothing, not even the separating space; any other is appended
    // untrimmed.
    if (!text::trim(comment).empty()) line += " " + comment;
    formatted_.assign(line.begin(), line.end());
}

bool OpenSSHPublicKeyFile::isFormatted(const std::vector<std::uint8_t>& formatted) {
    Scan s = scan(formatted);
    return s.found && isBase64(s.blob);
}

std::shared_ptr<SshPublicKey> OpenSSHPublicKeyFile::toPublicKey() {
    Scan s = scan(formatted_);
    if (!s.found)
        throw IOException(
            "The format does not appear to be an OpenSSH public key file in the format <algorithm> <base64_blob>");
    // Set before the blob is checked, so the comment stays readable when the key itself is
    // refused.
    comment_ = s.comment;
    if (!isBase64(s.blob)) throw IOException("Public key blob does not appear to be base64 encoded data");
    auto blob = Base64::decode(s.blob);
    if (!blob) throw IOException("Invalid Base64 data in key file");
    return SshPublicKeyFileFactory::decodeSSH2PublicKey(s.algorithm, *blob);
}

}  // namespace quorlin::common
