#!/usr/bin/env python3
"""Writes a small Windows PE image for the tool's tests: a program that does
nothing, with a version block, for the machine and subsystem asked.

usage: make_exe.py OUT VERSION [--console] [--x86] [--dll] [--no-version] [--size N] [--settings TEXT]
"""
import argparse
import struct

p = argparse.ArgumentParser()
p.add_argument("out")
p.add_argument("version")
p.add_argument("--console", action="store_true")
p.add_argument("--x86", action="store_true")
p.add_argument("--dll", action="store_true")
p.add_argument("--no-version", action="store_true")
p.add_argument("--size", type=int, default=0, help="pad the file with zeros to this size")
p.add_argument("--settings", help="the deployment settings record's text")
a = p.parse_args()

parts = [int(x) for x in a.version.split(".")]
ms, ls = parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]

# VS_VERSIONINFO: header, key, padding to 32 bits, VS_FIXEDFILEINFO.
key = "VS_VERSION_INFO\0".encode("utf-16-le")
fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x40004, 1, 0, 0, 0)
head = struct.pack("<3H", 0, len(fixed), 0) + key
head += b"\0" * (-len(head) % 4)
info = head + fixed
info = struct.pack("<H", len(info)) + info[2:]

RSRC_RVA = 0x2000
# Resources by type id: the version block, and the deployment settings
# record (RT_RCDATA 102) when asked for.
resources = [(16, 1, info)]
if a.settings is not None:
    resources.append((10, 102, a.settings.encode("utf-8")))
resources.sort()

def directory(entries):
    """A resource directory: (id, offset, is_subdirectory) entries."""
    out = struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(entries))
    for entry_id, target, subdir in entries:
        out += struct.pack("<II", entry_id, target | (0x80000000 if subdir else 0))
    return out

# Root, then per type a name and a language directory and the data entry,
# then the data.
root_size = 16 + 8 * len(resources)
per_type = (16 + 8) * 2 + 16
data_start = root_size + per_type * len(resources)
data_start += -data_start % 16
rsrc = directory([(t, root_size + i * per_type, True) for i, (t, _, _) in enumerate(resources)])
blobs = b""
for i, (t, name, blob) in enumerate(resources):
    at = root_size + i * per_type
    rsrc += directory([(name, at + 24, True)])
    rsrc += directory([(0x409, at + 48, False)])
    rsrc += struct.pack("<IIII", RSRC_RVA + data_start + len(blobs), len(blob), 0, 0)
    blobs += blob + b"\0" * (-len(blob) % 8)
rsrc += b"\0" * (data_start - len(rsrc)) + blobs
rsrc_raw = rsrc + b"\0" * (-len(rsrc) % 0x200)

machine = 0x14C if a.x86 else 0x8664
characteristics = 0x0022 | (0x2000 if a.dll else 0)
subsystem = 3 if a.console else 2
coff = struct.pack("<HHIIIHH", machine, 2, 0, 0, 0, 240, characteristics)
dirs = [(0, 0)] * 16
if not a.no_version:
    dirs[2] = (RSRC_RVA, len(rsrc))
optional = struct.pack("<HBBIIIII", 0x20B, 2, 0, 0x200, 0x200, 0, 0x1000, 0x1000)
optional += struct.pack("<QII", 0x140000000, 0x1000, 0x200)
optional += struct.pack("<HHHHHHI", 6, 0, 0, 0, 6, 0, 0)
optional += struct.pack("<IIIHH", 0x3000, 0x200, 0, subsystem, 0x8160)
optional += struct.pack("<QQQQII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
optional += b"".join(struct.pack("<II", *d) for d in dirs)
assert len(optional) == 240

def section(name, vsize, va, rawsize, rawptr, flags):
    return struct.pack("<8sIIIIIIHHI", name, vsize, va, rawsize, rawptr, 0, 0, 0, 0, flags)
sections = section(b".text", 0x10, 0x1000, 0x200, 0x200, 0x60000020)
sections += section(b".rsrc", len(rsrc), RSRC_RVA, len(rsrc_raw), 0x400, 0x40000040)

dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x80)
dos += b"\0" * (0x80 - len(dos))
headers = dos + b"PE\0\0" + coff + optional + sections
headers += b"\0" * (0x200 - len(headers))
text = b"\xC3" + b"\0" * 0x1FF
image = headers + text + rsrc_raw
if a.size:
    assert a.size >= len(image), "the image has %d bytes already" % len(image)
    image += b"\0" * (a.size - len(image))
with open(a.out, "wb") as f:
    f.write(image)
