// Command lines from the fuzzer (arguments separated by NUL bytes), parsed as tarvel parses them
// without running a command. Every line parses or is refused with exit code 2 and a message; a
// value given as "-x=value" or "--option=value" is exactly the text after "=" (empty included),
// never the next argument.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/TarvelCli.h"

namespace {

std::string valueOf(const tarvel::TarvelCli::ParseOutcome& outcome, const std::string& option) {
    for (const auto& [name, value] : outcome.values)
        if (name == option) return value;
    return "<absent>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlin;
    using tarvel::TarvelCli;
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < 64) args.push_back(current);

    fuzz::refusesCleanly([&] {
        const auto outcome = TarvelCli::parse(args);
        fuzz::require(outcome.exitCode == 0 || outcome.exitCode == 2, "exit code 0 or 2");
        fuzz::require(outcome.exitCode == 0 || !outcome.error.empty() || outcome.command == "tarvel",
                      "a refusal says why");
        fuzz::require(outcome.command.rfind("tarvel", 0) == 0, "a command of the tree");
        fuzz::require(!outcome.usage.empty(), "usage help");
    });

    // The first argument as an attached value of sign's options: taken as it is.
    const std::string value = args.empty() ? std::string() : args.front();
    if (value.find('\0') != std::string::npos) return 0;
    fuzz::refusesCleanly([&] {
        const auto outcome = TarvelCli::parse({"sign", "-o=" + value, "--timezone=" + value, "-k=" + value, "alice@host"});
        fuzz::require(outcome.exitCode == 0, "attached values always parse");
        fuzz::require(valueOf(outcome, "output") == value && valueOf(outcome, "timezone") == value &&
                          valueOf(outcome, "public-key") == value,
                      "an attached value is the text after =");
    });
    return 0;
}
