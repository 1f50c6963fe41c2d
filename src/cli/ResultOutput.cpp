#include "cli/ResultOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/util/Exceptions.h"

namespace tarvel {

void ResultOutput::printLine(const std::string& line) {
    // What the stream still buffers goes first, then the line is written by hand so that the
    // reason of a failed write is known.
    std::cout.flush();
    if (!std::cout) {
        std::cout.clear();
        throw quorlin::common::IOException(std::string("Cannot write to standard output"));
    }
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw quorlin::common::IOException(std::string("Cannot write to standard output: ") +
                                               (n < 0 ? std::strerror(errno) : "nothing written"));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tarvel
