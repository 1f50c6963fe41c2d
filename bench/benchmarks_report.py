#!/usr/bin/python3
"""Writes docs/BENCHMARKS.md (on standard output) from the raw results of bench/run_all.sh.

Usage: benchmarks_report.py RAW_DIR

The process rows come as JSON lines from bench/PairedRuns.h (commands_bench, probe_scale_bench,
sshd_pairs_bench): per side the program, what its log says it negotiated, the median wall and CPU
milliseconds and, for a peer, the median and quartiles of the round ratios ours/peer.
"""
import datetime
import json
import os
import platform
import subprocess
import sys

raw = sys.argv[1]


def read(name):
    path = os.path.join(raw, name)
    return open(path).read() if os.path.exists(path) else ""


def rows(name):
    out = []
    for line in read(name).splitlines():
        line = line.strip()
        if line.startswith("{"):
            out.append(json.loads(line))
    return out


def command(argv):
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        return (r.stdout + r.stderr).strip()
    except OSError:
        return "?"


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


def load(name):
    return read(name).strip().split("load average:")[-1].strip()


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


def ms(value):
    return f"{value:.1f} ms" if value < 1000 else f"{value / 1000:.2f} s"


def ratio_text(side, headline=True):
    """The median ratio (bold when it is a headline figure) with the quartiles of the rounds."""
    r = side["ratio"]
    median = f"**{r['median']:.2f}**" if headline else f"{r['median']:.2f}"
    return f"{median} ({r['p25']:.2f}–{r['p75']:.2f})"


def plural(count, word):
    return f"{count} {word}" + ("" if count == "1" else "s")


def negotiated(side):
    return side["negotiated"]["text"]


def work(ours, peer):
    return "equal" if peer["same_work_as_ours"] else "**peer does other work**"


counts = (read("counts").split() + ["?"] * 4)[:4]
pairs, transfer_pairs, scale_pairs, reps = counts
lines = []
w = lines.append
commit = command(["git", "rev-parse", "--short", "HEAD"])
w("# Benchmarks")
w("")
w("Each figure of ours stands next to its peer's, measured in the same run by `bash bench/run_all.sh`")
w("(which writes this file). Ratios are ours divided by the peer's **in time**: below 1, ours is faster.")
w("Whole processes run in rounds, A, B, A, B, ..., after one check run of each; the tables give the")
w("median of each side, the median of the round ratios and, in brackets, their quartiles. CPU is the")
w("process's user and system time with its children's. The algorithm benchmarks run interleaved")
w("repetitions in random order and give medians. Everything talks over loopback to servers started")
w("for the run.")
w("")
w("What each side did is read from its own log, not assumed: the check run turns on this client's")
w("debug log and gives OpenSSH's tools `-vv`, and the column \"negotiated\" is what those logs name")
w("(\"Negotiated Key Exchange\" and the received prime's size here; \"kex: algorithm\" and the prime")
w("size of \"bits set\" from OpenSSH). A row is equal work when both name the same key exchange and")
w("group size; rows where the peer does more or other work stay, marked as such, below the equal ones.")
w("")
w(f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}, commit {commit}")
w(f"- Machine: {cpu_model()}, {os.cpu_count()} processors, {memory_gib()}, Linux {platform.release()}")
w(f"- Load: before `{load('load-before')}`, after `{load('load-after')}` (the machine is shared; ratios of"
  " rounds hold up better than the absolute times)")
w(f"- Peers: {command(['ssh', '-V'])} (sshd, ssh, ssh-keyscan, ssh-keygen); curl {command(['curl', '--version']).split()[1]}")
w(f"- {plural(pairs, 'round')} per process row ({scale_pairs} for the 200 probes), {plural(transfer_pairs, 'pair')} per"
  f" transfer, {plural(reps, 'repetition')} per algorithm row")
w("")

