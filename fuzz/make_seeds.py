#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Usage: /usr/bin/python3 fuzz/make_seeds.py [target ...]      (default: every target)

Everything is made by the real programs, on loopback, in a temporary folder:
  - key files and certificates by ssh-keygen and puttygen (every type, plain and encrypted,
    OpenSSH, PEM, RFC 4716, SSH2 and PuTTY v2/v3); the library's own format, which no other
    program writes, from the numbers of an ssh-keygen key; signatures by `ssh-keygen -Y sign`;
  - sessions recorded from a real sshd (and from the test suite's asyncssh server for what sshd
    lacks: RSA key exchange, the 3072/6144-bit groups, Ed448 host keys, keyboard-interactive):
    the raw bytes of the unencrypted start, and every payload the server sent, decrypted, taken
    from python3-asyncssh's packet log on the client side;
  - agent replies recorded from ssh-agent, proxy replies from tinyproxy, microsocks and the SOCKS
    proxy of `ssh -D`.
The certificate server's answers are the JSON shapes the test suite's server double sends.
Seeds are laid out as the targets read them (fuzz/FuzzSupport.h): a frame is a 2-byte
big-endian length and its bytes.
"""
import asyncio
import base64
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import warnings
import zlib

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402
import asyncssh.packet  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import dsa, rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

ROOT = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(ROOT, "corpus")
TESTS = os.path.join(os.path.dirname(ROOT), "tests", "support")
WORK = tempfile.mkdtemp(prefix="tarvel-seeds-")
PASS = "fuzzpass"  # the passphrase private_key_file_fuzz tries first


# --- layout ---------------------------------------------------------------------------------

def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def frame(b):
    if isinstance(b, str):
        b = b.encode()
    assert len(b) < 65536
    return struct.pack(">H", len(b)) + b


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def run(*argv, stdin=None):
    return subprocess.run(argv, check=True, capture_output=True, input=stdin).stdout


def path(name):
    return os.path.join(WORK, name)


def read(name, mode="rb"):
    with open(path(name), mode) as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def start(argv, port):
    log = open(path("daemon-%d.log" % port), "wb")
    p = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        wait_port(port, 30)
    except RuntimeError:
        stop(p)
        sys.stderr.write(open(path("daemon-%d.log" % port)).read())
        raise
    return p


def stop(p):
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


# --- keys -----------------------------------------------------------------------------------

KEYGEN_TYPES = [("ed25519", []), ("ecdsa256", ["-t", "ecdsa", "-b", "256"]), ("ecdsa384", ["-t", "ecdsa", "-b", "384"]),
                ("ecdsa521", ["-t", "ecdsa", "-b", "521"]), ("rsa", ["-t", "rsa", "-b", "1024"]), ("dsa", ["-t", "dsa"])]
PUTTY_TYPES = [("ed25519", ["-t", "ed25519"]), ("ed448", ["-t", "ed448"]), ("rsa", ["-t", "rsa", "-b", "1024"]),
               ("ecdsa256", ["-t", "ecdsa", "-b", "256"]), ("dsa", ["-t", "dsa", "-b", "1024"])]


def keygen(name, args, passphrase="", extra=()):
    out = path(name)
    if os.path.exists(out):
        os.remove(out)
    run("ssh-keygen", "-q", *([] if "-t" in args else ["-t", "ed25519"]), *args, "-N", passphrase, "-C", name,
        *extra, "-f", out)
    return out


def make_keys():
    """ssh-keygen keys of every type, plain and encrypted, in the OpenSSH and PEM formats."""
    for name, args in KEYGEN_TYPES:
        keygen("k-" + name, args)
        write("private_key_file_fuzz", "openssh-%s" % name, b"\x01" + read("k-" + name))
        if name in ("ed25519", "rsa"):
            # One round of bcrypt_pbkdf (the target's cap): already a tenth of a second in the fuzz
            # build, so only two of these.
            keygen("k-%s-enc" % name, args, PASS, ["-a", "1"])
            write("private_key_file_fuzz", "openssh-%s-bcrypt" % name, b"\x00" + read("k-%s-enc" % name))
        if name != "ed25519":  # no PEM body for Ed25519
            keygen("k-%s-pem" % name, args, "", ["-m", "PEM"])
            write("private_key_file_fuzz", "pem-%s" % name, b"\x01" + read("k-%s-pem" % name))
            keygen("k-%s-pem-enc" % name, args, PASS, ["-m", "PEM"])
            write("private_key_file_fuzz", "pem-%s-encrypted" % name, b"\x00" + read("k-%s-pem-enc" % name))


def make_putty_keys():
    """puttygen keys: PuTTY v3 (Argon2id kept small) and v2, plain and encrypted, SSH2 format."""
    with open(path("putty-pass"), "w") as f:
        f.write(PASS + "\n")
    for name, args in PUTTY_TYPES:
        base = path("p-%s.ppk" % name)
        run("puttygen", *args, "-q", "-o", base, "--new-passphrase", "/dev/null")
        outputs = [
            ("ppk3-%s" % name, ["-O", "private"], False),
            ("ppk3-%s-argon2" % name, ["-O", "private", "--ppk-param", "kdf=argon2id,memory=64,passes=1"], True),
            ("ppk2-%s" % name, ["-O", "private", "--ppk-param", "version=2"], False),
            ("ppk2-%s-encrypted" % name, ["-O", "private", "--ppk-param", "version=2"], True),
            ("sshcom-%s" % name, ["-O", "private-sshcom"], False),
            ("sshcom-%s-encrypted" % name, ["-O", "private-sshcom"], True),
        ]
        if name in ("ed448",):
            outputs.append(("openssh-putty-%s" % name, ["-O", "private-openssh-new"], False))
        for seed, fmt, encrypted in outputs:
            out = path(seed)
            passphrase = path("putty-pass") if encrypted else "/dev/null"
            try:
                # A new comment makes puttygen write a file of the same format too.
                run("puttygen", base, "-q", "-C", "seed-" + seed, *fmt, "-o", out, "--old-passphrase", "/dev/null",
                    "--new-passphrase", passphrase)
            except subprocess.CalledProcessError:
                continue  # a format that does not take this key type (SSH2 has no Ed25519 or ECDSA)
            write("private_key_file_fuzz", seed, (b"\x00" if encrypted else b"\x01") + read(seed))
        run("puttygen", base, "-q", "-O", "public", "-o", path("p-%s.rfc4716" % name))
        write("public_key_fuzz", "rfc4716-putty-%s" % name, b"\x02" + read("p-%s.rfc4716" % name))
        run("puttygen", base, "-q", "-O", "public-openssh", "-o", path("p-%s.pub" % name))
        write("public_key_fuzz", "line-putty-%s" % name, b"\x01" + read("p-%s.pub" % name))


def mpint(n):
    return string(n.to_bytes((n.bit_length() + 8) // 8, "big") if n else b"")


def make_own_format():
    """The library's own format from the numbers of ssh-keygen's RSA and DSA keys: plain, and
    3des-cbc with the SSH2 format's passphrase key (zero IV, or a stored one for "3DES-CBC")."""
    def armour(blob):
        text = base64.b64encode(blob).decode()
        lines = [text[i:i + 64] for i in range(0, len(text), 64)]
        return ("---- BEGIN QUORLIN ENCRYPTED PRIVATE KEY ----\nComment: \"seed\"\n" + "\n".join(lines) +
                "\n---- END QUORLIN ENCRYPTED PRIVATE KEY ----\n").encode()

    def key3des(passphrase):
        p = passphrase.encode()
        k1 = hashlib.md5(p).digest()
        return (k1 + hashlib.md5(p + k1).digest())[:24]

    bodies = {}
    rsa_key = serialization.load_ssh_private_key(read("k-rsa"), None)
    n = rsa_key.private_numbers()
    bodies["rsa"] = string("ssh-rsa") + mpint(n.public_numbers.e) + mpint(n.public_numbers.n) + mpint(n.d)
    dsa_key = serialization.load_ssh_private_key(read("k-dsa"), None)
    d = dsa_key.private_numbers()
    pn = d.public_numbers.parameter_numbers
    bodies["dsa"] = string("ssh-dss") + mpint(pn.p) + mpint(pn.q) + mpint(pn.g) + mpint(d.x)
    for name, body in bodies.items():
        write("private_key_file_fuzz", "own-%s" % name, b"\x01" + armour(string("none") + string(body)))
        for cipher_name, iv in (("3des-cbc", bytes(8)), ("3DES-CBC", bytes([9, 8, 7, 6, 5, 4, 3, 2]))):
            plain = u32(0x51524C4E) + string(body)
            plain += bytes(-len(plain) % 8)
            enc = Cipher(algorithms.TripleDES(key3des(PASS)), modes.CBC(iv)).encryptor()
            data = enc.update(plain) + enc.finalize()
            blob = string(cipher_name) + (iv if cipher_name == "3DES-CBC" else b"") + string(data)
            write("private_key_file_fuzz", "own-%s-%s" % (name, cipher_name), b"\x00" + armour(blob))


