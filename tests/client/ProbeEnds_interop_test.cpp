// The tool's host-key probe against a server that never reads and keeps sending: the probe's
// connect ends at its time-out (30 s) and the tool with it, its socket closed at once.
// GCC 12 reports a false -Wrestrict on std::string concatenation with literals (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/util/ByteArrayWriter.h"
#include "support/CertServerDouble.h"
#include "support/ScriptedSshServer.h"
#include "support/TarvelProcess.h"
#include "support/TempDir.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

TEST(ProbeEndsInterop, AProbeOfAServerThatNeverReadsEndsWithItsConnectTimeOut) {
    CertServerDouble certServer;
    TempDir home;
    auto init = runTarvel(home.path(), {"init", "--poll-interval", "1", "--default", certServer.baseUrl()});
    ASSERT_EQ(init.exitCode, 0) << init.err;

    std::promise<void> done;
    auto finished = done.get_future().share();
    ScriptedSshServer server([finished](ScriptedSshConnection& c) {
        c.sendRaw("SSH-2.0-NeverReads\r\n");
        // Without strict key exchange, so that SSH_MSG_IGNORE is taken during the exchange.
        c.sendKexInit(ssh::KexInitLists{"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
                                        "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", "", false});
        common::ByteArrayWriter w;
        w.write(2);
        w.writeString(std::string(1000, 'i'));
        const auto ignore = w.toByteArray();
        while (!c.flood(ignore, std::size_t{1} << 34, 1s).clientClosed &&
               finished.wait_for(0s) != std::future_status::ready) {
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = runTarvel(home.path(), {"issue", "alice@127.0.0.1:" + std::to_string(server.port())});
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done.set_value();
    std::cout << "probe against a server that never reads ended after " << took << " s\n";
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("timed out during key exchange"), std::string::npos) << r.err;
    // The connect time-out (30 s) and a generous allowance for the tool's own start and end.
    EXPECT_LT(took, 45.0);
    EXPECT_EQ(server.finish(), "");
}

}  // namespace
}  // namespace quorlin::test
