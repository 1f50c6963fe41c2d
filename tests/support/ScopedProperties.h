// System properties and environment variables that one test sets, restored when the object is
// dropped.
#pragma once

#include <cstdlib>
#include <optional>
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

// One environment variable set to a value or removed (no value) for the object's lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quorlin::test
