#!/usr/bin/env python3
"""Adds compressed forms and deltas to a published tree, as a publisher
that keeps earlier releases does: for every file of the new catalog, a zstd
frame of the whole file (window log 20) kept when it is at least 5 % smaller,
and, for a file that the earlier release had with other content, a delta
against that content (--patch-from) kept when it is smaller than the
compressed form. The catalog is signed again with `kestrova sign`.

usage: add_forms.py KESTROVA KEY TREE NEW_PATCH [OLD_PATCH]

TREE is the published tree of NEW_PATCH; OLD_PATCH the earlier release's
patch folder (no deltas without it).
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile


def zstd(args, source):
    return subprocess.run(["zstd", "-q", "-c", "--no-check", *args, source],
                          check=True, stdout=subprocess.PIPE).stdout


def main():
    tool, key, tree, new, old = (sys.argv[1:6] + [None])[:5]
    site = os.path.join(tree, "downloads", "duskmoore-update")
    catalog_path = os.path.join(site, "client-manifest.json")
    with open(catalog_path, "rb") as f:
        envelope = json.load(f)
    doc = json.loads(base64.b64decode(envelope["payload"]))
    whole = compressed_total = delta_total = 0
    for entry in doc["files"]:
        path = os.path.join(new, *entry["path"].split("/"))
        size = entry["size"]
        if size == 0:
            continue
        frames = []
        frame = zstd(["-19", "--zstd=wlog=20"], path)
        if len(frame) * 100 <= size * 95:
            entry["compressed"] = {"format": "zstd", "sha256": hashlib.sha256(frame).hexdigest(), "size": len(frame)}
            frames.append(frame)
        best = len(frame) if "compressed" in entry else size
        base = os.path.join(old, *entry["path"].split("/")) if old else None
        if base and os.path.isfile(base) and os.path.getsize(base) <= (64 << 20) and size <= (64 << 20):
            with open(base, "rb") as f:
                base_digest = hashlib.sha256(f.read()).hexdigest()
            if base_digest != entry["sha256"]:
                wlog = max(20, min(27, (max(os.path.getsize(base), size) - 1).bit_length() + 1))
                delta = zstd(["-19", "--patch-from=" + base, f"--zstd=wlog={wlog}"], path)
                if len(delta) < best:
                    entry["deltas"] = [{"base": base_digest, "sha256": hashlib.sha256(delta).hexdigest(),
                                        "size": len(delta)}]
                    frames.append(delta)
        for data in frames:
            out = os.path.join(site, "objects", hashlib.sha256(data).hexdigest())
            if not os.path.exists(out):
                with open(out, "wb") as f:
                    f.write(data)
                os.chmod(out, 0o644)
        whole += size
        compressed_total += entry.get("compressed", {}).get("size", size)
        delta_total += min([d["size"] for d in entry.get("deltas", [])] + [entry.get("compressed", {}).get("size", size)])
    with tempfile.TemporaryDirectory() as tmp:
        payload = os.path.join(tmp, "payload.json")
        with open(payload, "w") as f:
            json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
        subprocess.run([tool, "sign", "--key", key, payload, catalog_path], check=True, stdout=subprocess.DEVNULL)
    os.chmod(catalog_path, 0o644)
    print(f"{whole} {compressed_total} {delta_total}")


if __name__ == "__main__":
    main()
