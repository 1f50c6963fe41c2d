// System properties that one test sets, cleared again when the object is dropped.
#pragma once

#include <string>
#include <vector>

#include "common/util/SystemProperties.h"

namespace quorlin::test {

class ScopedProperties {
public:
    ScopedProperties() = default;
    ScopedProperties(const ScopedProperties&) = delete;
    ScopedProperties& operator=(const ScopedProperties&) = delete;
    ~ScopedProperties() {
        for (auto& n : names_) common::SystemProperties::clear(n);
    }

    void set(const std::string& name, const std::string& value) {
        common::SystemProperties::set(name, value);
        names_.push_back(name);
    }

private:
    std::vector<std::string> names_;
};

}  // namespace quorlin::test
