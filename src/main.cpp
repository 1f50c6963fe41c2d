#include <cstdio>

#include "common/BuildConfig.h"
#include "common/util/ShutdownHooks.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("tarvel %s\n", quorlin::build::kVersion);
    quorlin::common::ShutdownHooks::runAll();
    return 0;
}
