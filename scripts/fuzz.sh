#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz/ (every library instrumented for coverage), then:
#   bash scripts/fuzz.sh                              builds every target into build-fuzz/fuzz/
#   bash scripts/fuzz.sh <name>_fuzz [options]        runs one target (libFuzzer options) over a working
#                                                     corpus in build-fuzz/corpus/<name>_fuzz, seeded
#                                                     from fuzz/corpus/<name>_fuzz
#   bash scripts/fuzz.sh --all SECONDS [JOBS]         runs every target for SECONDS, JOBS at a time
#                                                     (default 4), each over a fresh copy of its seeds;
#                                                     fails when any target finds a crash, a leak, an
#                                                     input slower than 25 s or one that runs out of
#                                                     memory (the input is kept in build-fuzz/findings/)
# The seeds in the repository stay as they are; fuzz/make_seeds.py writes them.
set -euo pipefail
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_FUZZERS=ON \
  -DTARVEL_SANITIZE=ON -DTARVEL_BUILD_TESTS=OFF -DTARVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz

seed() {  # seed TARGET FOLDER: the target's committed seeds into FOLDER
  mkdir -p "$2"
  if [ -d "fuzz/corpus/$1" ]; then cp -n "fuzz/corpus/$1"/* "$2"/; fi
}

if [ "${1:-}" = "--all" ]; then
  seconds="${2:?--all needs the seconds per target}"
  jobs="${3:-4}"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  rm -rf build-fuzz/findings
  targets=()
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
  echo "== fuzz targets: ${#targets[@]}, ${seconds} s each, ${jobs} at a time"
  run_one() {
    local t="$1" log="$work/$1.log"
    seed "$t" "$work/$t"
    mkdir -p "build-fuzz/findings/$t"
    if nice "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/findings/$t/" "$work/$t" >"$log" 2>&1; then
      echo "$t: $(grep -aE '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 | sed 's/^#\([0-9]*\).*cov: \([0-9]*\) ft: \([0-9]*\).*/\1 runs, cov \2, ft \3/')"
      rmdir "build-fuzz/findings/$t" 2>/dev/null || true
    else
      echo "$t: FINDING (input in build-fuzz/findings/$t/)"
      tail -60 "$log"
      return 1
    fi
  }
  failed=0
  running=0
  for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  exit "$failed"
fi

if [ $# -gt 0 ]; then
  target="$1"
  shift
  corpus="build-fuzz/corpus/$target"
  seed "$target" "$corpus"
  exec "build-fuzz/fuzz/$target" "$@" "$corpus"
fi