commands = rows("commands.jsonl")
if commands:
    w("## The host-key probe and `tarvel issue`")
    w("")
    w("| ours | peer | server | negotiated (ours / peer) | work | ours | peer | ratio | ours CPU | peer CPU |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    names = {
        "probe": ("host-key probe (one process)", "`ssh-keyscan -t ed25519`"),
        "issue": ("`tarvel issue`", "`bench/issue_pipeline.sh` (ssh-keyscan, ssh-keygen ×2, curl)"),
    }
    for row in sorted(commands, key=lambda r: not r["sides"][1]["same_work_as_ours"]):
        ours, peer = row["sides"]
        ours_name, peer_name = names.get(row["label"], (row["label"], peer["program"]))
        w(f"| {ours_name} | {peer_name} | {row['server']} | {negotiated(ours)} / {negotiated(peer)} |"
          f" {work(ours, peer)} | {ms(ours['wall_ms'])} | {ms(peer['wall_ms'])} |"
          f" {ratio_text(peer, peer['same_work_as_ours'])} |"
          f" {ms(ours['cpu_ms'])} | {ms(peer['cpu_ms'])} |")
    w("")
    w("Besides the key exchange the probe does one thing `ssh-keyscan` does not: it requests the")
    w("user-authentication service and waits for sshd's answer to \"none\" (sshd delays failures by several")
    w("milliseconds), as the client's connect is specified to complete there. Each process also")
    w("self-tests every key-exchange method once, which makes a Diffie-Hellman key pair for each group up")
    w("to 8192 bits: the tests run while the socket connects and the identification lines are exchanged,")
    w("and the KEXINIT waits for them (the per-method rows below, whose client offers one method only,")
    w("pick it from the tested list before connecting and so wait for them up front). With sshd's")
    w("default list `ssh-keyscan` takes sntrup761x25519-sha512, a")
    w("post-quantum exchange this client does not offer, whose key generation alone costs more than a")
    w("curve25519 exchange: those rows compare other work and are not the headline.")
    w("")

scale = rows("scale.jsonl")
if scale:
    row = scale[0]
    ours, peer = row["sides"]
    w("## 200 probes at once from one process")
    w("")
    w(f"One sshd (`{'`, `'.join(row['server'])}`). Ours: one process whose 200 threads each run one probe,")
    w("all started together. Peer: one `ssh-keyscan -t ed25519 -f LIST` whose list names the same server")
    w("200 times. Both are timed as whole processes; \"keys\" is how many host keys each reported in its")
    w("worst and best round. Each of our probes also waits for the answer to \"none\", as above.")
    w("")
    w("| ours | peer | keys (ours) | keys (peer) | ours | peer | ratio | ours CPU | peer CPU |")
    w("|---|---|---|---|---|---|---|---|---|")
    o, p = row["ours_succeeded"], row["peer_succeeded"]
    span = lambda c: f"{c[0]}" if c[0] == c[1] else f"{c[0]}–{c[1]}"
    w(f"| 200 probes | `ssh-keyscan`, 200 lines | {span(o)}/{row['probes']} | {span(p)}/{row['probes']} |"
      f" {ms(ours['wall_ms'])} | {ms(peer['wall_ms'])} | {ratio_text(peer)} | {ms(ours['cpu_ms'])} | {ms(peer['cpu_ms'])} |")
    w("")
    w("Inside the last of our runs, from the common start to the last probe's end:")
    w("")
    w(f"    {row['ours_report']}")
    w("")

