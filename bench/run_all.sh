#!/usr/bin/env bash
# Runs the benchmarks of the main job, each next to its peer in the same run, and writes the
# results with their ratios, the machine and the date to docs/BENCHMARKS.md.
#
#   bash bench/run_all.sh [PAIRS [TRANSFER_PAIRS]]    (default 15 rounds per process row, 5 transfers)
#
# BENCHMARKS_OUT=FILE writes the tables there instead (a trial run that leaves the file alone).
#
# Builds what it needs in the optimised tree build/ first. Whole processes (the host-key probe,
# tarvel issue, 200 probes from one process, a connection per key-exchange method) run in rounds
# next to OpenSSH's tools and a shell pipeline after a logged check run of each, from whose logs
# every row takes what both sides negotiated (bench/PairedRuns.h); the table gives the median of
# each side and the median and quartiles of the round ratios. The transfers per cipher pair this
# client with ssh in the same way (bench/session_bench). The algorithm benchmarks (Google
# Benchmark) run interleaved repetitions of ours and the peer's in random order and report
# medians. Every ratio is ours divided by the peer's in time: below 1, ours is faster.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs="${1:-15}"
transfer_pairs="${2:-5}"
scale_pairs=$(( pairs < 5 ? pairs : 5 ))
reps=9
out="${BENCHMARKS_OUT:-docs/BENCHMARKS.md}"
raw="$(mktemp -d)"
trap 'rm -rf "$raw"' EXIT
b=build/bench

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(tarvel commands_bench sshd_pairs_bench ssh_connect_bench probe_scale_bench ownalgo_bench packet_codecs_bench
         session_bench tcp_nodelay_preload)
nice cmake --build build -j8 --target "${targets[@]}"
shim="$PWD/$b/libtcp_nodelay_preload.so"

uptime >"$raw/load-before"
echo "$pairs $transfer_pairs $scale_pairs $reps" >"$raw/counts"

echo "== host-key probe and tarvel issue"
"$b/commands_bench" "$pairs" | tee "$raw/commands.jsonl"

echo "== 200 probes at once, next to ssh-keyscan with 200 lines"
"$b/probe_scale_bench" --pairs "$scale_pairs" 200 | tee "$raw/scale.jsonl"

echo "== key exchange per method"
# A group exchange gets what the server's moduli file holds: one file per size, so that both
# clients receive a prime of that size (this client also asks for it).
for bits in 2048 8192; do
  awk -v size=$((bits - 1)) '$5 == size' /etc/ssh/moduli >"$raw/moduli-$bits"
  [ -s "$raw/moduli-$bits" ] || { echo "no $bits-bit primes in /etc/ssh/moduli" >&2; exit 1; }
done
ssh_opts=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
          -o LogLevel=ERROR -o PreferredAuthentications=none)
: >"$raw/kex.jsonl"
kex_row() {
  local method=$1 bits=$2
  local server=(--sshd "KexAlgorithms $method") ours=("$b/ssh_connect_bench" --kex "$method")
  if [ -n "$bits" ]; then
    server+=(--sshd "ModuliFile $raw/moduli-$bits")
    ours+=(--gex-bits "$bits")
  fi
  # Every side stops once the server has answered "none": connect, identification, the key
  # exchange with the host key's signature, the service request and that one round. ssh runs as
  # a user runs it and with TCP_NODELAY preloaded ("{verbose}" comes first: ssh keeps the first
  # log level it is given).
  local ssh=(@exit=255 "@says=Permission denied")
  local ssh_argv=(ssh {verbose} "${ssh_opts[@]}" -o "KexAlgorithms=$method" -p {port} {user}@127.0.0.1 true)
  "$b/sshd_pairs_bench" "${server[@]}" --pairs "$pairs" --label "$method" \
    -- "${ours[@]}" 127.0.0.1 {port} {user} - \
    -- "${ssh[@]}" "LD_PRELOAD=$shim" "${ssh_argv[@]}" \
    -- "${ssh[@]}" "${ssh_argv[@]}" | tee -a "$raw/kex.jsonl"
}
for method in $("$b/sshd_pairs_bench" --kex-methods); do
  ssh -Q kex | grep -qx "$method" || continue
  case "$method" in
    *group-exchange*) kex_row "$method" 2048; kex_row "$method" 8192 ;;
    *) kex_row "$method" "" ;;
  esac
done

echo "== transfers per cipher"
SESSION_BENCH_PAIRS="$transfer_pairs" "$b/session_bench" --benchmark_filter=BM_PairedWithOpenSsh \
  --benchmark_format=json >"$raw/session.json"

echo "== own algorithms and packet codecs"
gbench=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
        --benchmark_report_aggregates_only=true --benchmark_format=json)
"$b/ownalgo_bench" "${gbench[@]}" >"$raw/ownalgo.json"
"$b/packet_codecs_bench" "${gbench[@]}" >"$raw/codecs.json"

uptime >"$raw/load-after"
/usr/bin/python3 bench/benchmarks_report.py "$raw" >"$out"
echo "== written to $out"
