#!/usr/bin/env python3
"""Makes stand-in game folders for the end-to-end cases and the demo.

  make_client.py client ROOT --game L2EXE [--patched PATCH_DIR]
      A full client root: System-ru and System-eu (base files, the game,
      its ini files, a personal User.ini), Maps, Animations, SysTextures and
      Sounds with a few files each. With --patched, the files of PATCH_DIR
      are laid over it, giving a folder that is already up to date.

  make_client.py patch DIR --game L2EXE [--big-mib N]
      A patch folder for `kestrova publish`: the twelve files every catalog
      must hold, some changed against the client, some equal, some new, a
      preserve_existing ini, and optionally one large sound of N MiB.

The game (L2.exe) is copied from L2EXE in both folders, so the patched game
is still the stand-in. Contents are deterministic: running the script twice
gives the same bytes. ROOT and DIR may be any UTF-8 path (Cyrillic too).
"""

import argparse
import hashlib
import os
import shutil
import sys

SYSTEMS = ("System-ru", "System-eu")


def blob(label: str, size: int) -> bytes:
    """Deterministic, incompressible bytes named by label."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{label}:{counter}".encode()).digest()
        counter += 1
    return bytes(out[:size])


def text(label: str, lines: int) -> bytes:
    body = [f"; {label}"]
    body += [f"Key{i}={hashlib.sha256(f'{label}{i}'.encode()).hexdigest()[:16]}" for i in range(lines)]
    return ("\r\n".join(body) + "\r\n").encode()


def write(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def client_files(system: str) -> dict:
    lang = system[-2:]
    return {
        f"{system}/Core.dll": blob(f"core-{lang}", 40_000),
        f"{system}/steam_api.dll": blob(f"steam-{lang}", 12_000),
        f"{system}/engine.dll": blob(f"engine-{lang}-base", 60_000),
        f"{system}/interface.u": blob(f"interface-u-{lang}-base", 30_000),
        f"{system}/interface.xdat": blob(f"interface-xdat-{lang}", 20_000),
        f"{system}/l2.ini": text(f"l2.ini {lang} base", 20),
        f"{system}/plugins.ini": text(f"plugins.ini {lang}", 5),
        f"{system}/Localization.ini": text(f"localization {lang} base", 40),
        f"{system}/Vorhaven_InterfaceUI.ini": text(f"player interface layout {lang}", 8),
    }


def make_client(root: str, game: str, patched: str | None) -> None:
    files = {}
    for system in SYSTEMS:
        files.update(client_files(system))
    files["System-ru/User.ini"] = text("player settings", 6)
    for i in range(3):
        files[f"Maps/{20 + i}_{21 + i}.unr"] = blob(f"map{i}", 8_000 + i)
        files[f"Animations/Anim{i}.ukx"] = blob(f"anim{i}", 5_000 + i)
        files[f"SysTextures/Texture{i}.utx"] = blob(f"tex{i}", 6_000 + i)
        files[f"Sounds/Sound{i}.uax"] = blob(f"sound{i}", 7_000 + i)
    for path, data in files.items():
        write(os.path.join(root, *path.split("/")), data)
    for system in SYSTEMS:
        shutil.copyfile(game, os.path.join(root, system, "L2.exe"))
    if patched:
        for top in sorted(os.listdir(patched)):
            for name in sorted(os.listdir(os.path.join(patched, top))):
                target = os.path.join(root, top, name)
                # The player's own copy of a preserve_existing file stays.
                if name.lower().startswith("vorhaven_") and os.path.exists(target):
                    continue
                shutil.copyfile(os.path.join(patched, top, name), target)


def make_patch(out: str, game: str, big_mib: int) -> None:
    files = {}
    for system in SYSTEMS:
        lang = system[-2:]
        base = client_files(system)
        files.update({
            f"{system}/engine.dll": blob(f"engine-{lang}-patched", 61_000),
            f"{system}/interface.u": blob(f"interface-u-{lang}-patched", 31_000),
            f"{system}/interface.xdat": base[f"{system}/interface.xdat"],
            f"{system}/l2.ini": text(f"l2.ini {lang} patched", 22),
            f"{system}/plugins.ini": base[f"{system}/plugins.ini"],
            f"{system}/Localization.ini": text(f"localization {lang} patched", 44),
            f"{system}/Kestrova-Patch.ini": text(f"new file {lang}", 3),
            f"{system}/Vorhaven_InterfaceUI.ini": text(f"default interface layout {lang}", 8),
        })
    files["SysTextures/Kestrova_UI.utx"] = blob("kestrova ui texture", 9_000)
    files["Sounds/Sound1.uax"] = blob("sound1 patched", 7_500)
    if big_mib > 0:
        files["Sounds/Kestrova_Big.uax"] = blob("big sound", big_mib * 1024 * 1024)
    for path, data in files.items():
        write(os.path.join(out, *path.split("/")), data)
    for system in SYSTEMS:
        shutil.copyfile(game, os.path.join(out, system, "L2.exe"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    c = sub.add_parser("client")
    c.add_argument("root")
    c.add_argument("--game", required=True)
    c.add_argument("--patched")
    p = sub.add_parser("patch")
    p.add_argument("dir")
    p.add_argument("--game", required=True)
    p.add_argument("--big-mib", type=int, default=0)
    args = parser.parse_args()
    if not os.path.isfile(args.game):
        print(f"make_client.py: no game program at {args.game}", file=sys.stderr)
        return 1
    if args.what == "client":
        make_client(args.root, args.game, args.patched)
    else:
        make_patch(args.dir, args.game, args.big_mib)
    return 0


if __name__ == "__main__":
    sys.exit(main())
