#!/usr/bin/python3
"""A configurable SSH server for the tests, on python3-asyncssh.

Usage: asyncssh_server.py CONFIG.json

The JSON object may hold:
  port                  the loopback port to listen on (required)
  host_keys             paths of private host key files (required)
  authorized_keys       path of an authorized_keys file for "publickey"
  auth                  the methods offered: "publickey", "keyboard-interactive", "password";
                        an empty list accepts "none"
  kbdint                {"name", "instructions", "prompts": [[text, echo], ...], "answers": [...]}
  password              the password "password" and "keyboard-interactive" accept
  kex_algs, encryption_algs, mac_algs, compression_algs, server_host_key_algs, signature_algs
                        algorithm lists, as asyncssh names them
  rekey_bytes, rekey_seconds
                        when the server re-keys
  login_timeout         seconds
  quick_kex             true: the server's Diffie-Hellman exponents have 512 bits (as OpenSSH's
                        own) and one transient RSA key per size serves every RSA key exchange, so
                        tests can run many exchanges on large groups in seconds
  server_version        the software version after "SSH-2.0-"
  max_pktsize           the largest packet the server accepts on the channels the client opens
  session_bytes         what a "session" channel's command writes: that many bytes counting
                        0, 1, ..., 255, 0, ... (default none), then it exits with status 0
  answer_ping           false: the client's "ping@quorlin" global requests get no answer
  actions               what the server does once a client has logged in, in order:
      {"open": TYPE, "data": HEX, "repeat": N, "packet": N}
                        opens a channel toward the client N times (default 1) with the request
                        data (hex) and the largest packet it accepts (default 32768); each
                        result is reported
      {"open": TYPE, "write": N, "overrun": N, "eof": true, "close": true, "wait": S}
                        opens one channel; when accepted, writes N bytes within the client's
                        window (the pattern above), or sends one raw data message of N bytes
                        whatever the window ("overrun"), then EOF and/or CLOSE after S seconds
      {"global": NAME, "want_reply": BOOL}
                        sends a global request; with want_reply the answer is reported
      {"sleep": S}
      {"close_connection": true}
  report                a file to which the server appends one JSON object per line: channel
                        open results, global requests received and answers, the end of the
                        connection with the disconnect code
A test may run a script of its own instead; it gets the same configuration file.
"""
import asyncio
import functools
import json
import secrets
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


from asyncssh.connection import SSHConnection  # noqa: E402
from asyncssh.constants import MSG_CHANNEL_DATA, MSG_GLOBAL_REQUEST  # noqa: E402
from asyncssh.packet import Boolean, SSHPacket, String, UInt32  # noqa: E402

CONFIG = {}


def report(event):
    path = CONFIG.get("report")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(event) + "\n")


def pattern(n):
    return bytes(i % 256 for i in range(n))


_global_request = SSHConnection._packet_handlers[MSG_GLOBAL_REQUEST]


def recorded_global_request(self, pkttype, pktid, packet):
    peek = SSHPacket(packet.get_remaining_payload())
    name = peek.get_string().decode("utf-8", "replace")
    want_reply = peek.get_boolean() if peek else True
    report({"event": "global_request", "name": name, "want_reply": want_reply})
    if name == "ping@quorlin" and not CONFIG.get("answer_ping", True):
        return
    _global_request(self, pkttype, pktid, packet)


SSHConnection._packet_handlers[MSG_GLOBAL_REQUEST] = recorded_global_request


class Sink(asyncssh.SSHTCPSession):
    def data_received(self, data, datatype):
        pass


