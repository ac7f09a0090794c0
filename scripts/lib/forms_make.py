#!/usr/bin/env python3
"""Two releases of a patch for the forms benchmark: OLD and NEW folders with
the twelve required files (equal in both) and the data set's own files.

usage: forms_make.py SET OLD NEW
  text          4 text tables of 3 MiB, 1 % of the lines changed
  binary        4 binary files of 4 MiB (structured records), 8 small edits each
  incompressible 4 files of 4 MiB of random bytes, rewritten whole
  compressible  8 text tables of 8 MiB, all new (a player without them)
"""
import os
import random
import sys


def write(root, path, data):
    full = os.path.join(root, *path.split("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def table(rng, size):
    lines = []
    total = 0
    i = 0
    words = ["меч", "щит", "зелье", "свиток", "кольцо", "амулет", "шлем", "сапоги", "плащ", "посох"]
    while total < size:
        line = f"{i}\t{rng.choice(words)} {rng.choice(words)}\t{rng.randrange(100000)}\t" \
               f"Описание предмета {i}: {rng.choice(words)} с силой {rng.randrange(500)}\n"
        lines.append(line)
        total += len(line.encode())
        i += 1
    return lines


def records(rng, size):
    out = bytearray()
    n = 0
    while len(out) < size:
        out += n.to_bytes(4, "little") + rng.randrange(1 << 16).to_bytes(2, "little") + bytes(rng.choice([0, 1, 2, 255]) for _ in range(10))
        n += 1
    return out[:size]


def main():
    kind, old, new = sys.argv[1:4]
    rng = random.Random(28)
    for folder in ("System-ru", "System-eu"):
        for name in ("L2.exe", "Engine.dll", "Interface.u", "Interface.xdat", "L2.ini", "Plugins.ini"):
            data = os.urandom(4096)
            write(old, f"{folder}/{name}", data)
            write(new, f"{folder}/{name}", data)
    if kind == "text":
        for i in range(4):
            lines = table(rng, 3 << 20)
            write(old, f"System-ru/table{i}.dat", "".join(lines).encode())
            for j in rng.sample(range(len(lines)), len(lines) // 100):
                lines[j] = lines[j].replace("\t", "\tизменено ", 1)
            write(new, f"System-ru/table{i}.dat", "".join(lines).encode())
    elif kind == "binary":
        for i in range(4):
            data = records(rng, 4 << 20)
            write(old, f"SysTextures/data{i}.utx", bytes(data))
            for _ in range(8):
                at = rng.randrange(len(data) - 64)
                data[at:at + 16] = os.urandom(16)
            write(new, f"SysTextures/data{i}.utx", bytes(data))
    elif kind == "incompressible":
        for i in range(4):
            write(old, f"Sounds/noise{i}.uax", os.urandom(4 << 20))
            write(new, f"Sounds/noise{i}.uax", os.urandom(4 << 20))
    elif kind == "compressible":
        for i in range(8):
            write(new, f"System-eu/table{i}.dat", "".join(table(rng, 8 << 20)).encode())
    else:
        sys.exit(f"unknown set {kind}")


if __name__ == "__main__":
    main()
