// Process entry of the tool: the command tree, the two error handlers, the coloured error
// report and the error log.
#pragma once

#include <chrono>
#include <exception>
#include <string>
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

    static int onExecutionError(const std::exception_ptr& error);
    // Prints the report, logs it and prints the usage help of the failing command.
    static int onParameterError(const std::exception_ptr& parseError, const std::string& usageHelp);

    static void printError(const std::exception_ptr& error);
    static std::string rootMessage(const std::exception_ptr& error);
    static void logError(const std::exception_ptr& error);
    static std::string red(const std::string& text);
    static std::string dim(const std::string& text);
    // "[" local ISO date-time "]" as the error log writes it (seconds and fraction only when set).
    static std::string logTimestamp(std::chrono::system_clock::time_point t);
};

}  // namespace tarvel
