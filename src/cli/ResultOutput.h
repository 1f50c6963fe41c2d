// The one result line of a certificate command on standard output. A command's result that did
// not reach its reader (a full disk, a closed pipe) is an error, not a success.
#pragma once

#include <string>

namespace tarvel {

class ResultOutput {
public:
    ResultOutput() = delete;
    // Writes the line and a line end to standard output and flushes it. IOException "Cannot
    // write to standard output: <reason>" when that fails.
    static void printLine(const std::string& line);
};

}  // namespace tarvel
