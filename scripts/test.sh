#!/usr/bin/env bash
# Builds the suite with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# Arguments are passed to ctest (for example -LE interop, or -R WireEncoding). Without arguments
# the unit tests of the optimised tree (build/, made by scripts/setup.sh) run afterwards as well:
# they take seconds and catch faults that only optimised code shows.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs="$(nproc)"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVEL_SANITIZE=ON -DTARVEL_BUILD_BENCHMARKS=OFF
cmake --build build-asan
echo "== sanitized suite (build-asan)"
# Each test has its own time-out (tests/CMakeLists.txt); on top of that the sanitized run as a
# whole stops after TARVEL_TEST_BUDGET_MINUTES (default 45), so that hanging tests cannot eat the
# CI budget: tests not started by then do not run, running ones time out, and the run fails.
budget="${TARVEL_TEST_BUDGET_MINUTES:-45}"
stop_time="$(date -d "+${budget} min" +%H:%M:%S)"  # a time of day already past means tomorrow's
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" --stop-time "$stop_time" "$@"

if [ $# -eq 0 ] && [ -f build/CMakeCache.txt ] && [ "${TARVEL_RELEASE_TESTS:-1}" != 0 ]; then
  cmake --build build
  echo "== unit tests of the optimised tree (build)"
  ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" -LE interop
fi

# Without arguments the whole suite runs once more under ThreadSanitizer (tree build-tsan/, -O2
# with debug lines): the concurrent programs (engine, transport, connection, client, agent,
# executor, logging) and the rest, interop tests included, since real peers drive the engine's
# threads through orders the scripted peers do not (build and run about 3.5 minutes on 15 cores,
# about 5 on 8). Any report fails its test (TSan's exit code 66, also for the tarvel binary that
# tests start and whose exit codes they check) and so the run. scripts/tsan.supp holds the one suppression (libstdc++'s
# uninstrumented exception_ptr count). TARVEL_TSAN=0 skips the stage.
if [ $# -eq 0 ] && [ "${TARVEL_TSAN:-1}" != 0 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_TSAN=ON -DTARVEL_BUILD_BENCHMARKS=OFF
  cmake --build build-tsan
  echo "== suite under ThreadSanitizer (build-tsan)"
  tsan_stop="$(date -d "+${TARVEL_TSAN_BUDGET_MINUTES:-20} min" +%H:%M:%S)"
  TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 history_size=4}" \
    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" --stop-time "$tsan_stop"
fi

# Without arguments the fuzz targets run too, each for TARVEL_FUZZ_SECONDS (20) over its committed
# seeds, a few at a time (scripts/fuzz.sh --all): a crash, leak or hang fails the run.
# TARVEL_FUZZ=0 skips them.
if [ $# -eq 0 ] && [ "${TARVEL_FUZZ:-1}" != 0 ]; then
  echo "== fuzz targets (build-fuzz)"
  bash scripts/fuzz.sh --all "${TARVEL_FUZZ_SECONDS:-20}" "$(( jobs < 6 ? jobs : 6 ))"
fi
