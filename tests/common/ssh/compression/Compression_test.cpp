/*
 * Tests SSH payload compression in both directions, against its own counterpart and against plain
 * zlib. A compressor keeps one zlib stream for its lifetime: each payload ends with a sync flush,
 * and later payloads may refer back to earlier ones. Packets must therefore reach one inflater
 * complete and in the order they were made. The helpers build ready-initialised objects and play
 * the plain zlib peer; the tests then cover large payloads, split input, the output limit, corrupt
 * data and the factories.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ssh/compression/NoneCompression.h"
#include "common/ssh/compression/ZLibCompression.h"
#include "common/util/Exceptions.h"
#include "common/util/SecureRandom.h"
#include "support/Bytes.h"

using namespace quorlin::common;
using Bytes = std::vector<std::uint8_t>;
using quorlin::test::bytes;

namespace {

Bytes compressible(std::size_t n) {
    Bytes out(n);
    // The phrase is 20 characters long, so the output repeats with period 20.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("the quick brown fox "[i % 20]);
    return out;
}

// Each call starts a new stream, so its first payload carries a zlib header again.
std::unique_ptr<ZLibCompression> deflater() {
    auto z = std::make_unique<ZLibCompression>();
    z->init(SshCompression::DEFLATER, 6);
    return z;
}

std::unique_ptr<ZLibCompression> inflater() {
    auto z = std::make_unique<ZLibCompression>();
    z->init(SshCompression::INFLATER, 6);
    return z;
}

// Plain zlib inflation of a whole stream, as a peer would see the concatenated payloads.
Bytes plainInflate(const Bytes& in) {
    z_stream s{};
    EXPECT_EQ(inflateInit(&s), Z_OK);
    // 1 MiB is far more than the short test texts need, so one inflate call can take the whole
    // input.
    Bytes out(1 << 20);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // Payloads end in a sync flush and the stream is never finished, so Z_STREAM_END is not an
    // accepted result.
    const int rc = inflate(&s, Z_SYNC_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
    // avail_out is the unused room at the end; cutting it off leaves the inflated bytes.
    out.erase(out.end() - static_cast<std::ptrdiff_t>(s.avail_out), out.end());
    inflateEnd(&s);
    return out;
}

// Plain zlib deflation of each payload with a sync flush, as a peer sends them.
std::vector<Bytes> plainDeflate(const std::vector<Bytes>& payloads, int level) {
    // One z_stream serves the whole list, which carries the history from one payload to the next.
    z_stream s{};
    EXPECT_EQ(deflateInit(&s, level), Z_OK);
    std::vector<Bytes> out;
    for (const Bytes& p : payloads) {
        // deflateBound does not allow for the sync-flush marker, hence the 16 extra bytes.
        Bytes c(deflateBound(&s, static_cast<uLong>(p.size())) + 16);
        s.next_in = const_cast<Bytef*>(p.data());
        s.avail_in = static_cast<uInt>(p.size());
        s.next_out = c.data();
        s.avail_out = static_cast<uInt>(c.size());
        const int rc = deflate(&s, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || (rc == Z_BUF_ERROR && p.empty())) << rc;  // nothing new to flush
        c.erase(c.end() - static_cast<std::ptrdiff_t>(s.avail_out), c.end());
        out.push_back(c);
    }
    deflateEnd(&s);
    return out;
}

// Returns the message of the IOException and also checks that it carries a cause. The text "no
// error" marks a call that went through, so a comparison with the expected message fails.
std::string uncompressError(ZLibCompression& z, const Bytes& in) {
    try {
        z.uncompress(in, 0, in.size());
    } catch (const IOException& e) {
        EXPECT_NE(e.getCause(), nullptr);
        return e.getMessage().value_or("");
    }
    return "no error";
}

}  // namespace

TEST(ZLibCompressionTest, SyncFlushedPacketsShareOneStream) {
    auto out = deflater();
    const Bytes a = bytes("SSH_MSG_CHANNEL_DATA with some text, some text, some text");
    const Bytes b = bytes("some text again: the second packet refers back to the first");
    const Bytes ca = out->compress(a, 0, a.size());
    const Bytes cb = out->compress(b, 0, b.size());
    // Two header bytes plus the four-byte flush marker; this also keeps the end() - 4 below within
    // the buffer.
    ASSERT_GE(ca.size(), 6u);
    EXPECT_EQ(ca[0], 0x78);  // zlib header on the first payload only
    EXPECT_NE(cb[0], 0x78);
    for (const Bytes* c : {&ca, &cb}) {
        // A sync flush ends with an empty stored block, whose length 0000 and complement FFFF are
        // these four bytes.
        EXPECT_EQ(Bytes(c->end() - 4, c->end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    }

    auto in = inflater();
    EXPECT_EQ(in->uncompress(ca, 0, ca.size()), a);
    EXPECT_EQ(in->uncompress(cb, 0, cb.size()), b);

    // Joined without separators, the two payloads must form one valid zlib stream.
    Bytes both = ca;
    both.insert(both.end(), cb.begin(), cb.end());
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(plainInflate(both), ab);

    // And the other way round: packets of a plain zlib stream, at two levels.
    for (int level : {1, 9}) {
        // The mix holds a payload above the 65535-byte buffer, an empty one, and a repeat that can
        // refer back to the first. The empty one becomes a packet of zero bytes, which must
        // inflate to nothing without upsetting the stream.
        const std::vector<Bytes> payloads = {a, b, compressible(90000), Bytes{}, a};
        auto in2 = inflater();
        const std::vector<Bytes> packets = plainDeflate(payloads, level);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(in2->uncompress(packets[i], 0, packets[i].size()), payloads[i]) << level << " " << i;
        }
    }
}

TEST(ZLibCompressionTest, PayloadsLargerThanTheBufferAreNeverCut) {
    // Incompressible data grows under deflate; compressible data inflates far beyond its size.
    // Both exceed the 65535-byte working buffer.
    auto out = deflater();
    // One pair handles all four payloads, so output left behind by a large one would show up in
    // the next.
    auto in = inflater();
    for (const Bytes& payload : {SecureRandom::bytes(100000), compressible(131328), Bytes{}, Bytes{7}}) {
        const Bytes c = out->compress(payload, 0, payload.size());
        EXPECT_EQ(in->uncompress(c, 0, c.size()), payload) << payload.size();
    }
}

TEST(ZLibCompressionTest, OnePayloadSplitOverTwoCalls) {
    auto out = deflater();
    auto in = inflater();
    const Bytes payload = compressible(5000);
    const Bytes c = out->compress(payload, 0, payload.size());
    // The cut may fall inside a compressed symbol. The inflater returns what it can decode so far
    // and keeps the rest of its state for the second call.
    const std::size_t half = c.size() / 2;
    Bytes got = in->uncompress(c, 0, half);
    const Bytes rest = in->uncompress(c, half, c.size() - half);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, payload);
}

TEST(ZLibCompressionTest, InflationStopsAtTheMaximumPayload) {
    // A zlib bomb: 16 MiB of zeros in a few KiB. Inflation fails once it passes the limit
    // instead of allocating the whole output.
    auto out = deflater();
    const Bytes zeros(16 << 20, 0);
    const Bytes bomb = out->compress(zeros, 0, zeros.size());
    // The compressed form must stay under 65536 bytes, so the failure comes from the size of the
    // output and not of the input.
    ASSERT_LT(bomb.size(), 64u << 10);
    auto in = inflater();
    EXPECT_EQ(uncompressError(*in, bomb), "Failed to uncompress.");

    // Exactly the limit passes, one byte more fails.
    for (std::size_t size : {std::size_t{70000}, std::size_t{70001}}) {
        auto d = deflater();
        const Bytes payload(size, 'x');
        const Bytes c = d->compress(payload, 0, payload.size());
        auto i = inflater();
        // 70000 lies above the 65535-byte buffer, so the limit has to hold across more than one
        // buffer of output.
        i->setMaximumPayload(70000);
        if (size == 70000) {
            EXPECT_EQ(i->uncompress(c, 0, c.size()), payload);
        } else {
            EXPECT_EQ(uncompressError(*i, c), "Failed to uncompress.");
        }
    }
}

TEST(ZLibCompressionTest, CorruptInputFails) {
    auto in = inflater();
    // The first byte, t, is 0x74. Its low four bits must be 8 for deflate but are 4, so the header
    // is refused.
    EXPECT_EQ(uncompressError(*in, bytes("this is not a zlib stream")), "Failed to uncompress.");
    // A valid stream followed by a corrupted packet.
    auto out = deflater();
    const Bytes a = bytes("first packet");
    const Bytes ca = out->compress(a, 0, a.size());
    auto in2 = inflater();
    EXPECT_EQ(in2->uncompress(ca, 0, ca.size()), a);
    // The sync flush left the stream on a byte boundary, so 0xFF begins a new block. Its type bits
    // are 11, a reserved value that inflate rejects.
    EXPECT_EQ(uncompressError(*in2, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "Failed to uncompress.");
}

TEST(CompressionMethodsTest, NamesFactoriesAndNone) {
    ZLibCompression::ZLibCompressionFactory zf;
    OpenSSHZLibCompression::OpenSSHZLibCompressionFactory of;
    NoneCompression::NoneCompressionFactory nf;
    EXPECT_EQ(zf.getKeys(), std::vector<std::string>{"zlib"});
    EXPECT_EQ(of.getKeys(), std::vector<std::string>{"zlib@openssh.com"});
    EXPECT_EQ(nf.getKeys(), std::vector<std::string>{"none"});
    EXPECT_EQ(zf.create()->getAlgorithm(), "zlib");
    EXPECT_EQ(of.create()->getAlgorithm(), "zlib@openssh.com");
    EXPECT_FALSE(zf.create()->isDelayedUntilAuthenticated());
    EXPECT_TRUE(of.create()->isDelayedUntilAuthenticated());
    EXPECT_FALSE(nf.create()->isDelayedUntilAuthenticated());

    auto none = nf.create();
    none->init(SshCompression::DEFLATER, 6);
    const Bytes data = bytes("abcdef");
    EXPECT_EQ(none->compress(data, 0, data.size()), data);
    EXPECT_EQ(none->uncompress(data, 2, 3), bytes("cde"));
    // Offset 4 plus length 3 reaches 7, past the 6 bytes of data. The range is checked even though
    // nothing is compressed.
    EXPECT_THROW(none->compress(data, 4, 3), IndexOutOfBoundsException);

    // The zlib@openssh.com stream is the same stream.
    auto o = of.create();
    o->init(SshCompression::DEFLATER, 6);
    const Bytes c = o->compress(data, 0, data.size());
    auto in = inflater();
    EXPECT_EQ(in->uncompress(c, 0, c.size()), data);
}