def blob_of(pub_line):
    return base64.b64decode(pub_line.split()[1])


def make_public_keys():
    """Public keys, certificates (user and host, with options and extensions) and signatures."""
    for name, _ in KEYGEN_TYPES:
        line = read("k-%s.pub" % name)
        write("public_key_fuzz", "line-%s" % name, b"\x01" + line)
        write("public_key_fuzz", "blob-%s" % name, b"\x00" + blob_of(line))
        write("public_key_fuzz", "rfc4716-%s" % name, b"\x02" + run("ssh-keygen", "-e", "-f", path("k-%s.pub" % name)))
    for ca in ("ed25519", "rsa", "ecdsa256"):
        for name in ("ed25519", "rsa", "ecdsa384", "dsa"):
            user = path("k-%s.pub" % name)
            run("ssh-keygen", "-q", "-s", path("k-" + ca), "-I", "seed-%s-by-%s" % (name, ca), "-n", "alice,bob",
                "-V", "20200101:20400101", "-z", "42", "-O", "force-command=/bin/true", "-O",
                "source-address=127.0.0.1/32", "-O", "no-pty", user)
            cert = read("k-%s-cert.pub" % name)
            write("public_key_fuzz", "cert-%s-by-%s" % (name, ca), b"\x00" + blob_of(cert))
            write("public_key_fuzz", "line-cert-%s-by-%s" % (name, ca), b"\x01" + cert)
    run("ssh-keygen", "-q", "-s", path("k-ed25519"), "-h", "-I", "host", "-n", "localhost", path("k-ecdsa256.pub"))
    write("public_key_fuzz", "cert-host-ecdsa256", b"\x00" + blob_of(read("k-ecdsa256-cert.pub")))
    message = b"what the fuzzer verifies\n"
    with open(path("message"), "wb") as f:
        f.write(message)
    for name, _ in KEYGEN_TYPES:
        sig = path("message.sig")
        if os.path.exists(sig):
            os.remove(sig)
        run("ssh-keygen", "-q", "-Y", "sign", "-f", path("k-" + name), "-n", "file", path("message"))
        armoured = read("message.sig").decode().splitlines()
        raw = base64.b64decode("".join(line for line in armoured if not line.startswith("-----")))
        at = 6 + 4  # "SSHSIG", version

        def field():
            nonlocal at
            (length,) = struct.unpack(">I", raw[at:at + 4])
            value = raw[at + 4:at + 4 + length]
            at += 4 + length
            return value
        key, namespace, reserved, hash_name, signature = field(), field(), field(), field(), field()
        digest = hashlib.new(hash_name.decode(), message).digest()
        signed = b"SSHSIG" + string(namespace) + string(reserved) + string(hash_name) + string(digest)
        write("public_key_fuzz", "signature-%s" % name, b"\x03" + frame(key) + frame(signature) + signed)


