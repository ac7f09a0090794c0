#!/usr/bin/env python3
"""The patch of the publish benchmark (scripts/lib/publish_bench.sh).

  publish_bench_data.py make PATCH_DIR MIB    a first release of about MIB MiB
  publish_bench_data.py edit PATCH_DIR N      turns it into release N (2, 3, ...)

The content is a game patch's mix, by bytes: localized text tables of 1 to
10 MiB in UTF-16 (a fifth), libraries and executables of 2 to 48 MiB that
compress to about 40 % (three fifths) and packed archives that do not
compress (a fifth). A new release changes 1 % of the lines of a third of
the tables, makes a few small edits and one short insertion in a third of
the binaries and rewrites one archive whole. Everything is seeded: the same
arguments give the same bytes.
"""
import os
import random
import sys

WORDS = ["меч", "щит", "зелье", "гильдия", "замок", "огонь", "вода", "земля", "ветер", "клан",
         "sword", "shield", "potion", "guild", "castle", "quest", "dragon", "siege", "clan", "raid"]


def table(r, size):
    lines = []
    n = 0
    i = 0
    while n < size:
        line = "%07d\t%s" % (i, " ".join(r.choice(WORDS) for _ in range(r.randint(4, 14))))
        lines.append(line)
        n += 2 * (len(line) + 1)
        i += 1
    return "\n".join(lines).encode("utf-16-le")


def binary(r, size):
    # 64-byte units: 40 bytes from a vocabulary of recurring pieces, 24 of noise.
    vocab = [r.randbytes(40) for _ in range(4096)]
    noise = r.randbytes(size * 24 // 64 + 64)
    units = size // 64 + 1
    picks = r.choices(vocab, k=units)
    out = b"".join(picks[k] + noise[k * 24:k * 24 + 24] for k in range(units))
    return out[:size]


def layout(mib):
    """(path, kind, size) of every file for a patch of about `mib` MiB."""
    r = random.Random(1)
    total = mib << 20
    files = []
    for folder in ("System-ru", "System-eu"):
        files.append((folder + "/L2.exe", "binary", 24 << 20))
        files.append((folder + "/Engine.dll", "binary", 12 << 20))
        for name in ("Interface.u", "Interface.xdat"):
            files.append((folder + "/" + name, "binary", 4 << 20))
        for name in ("L2.ini", "Plugins.ini"):
            files.append((folder + "/" + name, "table", 64 << 10))
    used = sum(s for _, _, s in files)
    budgets = {"table": total // 5, "binary": total * 3 // 5 - used, "archive": total // 5}
    n = 0
    for kind, low, high, folder in (("table", 1, 10, "System-ru"), ("binary", 2, 48, "System-eu"),
                                    ("archive", 16, 64, "Sounds")):
        left = budgets[kind]
        while left > (1 << 20):
            size = min(left, r.randint(low, high) << 20)
            files.append(("%s/%s-%03d.%s" % (folder, kind, n, {"table": "dat", "binary": "u", "archive": "uax"}[kind]),
                          kind, size))
            left -= size
            n += 1
    return files


def make(root, mib):
    for path, kind, size in layout(mib):
        r = random.Random(path)
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        data = table(r, size) if kind == "table" else binary(r, size) if kind == "binary" else r.randbytes(size)
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)


def edit(root, release):
    r = random.Random(release)
    files = layout_of(root)
    tables = [p for p, k in files if k == "table"]
    binaries = [p for p, k in files if k == "binary"]
    archives = [p for p, k in files if k == "archive"]
    for p in r.sample(tables, max(1, len(tables) // 3)):
        path = os.path.join(root, p)
        lines = open(path, "rb").read().decode("utf-16-le").split("\n")
        for i in r.sample(range(len(lines)), max(1, len(lines) // 100)):
            lines[i] = lines[i][:8] + "изм%d " % release + lines[i][8:]
        open(path, "wb").write("\n".join(lines).encode("utf-16-le"))
    for p in r.sample(binaries, max(1, len(binaries) // 3)):
        path = os.path.join(root, p)
        b = bytearray(open(path, "rb").read())
        for _ in range(20):
            i = r.randrange(len(b) - 8)
            b[i:i + 4] = r.randbytes(4)
        i = r.randrange(len(b))
        b[i:i] = r.randbytes(4096)
        open(path, "wb").write(bytes(b))
    p = r.choice(archives)
    path = os.path.join(root, p)
    size = os.path.getsize(path)
    open(path, "wb").write(r.randbytes(size))


def layout_of(root):
    out = []
    for folder in sorted(os.listdir(root)):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            p = folder + "/" + name
            kind = "archive" if name.endswith(".uax") else "table" if name.endswith((".dat", ".ini")) else "binary"
            out.append((p, kind))
    return out


if __name__ == "__main__":
    what, root, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if what == "make":
        make(root, n)
    elif what == "edit":
        edit(root, n)
    else:
        sys.exit("usage: publish_bench_data.py make PATCH MIB | edit PATCH N")
