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


class Server(asyncssh.SSHServer):
    def __init__(self, config):
        self.config = config
        self.auth = config.get("auth", ["publickey"])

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
    options = {"server_host_keys": config["host_keys"], "process_factory": session}
    if config.get("authorized_keys"):
        options["authorized_client_keys"] = config["authorized_keys"]
    for key in ("kex_algs", "encryption_algs", "mac_algs", "compression_algs", "server_host_key_algs",
                "signature_algs", "rekey_bytes", "rekey_seconds", "login_timeout"):
        if key in config:
            options[key] = config[key]
    server = await asyncssh.create_server(lambda: Server(config), "127.0.0.1", config["port"], **options)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        asyncio.run(main(json.load(f)))
