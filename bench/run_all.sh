#!/usr/bin/env bash
# Runs the benchmarks of the main job, each next to its peer in the same run, and writes the
# results with their ratios, the machine and the date to docs/BENCHMARKS.md.
#
#   bash bench/run_all.sh [PAIRS]        (default 15 pairs of whole-process runs)
#
# Builds what it needs in the optimised tree build/ first. Whole processes (the host-key probe,
# tarvel issue, a connection per key-exchange method) run in pairs next to OpenSSH's tools and a
# shell pipeline: A, B, A, B, ... after a warm-up of each, reporting the median of each side and
# the median of the pair ratios. The transfers per cipher pair this client with ssh in the same
# way (bench/session_bench). The algorithm benchmarks (Google Benchmark) run interleaved
# repetitions of ours and the peer's in random order and report medians. Every ratio is ours
# divided by the peer's in time: below 1, ours is faster.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs="${1:-15}"
reps=9
out=docs/BENCHMARKS.md
raw="$(mktemp -d)"
trap 'rm -rf "$raw"' EXIT
b=build/bench

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(tarvel commands_bench sshd_pairs_bench ssh_connect_bench probe_scale_bench ownalgo_bench packet_codecs_bench)
[ -f bench/session_bench.cpp ] && targets+=(session_bench)
cmake --build build --target "${targets[@]}"

uptime >"$raw/load-before"

echo "== host-key probe and tarvel issue"
"$b/commands_bench" "$pairs" | tee "$raw/commands.txt"

echo "== 200 probes at once"
"$b/probe_scale_bench" 200 | tee "$raw/scale.txt"

echo "== key exchange per method"
ssh_opts=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
          -o LogLevel=ERROR -o PreferredAuthentications=none)
: >"$raw/kex.tsv"
for method in $("$b/sshd_pairs_bench" --kex-methods); do
  ssh -Q kex | grep -qx "$method" || continue
  # Both stop once the server has answered "none": connect, identification, the key exchange
  # with the host key's signature, the service request and that one round.
  "$b/sshd_pairs_bench" --sshd "KexAlgorithms $method" --pairs "$pairs" --label "$method" \
    --b-exit 255 --b-says "Permission denied" \
    -- "$b/ssh_connect_bench" --kex "$method" 127.0.0.1 {port} {user} - \
    -- ssh "${ssh_opts[@]}" -o "KexAlgorithms=$method" -p {port} {user}@127.0.0.1 true | tee -a "$raw/kex.tsv"
done

if [ -x "$b/session_bench" ]; then
  echo "== transfers per cipher"
  "$b/session_bench" --benchmark_filter=BM_PairedWithOpenSsh --benchmark_format=json >"$raw/session.json"
fi

echo "== own algorithms and packet codecs"
gbench=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
        --benchmark_report_aggregates_only=true --benchmark_format=json)
"$b/ownalgo_bench" "${gbench[@]}" >"$raw/ownalgo.json"
"$b/packet_codecs_bench" "${gbench[@]}" >"$raw/codecs.json"

uptime >"$raw/load-after"
/usr/bin/python3 bench/benchmarks_report.py "$raw" "$pairs" "$reps" >"$out"
echo "== written to $out"
