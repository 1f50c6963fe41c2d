/*
 * Writes the key files of one run under names that were free, and has puttygen convert the private
 * key when asked. A random name is tried against all its sibling names before the files are
 * created. The conversion goes through a private folder beside the target: puttygen writes there
 * under a signal guard, then the result is moved to its final name without replacing anything. The
 * guard and its handler share one process-wide flag, so two conversions must not run at the same
 * time.
 */
#include "cli/EphemeralKeyFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Processes.h"
#include "common/util/SecretBytes.h"
#include "common/util/SecureRandom.h"
#include "common/util/Text.h"
#include "common/util/Utf8.h"

namespace tarvel {
namespace common = quorlin::common;
namespace files = quorlin::common::files;
namespace text = quorlin::common::text;

namespace {

// Bounds the search for a name. Random 64-bit numbers hardly ever collide, but a folder that
// cannot be searched makes each name look taken, and the loop must still end.
constexpr int kNameAttempts = 100;
// puttygen converts a key in milliseconds; the bound only keeps a wedged program from holding
// the command for ever.
constexpr std::chrono::minutes kPuttygenTimeout{10};

// lstat looks at a link itself, so a dangling symbolic link counts as present. An error other than
// ENOENT does too, because it does not prove that the name is free.
bool present(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void createText(const std::string& path, const std::string& line) {
    const std::string content = line + "\n";
    files::createNew(path, text::bytesOf(content), 0600);
}

// A private folder beside the target that is removed, with what is left in it, when dropped.
class StagingFolder {
public:
    // mkdtemp fills in the X characters in place and makes the folder with mode 0700. For the
    // target /tmp/k.ppk the pattern is /tmp/.tarvel-ppk-XXXXXX; being beside the target normally
    // keeps the later rename within one file system.
    explicit StagingFolder(const std::string& besides) {
        std::string pattern = files::parentOf(besides) + "/.tarvel-ppk-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw common::IOException("Cannot create a folder beside " + besides + ": " + std::strerror(errno));
        path_ = pattern;
    }
    // The file goes first, since rmdir takes only an empty folder. After a successful move the
    // unlink finds nothing, and that failure is ignored.
    ~StagingFolder() {
        ::unlink(file_.c_str());
        ::rmdir(path_.c_str());
    }
    // A copy would remove the folder while the other object still uses it.
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Remembers the path for the destructor, so the name has to be asked for before anything is
    // written under it.
    std::string file(const std::string& name) { return file_ = path_ + "/" + name; }

private:
    std::string path_;
    std::string file_;
};

// Moves a file to a name that must not exist yet; a symbolic link there is not followed.
void moveToNewName(const std::string& from, const std::string& to) {
    // The flag makes the existence check and the move one step, so a file that appears at the last
    // moment is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {  // a file system without the flag: link, then unlink
        // link fails as well when the name exists, which keeps the no-replace rule on this route.
        // Its own error then replaces the first one in the message.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        err = errno;
    }
    throw common::IOException("Cannot create " + to + ": " + std::strerror(err));
}

// A type that a signal handler may write. Zero means no signal so far, as signal numbers are
// positive.
volatile std::sig_atomic_t interruptedBy = 0;

// Does nothing but store the number, because little else is allowed inside a signal handler.
extern "C" void onInterrupt(int signal) { interruptedBy = signal; }

// While puttygen runs, SIGINT, SIGTERM and SIGHUP are noted instead of ending the process at
// once, so that puttygen (in its own process group, out of reach of the terminal's Ctrl-C) is
// stopped and the private folder removed before the process ends by the signal.
class InterruptGuard {
public:
    InterruptGuard() {
        // Cleared before the handlers go in: a signal from an earlier run is forgotten, and one
        // that comes right after installation is not lost.
        interruptedBy = 0;
        // The flags stay zero, without SA_RESTART, so a blocking system call can return with EINTR
        // when one of the signals arrives.
        struct sigaction action{};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
    }
    // Puts back the saved handling, also when an exception ends the run.
    ~InterruptGuard() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[std::size(kSignals)]{};
};

// Runs puttygen to its end, its time-out or an interruption (EphemeralKeyFiles::Interrupted).
common::process::Result runPuttygen(const std::vector<std::string>& argv) {
    // Declared first, so the handlers are in place before puttygen starts and stay until this
    // function is left.
    InterruptGuard guard;
    common::process::Options options;
    // What puttygen prints as errors lands in the same output that writePuttyPpk quotes.
    options.mergeErrorOutput = true;
    options.timeout = kPuttygenTimeout;
    options.maxOutput = 64 * 1024;
    options.stopWhen = [] { return interruptedBy != 0; };
    common::process::Result result = common::process::run(argv, options);
    // The former signal handling is restored as this exception leaves, so a caller that raises the
    // signal again does not reach onInterrupt.
    if (result.stopped) throw EphemeralKeyFiles::Interrupted(interruptedBy);
    // A time-out is not thrown here; the note joins the output and shows up in the message of
    // writePuttyPpk when the conversion has failed.
    if (result.timedOut)
        result.output += "(stopped after " + std::to_string(kPuttygenTimeout.count()) + " minutes)";
    return result;
}

}  // namespace

EphemeralKeyFiles::Interrupted::Interrupted(int signal)
    : common::RuntimeException("Interrupted by signal " + std::to_string(signal)), signal_(signal) {}

std::string EphemeralKeyFiles::temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Trailing slashes are dropped, so "/var/tmp//" becomes
    // "/var/tmp", while "/" alone stays.
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return files::absolutePath(dir);
}