# --- sessions -------------------------------------------------------------------------------

SSHD_KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
            "ecdh-sha2-nistp521", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1",
            "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512",
            "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"]
ASYNCSSH_KEX = ["rsa2048-sha256", "rsa1024-sha1", "diffie-hellman-group15-sha512", "diffie-hellman-group17-sha512"]
HOST_KEYS = ["ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"]

received = []  # the payloads the server sent on the connection being recorded
_log_received = asyncssh.packet.SSHPacketLogger.log_received_packet


def _record(self, pkttype, pktid, packet, note=""):
    if hasattr(packet, "get_full_payload"):
        received.append(bytes(packet.get_full_payload()))
    return _log_received(self, pkttype, pktid, packet, note)


asyncssh.packet.SSHPacketLogger.log_received_packet = _record


class Sshd:
    def __init__(self):
        os.makedirs("/run/sshd", exist_ok=True)
        for t in ("ed25519", "ecdsa", "rsa"):
            out = path("host-" + t)
            if not os.path.exists(out):
                run("ssh-keygen", "-q", "-t", t, "-N", "", "-f", out)
        with open(path("banner"), "w") as f:
            f.write("Authorised use only.\n")
        with open(path("authorized_keys"), "wb") as f:
            f.write(read("k-ed25519.pub"))
        self.port = free_port()
        with open(path("sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\n" % self.port)
            for t in ("ed25519", "ecdsa", "rsa"):
                f.write("HostKey %s\n" % path("host-" + t))
            f.write("PidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin yes\nAuthorizedKeysFile %s\n"
                    "UseDNS no\nPrintMotd no\nBanner %s\nKexAlgorithms %s\n"
                    "HostKeyAlgorithms +ssh-rsa\nPubkeyAcceptedAlgorithms +ssh-rsa\n"
                    % (path("authorized_keys"), path("banner"), ",".join(SSHD_KEX)))
        self.process = start(["/usr/sbin/sshd", "-D", "-e", "-f", path("sshd_config")], self.port)


class AsyncsshServer:
    """The test suite's asyncssh server (tests/support/asyncssh_server.py)."""

    def __init__(self, **config):
        self.port = free_port()
        keys = []
        for alg in ("ssh-ed25519", "ssh-ed448", "ssh-rsa"):
            out = path("asyncssh-host-" + alg)
            if not os.path.exists(out):
                asyncssh.generate_private_key(alg).write_private_key(out)
            keys.append(out)
        config.update(port=self.port, host_keys=keys, authorized_keys=path("authorized_keys"))
        with open(path("asyncssh-%d.json" % self.port), "w") as f:
            json.dump(config, f)
        self.process = start(["/usr/bin/python3", os.path.join(TESTS, "asyncssh_server.py"),
                              path("asyncssh-%d.json" % self.port)], self.port)


async def session(port, username="root", work=None, **options):
    """Connects, runs `work` on the connection, and answers the payloads the server sent."""
    received.clear()
    options.setdefault("client_keys", [path("k-ed25519")])
    async with asyncssh.connect("127.0.0.1", port, username=username, known_hosts=None, **options) as conn:
        if work:
            await work(conn)
    await asyncio.sleep(0.05)
    return list(received)


async def session_work(conn):
    """A command with output on both streams and an exit status; a forwarded port; an open that
    fails."""
    await conn.run("echo out; echo err >&2; exit 3")
    await conn.run("head -c 30000 /dev/zero | tr '\\0' x")  # data in packets near the largest
    listener = await conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", 9)
    listener.close()
    try:
        await conn.create_connection(asyncssh.SSHTCPSession, "127.0.0.1", free_port())
    except asyncssh.ChannelOpenError:
        pass


def of_type(payloads, *types):
    return [p for p in payloads if p and p[0] in types]


def write_kex_seed(tag, payloads, kex_name):
    """The key-exchange replies of a recorded session (kex_reply_fuzz: method name, replies)."""
    replies = of_type(payloads, 30, 31, 32, 33, 34)
    if replies:
        write("kex_reply_fuzz", "reply-" + tag, frame(kex_name) + b"".join(frame(p) for p in replies))


def write_session_seeds(tag, payloads, kex_name, auth_method=0):
    """What a recorded session gives each target."""
    write_kex_seed(tag, payloads, kex_name)
    kexinit = of_type(payloads, 20)
    if kexinit:
        write("kexinit_fuzz", "kexinit-" + tag, kexinit[0])
    ext = of_type(payloads, 7)
    if ext:
        write("ext_info_fuzz", "ext-info-" + tag, ext[0])
    auth = of_type(payloads, 51, 52, 53, 60)
    if auth:
        write("userauth_fuzz", ("publickey-", "keyboard-interactive-")[auth_method] + tag,
              bytes([auth_method]) + frame(ext[0] if ext else b"") + b"".join(frame(p) for p in auth))
    connection = of_type(payloads, *range(80, 101))
    if connection:
        write("channel_fuzz", "connection-" + tag, b"".join(frame(p) for p in connection))
    return payloads


def clear_packet(payload, block, length_outside):
    """A packet in clear as sshd frames it: padding to the block (the length field counted or not)."""
    covered = 1 + len(payload) + (0 if length_outside else 4)
    padding = block - covered % block
    if padding < 4:
        padding += block
    return u32(1 + len(payload) + padding) + bytes([padding]) + payload + bytes(padding)


def write_packet_seeds(payloads):
    """The recorded payloads as packets in clear for each form of the decoder (packet_decoder_fuzz:
    form, flags, piece size, packets), plain and compressed."""
    forms = [(0, 8, False), (1, 16, False), (2, 16, True), (3, 8, True), (4, 16, True), (5, 8, True)]
    sample = payloads[:12]
    for form, block, outside in forms:
        stream = b"".join(clear_packet(p, block, outside) for p in sample)
        write("packet_decoder_fuzz", "form%d" % form, bytes([form, 0, 255]) + stream)
        short = b"".join(clear_packet(p, block, outside) for p in sample if len(p) < 100)
        write("packet_decoder_fuzz", "form%d-pieces" % form, bytes([form, 0, 6]) + short)
        if form in (0, 4):  # one large packet, in the clear form and under a tag cipher
            largest = max(payloads, key=len)
            write("packet_decoder_fuzz", "form%d-largest" % form, bytes([form, 0, 255]) + clear_packet(largest, block, outside))
        deflate = zlib.compressobj(6)
        compressed = b"".join(
            clear_packet(deflate.compress(p) + deflate.flush(zlib.Z_SYNC_FLUSH), block, outside) for p in sample)
        write("packet_decoder_fuzz", "form%d-zlib" % form, bytes([form, 1, 255]) + compressed)


def raw_start(port):
    """The unencrypted start of a session as it arrives: the server's identification line and its
    KEXINIT packet (read after sending our identification)."""
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.sendall(b"SSH-2.0-SeedRecorder\r\n")
        data = b""
        while b"\n" not in data:
            data += s.recv(4096)
        line_end = data.index(b"\n") + 1
        while len(data) < line_end + 4 or len(data) < line_end + 4 + struct.unpack(">I", data[line_end:line_end + 4])[0]:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


def make_sessions():
    sshd = Sshd()
    try:
        start_bytes = raw_start(sshd.port)
        write("identification_fuzz", "sshd-start", b"\x00" + start_bytes)
        write("identification_fuzz", "sshd-start-pieces", b"\x07" + start_bytes)
        # A server may send lines before its identification (RFC 4253 section 4.2).
        identification = start_bytes[:start_bytes.index(b"\n") + 1]
        write("identification_fuzz", "sshd-after-banner-lines", b"\x10" + b"Welcome\r\nto the host\r\n" + identification)
        # Near the bounds on what may come before it: one line of 8 KiB, 64 KiB in all.
        write("identification_fuzz", "sshd-after-long-line", b"\x3f" + b"x" * 8190 + b"\r\n" + identification)
        write("identification_fuzz", "sshd-after-many-lines", b"\x3f" + (b"y" * 1000 + b"\r\n") * 65 + identification)
        line_end = start_bytes.index(b"\n") + 1
        write("packet_decoder_fuzz", "sshd-kexinit-packet", bytes([0, 0, 255]) + start_bytes[line_end:])

        async def record():
            everything = []
            for kex in SSHD_KEX:
                payloads = await session(sshd.port, kex_algs=[kex], server_host_key_algs=["ssh-ed25519"])
                write_kex_seed("sshd-" + kex, payloads, kex)
            for host_key in HOST_KEYS:
                payloads = await session(sshd.port, kex_algs=["curve25519-sha256"], server_host_key_algs=[host_key],
                                         work=session_work)
                write_session_seeds("sshd-hostkey-" + host_key, payloads, "curve25519-sha256")
                everything.extend(payloads)
            try:
                await session(sshd.port, client_keys=[path("k-rsa")])
            except asyncssh.PermissionDenied:
                write_session_seeds("sshd-refused", list(received), "curve25519-sha256")
            return everything

        write_packet_seeds(asyncio.run(record()))
    finally:
        stop(sshd.process)

    kbd = AsyncsshServer(auth=["keyboard-interactive"], password="secret",
                         kbdint={"name": "Login", "instructions": "Answer the prompt",
                                 "prompts": [["Password: ", False]], "answers": ["secret"]},
                         kex_algs=ASYNCSSH_KEX + ["curve25519-sha256"])
    try:
        async def record_asyncssh():
            for kex in ASYNCSSH_KEX:
                payloads = await session(kbd.port, kex_algs=[kex], password="secret",
                                         preferred_auth=["keyboard-interactive"])
                write_kex_seed("asyncssh-" + kex, payloads, kex)
            payloads = await session(kbd.port, server_host_key_algs=["ssh-ed448"], password="secret",
                                     preferred_auth=["keyboard-interactive"])
            write_session_seeds("asyncssh-hostkey-ed448", payloads, "curve25519-sha256", auth_method=1)

        asyncio.run(record_asyncssh())
    finally:
        stop(kbd.process)


def make_channel_actions():
    """What no recorded session has (channel_fuzz): the server opens channels of its own (one the
    client takes, one of a type it does not know, one with too small packets), sends data, extended data and
    requests on them, and the client reads, sends EOF, asks, closes and opens more (a frame that
    starts with 0 is an action of the client: its next byte the action, its third the channel)."""
    def action(what, channel=0):
        return frame(bytes([0, what, channel]))

    def open_(kind, sender, window=65536, packet=32768):
        return frame(bytes([90]) + string(kind.encode()) + u32(sender) + u32(window) + u32(packet))

    def on(message, channel, body=b""):
        return frame(bytes([message]) + u32(channel) + body)

    steps = [
        open_("x-fuzz", 7), open_("x-unknown", 9), open_("x-fuzz", 10, packet=1024),
        on(94, 3, string(b"hello")), on(95, 3, u32(1) + string(b"warning")), action(1, 3),
        on(93, 3, u32(4096)), on(98, 3, string(b"exit-status") + b"\x00" + u32(0)),
        on(98, 3, string(b"keepalive@openssh.com") + b"\x01"), action(5, 3), on(99, 3), action(2, 3),
        on(91, 0, u32(100) + u32(65536) + u32(32768)), on(92, 1, u32(2) + string(b"no") + string(b"")),
        on(96, 3), on(97, 3), action(0), action(3, 0), on(97, 0), action(4, 2),
        frame(bytes([80]) + string(b"keepalive@openssh.com") + b"\x01"), frame(bytes([82])),
    ]
    write("channel_fuzz", "client-actions", b"".join(steps))


# --- agent ----------------------------------------------------------------------------------

def agent_exchange(sock, request):
    sock.sendall(u32(len(request)) + request)
    header = b""
    while len(header) < 4:
        header += sock.recv(4 - len(header))
    (length,) = struct.unpack(">I", header)
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    return header + body


def make_agent():
    """Replies of ssh-agent in the order agent_reply_fuzz asks: list, add, list, add, ..."""
    socket_path = path("agent.sock")
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", socket_path], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(socket_path):
                break
            time.sleep(0.05)
        env = dict(os.environ, SSH_AUTH_SOCK=socket_path)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(socket_path)
            empty = agent_exchange(s, b"\x0b")
            refused = agent_exchange(s, b"\x63")  # an unknown request: SSH_AGENT_FAILURE
            write("agent_reply_fuzz", "empty-list", empty + refused + empty)
        for name in ("ed25519", "rsa", "ecdsa384"):
            subprocess.run(["ssh-add", "-q", path("k-" + name)], env=env, check=True, capture_output=True)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(socket_path)
            listing = agent_exchange(s, b"\x0b")
            accepted = agent_exchange(s, b"\x16" + string(PASS))  # lock: SSH_AGENT_SUCCESS
            agent_exchange(s, b"\x17" + string(PASS))
            write("agent_reply_fuzz", "keys-and-certificates", listing + accepted + listing + refused)
    finally:
        stop(agent)


# --- proxies --------------------------------------------------------------------------------

def converse(port, steps, wait=0.5):
    """Sends each request in turn and gathers every byte the proxy sends back."""
    answer = b""
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.settimeout(wait)
        for request in steps:
            s.sendall(request)
            time.sleep(0.1)
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return answer
                    answer += chunk
            except socket.timeout:
                pass
    return answer


def make_proxies():
    sshd = Sshd()
    processes = []
    try:
        target = sshd.port
        closed = free_port()
        port = free_port()
        with open(path("tinyproxy.conf"), "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogFile \"%s\"\nPidFile \"%s\"\nAllow 127.0.0.1\n"
                    % (port, path("tinyproxy.log"), path("tinyproxy.pid")))
        processes.append(start(["tinyproxy", "-d", "-c", path("tinyproxy.conf")], port))
        for name, dest in (("http-tunnel", target), ("http-refused", closed)):
            request = ("CONNECT 127.0.0.1:%d HTTP/1.0\r\nUser-Agent: MirvaneVelmora/seed\r\nPragma: No-Cache\r\n"
                       "Host: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n\r\n" % dest).encode()
            answer = converse(port, [request])
            write("proxy_reply_fuzz", name, b"\x00" + answer)
            write("proxy_reply_fuzz", "head-" + name, b"\x03" + answer)

        for user in ("", "user"):
            port = free_port()
            argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)] + (["-u", user, "-P", PASS] if user else [])
            processes.append(start(argv, port))
            connect = b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", target)
            steps = [b"\x05\x02\x00\x02"] + ([bytes([1, len(user)]) + user.encode() + bytes([len(PASS)]) + PASS.encode()] if user else []) + [connect]
            write("proxy_reply_fuzz", "socks5-microsocks" + ("-auth" if user else ""), b"\x02" + converse(port, steps))
            refused = b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", closed)
            steps[-1] = refused
            write("proxy_reply_fuzz", "socks5-microsocks-refused" + ("-auth" if user else ""),
                  b"\x02" + converse(port, steps))

        # OpenSSH's dynamic forwarding speaks SOCKS4 and SOCKS5.
        port = free_port()
        processes.append(start(["ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", path("k-ed25519"),
                                "-p", str(sshd.port), "-D", "127.0.0.1:%d" % port, "root@127.0.0.1"], port))
        time.sleep(0.5)
        for name, dest in (("socks4-ssh", target), ("socks4-ssh-refused", closed)):
            request = b"\x04\x01" + struct.pack(">H", dest) + b"\x7f\x00\x00\x01" + b"\x00"
            write("proxy_reply_fuzz", name, b"\x01" + converse(port, [request], 1.5))
        write("proxy_reply_fuzz", "socks5-ssh", b"\x02" + converse(
            port, [b"\x05\x02\x00\x02", b"\x05\x01\x00\x03\x09127.0.0.1" + struct.pack(">H", target)], 1.5))
    finally:
        for p in processes:
            stop(p)
        stop(sshd.process)


