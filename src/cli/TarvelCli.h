// Process entry of the tool: the command tree, the two error handlers, the coloured error
// report and the error log.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/util/Exceptions.h"

namespace tarvel {

using quorlin::common::describeCause;
// A command line that cannot be parsed.
QUORLIN_DECLARE_ERROR(ParameterException, quorlin::common::RuntimeException)

class TarvelCli {
public:
    // Runs the command line (arguments without the program name) and ends the process.
    [[noreturn]] static void main(const std::vector<std::string>& args);
    // Parses and runs; returns the exit code (0, 1 or 2).
    static int execute(const std::vector<std::string>& args);

    // What parsing a command line gives, without running the command or printing anything.
    struct ParseOutcome {
        int exitCode = 0;     // 2 for a command line that cannot be run
        std::string command;  // the chosen (or failing) command, "tarvel sign" say
        std::string error;    // the parse error's message
        std::string usage;    // the command's usage help
        std::vector<std::pair<std::string, std::string>> values;  // option (long name) and value
    };
    static ParseOutcome parse(const std::vector<std::string>& args);

    static int onExecutionError(const std::exception_ptr& error);
    // Prints the report, logs it and prints the usage help of the failing command.
    static int onParameterError(const std::exception_ptr& parseError, const std::string& usageHelp);

    // The report on standard error; the hint to the error log only when the record was written.
    static void printError(const std::exception_ptr& error, bool logged = true);
    static std::string rootMessage(const std::exception_ptr& error);
    // Appends the record to ~/.tarvel/errors.log; false when it could not be written.
    static bool logError(const std::exception_ptr& error);
    static std::string red(const std::string& text);
    static std::string dim(const std::string& text);
    // "[" local ISO date-time "]" as the error log writes it (seconds and fraction only when set).
    static std::string logTimestamp(std::chrono::system_clock::time_point t);
};

}  // namespace tarvel
