#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made with the kestrova tool itself.

usage: fuzz_seeds.py KESTROVA KEYFILE WORK_DIR SEEDS_DIR

Publishes a small patch (with Cyrillic and preserved files) and a launcher
release signed with KEYFILE, and signs a few payloads with `kestrova sign`;
then writes one folder of seeds per target below SEEDS_DIR: envelopes,
catalog payloads, journals built from the signed catalog, launcher records,
JSON documents, base64 texts, managed paths, version texts and formats.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    tool, key, work, seeds = sys.argv[1:5]
    patch = os.path.join(work, "patch")
    contents = {}
    for folder in ("System-ru", "System-eu"):
        for name in ("l2.exe", "engine.dll", "interface.u", "interface.xdat", "l2.ini", "plugins.ini"):
            contents[f"{folder}/{name}"] = f"{folder} {name}\n".encode()
    contents["System-eu/Vorhaven_InterfaceUI.ini"] = b"[ui]\n"
    contents["SysTextures/Клиент.utx"] = "текстура".encode()
    contents["Sounds/empty.uax"] = b""
    for path, data in contents.items():
        write(os.path.join(patch, os.path.dirname(path)), os.path.basename(path), data)

    guard = hashlib.sha256(b"old guard").hexdigest()
    out = os.path.join(work, "site")
    run(tool, "publish", "--key", key, "--release", "Дусkмур 1", "--obsolete",
        f"System-ru/interface.guard={guard}", patch, out)
    catalog_path = os.path.join(out, "downloads", "duskmoore-update", "client-manifest.json")
    with open(catalog_path, "rb") as f:
        catalog = f.read()

    # The launcher record of a build, signed as "release" signs it ("release"
    # itself takes real Windows executables only, which this build has not).
    build = b"MZ launcher build\n"
    record = json.dumps({"family": "kestrova-updater-windows-amd64-v1", "version": "1.0.9.0",
                         "sha256": hashlib.sha256(build).hexdigest(), "size": len(build)},
                        separators=(",", ":"))
    write(work, "launcher-record.json", record)
    run(tool, "sign", "--key", key, os.path.join(work, "launcher-record.json"),
        os.path.join(work, "launcher-manifest.json"))
    with open(os.path.join(work, "launcher-manifest.json"), "rb") as f:
        launcher = f.read()

    envelope = json.loads(catalog)
    payload = base64.b64decode(envelope["payload"])
    doc = json.loads(payload)

    # Further payloads signed by the tool: the smallest valid catalog, a
    # catalog with upper-case member names, and odd documents.
    small = dict(doc, files=[f for f in doc["files"] if f["path"].startswith("System-")][:12], obsolete=[])
    odd = {
        "small.json": json.dumps(small),
        "upper.json": json.dumps({k.upper(): v for k, v in doc.items()}),
        "array.json": "[1,2,3]",
        "empty.json": "",
        "launcher.json": json.dumps({"Family": "kestrova-updater-windows-amd64-v1", "VERSION": "65535.0.0.1",
                                     "sha256": "0" * 64, "size": 33554432}),
    }
    signed = {}
    for name, text in odd.items():
        write(work, name, text)
        run(tool, "sign", "--key", key, os.path.join(work, name), os.path.join(work, name + ".signed"))
        with open(os.path.join(work, name + ".signed"), "rb") as f:
            signed[name] = f.read()

    write(os.path.join(seeds, "envelope"), "catalog", catalog)
    for name, data in signed.items():
        write(os.path.join(seeds, "envelope"), name, data)
    # Base64 split over lines, as the decoder allows.
    lines = base64.encodebytes(payload).decode()
    write(os.path.join(seeds, "envelope"), "lines", json.dumps({"payload": lines,
                                                                  "signature": envelope["signature"]}))

    write(os.path.join(seeds, "catalog"), "published", payload)
    for name, text in odd.items():
        write(os.path.join(seeds, "catalog"), name, text)

    # Journals: every change the catalog can give (create, replace, remove).
    changes = []
    for i, f in enumerate(doc["files"]):
        before = "" if i % 2 == 0 else hashlib.sha256(b"old %d" % i).hexdigest()
        changes.append({"path": f["path"], "before": before, "after": f["sha256"], "size": f["size"]})
    changes.append({"path": "System-ru/interface.guard", "before": guard, "after": "", "size": 0})
    plan = {"envelope": base64.b64encode(catalog).decode(), "changes": changes}
    write(os.path.join(seeds, "journal"), "plan.json", json.dumps(plan, separators=(",", ":"), ensure_ascii=False))
    write(os.path.join(seeds, "journal"), "one.json",
          json.dumps(dict(plan, changes=changes[:1]), separators=(",", ":")))

    write(os.path.join(seeds, "launcher"), "launcher-manifest.json", launcher)
    write(os.path.join(seeds, "launcher"), "upper", signed["launcher.json"])

    for i, data in enumerate([catalog, payload, launcher, json.dumps(plan).encode(), odd["upper.json"].encode(),
                              b'{"text":"\\ud800x","number":-9223372036854775808,"entries":[{"name":"a","size":1}]}']):
        write(os.path.join(seeds, "json"), f"doc{i}", data)

    for i, data in enumerate([envelope["payload"], envelope["signature"], lines, "QQ==", "QUI=", "00ff" * 16]):
        write(os.path.join(seeds, "base64"), f"text{i}", data)

    for i, f in enumerate(doc["files"] + doc.get("obsolete", [])):
        write(os.path.join(seeds, "paths"), f"path{i}", f["path"])
    for i, p in enumerate(["System-ru/../../x", "C:/Windows/x", "System-ru/a:b", "System-ru/con.ini",
                           "System-ru/COM¹", "System-ru\\x", "System-ru/x. ", "/etc/passwd"]):
        write(os.path.join(seeds, "paths"), f"hostile{i}", p)

    for i, v in enumerate(["1.0.8.0", "65535.65535.65535.65535", "0.0.0.1", "1.0.10.0", "01.0.8.0"]):
        write(os.path.join(seeds, "version"), f"v{i}", v)

    for i, f in enumerate(["неверная запись каталога: %q\0\x05System-ru/x", "%w\nНе найден базовый файл %s\0\x04err\0",
                           "%d %08X %.1f %.2f %%\0\x01\x01\x02\x03\x02\x07\x03\x05", "%v%z%\0"]):
        write(os.path.join(seeds, "format"), f"f{i}", f)

    # Frames for the decoding path: a mode byte (odd: a delta against the
    # base that frame_fuzz.cpp makes with the same lines), a piece-size byte,
    # then the frame, made by the zstd tool as the publisher makes them.
    base = "".join(f"row {i} value {i * 7 % 1000}\n" for i in range(2000)).encode()
    new = base.replace(b"value 7\n", b"value seven\n").replace(b"row 1999", b"row last")
    write(work, "frame-base", base)
    write(work, "frame-new", new)
    frames = os.path.join(seeds, "frame")
    for name, mode, args in [("compressed", 0, ["-19"]), ("compressed-fast", 0, ["-1"]),
                             ("delta", 1, ["-19", "--patch-from=" + os.path.join(work, "frame-base")])]:
        made = subprocess.run(["zstd", "-q", "-c", "--no-check", *args, os.path.join(work, "frame-new")],
                              check=True, stdout=subprocess.PIPE).stdout
        write(frames, name, bytes([mode, 7]) + made)


if __name__ == "__main__":
    main()