# --- certificate server ---------------------------------------------------------------------

def make_json():
    """The answers of the test suite's server double (tests/support/CertServerDouble.cpp)."""
    base = "https://127.0.0.1:8443"
    answers = {
        "device-authorization": {"device_code": "d-1f2e3d", "user_code": "WXYZ-1234",
                                 "verification_uri": base + "/device",
                                 "verification_uri_complete": base + "/device?user_code=WXYZ-1234", "expires_in": 600,
                                 "interval": 5},
        "token": {"access_token": "at-6c1b", "refresh_token": "rt-22aa", "token_type": "DPoP", "expires_in": 3600},
        "token-pending": {"error": "authorization_pending"},
        "token-denied": {"error": "access_denied"},
        "token-expired": {"error": "expired_token"},
        "refresh-expired": {"error": "invalid_grant", "error_description": "Refresh token has expired"},
        "sign": {"certificate": read("k-ed25519-cert.pub").decode()},
        "sign-error": {"error": "public_key and principal are required"},
    }
    for name, answer in answers.items():
        write("server_json_fuzz", name, frame("application/json") + json.dumps(answer).encode())
    write("server_json_fuzz", "latin1", frame("application/json; charset=ISO-8859-1") +
          json.dumps({"error": "caf\u00e9"}, ensure_ascii=False).encode("latin-1"))
    write("server_json_fuzz", "numbers", frame("application/json") +
          b'{"expires_in": "1e3", "access_token": 12, "refresh_token": null}')
    write("server_json_fuzz", "html-error", frame("text/html") +
          b"<!DOCTYPE html><html><head><title>Bad gateway</title></head><body>down</body></html>")


