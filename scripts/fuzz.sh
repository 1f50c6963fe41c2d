#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz/ (every library instrumented for coverage). With a target name, runs that target
# afterwards with the remaining arguments as libFuzzer options, for example
#   bash scripts/fuzz.sh private_key_file_fuzz -max_total_time=60
# over a working corpus in build-fuzz/corpus/<target>, seeded from fuzz/corpus/<target> (the seeds
# in the repository stay as they are).
set -euo pipefail
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_FUZZERS=ON \
  -DTARVEL_SANITIZE=ON -DTARVEL_BUILD_TESTS=OFF -DTARVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz

if [ $# -gt 0 ]; then
  target="$1"
  shift
  corpus="build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$target" ]; then cp -n "fuzz/corpus/$target"/* "$corpus"/; fi
  exec "build-fuzz/fuzz/$target" "$@" "$corpus"
fi
