#include "cli/SignCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cli/CertificateCheck.h"
#include "cli/CertificateRequest.h"
#include "cli/ResultOutput.h"
#include "common/util/Exceptions.h"
#include "common/util/Files.h"
#include "common/util/Text.h"

namespace tarvel {
namespace common = quorlin::common;
namespace files = quorlin::common::files;
namespace text = quorlin::common::text;

const DiagnosticLogger SignCommand::log("tarvel.SignCommand");

namespace {

// Writes the text to the path the user named, creating the file or replacing its content (an
// existing file keeps its mode; a new one gets the umask's).
void writeOutput(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw common::IOException("Cannot write " + path + ": " + std::strerror(errno));
    try {
        files::writeAll(fd, text::bytesOf(content));
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw common::IOException("Cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

bool SignCommand::holdsPrivateKey(std::string_view content) {
    // A file saved by an editor that marks UTF-8 starts with a byte-order mark.
    if (text::startsWith(content, "\xEF\xBB\xBF")) content.remove_prefix(3);
    for (const auto& raw : text::split(content, "\n", false)) {
        const std::string_view line = text::trimView(raw);
        if (text::startsWith(line, "PuTTY-User-Key-File-")) return true;
        if ((text::startsWith(line, "-----BEGIN ") || text::startsWith(line, "---- BEGIN ")) &&
            line.find("PRIVATE KEY") != std::string_view::npos)
            return true;
    }
    return false;
}

void SignCommand::checkOutputPath(const std::string& path) {
    if (path.empty()) throw common::IllegalArgumentException(std::string("The output file name is empty"));
    auto refuse = [&](const std::string& reason) { throw common::IOException("Cannot write " + path + ": " + reason); };
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) refuse(std::strerror(EISDIR));
        if (::access(path.c_str(), W_OK) != 0) refuse(std::strerror(errno));
        return;
    }
    if (errno != ENOENT) refuse(std::strerror(errno));
    const std::string parent = path.find('/') == std::string::npos ? "." : files::parentOf(files::absolutePath(path));
    if (::stat(parent.c_str(), &st) != 0) refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) refuse(std::strerror(ENOTDIR));
    if (::access(parent.c_str(), W_OK | X_OK) != 0) refuse(std::strerror(errno));
}

int SignCommand::call() {
    log.debug("ENTER sign: connectionTarget={}", connectionTarget);
    // What is needed after the request is checked before it: an issued certificate that cannot
    // be written is lost.
    CertificateRequest request(serverMixin, connectionTarget);
    if (outputFile) checkOutputPath(*outputFile);
    request.probe();
    const std::string publicKey = text::trim(files::readText(publicKeyFile));
    // A private key given by mistake would otherwise go to the server as it is.
    if (holdsPrivateKey(publicKey))
        throw common::IllegalArgumentException("Refusing to send " + publicKeyFile +
                                               ": it holds a private key; give the public key file (.pub)");
    const auto certificate = request.obtain(publicKey, text::toUpperAscii(certificateType), timezone,
                                            CertificateRequest::OnFailure::REPORT);
    if (!certificate) return 1;
    try {
        CertificateCheck::accept(*certificate, publicKey);
    } catch (const CertificateRefusedException& refused) {
        std::cerr << refused.getMessage().value_or("") << std::endl;
        return 1;
    }
    // The line has no control characters now: it is written as the server sent it.
    if (outputFile) {
        writeOutput(*outputFile, *certificate + "\n");
        log.debug("Certificate written to file: {}", *outputFile);
        ResultOutput::printLine("Certificate written to " + *outputFile);
    } else {
        ResultOutput::printLine(*certificate);
    }
    log.debug("EXIT sign: success");
    return 0;
}

}  // namespace tarvel
