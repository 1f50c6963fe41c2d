#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/TarvelCli.h"
#include "common/config/SettingsFolder.h"
#include "common/util/Files.h"
#include "common/util/ShutdownHooks.h"
#include "common/util/SystemProperties.h"

int main(int argc, char** argv) {
    // The library's settings ("ssh.cfg", "logging.properties") are the tool's own, in ~/.tarvel:
    // files in the folder it runs in (a cloned repository, say) never change them.
    quorlin::common::SystemProperties::set(quorlin::common::settings::FOLDER_PROPERTY,
                                           quorlin::common::files::homeDirectory() + "/.tarvel");
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = tarvel::TarvelCli::execute(args);
    std::cout.flush();
    std::cerr.flush();
    quorlin::common::ShutdownHooks::runAll();
    return code;
}
