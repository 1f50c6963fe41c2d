#!/usr/bin/python3
"""Writes docs/BENCHMARKS.md (on standard output) from the raw results of bench/run_all.sh.

Usage: benchmarks_report.py RAW_DIR PAIRS REPETITIONS
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

raw, pairs, reps = sys.argv[1], sys.argv[2], sys.argv[3]


def read(name):
    path = os.path.join(raw, name)
    return open(path).read() if os.path.exists(path) else ""


def command(argv):
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        return (r.stdout + r.stderr).strip()
    except OSError:
        return "?"


def ratio(a, b):
    return f"{a / b:.2f}" if b else "?"


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "?"


def memory_gib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal:"):
            return f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB"
    return "?"


def medians(name):
    """Median time (ns) of each benchmark of a Google Benchmark JSON file, by run name."""
    text = read(name)
    if not text:
        return {}
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    out = {}
    for b in json.loads(text)["benchmarks"]:
        if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
            out[b["run_name"]] = b["real_time"] * scale[b["time_unit"]]
    return out


def time_text(ns):
    return f"{ns / 1e3:.2f} µs" if ns >= 1e3 else f"{ns:.0f} ns"


lines = []
w = lines.append
commit = command(["git", "rev-parse", "--short", "HEAD"])
w("# Benchmarks")
w("")
w("Each figure of ours stands next to its peer's, measured in the same run by `bash bench/run_all.sh`")
w("(which writes this file). Ratios are ours divided by the peer's **in time**: below 1, ours is faster.")
w("Whole processes run in pairs, A, B, A, B, ... after a warm-up of each, and the table gives the median")
w("of each side and the median of the pair ratios; the algorithm benchmarks run interleaved repetitions")
w("in random order and give medians. Everything talks over loopback to servers started for the run.")
w("")
w(f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}, commit {commit}")
w(f"- Machine: {cpu_model()}, {os.cpu_count()} processors, {memory_gib()}, Linux {platform.release()}")
w(f"- Load: before `{read('load-before').strip().split('load average:')[-1].strip()}`, after "
  f"`{read('load-after').strip().split('load average:')[-1].strip()}` (the machine is shared; ratios of pairs hold up"
  " better than the absolute times)")
w(f"- Peers: {command(['ssh', '-V'])} (sshd, ssh, ssh-keyscan, ssh-keygen); curl {command(['curl', '--version']).split()[1]}")
w(f"- {pairs} pairs per process row, {reps} repetitions per algorithm row")
w("")

w("## The host-key probe and `tarvel issue`")
w("")
w("| ours | peer | ours (median) | peer (median) | ratio |")
w("|---|---|---|---|---|")
rows = {
    "probe vs ssh-keyscan -t ed25519": ("host-key probe (one process)", "`ssh-keyscan -t ed25519`, sshd's default key exchange"),
    "the same, curve25519-sha256 only": ("host-key probe, curve25519-sha256 only", "`ssh-keyscan -t ed25519`, the same"),
    "tarvel issue vs pipeline": ("`tarvel issue`", "`bench/issue_pipeline.sh` (ssh-keyscan, ssh-keygen ×2, curl)"),
}
pattern = re.compile(r"^\s*(.*?)\s+median\s+([\d.]+) ms\s+peer median\s+([\d.]+) ms\s+median ratio ([\d.]+)")
for line in read("commands.txt").splitlines():
    m = pattern.match(line)
    if m and m.group(1) in rows:
        ours, peer = rows[m.group(1)]
        w(f"| {ours} | {peer} | {m.group(2)} ms | {m.group(3)} ms | {m.group(4)} |")
w("")
w("The probe does more than `ssh-keyscan`: after the key exchange it requests the user-authentication")
w("service and waits for sshd's answer to \"none\" (sshd delays failures by several milliseconds), as the")
w("client's connect is specified to complete there. Before it connects, each process self-tests every")
w("key-exchange method once, which makes a Diffie-Hellman key pair for each group up to 8192 bits (the")
w("tests run side by side; in a probe's debug log they take most of the time before the connect). With")
w("sshd's default key exchange `ssh-keyscan` spends its time on sntrup761x25519-sha512, which the client")
w("does not offer.")
w("")

scale = read("scale.txt").strip()
if scale:
    w("## 200 probes at once from one process")
    w("")
    w("One sshd (`MaxStartups 300:30:600`), 200 threads each running one probe, all started together:")
    w("")
    w(f"    {scale}")
    w("")
    w("(No peer: `ssh-keyscan` with 200 lines of one host loses most of them to its own time-outs.)")
    w("")

kex = [l.split("\t") for l in read("kex.tsv").splitlines() if l.count("\t") == 4]
if kex:
    w("## Key exchange per method")
    w("")
    w("`bench/ssh_connect_bench --kex METHOD` next to `ssh -o KexAlgorithms=METHOD -o PreferredAuthentications=none`")
    w("against sshd restricted to the method: both connect, exchange keys, verify the host key's signature and")
    w("stop once the server has answered \"none\". The whole process is timed, so start-up is in both figures.")
    w("The methods that OpenSSH lacks (diffie-hellman-group15-sha512, diffie-hellman-group17-sha512,")
    w("rsa2048-sha256, rsa1024-sha1) have no peer and no row; the interop matrix proves them against asyncssh.")
    w("")
    w("| method | ours (median) | ssh (median) | ratio |")
    w("|---|---|---|---|")
    for label, a, b_, r, _ in kex:
        w(f"| {label} | {a} ms | {b_} ms | {r} |")
    w("")

session = read("session.json")
if session:
    w("## Transfer throughput per cipher")
    w("")
    w("`bench/session_bench`: 1 GiB from sshd's `head -c 1G /dev/zero` over a session channel, this client")
    w("and `ssh -c CIPHER ... >/dev/null` in five pairs; medians. The ratio is in time (OpenSSH's MiB/s")
    w("divided by ours). sshd encrypts and sends in both; where the two clients reach about the same rate,")
    w("that rate is sshd's, and a ratio near 1 says the client keeps up with it, not that both cost the same.")
    w("")
    w("| cipher | ours | OpenSSH | ratio |")
    w("|---|---|---|---|")
    for bm in json.loads(session)["benchmarks"]:
        if bm.get("error_occurred") or "ours_MiB_per_s" not in bm:
            continue
        ours, theirs = bm["ours_MiB_per_s"], bm["openssh_MiB_per_s"]
        w(f"| {bm.get('label', bm['name'])} | {ours:.0f} MiB/s | {theirs:.0f} MiB/s | {ratio(theirs, ours)} |")
    w("")

own = medians("ownalgo.json")
if own:
    w("## Own algorithms next to OpenSSL and HMAC")
    w("")
    w("`bench/ownalgo_bench`: the chacha20-poly1305@openssh.com packet transform (each vector kernel this")
    w("processor has) against OpenSSL's ChaCha20 and Poly1305 doing the same work, UMAC against")
    w("HMAC-SHA-256 (OpenSSL), and the X25519 shared secret against OpenSSL's X25519 derive.")
    w("")
    w("| ours | peer | ours (median) | peer (median) | ratio |")
    w("|---|---|---|---|---|")
    for size in ("1024", "16384", "32768"):
        peer = own.get(f"BM_OpenSslChaCha20Poly1305Packet/{size}")
        for kernel in ("Avx2", "Sse", "Portable"):
            ours = own.get(f"BM_ChaCha20Poly1305Packet_{kernel}/{size}")
            if ours and peer:
                w(f"| chacha20-poly1305, {kernel} kernel, {size} B | OpenSSL ChaCha20 + Poly1305 | {time_text(ours)} |"
                  f" {time_text(peer)} | {ratio(ours, peer)} |")
    for size in ("1024", "32768"):
        peer = own.get(f"BM_Mac<HmacSha256>/{size}")
        for umac in ("Umac64", "Umac128"):
            ours = own.get(f"BM_Mac<{umac}>/{size}")
            if ours and peer:
                w(f"| {umac.lower().replace('umac', 'umac-')}, {size} B | hmac-sha2-256 | {time_text(ours)} | {time_text(peer)} |"
                  f" {ratio(ours, peer)} |")
    ours, peer = own.get("BM_X25519SharedSecret"), own.get("BM_OpenSslX25519Derive")
    if ours and peer:
        w(f"| X25519 shared secret | OpenSSL X25519 derive | {time_text(ours)} | {time_text(peer)} | {ratio(ours, peer)} |")
    w("")

codecs = medians("codecs.json")
if codecs:
    w("## Packet codecs next to the raw cipher and MAC")
    w("")
    w("`bench/packet_codecs_bench`: a packet of 32 KiB framed, padded, encrypted and MACed by the transport's")
    w("encoder and decoded again, next to the same cipher and MAC calls (encrypt, MAC, decrypt, check) on the")
    w("same buffers: the ratio is the framing's overhead.")
    w("")
    w("| algorithms | codec (median) | raw (median) | ratio |")
    w("|---|---|---|---|")
    for name, ns in codecs.items():
        if name.startswith("Codec/") and "Raw/" + name[6:] in codecs:
            raw_ns = codecs["Raw/" + name[6:]]
            w(f"| {name[6:]} | {time_text(ns)} | {time_text(raw_ns)} | {ratio(ns, raw_ns)} |")
    w("")

print("\n".join(lines))
