// Cost of a log call whose level is off (no formatting, no allocation) and of an entry written
// through the facade to the rolling file sink.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "AllocationCount.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/util/SystemProperties.h"

using namespace quorlin::common;
using bench::allocations;

namespace {

// Measures log calls that are filtered out, counting their allocations, and calls that reach a
// file sink. The benchmarks share one process-wide logger context, so each starts with loadFile to
// drop sinks left by another. The two properties are set before the default context is first
// requested here, and the static initializer does this once.
DefaultLoggerContext& context() {
    static DefaultLoggerContext* ctx = [] {
        SystemProperties::set("mirvane.log.config", "/nonexistent-quorlin-bench/logging.properties");
        SystemProperties::set("mirvane.log.nothread", "true");
        return &dynamic_cast<DefaultLoggerContext&>(Log::getDefaultContext());
    }();
    return *ctx;
}

void DisabledCall(benchmark::State& state) {
    context().loadFile();  // no sinks
    const std::string text = "a text argument";
    // Read after the setup, so only allocations made from the loop on are counted; kAvgIterations
    // divides the difference by the number of iterations.
    long before = allocations.load();
    for (auto _ : state) Log::debug("Received {} bytes for {}", 4096, text);
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(DisabledCall);

void DisabledLevelWithConsoleAtInfo(benchmark::State& state) {
    context().loadFile();
    context().enableConsole(Log::Level::INFO);  // one sink on, but not for TRACE
    const std::string text = "a text argument";
    long before = allocations.load();
    for (auto _ : state) Log::trace("Received {} bytes for {}", 4096, text);
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
    // Removes the console sink, so that later benchmarks do not print to it.
    context().loadFile();
}
BENCHMARK(DisabledLevelWithConsoleAtInfo);

void EnabledCallToFileSink(benchmark::State& state) {
    // The process id keeps concurrent runs in separate directories.
    std::string dir = "/tmp/quorlin-logging-bench-" + std::to_string(::getpid());
    context().loadFile();
    context().enableFile(Log::Level::INFO, dir + "/velmora.log", 2, 50'000'000);
    const std::string text = "a text argument";
    for (auto _ : state) Log::info("Received {} bytes for {}", 4096, text);
    // Drops the file sink before its directory is deleted.
    context().loadFile();
    std::filesystem::remove_all(dir);
}
BENCHMARK(EnabledCallToFileSink);

}  // namespace
