// Shared pieces of the agent client's tests: in-memory streams that play an agent's replies and
// keep what the client wrote, frame builders, and key pairs of every type the agent takes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/publickey/OpenSshCertificate.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Streams.h"
#include "common/util/Text.h"
#include "support/Bytes.h"

namespace quorlin::agent::test {

using quorlin::test::bytes;
inline std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// One frame: uint32 length, the type byte, the body.
inline std::string frame(int type, const std::string& body = {}) {
    common::ByteArrayWriter w;
    w.writeInt(static_cast<std::int64_t>(body.size() + 1));
    w.write(type);
    w.write(bytes(body));
    return text(w.toByteArray());
}

// An identities answer with the given (blob, comment) pairs.
inline std::string keyList(const std::vector<std::pair<std::vector<std::uint8_t>, std::string>>& keys = {}) {
    common::ByteArrayWriter w;
    w.writeInt(static_cast<std::int64_t>(keys.size()));
    for (const auto& [blob, comment] : keys) {
        w.writeBinaryString(blob);
        w.writeString(comment);
    }
    return frame(12, text(w.toByteArray()));
}

// Plays the bytes in chunks of at most `chunk`, then the end of the stream.
class ScriptedInput : public common::InputStream {
public:
    explicit ScriptedInput(std::string data, std::size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
    long read(std::uint8_t* out, std::size_t len) override {
        if (pos_ >= data_.size()) return -1;
        std::size_t n = std::min({len, chunk_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, out);
        pos_ += n;
        return static_cast<long>(n);
    }
    void close() override {
        log_->push_back("in");
        if (failClose_) throw common::IOException("input close failed");
    }
    std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
    bool failClose_ = false;

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

class RecordingOutput : public common::OutputStream {
public:
    using common::OutputStream::write;
    void write(const std::uint8_t* data, std::size_t off, std::size_t len) override {
        written_->append(reinterpret_cast<const char*>(data + off), len);
    }
    void close() override { log_->push_back("out"); }
    std::shared_ptr<std::string> written_ = std::make_shared<std::string>();
    std::shared_ptr<std::vector<std::string>> log_;
};

class RecordingConnection : public common::Closeable {
public:
    void close() override { log_->push_back("connection"); }
    std::shared_ptr<std::vector<std::string>> log_;
};

// Key files and certificates of tests/data/agent, made by ssh-keygen with a test CA, valid
// for ever: "ed25519", "rsa" and "ecdsa" (P-384) with certificates, and "dsa".
inline common::SshKeyPair dataPair(const std::string& name) {
    return common::OpenSSHPrivateKeyFile(common::files::readAll(std::string(TARVEL_TEST_DATA) + "/agent/" + name))
        .toKeyPair(std::nullopt);
}
inline std::shared_ptr<common::OpenSshCertificate> dataCertificate(const std::string& name) {
    auto line = common::files::readAll(std::string(TARVEL_TEST_DATA) + "/agent/" + name + "-cert.pub");
    return std::dynamic_pointer_cast<common::OpenSshCertificate>(
        common::SshKeyUtils::getPublicKey(std::string(line.begin(), line.end())));
}

// A pair of each type the OpenSSH agent takes, made in the test (DSA read from the data files).
inline common::SshKeyPair generated(const std::string& type) {
    if (type == "dsa") return dataPair("dsa");
    if (type == "rsa") return common::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    if (common::text::startsWith(type, "ecdsa"))
        return common::SshKeyPairGenerator::generateKeyPair("ecdsa", std::stoi(type.substr(5)));
    return common::SshKeyPairGenerator::generateKeyPair(type, 0);
}

}  // namespace quorlin::agent::test
