/*
 * A relative settings file name is joined to the folder property's value, or returned unchanged
 * when that is unset or empty.
 */
#include "common/config/SettingsFolder.h"

#include "common/util/SystemProperties.h"

namespace quorlin::common::settings {

std::string resolve(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    const auto folder = SystemProperties::get(FOLDER_PROPERTY);
    if (!folder || folder->empty()) return name;
    return folder->back() == '/' ? *folder + name : *folder + "/" + name;
}

}  // namespace quorlin::common::settings
