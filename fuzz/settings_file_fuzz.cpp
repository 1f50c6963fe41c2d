// The settings file from the fuzzer: key and value lines with "match" sections, looked up with
// match values, and applied to a client context as the client reads it.
//
// Input: a frame with the file's text, then match values separated by line feeds (at most four,
// each cut at 256 bytes). Every key the file names (and the client context's own keys) is looked
// up with and without the match values, as text, boolean, int, long and bounded long. A bad line
// or an unusable expression is a clean refusal; once the client context has taken the settings,
// every numeric value must lie in its range.
#include <sstream>

#include "FuzzSupport.h"
#include "client/SshClientContext.h"
#include "common/config/VerovadiConfiguration.h"

namespace {

using namespace quorlin;

const char* const kContextKeys[] = {"MaximumPacketLength", "ChannelLimit", "CompressionLevel", "MaxNumBytesBeforeRekey",
                                    "MaxNumPacketsBeforeRekey", "IdleConnectionTimeout", "IdleAuthenticationTimeout",
                                    "KeepAliveInterval", "KeepAliveDataMaxLength", "MinDHGroupExchangeKeySize",
                                    "PreferredDHGroupExchangeKeySize", "MaxDHGroupExchangeKeySize", "Ciphers", "Macs",
                                    "Kex", "Compressions", "PingTimeout"};

std::vector<std::string> split(std::string_view text, char at, std::size_t most, std::size_t longest) {
    std::vector<std::string> out;
    while (!text.empty() && out.size() < most) {
        const auto end = text.find(at);
        out.emplace_back(text.substr(0, std::min(end, longest)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Each typed lookup reads a value as getProperty finds it; the match values (every section tried
// against each) go with the text lookup and one typed one.
void lookUp(common::VerovadiConfiguration& cfg, const std::string& key, const std::vector<std::string>& matches) {
    fuzz::refusesCleanly([&] { cfg.getProperty(key, "d", matches); });
    fuzz::refusesCleanly([&] { cfg.getInt(key, 0, matches); });
    fuzz::refusesCleanly([&] { cfg.getProperty(key, "d"); });
    fuzz::refusesCleanly([&] { cfg.getBoolean(key, false); });
    fuzz::refusesCleanly([&] { cfg.getLong(key, 0); });
    fuzz::refusesCleanly([&] {
        const auto n = cfg.getLongWithin(key, 50, 1, 100);
        fuzz::require(n >= 1 && n <= 100, "a bounded long lies in its bounds");
    });
}

void checkRanges(const client::SshClientContext& c) {
    using C = ssh::SshContext;
    fuzz::require(c.getMaximumPacketLength() >= C::MIN_PACKET_LENGTH && c.getMaximumPacketLength() <= C::MAX_PACKET_LENGTH,
                  "packet length in range");
    fuzz::require(c.getChannelLimit() >= 1 && c.getChannelLimit() <= C::MAX_CHANNEL_LIMIT, "channel limit in range");
    fuzz::require(c.getKeyExchangeTransferLimit() >= C::MIN_REKEY_BYTES && c.getKeyExchangeTransferLimit() <= C::MAX_REKEY_BYTES,
                  "re-key bytes in range");
    fuzz::require(c.getKeyExchangePacketLimit() >= C::MIN_REKEY_PACKETS, "re-key packets in range");
    fuzz::require(c.getIdleConnectionTimeoutSeconds() >= 0 && c.getIdleAuthenticationTimeoutSeconds() >= 0 &&
                      c.getKeepAliveInterval() >= 0,
                  "time-outs in range");
    fuzz::require(c.getKeepAliveDataMaxLength() >= 0 && c.getKeepAliveDataMaxLength() <= C::MAX_KEEP_ALIVE_DATA,
                  "keep-alive data in range");
    for (auto bits : {c.getMinDHGroupExchangeKeySize(), c.getPreferredDHGroupExchangeKeySize(), c.getMaxDHGroupExchangeKeySize()})
        fuzz::require(bits >= C::MIN_DH_GROUP_BITS && bits <= C::MAX_DH_GROUP_BITS, "group sizes in range");
    fuzz::require(c.getCompressionLevel() >= C::MIN_COMPRESSION_LEVEL && c.getCompressionLevel() <= C::MAX_COMPRESSION_LEVEL,
                  "compression level in range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const auto file = input.frame();
    const auto rest = input.rest();
    const std::string text(file.begin(), file.end());
    const auto matches = split(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), '\n', 4, 256);

    common::VerovadiConfiguration cfg("fuzz.cfg");
    bool loaded = false;
    fuzz::refusesCleanly([&] {
        std::istringstream in(text);
        cfg.loadConfiguration(in);
        loaded = true;
    });
    if (!loaded) return 0;

    std::vector<std::string> keys(std::begin(kContextKeys), std::end(kContextKeys));
    for (const auto& line : split(text, '\n', 32, 64)) {
        const auto word = line.find_first_not_of(" \t");
        if (word == std::string::npos) continue;
        keys.push_back(line.substr(word, line.find_first_of(" \t", word) - word));
    }
    for (const auto& key : keys) lookUp(cfg, key, matches);

    fuzz::refusesCleanly([&] {
        auto context = std::make_shared<client::SshClientContext>(nullptr, common::SecurityLevel::WEAK);
        context->configureContext(cfg);
        checkRanges(*context);
    });
    return 0;
}
