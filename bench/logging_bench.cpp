// Cost of a log call whose level is off (no formatting, no allocation) and of an entry written
// through the facade to the rolling file sink.
// The counting operator new below pairs malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "common/logger/DefaultLoggerContext.h"
#include "common/util/SystemProperties.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace quorlin::common;

namespace {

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
    context().loadFile();
}
BENCHMARK(DisabledLevelWithConsoleAtInfo);

void EnabledCallToFileSink(benchmark::State& state) {
    std::string dir = "/tmp/quorlin-logging-bench-" + std::to_string(::getpid());
    context().loadFile();
    context().enableFile(Log::Level::INFO, dir + "/velmora.log", 2, 50'000'000);
    const std::string text = "a text argument";
    for (auto _ : state) Log::info("Received {} bytes for {}", 4096, text);
    context().loadFile();
    std::filesystem::remove_all(dir);
}
BENCHMARK(EnabledCallToFileSink);

}  // namespace