def make_store():
    """The device store's files as the store writes them, sealed under the targets' secret "fuzz",
    server addresses as users give them, and DPoP private-key JWKs of P-256 keys."""
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    def seal(server, plain, iv=bytes(range(11, 11 + 12))):
        key = hashlib.sha256(b"fuzz:" + server.encode()).digest()
        data = AESGCM(key).encrypt(iv, plain.encode(), None)
        return "v1:" + base64.b64encode(iv).decode() + ":" + base64.b64encode(data).decode()

    def b64url(n):
        return base64.urlsafe_b64encode(n.to_bytes(32, "big")).rstrip(b"=").decode()

    def jwk(kid="0b5c8d2e-aa11-4f3e-9c1d-7e2f00a1b2c3", private=True):
        key = ec.generate_private_key(ec.SECP256R1())
        numbers = key.private_numbers()
        j = {"kty": "EC", "crv": "P-256", "kid": kid, "x": b64url(numbers.public_numbers.x),
             "y": b64url(numbers.public_numbers.y)}
        if private:
            j["d"] = b64url(numbers.private_value)
        return json.dumps(j)

    for name, text in {"canonical": "https://h.example.com:8443", "bare-host": "h.example.com",
                       "trailing-slash": "HTTPS://Cert.Example.COM/", "ipv6": "[::1]:8443", "ipv6-zone": "https://[fe80::1%25eth0]:1",
                       "ipv4-port": "127.0.0.1:65535", "user-info": "https://user:pw@h", "query-fragment": "https://h/?q=1#f",
                       "path": "https://h:8443/api", "other-scheme": "ftp://h", "port-overflow": "h:99999999999",
                       "escapes": "https://h%41st", "spaces": "  http://h  ", "line-break": "h\n://x"}.items():
        write("server_url_fuzz", name, text.encode())

    for name, (server, sealed) in {
            "token": ("https://h", seal("https://h", "at-6c1b")),
            "key": ("https://h:8443", seal("https://h:8443", jwk())),
            "empty": ("https://h", seal("https://h", "")),
            "other-server": ("http://h", seal("https://h", "at-6c1b")),
            "no-tag": ("https://h", "v1:CwwNDg8QERITFBUW:AAAA"),
            "empty-iv": ("https://h", "v1::" + base64.b64encode(bytes(20)).decode()),
            "bad-base64": ("https://h", "v1:***:==="),
            "other-version": ("https://h", "v2:a:b"),
            "plain": ("https://h", "plain-token")}.items():
        write("sealed_store_fuzz", name, frame(server) + sealed.encode())

    write("dpop_jwk_fuzz", "private", jwk().encode())
    write("dpop_jwk_fuzz", "no-kid", json.dumps({k: v for k, v in json.loads(jwk()).items() if k != "kid"}).encode())
    write("dpop_jwk_fuzz", "public-only", jwk(private=False).encode())
    write("dpop_jwk_fuzz", "kid-number", jwk().replace('"kid": "0b5c8d2e-aa11-4f3e-9c1d-7e2f00a1b2c3"', '"kid": 7').encode())
    write("dpop_jwk_fuzz", "other-curve", jwk().replace("P-256", "P-384").encode())
    write("dpop_jwk_fuzz", "off-curve", json.dumps(dict(json.loads(jwk()), y=b64url(1))).encode())
    write("dpop_jwk_fuzz", "long-coordinate", json.dumps(dict(json.loads(jwk()), x="A" * 60)).encode())

    server = "https://h"

    def config(**members):
        c = {"serverUrl": server, "accessToken": "enc::" + seal(server, "at-6c1b"),
             "refreshToken": "enc::" + seal(server, "rt-22aa"), "accessTokenExpiresAt": 1766160000, "keyId": "k1"}
        c.update(members)
        return json.dumps(c, indent=2)

    for name, (cfg, defaults) in {
            "named-key": (config(), json.dumps({"defaultServer": server}, indent=2)),
            "unnamed-key": (config(keyId=None), json.dumps({"defaultServer": None})),
            "other-key": (config(keyId="k2"), "{}"),
            "unusable-key-id": (config(keyId="../k1"), json.dumps({"defaultServer": "  "})),
            "plain-tokens": (config(accessToken="plain", refreshToken=None), json.dumps({"defaultServer": 7, "x": [1]})),
            "expiry-text": (config(accessTokenExpiresAt=" 42 "), json.dumps({"defaultServer": {"a": 1}})),
            "expiry-float": (config(accessTokenExpiresAt=1.5e300), "[]"),
            "other-server": (config(serverUrl="https://other"), "{"),
            "tampered-token": (config(accessToken="enc::" + seal(server, "at")[:-4] + "AAAA"), "null")}.items():
        write("store_files_fuzz", name, frame(cfg) + defaults.encode())


