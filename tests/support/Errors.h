// What a test expects of an error: its message, or its type and message.
#pragma once

#include <concepts>
#include <exception>
#include <string>

#include "common/util/Exceptions.h"

namespace quorlin::test {

// What the getters below answer when the code raised nothing.
inline constexpr const char* kNoError = "<no error>";

// The message ("" without one) of the error of kind E that f raises, or kNoError. An error of
// another kind is not caught: it fails the test where it happens.
template <typename E = common::Throwable, std::invocable F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.getMessage().value_or("");
    }
    return kNoError;
}

// "Type: message" of the library error that f raises, or kNoError.
template <std::invocable F>
std::string typeAndMessageOf(F&& f) {
    try {
        f();
    } catch (const common::Throwable& e) {
        return std::string(e.typeName()) + ": " + e.getMessage().value_or("");
    }
    return kNoError;
}

// The message of a held error, "" when it has none.
inline std::string messageOf(const std::exception_ptr& e) { return common::errorMessage(e).value_or(""); }

}  // namespace quorlin::test
