// The "zlib" compression method: one zlib stream per direction for the whole key-exchange
// period, every payload ending on a sync flush (RFC 4253).
#pragma once

#include <memory>

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SshCompression.h"
#include "common/zlib/ZStream.h"

namespace quorlin::common {

class ZLibCompression : public SshCompression {
public:
    // The largest payload uncompress hands back unless told otherwise: the default maximum packet
    // length of an SSH context.
    static constexpr std::size_t DEFAULT_MAXIMUM_PAYLOAD = 131328;

    ZLibCompression();
    ~ZLibCompression() override;

    std::string getAlgorithm() const override { return "zlib"; }
    // Mode 1 makes the deflater at the level, mode 0 the inflater; other modes do nothing.
    void init(int mode, int level) override;
    std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, std::size_t start,
                                       std::size_t length) override;
    // Corrupt input, or a payload that would inflate past the maximum payload, raises
    // IOException "Failed to uncompress." with the zlib error as cause.
    std::vector<std::uint8_t> uncompress(std::span<const std::uint8_t> data, std::size_t start,
                                         std::size_t length) override;

    // The transport's limit on an uncompressed payload.
    void setMaximumPayload(std::size_t bytes) { maximumPayload_ = bytes; }
    std::size_t getMaximumPayload() const { return maximumPayload_; }

    class ZLibCompressionFactory : public SimpleComponentFactory<SshCompression, ZLibCompression> {
    public:
        std::vector<std::string> getKeys() const override { return {"zlib"}; }
    };

private:
    std::unique_ptr<zlib::Inflater> inflater_;
    std::unique_ptr<zlib::Deflater> deflater_;
    std::vector<std::uint8_t> compressBuffer_;
    std::vector<std::uint8_t> uncompressBuffer_;
    std::size_t maximumPayload_ = DEFAULT_MAXIMUM_PAYLOAD;
};

// "zlib@openssh.com": the same stream, switched on by the transport once authentication succeeds.
class OpenSSHZLibCompression : public ZLibCompression {
public:
    std::string getAlgorithm() const override { return "zlib@openssh.com"; }
    bool isDelayedUntilAuthenticated() const override { return true; }

    class OpenSSHZLibCompressionFactory
        : public SimpleComponentFactory<SshCompression, OpenSSHZLibCompression> {
    public:
        std::vector<std::string> getKeys() const override { return {"zlib@openssh.com"}; }
    };
};

}  // namespace quorlin::common
