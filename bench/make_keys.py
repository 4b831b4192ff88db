#!/usr/bin/env python3
"""Writes the key sets that bench/run serves and the files it merges them into.

Every served key is a well-formed ssh-rsa 2048 public key line (random
modulus with its top bit set, exponent 65537), the size of a real one. The
keys are made from a fixed seed: the same files on every run.

  make_keys.py DIR

writes into DIR:
  keys20.json, keys500.json, keys50000.json
                    20, 500 and 50,000 keys (JSON arrays; the last about
                    20 MB)
  existing.txt      1,000 other keys, one per line: a file that a program
                    (or an earlier key service) filled
  hand20.txt        20 lines as a person keeps them: two comments, and keys
                    of several types, some with options
  steady-BASE-N.txt BASE (existing or hand20) followed by the N keys: the
                    file after a first sync, which every later sync finds
                    (N = 20 and 500 for both, 50000 for existing only)

A sync leaves hand20.txt and existing.txt as they are (no blank line, no
space to trim, no repeat), so the steady files are exactly what a first sync
writes and a steady sync rewrites them unchanged.
"""
import base64
import json
import random
import struct
import sys


def ssh_string(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data


def rsa_key(rng: random.Random, comment: str, bits: int = 2048) -> str:
    modulus = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
    n = b"\x00" + modulus.to_bytes(bits // 8, "big")  # mpint: positive, so a 0 first
    blob = ssh_string(b"ssh-rsa") + ssh_string(b"\x01\x00\x01") + ssh_string(n)
    return "ssh-rsa " + base64.b64encode(blob).decode() + " " + comment


def ed25519_key(rng: random.Random, comment: str) -> str:
    blob = ssh_string(b"ssh-ed25519") + ssh_string(rng.randbytes(32))
    return "ssh-ed25519 " + base64.b64encode(blob).decode() + " " + comment


def ecdsa_key(rng: random.Random, comment: str) -> str:
    point = b"\x04" + rng.randbytes(64)
    blob = (ssh_string(b"ecdsa-sha2-nistp256") + ssh_string(b"nistp256")
            + ssh_string(point))
    return "ecdsa-sha2-nistp256 " + base64.b64encode(blob).decode() + " " + comment


def hand_lines(rng: random.Random) -> list:
    """An authorized_keys kept by hand: 20 lines."""
    people = ["alice", "bob", "carol", "dave", "erin", "frank", "grace",
              "heidi", "ivan", "judy", "mallory", "niaj", "olivia", "peggy",
              "rupert", "sybil"]
    lines = ["# admins (ask ops before adding a key here)"]
    for i, who in enumerate(people[:9]):
        if i % 3 == 0:
            lines.append(rsa_key(rng, f"{who}@laptop", 4096 if i == 3 else 2048))
        elif i % 3 == 1:
            lines.append(ed25519_key(rng, f"{who}@workstation"))
        else:
            lines.append(ecdsa_key(rng, f"{who}@phone"))
    lines.append("# automation")
    lines.append('from="10.0.0.0/8",no-agent-forwarding,no-X11-forwarding '
                 + ed25519_key(rng, "backup@nas"))
    lines.append('command="/usr/local/bin/rsync-only",no-pty,no-port-forwarding '
                 + rsa_key(rng, "deploy@ci"))
    lines.append('restrict,command="/usr/bin/uptime" ' + ed25519_key(rng, "monitor@probe"))
    for who in people[10:]:
        lines.append(ed25519_key(rng, f"{who}@home"))
    assert len(lines) == 20, len(lines)
    return lines


def write_lines(path: str, lines: list) -> None:
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main() -> None:
    out = sys.argv[1]
    # The sets are drawn in this order so that each is the same as in
    # earlier versions of this script: new sets come after.
    rng = random.Random(20240601)
    keys = {
        20: [rsa_key(rng, f"user{i}@bench20") for i in range(20)],
        50_000: [rsa_key(rng, f"user{i}@bench50k") for i in range(50_000)],
    }
    bases = {"existing": [rsa_key(rng, f"old{i}@host") for i in range(1_000)]}
    keys[500] = [rsa_key(rng, f"user{i}@bench500") for i in range(500)]
    bases["hand20"] = hand_lines(rng)

    for count, lines in keys.items():
        with open(f"{out}/keys{count}.json", "w") as f:
            json.dump(lines, f)
    for name, lines in bases.items():
        write_lines(f"{out}/{name}.txt", lines)
        for count in (20, 500, 50_000):
            if count == 50_000 and name != "existing":
                continue
            write_lines(f"{out}/steady-{name}-{count}.txt", lines + keys[count])


if __name__ == "__main__":
    main()
