// bcrypt_pbkdf at the cost OpenSSH uses for "-a 16" keys (16 rounds, 48 bytes: the aes256-ctr key
// and IV), next to ssh-keygen doing the same derivation when it opens such a key. ssh-keygen's
// time includes starting a process and reading the key, which the run over an unencrypted key
// shows on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util/BCryptKDF.h"

// Times the key derivation inside this process, then ssh-keygen as a child process that prints the
// public key of an encrypted and of a plain private key. The two process benchmarks share one
// temporary directory of keys, which is made on the first call to keys() and removed when the
// program exits. Both fetch their key path before the timed loop, so generating the keys is not
// measured.
extern char** environ;

namespace {

// Finds args[0] through PATH, starts it and waits for it to end. The result is its exit code, or
// -1 when it could not be started or a signal ended it. args must hold at least the program name,
// because argv[0] is otherwise the terminating null.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the child's start; the cast only satisfies the
    // char* const[] parameter.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Keys {
    std::string dir;
    std::string encrypted;
    std::string plain;
    Keys() {
        // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name
        // afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "bcrypt-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        encrypted = dir + "/enc";
        plain = dir + "/plain";
        // The rounds matter for the encrypted key only: with an empty passphrase the file is
        // written without a key derivation.
        if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "pass", "-a", "16", "-f", encrypted}) != 0 ||
            run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", plain}) != 0) {
            throw std::runtime_error("ssh-keygen failed");
        }
    }
    ~Keys() {
        // The error_code overload reports a failed removal without throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Keys& keys() {
    static Keys k;
    return k;
}

void BM_bcrypt_pbkdf_16_rounds_48_bytes(benchmark::State& state) {
    const std::vector<std::uint8_t> pass{'p', 'a', 's', 's'};
    const std::vector<std::uint8_t> salt(16, 0x5a);
    for (auto _ : state) {
        auto out = quorlin::common::BCryptKDF::bcrypt_pbkdf(pass, salt, 48, 16);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_bcrypt_pbkdf_16_rounds_48_bytes)->Unit(benchmark::kMillisecond);

void BM_ssh_keygen_open_key_a16(benchmark::State& state) {
    const std::string& key = keys().encrypted;
    for (auto _ : state) {
        if (run({"ssh-keygen", "-y", "-P", "pass", "-f", key}) != 0) state.SkipWithError("ssh-keygen failed");
    }
}
// The work happens in a child, whose CPU time is not charged to this process, so wall time has to
// drive the iteration count.
BENCHMARK(BM_ssh_keygen_open_key_a16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ssh_keygen_open_unencrypted_key(benchmark::State& state) {
    const std::string& key = keys().plain;
    for (auto _ : state) {
        if (run({"ssh-keygen", "-y", "-f", key}) != 0) state.SkipWithError("ssh-keygen failed");
    }
}
BENCHMARK(BM_ssh_keygen_open_unencrypted_key)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
