// What the fuzz targets share: the reading of their input as the pieces a parser is fed, the rule
// for what counts as a clean end, a logging sink that takes every level without writing, and
// byte streams over memory.
//
// Input layouts (the seed writer fuzz/make_seeds.py writes the same):
//   byte()   one byte, 0 once the input is used up
//   frame()  a message: 2-byte big-endian length, then that many bytes (fewer at the end)
//   rest()   whatever is left
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/Log.h"
#include "common/util/Exceptions.h"
#include "common/util/Streams.h"

namespace quorlin::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    bool empty() const { return at_ >= data_.size(); }
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, data_.size() - at_);
        auto piece = data_.subspan(at_, n);
        at_ += n;
        return piece;
    }
    std::span<const std::uint8_t> frame() {
        const std::size_t n = std::size_t{byte()} << 8 | byte();
        return take(n);
    }
    std::vector<std::uint8_t> frameBytes() {
        auto f = frame();
        return {f.begin(), f.end()};
    }
    std::span<const std::uint8_t> rest() { return take(data_.size() - at_); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// Runs one parse. A library error (the Throwable tree) is a clean refusal of bad input; any other
// exception escapes, and libFuzzer reports it as a finding. With FUZZ_SHOW_ERRORS set, each
// refusal is printed, so that a run over a corpus shows which messages bad input gets.
template <typename F>
void refusesCleanly(F&& parse) {
    try {
        parse();
    } catch (const common::Throwable&) {
        static const bool show = std::getenv("FUZZ_SHOW_ERRORS") != nullptr;
        if (show) std::fprintf(stderr, "refused: %s\n", common::formatErrorChain(std::current_exception()).c_str());
    }
}

// A failed invariant of a target: a finding.
inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz invariant failed: %s\n", what);
        std::abort();
    }
}

// Takes every level and drops the entries, so that the paths that log (and the formatting of their
// arguments) run as under full logging, without output.
class DiscardingLog : public common::LoggerContext {
public:
    void close() override {}
    bool isLogging(common::Log::Level) override { return true; }
    void log(common::Log::Level, std::string_view message, std::exception_ptr, const std::vector<std::string>& args) override {
        sink_ += message.size() + args.size();
    }
    void newline() override {}
    void raw(common::Log::Level, std::string_view text) override { sink_ += text.size(); }

private:
    std::size_t sink_ = 0;
};

// Binds the discarding log to the calling thread.
inline void logEverythingQuietly() {
    static DiscardingLog log;
    common::Log::setupCurrentContext(&log);
}

// Every target logs that way: libFuzzer runs the inputs on the main thread, which initialises this.
inline const bool loggingQuietly = (logEverythingQuietly(), true);

// An input stream over bytes; it ends where they do.
class MemoryInputStream : public common::InputStream {
public:
    explicit MemoryInputStream(std::span<const std::uint8_t> data) : data_(data) {}
    long read(std::uint8_t* out, std::size_t len) override {
        if (at_ >= data_.size()) return -1;
        const std::size_t n = std::min(len, data_.size() - at_);
        std::copy_n(data_.data() + at_, n, out);
        at_ += n;
        return static_cast<long>(n);
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// An output stream that keeps nothing.
class NullOutputStream : public common::OutputStream {
public:
    using common::OutputStream::write;
    void write(const std::uint8_t*, std::size_t, std::size_t len) override { written += len; }
    std::size_t written = 0;
};

}  // namespace quorlin::fuzz
