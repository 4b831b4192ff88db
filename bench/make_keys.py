#!/usr/bin/env python3
"""Writes the key sets that bench/run serves and merges.

Every key is a well-formed ssh-rsa 2048 public key line (random modulus with
its top bit set, exponent 65537), the size of a real one. The keys are made
from a fixed seed: the same files on every run.

  make_keys.py DIR

writes into DIR:
  keys20.json       20 keys (a JSON array)
  keys50000.json    50,000 keys, about 20 MB of JSON
  existing.txt      1,000 other keys, one per line: the authorized_keys that
                    every run starts from
  steady.txt        existing.txt followed by the 50,000 keys: the file after
                    a first sync, which every later sync finds
"""
import base64
import json
import random
import struct
import sys


def ssh_string(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data


def rsa_key(rng: random.Random, comment: str) -> str:
    modulus = rng.getrandbits(2048) | (1 << 2047) | 1
    n = b"\x00" + modulus.to_bytes(256, "big")  # mpint: positive, so a 0 first
    blob = ssh_string(b"ssh-rsa") + ssh_string(b"\x01\x00\x01") + ssh_string(n)
    return "ssh-rsa " + base64.b64encode(blob).decode() + " " + comment


def main() -> None:
    out = sys.argv[1]
    rng = random.Random(20240601)
    sets = {
        "keys20": [rsa_key(rng, f"user{i}@bench20") for i in range(20)],
        "keys50000": [rsa_key(rng, f"user{i}@bench50k") for i in range(50_000)],
        "existing": [rsa_key(rng, f"old{i}@host") for i in range(1_000)],
    }
    with open(f"{out}/steady.txt", "w") as f:
        f.write("\n".join(sets["existing"] + sets["keys50000"]) + "\n")
    for name, keys in sets.items():
        if name == "existing":
            with open(f"{out}/{name}.txt", "w") as f:
                f.write("\n".join(keys) + "\n")
        else:
            with open(f"{out}/{name}.json", "w") as f:
                json.dump(keys, f)


if __name__ == "__main__":
    main()
