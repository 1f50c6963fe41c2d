#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/TarvelCli.h"
#include "common/util/ShutdownHooks.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = tarvel::TarvelCli::execute(args);
    std::cout.flush();
    std::cerr.flush();
    quorlin::common::ShutdownHooks::runAll();
    return code;
}