async def open_channel(conn, action):
    kind = action["open"].encode()
    data = bytes.fromhex(action.get("data", ""))
    chan = conn.create_tcp_channel(max_pktsize=action.get("packet", 32768))
    try:
        await chan._open_forward(Sink, kind, data)
    except asyncssh.ChannelOpenError as e:
        report({"event": "open", "type": action["open"], "code": e.code, "reason": e.reason})
        return
    report({"event": "open", "type": action["open"], "ok": True, "window": chan._send_window,
            "packet": chan._send_pktsize})
    if action.get("write"):
        chan.write(pattern(action["write"]))
        while chan.get_write_buffer_size():
            await asyncio.sleep(0.01)
        report({"event": "written", "bytes": action["write"]})
    if action.get("overrun"):
        conn.send_packet(MSG_CHANNEL_DATA, UInt32(chan._send_chan), String(pattern(action["overrun"])))
    await asyncio.sleep(action.get("wait", 0))
    if action.get("eof"):
        chan.write_eof()
    if action.get("close"):
        chan.close()


async def run_actions(conn, actions):
    try:
        for action in actions:
            if "open" in action:
                for _ in range(action.get("repeat", 1)):
                    await open_channel(conn, action)
            elif "global" in action:
                name = action["global"].encode()
                if action.get("want_reply", True):
                    pkttype, _ = await conn._make_global_request(name)
                    report({"event": "global_reply", "name": action["global"], "success": pkttype == 81})
                else:
                    conn.send_packet(MSG_GLOBAL_REQUEST, String(name), Boolean(False))
            elif "sleep" in action:
                await asyncio.sleep(action["sleep"])
            elif action.get("close_connection"):
                conn.close()
        report({"event": "actions_done"})
    except Exception as e:  # reported for the test, which waits for its events
        report({"event": "actions_failed", "error": repr(e)})


class Server(asyncssh.SSHServer):
    def __init__(self, config):
        self.config = config
        self.auth = config.get("auth", ["publickey"])
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn

    def connection_lost(self, exc):
        report({"event": "lost", "code": getattr(exc, "code", None), "reason": getattr(exc, "reason", None)})

    def auth_completed(self):
        if self.config.get("actions"):
            asyncio.ensure_future(run_actions(self.conn, self.config["actions"]))

    def begin_auth(self, username):
        return bool(self.auth)

    def public_key_auth_supported(self):
        return "publickey" in self.auth

    def password_auth_supported(self):
        return "password" in self.auth

    def validate_password(self, username, password):
        return password == self.config.get("password")

    def kbdint_auth_supported(self):
        return "keyboard-interactive" in self.auth

    def get_kbdint_challenge(self, username, lang, submethods):
        k = self.config.get("kbdint", {})
        prompts = [(text, bool(echo)) for text, echo in k.get("prompts", [["Password: ", False]])]
        return k.get("name", ""), k.get("instructions", ""), "", prompts

    def validate_kbdint_response(self, username, responses):
        k = self.config.get("kbdint", {})
        expected = k.get("answers", [self.config.get("password")])
        return list(responses) == list(expected)


async def session(process):
    n = CONFIG.get("session_bytes", 0)
    if n:
        process.stdout.write(pattern(n))
        await process.stdout.drain()
    process.exit(0)


def quicken_key_exchanges():
    import asyncssh.kex_dh
    import asyncssh.kex_rsa

    def short_exponent(low, high):
        return low + secrets.randbelow(min(high, 1 << 512) - low)

    asyncssh.kex_dh.randrange = short_exponent
    asyncssh.kex_rsa.generate_private_key = functools.lru_cache(maxsize=None)(asyncssh.kex_rsa.generate_private_key)


async def main(config):
    if config.get("quick_kex"):
        quicken_key_exchanges()
    options = {"server_host_keys": config["host_keys"], "process_factory": session, "encoding": None}
    if config.get("authorized_keys"):
        options["authorized_client_keys"] = config["authorized_keys"]
    for key in ("kex_algs", "encryption_algs", "mac_algs", "compression_algs", "server_host_key_algs",
                "signature_algs", "rekey_bytes", "rekey_seconds", "login_timeout", "server_version",
                "max_pktsize"):
        if key in config:
            options[key] = config[key]
    server = await asyncssh.create_server(lambda: Server(config), "127.0.0.1", config["port"], **options)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        CONFIG.update(json.load(f))
    asyncio.run(main(CONFIG))
