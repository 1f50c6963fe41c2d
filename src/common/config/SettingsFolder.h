// Where the library's settings files ("ssh.cfg", "logging.properties", or the names that
// "mirvane.configName" and "mirvane.log.config" give) are read from. By default a relative name
// is taken against the working directory; an application that keeps its settings in a folder of
// its own names that folder in the system property "mirvane.settingsFolder", and relative names
// are then taken inside it, so that the folder a program runs in cannot change its settings.
// Absolute names are used as they are.
#pragma once

#include <string>

namespace quorlin::common::settings {

inline constexpr const char* FOLDER_PROPERTY = "mirvane.settingsFolder";

// The path of the settings file of that name.
std::string resolve(const std::string& name);

}  // namespace quorlin::common::settings