kex = rows("kex.jsonl")
if kex:
    w("## Key exchange per method")
    w("")
    w("`bench/ssh_connect_bench --kex METHOD` next to `ssh -o KexAlgorithms=METHOD -o PreferredAuthentications=none`")
    w("against sshd restricted to the method: all connect, exchange keys, verify the host key's signature and")
    w("stop once the server has answered \"none\". The whole process is timed, so start-up is in every figure.")
    w("A group exchange gets its prime from a server moduli file that holds primes of one size only (2048 or")
    w("8192 bits), and this client asks for that size; the logs confirm the size both received.")
    w("")
    w("Two columns of ssh: OpenSSH's client sets TCP_NODELAY only for interactive sessions, so `ssh host")
    w("command` on loopback waits for Nagle's algorithm and sshd's delayed ACK (some 40 ms) during the")
    w("connect. **\"ssh, TCP_NODELAY\"** preloads a shim that sets the option on ssh's socket")
    w("(`bench/tcp_nodelay_preload.cpp`): the same work without the stall, the equal-work ratio and the")
    w("headline. **\"ssh as run\"** is what a user sees who times `ssh host command` as it is installed.")
    w("The methods that OpenSSH lacks (diffie-hellman-group15-sha512, diffie-hellman-group17-sha512,")
    w("rsa2048-sha256, rsa1024-sha1) have no peer and no row; the interop matrix proves them against asyncssh.")
    w("")
    w("| method | negotiated (from the three logs) | work | ours | ssh, TCP_NODELAY | ratio | ssh as run |"
      " ratio (what a user sees) |")
    w("|---|---|---|---|---|---|---|---|")
    for row in kex:
        ours, nodelay, stock = row["sides"]
        label = row["label"]
        if ours["negotiated"]["group_bits"]:
            label += f", {ours['negotiated']['group_bits']}-bit group"
        same = nodelay["same_work_as_ours"] and stock["same_work_as_ours"] and nodelay["negotiated"]["tcp_nodelay"]
        if same:
            said = f"all three: {negotiated(ours)}; the shim set TCP_NODELAY"
        else:
            said = f"{negotiated(ours)} / {negotiated(nodelay)} / {negotiated(stock)}"
        w(f"| {label} | {said} | {'equal' if same else '**not equal**'} | {ms(ours['wall_ms'])} |"
          f" {ms(nodelay['wall_ms'])} | {ratio_text(nodelay, same)} | {ms(stock['wall_ms'])} | {ratio_text(stock, False)} |")
    w("")

session = read("session.json")
if session:
    w("## Transfer throughput per cipher")
    w("")
    w("`bench/session_bench`: 1 GiB from sshd's `head -c 1G /dev/zero` over a session channel, this client")
    w("and `ssh -c CIPHER ... >/dev/null` in pairs; medians, the ratio in time (OpenSSH's MiB/s divided by")
    w("ours) with its smallest and largest pair, and each client's CPU seconds per GiB (ours: the whole")
    w("process from the connect to the close; ssh: its user and system time). sshd encrypts and sends in")
    w("both; where the two clients reach about the same rate, that rate is sshd's, and the CPU columns")
    w("say what each client spends to keep up with it.")
    w("")
    w("| cipher | ours | OpenSSH | ratio | ours CPU per GiB | OpenSSH CPU per GiB |")
    w("|---|---|---|---|---|---|")
    for bm in json.loads(session)["benchmarks"]:
        if bm.get("error_occurred") or "ours_MiB_per_s" not in bm:
            continue
        ours, theirs = bm["ours_MiB_per_s"], bm["openssh_MiB_per_s"]
        spread = f" ({bm['time_ratio_min']:.2f}–{bm['time_ratio_max']:.2f})" if "time_ratio_min" in bm else ""
        w(f"| {bm.get('label', bm['name'])} | {ours:.0f} MiB/s | {theirs:.0f} MiB/s | **{theirs / ours:.2f}**{spread} |"
          f" {bm.get('ours_cpu_s_per_GiB', 0):.2f} s | {bm.get('openssh_cpu_s_per_GiB', 0):.2f} s |")
    w("")

own = medians("ownalgo.json")
if own:
    w("## Own algorithms next to OpenSSL and HMAC")
    w("")
    w("`bench/ownalgo_bench`: the chacha20-poly1305@openssh.com packet transform (each vector kernel this")
    w("processor has) against OpenSSL's ChaCha20 and Poly1305 doing the same work, UMAC against")
    w("HMAC-SHA-256 (OpenSSL), and the X25519 shared secret against OpenSSL's X25519 derive on the same")
    w("keys, whose context is made once and derives again and again, as a connection's would (the first")
    w("secret is checked against ours).")
    w("")
    w("| ours | peer | ours (median) | peer (median) | ratio |")
    w("|---|---|---|---|---|")

    def ratio(a, b):
        return f"{a / b:.2f}" if b else "?"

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
        w(f"| X25519 shared secret | OpenSSL X25519 derive, context reused | {time_text(ours)} | {time_text(peer)} |"
          f" {ratio(ours, peer)} |")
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
            w(f"| {name[6:]} | {time_text(ns)} | {time_text(raw_ns)} | {ns / raw_ns:.2f} |")
    w("")

print("\n".join(lines))
