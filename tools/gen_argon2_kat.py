#!/usr/bin/python3
"""Writes the known-answer file for the miner's Argon2id parameters.

The tags come from libargon2 (through Debian's python3-argon2), an
implementation independent of ours. Each line: password as hex ("-" when empty), a space, tag.
Run once; the output is committed as tests/data/argon2id_kat.txt.
"""
import sys

from argon2.low_level import Type, hash_secret_raw

SALT = b"vodivoz-argon2-salt"


def passwords():
    pattern = bytes(range(32, 127))
    for n in (0, 1, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 4099):
        yield (pattern * (n // len(pattern) + 1))[:n]
    yield b'{"msg":"warmup"}'
    yield "Зембрел — 採掘 ⛏".encode()
    yield b"nul\x00inside\x00"
    yield bytes(range(256))


def main():
    out = open(sys.argv[1], "w") if len(sys.argv) > 1 else sys.stdout
    for pw in passwords():
        tag = hash_secret_raw(pw, SALT, time_cost=1, memory_cost=16384, parallelism=2, hash_len=32,
                              type=Type.ID, version=19)
        out.write(f"{pw.hex() or '-'} {tag.hex()}\n")


if __name__ == "__main__":
    main()