std::string EphemeralKeyFiles::checkTemporaryDirectory() {
    const std::string dir = temporaryDirectory();
    const char* tmp = std::getenv("TMPDIR");
    // Always throws, so each check below may rely on the ones before it; st is read only after
    // stat has filled it.
    auto refuse = [&](const std::string& reason) {
        throw common::IOException("Temporary folder " + dir + (tmp && *tmp ? " (TMPDIR)" : "") +
                                  " is not a writable folder: " + reason);
    };
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) refuse("not a folder");
    // Creating a file in a folder takes write permission and search permission together.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) refuse(std::strerror(errno));
    return dir;
}

// Results of unlink are ignored, so this also works on a partly written set.
void EphemeralKeyFiles::removeKeyFiles(const std::string& privateKeyPath) {
    for (const std::string& f : {privateKeyPath, privateKeyPath + ".pub", privateKeyPath + "-cert.pub",
                                 privateKeyPath + ".ppk"})
        ::unlink(f.c_str());
}

std::string EphemeralKeyFiles::writeEphemeralKeyFiles(const common::SshKeyPair& pair, const std::string& publicKeyLine,
                                                      const std::string& certificate, const std::string& keyType) {
    // Only the exact type "RSA" gives "-rsa"; another value is named "-ed25519".
    const std::string stem = temporaryDirectory() + "/" + NAME_PREFIX + (keyType == "RSA" ? "-rsa" : "-ed25519") + "-";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::uint64_t random = 0;
        common::SecureRandom::nextBytes({reinterpret_cast<std::uint8_t*>(&random), sizeof random});
        const std::string path = stem + std::to_string(random);
        // The ".ppk" name is checked although it is not written here, because writePuttyPpk may
        // need it later. The check merely picks a name: if a file appears afterwards, creating it
        // fails and the error goes to the caller without another attempt.
        if (present(path) || present(path + ".pub") || present(path + "-cert.pub") || present(path + ".ppk")) continue;
        writeKeyFiles(path, pair, publicKeyLine, certificate);
        return path;
    }
    throw common::IOException("Cannot find a free file name for " + stem + "<number>");
}

void EphemeralKeyFiles::writeKeyFiles(const std::string& privateKeyPath, const common::SshKeyPair& pair,
                                      const std::string& publicKeyLine, const std::string& certificate) {
    common::SecretBytes key(common::SshPrivateKeyFileFactory::create(pair, "", "")->getFormattedKey());
    // The private key comes first, so a path that is already taken fails before the other two
    // files are made.
    files::createNew(privateKeyPath, key.span(), 0600);
    createText(privateKeyPath + ".pub", publicKeyLine);
    createText(privateKeyPath + "-cert.pub", certificate);
}

void EphemeralKeyFiles::writePuttyPpk(const std::string& privateKeyPath, const std::string& ppkPath) {
    // An absolute path begins with a slash, so puttygen cannot take it for an option.
    const std::string key = files::absolutePath(privateKeyPath);
    const std::string target = files::absolutePath(ppkPath);
    StagingFolder staging(target);
    const std::string staged = staging.file(files::fileNameOf(target));
    const auto result = runPuttygen({"puttygen", key, "-O", "private", "-o", staged});
    // Both conditions are needed, as an exit code of 0 alone does not prove that a file was
    // written.
    if (result.exitCode != 0 || !files::exists(staged)) {
        std::string message = "Failed to generate PuTTY PPK. Ensure puttygen is installed and on PATH. ";
        const std::string output = text::trim(common::utf8::decodeLenient(text::bytesOf(result.output)));
        if (!text::isBlank(output)) message += "puttygen output: " + output;
        throw common::IllegalStateException(message);
    }
    // Owner-only whatever mode puttygen chose; nobody else can reach the private folder meanwhile.
    ::chmod(staged.c_str(), 0600);
    // If the move fails, the staging folder still removes the converted key on the way out.
    moveToNewName(staged, target);
}

}  // namespace tarvel
