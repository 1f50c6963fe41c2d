// Takes apart and builds unencrypted "openssh-key-v1" files of one key, for tests that replace a
// field of a real file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/publickey/OpenSSHPrivateKeyFile.h"
#include "common/publickey/PEM.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace quorlin::test {

inline std::vector<std::uint8_t> pemOf(const std::string& type, const std::vector<std::uint8_t>& payload) {
    common::PEMWriter w;
    w.setType(type);
    std::string text = w.write(payload);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The public key blob and the private section of an unencrypted file.
struct OpenSshPayload {
    std::vector<std::uint8_t> publicBlob;
    std::vector<std::uint8_t> section;

    explicit OpenSshPayload(const std::vector<std::uint8_t>& pem) {
        const common::PEMReader reader(std::string(pem.begin(), pem.end()));
        common::ByteArrayReader r(reader.getPayload());
        r.skip(15);
        r.readString();
        r.readString();
        r.readBinaryString();
        r.readInt();
        publicBlob = r.readBinaryString();
        section = r.readBinaryString();
    }
    OpenSshPayload(std::vector<std::uint8_t> blob, std::vector<std::uint8_t> privateSection)
        : publicBlob(std::move(blob)), section(std::move(privateSection)) {}

    std::vector<std::uint8_t> pem() const {
        common::ByteArrayWriter w;
        const std::string magic = "openssh-key-v1";
        w.write(std::vector<std::uint8_t>(magic.begin(), magic.end()));
        w.write(0);
        w.writeString("none");
        w.writeString("none");
        w.writeInt(0);
        w.writeInt(1);
        w.writeBinaryString(publicBlob);
        w.writeBinaryString(section);
        return pemOf("OPENSSH PRIVATE KEY", w.toByteArray());
    }
};

// A private section of check values, the key fields `fields` writes (key type first), an empty
// comment and padding.
inline std::vector<std::uint8_t> privateSection(const std::function<void(common::ByteArrayWriter&)>& fields) {
    common::ByteArrayWriter s;
    s.writeInt(0x01020304);
    s.writeInt(0x01020304);
    fields(s);
    s.writeString("");
    common::OpenSSHPrivateKeyFile::pad(s, 8);
    return s.toByteArray();
}

}  // namespace quorlin::test