def make_dispatch_seeds():
    """The transport's dispatch (transport_dispatch_fuzz): a server's packets in clear after the
    identification lines, each step a byte (0 mod 4: the client's queue is written out) and, for a
    packet, a frame with its payload."""
    def kexinit(kex="curve25519-sha256", keys="ssh-ed25519", follows=0):
        lists = [kex, keys, "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""]
        return bytes([20]) + os.urandom(16) + b"".join(string(x) for x in lists) + bytes([follows]) + u32(0)

    def packet(payload):
        return b"\x01" + frame(payload)

    drain = b"\x00"
    ext_info = bytes([7]) + u32(1) + string("server-sig-algs") + string("ssh-ed25519,rsa-sha2-256")
    unknown = bytes([200]) + u32(0)
    ignore = bytes([2]) + string("x")
    debug = bytes([4, 1]) + string("hello\x1b[2J") + string("")
    newkeys = bytes([21])
    disconnect = bytes([1]) + u32(2) + string("bye \x1b]0;t\x07" + "x" * 4000) + string("")
    global_request = bytes([80]) + string("keepalive@openssh.com") + bytes([1])
    ecdh_reply = bytes([31]) + string(b"k" * 40) + string(b"q" * 32) + string(b"s" * 80)
    write("transport_dispatch_fuzz", "kex-then-unknown", packet(kexinit()) + packet(unknown) * 20)
    write("transport_dispatch_fuzz", "kex-then-global-request", packet(kexinit()) + packet(global_request))
    write("transport_dispatch_fuzz", "repeated-kexinit", packet(kexinit()) + packet(kexinit()) + drain)
    write("transport_dispatch_fuzz", "strict-kex-ignore",
          packet(kexinit("curve25519-sha256,kex-strict-s-v00@openssh.com")) + packet(ignore) + drain)
    write("transport_dispatch_fuzz", "transport-messages",
          packet(ignore) + packet(debug) + drain + packet(kexinit()) + packet(ignore) + packet(debug) +
          packet(bytes([3]) + u32(1)) + packet(ecdh_reply) + packet(newkeys) + drain + packet(disconnect))
    write("transport_dispatch_fuzz", "wrong-guess",
          packet(kexinit("ecdh-sha2-nistp256,curve25519-sha256", follows=1)) + packet(ecdh_reply) + drain)
    names = ",".join("name%d" % i for i in range(3000))
    write("transport_dispatch_fuzz", "long-lists", packet(kexinit(names + ",curve25519-sha256", names)) + drain)
    # A server that never reads: misplaced EXT_INFO, each answered, past the queue's bound; then
    # the queue is written out and the rest is read.
    empty_ext_info = bytes([7]) + u32(0)
    write("transport_dispatch_fuzz", "ext-info-flood",
          packet(kexinit()) + packet(empty_ext_info) * 9000 + drain + packet(ext_info) * 10 + drain)


# --- settings, logging properties, URIs, key constraints -------------------------------------

def make_settings():
    """Texts in the forms the library reads, as its tests and a user's files have them."""
    settings = {
        "global-and-sections": ("# global part\n  ciphers   aes256-ctr,aes128-ctr  \r\nPort 2222\nport 2200\n"
                                "#Compression no\nBanner no # comment\nKeepAlive 30\r\nMatch host.*\n"
                                "Compression yes\n  match indented-is-a-setting\nTimeout 10\nMATCH HOSTA\n"
                                "Timeout 20\nmatch h.*\nTimeout 30\nCompression no\n", "hostA\nHOSTA\nother"),
        "client-context": ("SoftwareVersionComments My Client-1.0\nIdleConnectionTimeout 600\n"
                           "IdleAuthenticationTimeout 30\nKeepAliveInterval 30\nKeepAliveDataMaxLength 128\n"
                           "SendIgnorePacketOnIdle yes\nMaximumPacketLength 262144\nMaxNumBytesBeforeRekey 1024000\n"
                           "MaxNumPacketsBeforeRekey 100\nMinDHGroupExchangeKeySize 2048\n"
                           "PreferredDHGroupExchangeKeySize 3072\nMaxDHGroupExchangeKeySize 8192\nChannelLimit 16384\n"
                           "CompressionLevel 9\nCiphers aes128-ctr , no-such-cipher,aes256-ctr\n"
                           "Macs hmac-sha2-512,hmac-sha2-256\nKex curve25519-sha256,diffie-hellman-group14-sha256\n"
                           "Compressions zlib@openssh.com,none\nPingTimeout 1500\n", ""),
        "out-of-range": ("MaximumPacketLength 2147483000\nChannelLimit 2147483647\nPingTimeout 0\n", ""),
        "expressions": ("match (?i)db[0-9]+\nRole any-case\nmatch (?:web|db)-[0-9]{1,3}\\.example\\.com\nRole web\n"
                        "match (a)\\1.*\nRole backref\nmatch [[:alpha:]]+[0-9]?\nRole class\nmatch x{2,3}|(foo|bar)?baz\n"
                        "Role alt\n", "DB1\nweb-7.example.com\naaa\nxxx"),
        "crafted-count": ("match ^h5{4444444444444444444444\nTimeout 5\nmatch (?:(?:ab){100}){100}\nTimeout 6\n",
                          "h5\nab"),
        "malformed": ("Ciphers aes\nCompression\n", ""),
    }
    for name, (text, matches) in settings.items():
        write("settings_file_fuzz", name, frame(text) + matches.encode())

    entry = "01 Jan 2024 12:00:00,000 [                main]   INFO - earlier run\n"
    props = {
        "console-and-file": ("mirvane.log.console=true\nmirvane.log.console.level=DEBUG\nmirvane.log.file=true\n"
                             "mirvane.log.file.level=TRACE\nmirvane.log.file.path=${user.home}/logs/velmora.log\n"
                             "mirvane.log.file.maxFiles=1000\nmirvane.log.file.maxSize=20MiB\n"),
        "format": ("# comment\n  ! another = comment\n\na=1\nb : 2\nc 3\n  d\t=  spaced value  \n"
                   "long = one, \\\n       two, \\\r\n       three\nesc\\ key\\=x = tab\\there\\nnl\\u0041\\\\\n"
                   "latin = caf\xe9\nempty\ndup = first\ndup = last\rcr = mac"),
        "unusable": ("mirvane.log.console=true\nmirvane.log.console.level=debug\nmirvane.log.file=true\n"
                     "mirvane.log.file.maxFiles=2147483647\nmirvane.log.file.maxSize=1\n"),
        "tokens": ("home=/home/u\nmirvane.log.file=TRUE\nmirvane.log.file.path=${home}${missing}/${home}\n"
                   "mirvane.log.file.maxSize=10 MB\nmirvane.log.file.maxFiles=ten\n"),
    }
    for name, text in props.items():
        write("logging_properties_fuzz", name, b"\x00" + text.encode("latin-1"))
    sinks = {
        "new-file": (b"", 2, 200, [b"first", b"second {}", b"third"]),
        "earlier-log": (entry.encode(), 3, 64, [b"appended", b"rolled {}"]),
        "not-a-log": (b'{"accessToken": "v1:sealed"}\n', 1, 1, [b"entry"]),
    }
    for name, (before, max_files, max_size, entries) in sinks.items():
        write("logging_properties_fuzz", "sink-" + name, b"\x01" + frame(before) + bytes([max_files]) +
              struct.pack(">H", max_size) + b"".join(frame(e) for e in entries))

    for name, text in {"abfs": "abfs://fs1/some/path", "root": "abfs://fs/", "query-fragment": "abfs://fs/p?q=1#f",
                       "escapes": "abfs://f%20s/a%2Fb", "no-authority": "abfs:/path", "opaque": "mailto:someone@example.org",
                       "capitals": "ABFS://fs/p", "relative": "//host/only", "bad-escape": "abfs://fs/%zz"}.items():
        write("uri_fuzz", name, text.encode())

    def constraints(lifetime=0, use=0xFFFFFFFF, steps=0xFFFFFFFF, path=b"", f150=0, f151=0):
        return (b"\x32" + u32(lifetime) + b"\x33" + u32(use) + b"\x34" + u32(steps) + b"\x64" + string(path) +
                b"\x96" + bytes([f150]) + b"\x97" + bytes([f151]))
    write("key_constraints_fuzz", "defaults", constraints())
    write("key_constraints_fuzz", "lifetime", constraints(lifetime=3600))
    write("key_constraints_fuzz", "all", constraints(60, 5, 2, b"host-a,host-b", 1, 1))
    write("key_constraints_fuzz", "skipped-code", b"\x01\x32\x00\x00\x00\x3c\x97\x05")
    write("key_constraints_fuzz", "cut-short", b"\x32\x00\x00")


STEPS = {"keys": [make_keys, make_putty_keys, make_own_format, make_public_keys], "sessions": [make_sessions],
         "channels": [make_channel_actions], "agent": [make_agent], "proxies": [make_proxies], "json": [make_json],
         "dispatch": [make_dispatch_seeds]}
STEPS["settings"] = [make_settings]
STEPS["store"] = [make_store]


def make_commands():
    """Command lines of tarvel (arguments separated by NUL bytes) and connection targets, in the
    forms the usage help and a user's scripts write them."""
    lines = {
        "init": ["init", "--poll-interval", "1", "--default", "https://cert.example.com"],
        "init-attached": ["init", "--client-id=", "--scope=signing", "cert.example.com:8443"],
        "sign-short": ["sign", "-k", "id.pub", "-o", "id-cert.pub", "alice@host:2222"],
        "sign-attached": ["sign", "-k=id.pub", "-o=id-cert.pub", "--type=rsa", "--timezone=", "alice@[::1]:22"],
        "sign-long": ["sign", "--public-key=id.pub", "--output", "-x", "-s", "https://s", "-I", "alice@host"],
        "issue": ["issue", "-t", "rsa", "-b", "4096", "--putty-ppk", "--timezone", "Europe/Berlin", "a@h"],
        "issue-empty": ["issue", "--timezone=", "--putty-ppk", "-s=", "a@h"],
        "issue-bits": ["issue", "-b=", "--bits=65536", "a@h", "--", "-o=x"],
        "agent": ["agent", "--server=https://x", "-It=ed25519", "a@h"],
        "devices": ["devices", "revoke", "-s", "https://x", "dev-1"],
        "devices-list": ["devices", "list", "--ignore-ssl-trust"],
        "help": ["help", "sign"],
        "flags": ["-hV"],
        "unknown": ["nosuch", "--bogus=1", "-"],
    }
    for name, args in lines.items():
        write("command_line_fuzz", name, b"\0".join(a.encode() for a in args))
    targets = {
        "plain": "alice@host", "port": "alice@host:2222", "blanks": " alice @ host : 2222 ",
        "ipv6": "alice@[::1]:2200", "ipv6-bare": "alice@::1", "ipv6-blanks": "alice@[ fe80::1 ] : 23",
        "plus-port": "alice@host:+22", "colon-first": "alice@:2222", "empty-brackets": "alice@[]:22",
        "two-ats": "a@b@c", "no-at": "alicehost", "bad-port": "alice@host:abc", "big-port": "alice@host:65536",
        "zero-port": "alice@host:0", "unicode": "j\u00fcrgen@h\u00f6st.example:22",
        "controls": "al\x1bice@ho\x00st:2\t2",
    }
    for name, text in targets.items():
        write("connection_target_fuzz", name, text.encode())


STEPS["commands"] = [make_commands]

if __name__ == "__main__":
    try:
        chosen = sys.argv[1:] or list(STEPS)
        make_keys()  # every step needs the keys
        for step in chosen:
            for f in STEPS[step]:
                if f is not make_keys:
                    f()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
