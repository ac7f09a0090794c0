#!/usr/bin/env python3
"""The power-loss sweep: a real update cut at every file-system call, on a
disk that forgets what was not flushed.

A client folder with release v1 installed lies on forgetfs (a FUSE file
system of ours). `kestrova update` brings it to v2 (two replaced files, two
created files of one content, one removal, a preserved file the player
changed, the player's own files beside them). For every call N the file
system counts, the update is stopped at call N and killed, and power is lost
with each pattern (keep, drop, torn, reorder; the last two seeded). Right
after the loss the verified record is one of the two signed catalogs whole,
and a run that had finished is still verified; then, on a fresh mount,
`kestrova update` runs again and `kestrova verify` must pass, the record must
be the v2 catalog, none of the player's files may be lost or changed (the v1
versions of replaced files are in the archives), and a recovery note must
name every backup a recovery left aside (the "edited" sweep puts a file of
the player's in place of a replaced one after the loss, so that recoveries
have something to set aside). A fresh client's first update (install) and a
matching client's first check (record) are swept the same way, and the
language choice write and the self-update's launcher cache through
power_probe.

usage: sweep.py --tool KESTROVA --fs FORGETFS --probe POWER_PROBE
                [--small | --long | --seeded-fault] [--jobs N] [--keep-work]

--small (the CI sweep): every crash point, one seed per seeded pattern, and
every flush refused in turn (the operation must fail, the next must end well);
all operations but the install.
--long: the same with four seeds per seeded pattern, the install too, and
every cut of the update that leaves a pending folder followed by a recovering run cut at each
of its calls and a second loss (drop, reorder).
Before it sweeps, forgetfs is checked on a few plain calls (a loss takes what
is unflushed and keeps what is flushed), so that a sweep that finds nothing
means something.
--seeded-fault: the small update sweep with the verified record's flush
answered but not made; it passes when the sweep finds failures.
Ends with "power loss: N crash points, M patterns, F failures"; exit 1 when
F > 0 (for --seeded-fault: when F = 0), 77 when FUSE cannot be used here.
"""
import argparse
import hashlib
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLIENT = "Игра"
APPDATA = "appdata"
CACHE = "appdata/Kestrova/DuskmooreLauncher"
STATE = ".kestrova-updater"
RECORD = os.path.join(STATE, "verified-manifest.json")
LANGUAGE = ".kestrova-updater-language"
NOTE = "recovery-note.txt"
# The player's files: none of them may change, whatever happens.
PLAYER = {
    "System-ru/user.ini": b"player settings\n",
    "System-eu/Vorhaven_InterfaceUI.ini": b"player layout\n",
    "System-ru/Core.dll": b"core ru\n",
    "System-eu/Core.dll": b"core eu\n",
    "System-ru/steam_api.dll": b"steam ru\n",
    "System-eu/steam_api.dll": b"steam eu\n",
    "Maps/Мост.unr": b"a map of the player's\n",
    LANGUAGE: b"ru\n",
}
MANAGED = ["System-ru", "System-eu", "SysTextures", "Sounds"]
# The update's runs; "edited" is the update with the player's own l2.ini put
# in place after the loss, so that a recovery has something to set aside.
UPDATES = ("update", "edited", "install", "record")
EDITED = "System-ru/l2.ini"
EDIT = b"the player's own l2.ini\n"


def blob(label, size):
    """Distinct content of the given size: pages that differ, so that a torn
    file is told from a whole one."""
    out = bytearray()
    n = 0
    while len(out) < size:
        out += hashlib.sha256(f"{label} {n}".encode()).hexdigest().encode()
        n += 1
    return bytes(out[:size])


def release_files(version):
    files = {}
    for folder in ("System-ru", "System-eu"):
        for name in ("l2.exe", "engine.dll", "interface.u", "interface.xdat", "l2.ini", "plugins.ini"):
            files[f"{folder}/{name}"] = f"v1 {folder}/{name}\n".encode()
    files["System-ru/L2EGuard.dll"] = b"guard v1\n"
    files["SysTextures/Небо.utx"] = b"shared\n"
    files["Sounds/Небо.uax"] = b"shared\n"
    files["System-eu/VORHAVEN_InterfaceUI.ini"] = b"default layout\n"
    files["System-ru/vorhaventargeticons.ini"] = b"default targets\n"
    if version == "v2":
        files["System-ru/l2.ini"] = b"v2 System-ru/l2.ini\n"
        files["System-eu/engine.dll"] = blob("engine v2", 6 * 4096 + 123)
        files["Sounds/Новый.uax"] = blob("new sound", 3 * 4096 + 7)
        files["SysTextures/Новый.utx"] = blob("new sound", 3 * 4096 + 7)
        del files["System-ru/L2EGuard.dll"]
    return files


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def write_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kw)


def bash(script, *args):
    libs = " ".join(f"source {REPO}/scripts/lib/{n}.sh;" for n in ("common", "tls", "nginx"))
    return subprocess.run(["bash", "-c", libs + script, "bash", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


class Mount:
    """One forgetfs process over BACKING, mounted at BACKING/mnt."""

    def __init__(self, fs, backing, stop_at=0, skip_flush=None, trace=False, fail_flush=0):
        self.point = os.path.join(backing, "mnt")
        os.makedirs(self.point, exist_ok=True)
        cmd = [fs]
        if stop_at:
            cmd += ["--stop-at", str(stop_at)]
        if skip_flush:
            cmd += ["--skip-flush", skip_flush]
        if trace:
            cmd += ["--trace"]
        if fail_flush:
            cmd += ["--fail-flush-at", str(fail_flush)]
        self.proc = subprocess.Popen(cmd + [backing, self.point], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8", errors="replace")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next(20)
        if first != "ready":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"forgetfs did not mount: {first} {self.proc.stderr.read()}")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return ""

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def count(self):
        self.send("count")
        line = self.next(20)
        return int(line.split()[1])

    def lose(self, pattern, seed):
        """Loses power and waits for the mount to go; the file system's report."""
        self.send(f"power {pattern} {seed}")
        report = self.next(60)
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        return report

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if os.path.ismount(self.point):
            subprocess.run(["umount", "-l", self.point], capture_output=True)


def cut(mount, cmd, timeout=120):
    """Runs cmd on the mount until it ends or reaches the stop point (then it
    is killed). Returns (stopped line or None, exit code or None)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = mount.next(0.02)
        if line and line.startswith("stopped"):
            os.kill(proc.pid, signal.SIGKILL)
            mount.send("release")
            proc.wait(timeout=60)
            return line, None
        code = proc.poll()
        if code is not None:
            # A stop that came just as it ended is still a stop.
            line = mount.next(0.05)
            return (line if line and line.startswith("stopped") else None), code
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    raise RuntimeError(f"{cmd[0]} did not end within {timeout}s")


def files_below(root):
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(out)


class Sweep:
    def __init__(self, a):
        self.a = a
        self.work = tempfile.mkdtemp(prefix="kestrova-power-")
        self.nginx = os.path.join(self.work, "nginx")
        self.golden = os.path.join(self.work, "golden")
        self.fresh = os.path.join(self.work, "fresh")
        self.matching = os.path.join(self.work, "matching")
        self.lock = threading.Lock()
        self.failures = []
        self.flushes = {}
        self.calls = {}
        # Recoveries seen after the runs that followed a loss.
        self.recovered = self.set_aside = self.notes = 0
        self.recovery_points = 0

    # ---- setting up: keys, two releases, a launcher build, nginx, a v1 client

    def setup(self):
        w = self.work
        key = os.path.join(w, "updater.key")
        r = run([self.a.tool, "keygen", "--no-passphrase", "--out", key])
        if r.returncode != 0:
            raise RuntimeError(f"keygen: {r.stderr.decode()}")
        self.pub = r.stdout.decode().strip().splitlines()[-1]
        out = {}
        for version in ("v1", "v2"):
            patch = os.path.join(w, "patch-" + version)
            write_tree(patch, release_files(version))
            out[version] = os.path.join(w, "out-" + version)
            cmd = [self.a.tool, "publish", "--key", key, "--release", version]
            if version == "v2":
                cmd += ["--obsolete", "System-ru/L2EGuard.dll=" + sha256(b"guard v1\n")]
            r = run(cmd + [patch, out[version]])
            if r.returncode != 0:
                raise RuntimeError(f"publish {version}: {r.stdout.decode()} {r.stderr.decode()}")
        exe = os.path.join(w, "launcher.exe")
        subprocess.run([sys.executable, os.path.join(REPO, "tests/cli/lib/make_exe.py"), exe, "1.0.9.0",
                        "--size", str(9 * 4096 + 100)], check=True)
        r = run([self.a.tool, "release", "--key", key, "--version", "1.0.9.0", exe, out["v2"]])
        if r.returncode != 0:
            raise RuntimeError(f"release: {r.stdout.decode()} {r.stderr.decode()}")
        self.envelope = {v: read(os.path.join(out[v], "downloads/duskmoore-update/client-manifest.json"))
                         for v in out}
        self.launcher_record = read(os.path.join(out["v2"], "downloads/duskmoore-update/launcher-manifest.json"))
        self.launcher_name = sha256(read(exe)) + ".exe"
        self.launcher_bytes = read(exe)

        self.site = os.path.join(w, "site")
        shutil.copytree(out["v1"], self.site)
        tls = os.path.join(w, "tls")
        # Ports below the kernel's ephemeral range (32768 on), so that no
        # client socket of another test takes one between the check and the
        # bind; another server of the machine may still, hence the tries.
        r = bash('tls_make "$1" >/dev/null 2>&1 && chmod -R a+rX "$2" "$1" && chmod a+x "$3" && mkdir -p "$4" &&'
                 ' for try in 1 2 3; do o=$(free_port $((20000 + RANDOM % 12000))) && c=$(free_port $((o + 1))) &&'
                 ' nginx_start "$4" "$2" "$1" "$o" "$c" >&2 && echo "$o $c" && exit 0; done; exit 1',
                 tls, self.site, w, self.nginx)
        if r.returncode != 0:
            raise RuntimeError(f"nginx did not start: {r.stdout} {r.stderr}")
        origin, cdn = r.stdout.split()
        self.ca = os.path.join(tls, "ca.pem")
        self.base = f"https://localhost:{origin}/"
        self.cdn = f"https://localhost:{cdn}/"

        # A full client with nothing of ours yet (the first check), and the
        # same with v1 installed.
        for golden in (self.fresh, self.golden, self.matching):
            tree = os.path.join(golden, "tree")
            client = os.path.join(tree, CLIENT)
            for folder in MANAGED + ["Maps", "Animations"]:
                os.makedirs(os.path.join(client, folder), exist_ok=True)
            os.makedirs(os.path.join(tree, APPDATA))
            write_tree(client, PLAYER)
        # A client that holds v2 already (unpacked with the patch in it),
        # never checked: its first run only records it as verified.
        write_tree(os.path.join(self.matching, "tree", CLIENT), release_files("v2"))
        r = run(self.update_cmd(os.path.join(self.golden, "tree", CLIENT)))
        if r.returncode != 0:
            raise RuntimeError(f"installing v1: {r.stdout.decode()} {r.stderr.decode()}")
        # From here on the server offers v2 and the launcher build.
        shutil.rmtree(os.path.join(self.site, "downloads"))
        shutil.copytree(os.path.join(out["v2"], "downloads"), os.path.join(self.site, "downloads"))
        subprocess.run(["chmod", "-R", "a+rX", self.site], check=True)
        self.v1_content = release_files("v1")

    def stop(self):
        bash('nginx_stop "$1"', self.nginx)
        if not self.a.keep_work:
            shutil.rmtree(self.work, ignore_errors=True)

    def update_cmd(self, client):
        return [self.a.tool, "update", "--pub", self.pub, "--base", self.base, "--cdn", self.cdn, "--ca", self.ca,
                "--lang", "en", client]

    def verify_cmd(self, client):
        return [self.a.tool, "verify", "--pub", self.pub, "--lang", "en", client]

    # ---- the operations swept, each with its checks

    def op_command(self, kind, point_root):
        client = os.path.join(point_root, CLIENT)
        if kind in UPDATES:
            return self.update_cmd(client)
        if kind == "language":
            return [self.a.probe, "language", client, "en"]
        return [self.a.probe, "launcher", "--pub", self.pub, "--base", self.base, "--cdn", self.cdn, "--ca",
                self.ca, os.path.join(point_root, CACHE)]

    def check_after_loss(self, kind, tree, finished):
        """What must hold on the disk as the loss left it."""
        problems = []
        client = os.path.join(tree, CLIENT)
        for rel, data in PLAYER.items():
            got = read(os.path.join(client, rel))
            if rel == LANGUAGE and kind == "language":
                if got not in (b"ru\n", b"en\n"):
                    problems.append(f"language file is {got!r}, neither the old choice nor the new")
                elif finished and got != b"en\n":
                    problems.append("the language choice written before the loss is gone")
            elif got != data:
                problems.append(f"player file {rel} is {got!r}")
        record = read(os.path.join(client, RECORD))
        if kind in UPDATES:
            before = self.envelope["v1"] if kind in ("update", "edited") else None
            if record not in (before, self.envelope["v2"]):
                problems.append(f"verified record is neither catalog whole ({'missing' if record is None else len(record)} bytes)")
            if finished:
                if record != self.envelope["v2"]:
                    problems.append("the finished run's verified record is gone")
                r = run(self.verify_cmd(client))
                if r.returncode != 0:
                    problems.append("the finished update is no longer verified: " + r.stderr.decode().strip())
        elif record != self.envelope["v1"]:
            problems.append("verified record changed")
        if kind == "launcher":
            cache = os.path.join(tree, CACHE)
            active = read(os.path.join(cache, "active.json"))
            if active not in (None, self.launcher_record):
                problems.append(f"active.json is torn ({len(active)} bytes)")
            if active is not None and read(os.path.join(cache, self.launcher_name)) != self.launcher_bytes:
                problems.append("active.json names a release whose staged build is not whole")
            if finished and active != self.launcher_record:
                problems.append("the hand-over's active.json is gone")
        return problems

    def check_after_rerun(self, kind, tree, code, err):
        problems = []
        client = os.path.join(tree, CLIENT)
        if code != 0:
            problems.append(f"the run after the loss exited {code}: {err.strip()}")
        if kind in UPDATES:
            r = run(self.verify_cmd(client))
            if r.returncode != 0:
                problems.append("not verified after the next run: " + r.stderr.decode().strip())
            if read(os.path.join(client, RECORD)) != self.envelope["v2"]:
                problems.append("verified record is not the v2 catalog")
            for rel, data in PLAYER.items():
                if read(os.path.join(client, rel)) != data:
                    problems.append(f"player file {rel} changed")
            names = os.listdir(client)
            leftovers = [n for n in names if n.startswith(".Kestrova-Updater-prep-") or
                         n == ".Kestrova-Duskmoore-Updater-pending"]
            if leftovers:
                problems.append("left in the root: " + ", ".join(leftovers))
            archives = [os.path.join(client, n) for n in names if n.startswith("Kestrova-Updater-")]
            # The v1 versions of the files v2 replaced or removed are kept.
            # (The player who edited l2.ini took its v1 version away; theirs
            # must be kept instead.)
            previous = {"update": ("System-ru/l2.ini", "System-eu/engine.dll", "System-ru/L2EGuard.dll"),
                        "edited": ("System-eu/engine.dll", "System-ru/L2EGuard.dll")}.get(kind, ())
            for rel in previous:
                want = self.v1_content[rel]
                if not any(read(os.path.join(a, "old", rel)) == want for a in archives):
                    problems.append(f"the previous {rel} is in no archive")
            if kind == "edited" and not any(read(os.path.join(a, "old", EDITED)) == EDIT for a in archives):
                problems.append(f"the player's own {EDITED} is in no archive")
            for a in archives:
                if not os.path.basename(a).startswith("Kestrova-Updater-Recovered-"):
                    continue
                aside = files_below(os.path.join(a, "old"))
                note = read(os.path.join(a, NOTE))
                with self.lock:
                    self.recovered += 1
                    self.set_aside += 1 if aside else 0
                    self.notes += 1 if note else 0
                text = note.decode("utf-8", "replace") if note else ""
                for rel in aside:
                    if rel not in text:
                        problems.append(f"{os.path.basename(a)}/old/{rel} was set aside without a note naming it")
        elif kind == "language":
            if read(os.path.join(client, LANGUAGE)) != b"en\n":
                problems.append("the language choice is not stored after the next try")
        else:
            cache = os.path.join(tree, CACHE)
            if read(os.path.join(cache, "active.json")) != self.launcher_record:
                problems.append("active.json is not the offered release after the next start")
            if read(os.path.join(cache, self.launcher_name)) != self.launcher_bytes:
                problems.append("the staged launcher is not whole after the next start")
        return problems

    # ---- one crash point, one pattern

    def case(self, slot, kind, point, stop, pattern, seed):
        backing = os.path.join(self.work, f"slot-{slot}")
        if os.path.lexists(backing):
            shutil.rmtree(backing)
        shutil.copytree(self.golden_of(kind), backing, symlinks=True)
        tree = os.path.join(backing, "tree")
        mount = Mount(self.a.fs, backing, stop_at=stop, skip_flush=self.a.skip_flush)
        try:
            stopped, code = cut(mount, self.op_command(kind, mount.point))
            report = mount.lose(pattern, seed)
        finally:
            mount.close()
        finished = stopped is None and code == 0
        problems = []
        if stopped is None and code != 0:
            problems.append(f"the run before the loss exited {code}")
        problems += self.check_after_loss(kind, tree, finished)
        if kind == "edited":
            # Before the next start the player puts a file of their own in
            # place of one the update replaces.
            with open(os.path.join(tree, CLIENT, EDITED), "wb") as f:
                f.write(EDIT)
        mount = Mount(self.a.fs, backing)
        try:
            cmd = self.op_command(kind, mount.point)
            r = run(cmd)
            mount.lose("keep", 0)
        finally:
            mount.close()
        problems += self.check_after_rerun(kind, tree, r.returncode, r.stderr.decode("utf-8", "replace"))
        if problems:
            where = stopped.split(" ", 2)[2] if stopped else "after the end"
            with self.lock:
                self.failures.append(f"{kind} point {point} ({where}), {pattern} {seed}: " + "; ".join(problems) +
                                     f" [{report}]")

    # ---- a loss while the next run recovers from the first one

    def cut_and_lose(self, backing, kind, stop, pattern, seed):
        mount = Mount(self.a.fs, backing, stop_at=stop, skip_flush=self.a.skip_flush)
        try:
            stopped, code = cut(mount, self.op_command(kind, mount.point))
            report = mount.lose(pattern, seed)
        finally:
            mount.close()
        return stopped, code, report

    def fresh_slot(self, slot, kind):
        backing = os.path.join(self.work, f"slot-{slot}")
        if os.path.lexists(backing):
            shutil.rmtree(backing)
        shutil.copytree(self.golden_of(kind), backing, symlinks=True)
        return backing

    def recovery_calls(self, slot, point):
        """The calls of the run after an update cut at `point` and a loss of
        everything unsynced, when that run has a pending folder to recover
        (0 when it has none)."""
        backing = self.fresh_slot(slot, "update")
        self.cut_and_lose(backing, "update", point, "drop", 0)
        if not os.path.lexists(os.path.join(backing, "tree", CLIENT, ".Kestrova-Duskmoore-Updater-pending")):
            return 0
        mount = Mount(self.a.fs, backing)
        try:
            run(self.op_command("update", mount.point))
            n = mount.count()
            mount.lose("keep", 0)
        finally:
            mount.close()
        return n

    def nested(self, slot, point, point2, stop2, pattern, seed):
        backing = self.fresh_slot(slot, "update")
        tree = os.path.join(backing, "tree")
        self.cut_and_lose(backing, "update", point, "drop", 0)
        stopped, code, report = self.cut_and_lose(backing, "update", stop2, pattern, seed)
        problems = self.check_after_loss("update", tree, stopped is None and code == 0)
        mount = Mount(self.a.fs, backing)
        try:
            r = run(self.op_command("update", mount.point))
            mount.lose("keep", 0)
        finally:
            mount.close()
        problems += self.check_after_rerun("update", tree, r.returncode, r.stderr.decode("utf-8", "replace"))
        if problems:
            where = stopped.split(" ", 2)[2] if stopped else "after the end"
            with self.lock:
                self.failures.append(f"update point {point}, drop, then its recovering run at point {point2} "
                                     f"({where}), {pattern} {seed}: " + "; ".join(problems) + f" [{report}]")

    def golden_of(self, kind):
        return {"install": self.fresh, "record": self.matching}.get(kind, self.golden)

    def calls_of(self, kind):
        backing = os.path.join(self.work, f"count-{kind}")
        shutil.copytree(self.golden_of(kind), backing, symlinks=True)
        mount = Mount(self.a.fs, backing, trace=True)
        try:
            r = run(self.op_command(kind, mount.point))
            if r.returncode != 0:
                raise RuntimeError(f"{kind} on the mount failed: {r.stdout.decode()} {r.stderr.decode()}")
            n = mount.count()
            mount.lose("keep", 0)
        finally:
            mount.close()
        self.calls[kind] = n
        trace = mount.proc.stderr.read()
        if self.a.trace:
            print(trace, end="")
        shutil.rmtree(backing)
        self.flushes[kind] = sum(1 for line in trace.splitlines() if line.split()[1:2] in (["fsync"], ["fsyncdir"]))
        return n

    def refused(self, slot, kind, flush):
        """The operation's flush number `flush` fails: the operation must say
        so, and the next one must still end well. (Parallel downloads flush
        in no fixed order: which file's flush it is may vary; that it is a
        flush does not.)"""
        backing = os.path.join(self.work, f"slot-{slot}")
        if os.path.lexists(backing):
            shutil.rmtree(backing)
        shutil.copytree(self.golden_of(kind), backing, symlinks=True)
        tree = os.path.join(backing, "tree")
        problems = []
        mount = Mount(self.a.fs, backing, fail_flush=flush)
        try:
            r = run(self.op_command(kind, mount.point))
            mount.lose("keep", 0)
        finally:
            mount.close()
        if r.returncode == 0:
            problems.append("a refused flush was reported as success")
        mount = Mount(self.a.fs, backing)
        try:
            again = run(self.op_command(kind, mount.point))
            mount.lose("keep", 0)
        finally:
            mount.close()
        problems += self.check_after_rerun(kind, tree, again.returncode, again.stderr.decode("utf-8", "replace"))
        if problems:
            with self.lock:
                self.failures.append(f"{kind} flush {flush} refused: " + "; ".join(problems))

    def sweep(self, kinds, seeds):
        patterns = [("keep", 0), ("drop", 0)]
        for s in range(seeds):
            patterns += [("torn", s), ("reorder", s)]
        cases = []
        points = 0
        for kind in kinds:
            calls = self.calls_of(kind)
            # Point calls + 1: the loss comes after a run that finished.
            print(f"{kind}: {calls} file-system calls, {calls + 1} crash points, {len(patterns)} patterns each",
                  flush=True)
            points += calls + 1
            for point in range(1, calls + 2):
                stop = point if point <= calls else 0
                for pattern, s in patterns:
                    seed = s if pattern in ("keep", "drop") else 1000 * point + s
                    cases.append((kind, point, stop, pattern, seed))
        # Every flush refused in turn, where the operation has a result to
        # report (the launcher's cache writes are silent by design).
        refusals = [(kind, n) for kind in kinds if kind not in ("launcher", "edited")
                    for n in range(1, self.flushes[kind] + 1)]
        slots = queue.Queue()
        for i in range(self.a.jobs):
            slots.put(i)

        def one(c):
            slot = slots.get()
            try:
                if c[0] == "refuse":
                    self.refused(slot, c[1], c[2])
                else:
                    self.case(slot, *c)
            except Exception as e:  # a harness failure is a failure of that case
                with self.lock:
                    self.failures.append(f"{c[0]} {c[1:]}: {e}")
            finally:
                slots.put(slot)

        if refusals:
            print(f"refused flushes: {len(refusals)}, one at a time", flush=True)
        with ThreadPoolExecutor(self.a.jobs) as pool:
            list(pool.map(one, cases + [("refuse", k, c) for k, c in refusals]))
        if self.a.long and "update" in kinds:
            self.recovery_sweep(slots)
        return points, len(patterns)

    def recovery_sweep(self, slots):
        """Every cut of the update that leaves a pending folder after a loss
        of everything unsynced; the recovering run that follows is cut at
        each of its calls in turn and loses power again (drop, reorder)."""
        def with_slot(f, *args):
            slot = slots.get()
            try:
                return f(slot, *args)
            except Exception as e:
                with self.lock:
                    self.failures.append(f"recovery {args}: {e}")
                return 0
            finally:
                slots.put(slot)

        firsts = range(1, self.calls["update"] + 1)
        with ThreadPoolExecutor(self.a.jobs) as pool:
            counts = list(pool.map(lambda p: with_slot(self.recovery_calls, p), firsts))
        cases = []
        for point, calls in zip(firsts, counts):
            for point2 in range(1, calls + 2) if calls else ():
                stop2 = point2 if point2 <= calls else 0
                for pattern, seed in (("drop", 0), ("reorder", 7 * point2 + point)):
                    cases.append((point, point2, stop2, pattern, seed))
        pending = sum(1 for c in counts if c)
        print(f"recovery after a loss: {pending} cuts leave a pending folder; their recovering runs have "
              f"{sum(c + 1 for c in counts if c)} crash points, 2 patterns each", flush=True)
        with ThreadPoolExecutor(self.a.jobs) as pool:
            list(pool.map(lambda c: with_slot(self.nested, *c), cases))
        self.recovery_points = sum(c + 1 for c in counts if c)


def model_problems(fs):
    """What forgetfs itself gets wrong about the model, on a few plain
    calls: the sweep means nothing unless a loss takes what it should and
    keeps what was flushed."""
    work = tempfile.mkdtemp(prefix="kestrova-forgetfs-")
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "old"))
    with open(os.path.join(tree, "old", "kept"), "wb") as f:
        f.write(b"before")
    problems = []

    def flush(path, folder=False):
        fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if folder else 0))
        os.fsync(fd)
        os.close(fd)

    def scene(m):
        at = lambda *p: os.path.join(m.point, *p)
        with open(at("synced"), "wb") as f:
            f.write(blob("synced", 3 * 4096))
        flush(at("synced"))
        flush(at("."), True)
        with open(at("unsynced"), "wb") as f:  # name flushed below, data never
            f.write(blob("unsynced", 3 * 4096))
        flush(at("."), True)
        with open(at("synced"), "r+b") as f:  # an unflushed overwrite in place
            f.write(b"X" * 5000)
        os.rename(at("old", "kept"), at("moved"))  # the folder it went to is not flushed
        os.mkdir(at("new"))
        with open(at("new", "inside"), "wb") as f:  # flushed, in a folder that is not
            f.write(b"inside")
        flush(at("new", "inside"))
        flush(at("new"), True)
        os.unlink(at("old", "gone"))

    try:
        with open(os.path.join(tree, "old", "gone"), "wb") as f:
            f.write(b"removed unsynced")
        for pattern in ("drop", "torn", "keep"):
            shutil.rmtree(os.path.join(work, "tree"))
            os.makedirs(os.path.join(tree, "old"))
            for name, data in (("kept", b"before"), ("gone", b"removed unsynced")):
                with open(os.path.join(tree, "old", name), "wb") as f:
                    f.write(data)
            m = Mount(fs, work)
            try:
                scene(m)
                m.lose(pattern, 3)
            finally:
                m.close()
            names = sorted(os.listdir(tree))
            synced = read(os.path.join(tree, "synced"))
            unsynced = read(os.path.join(tree, "unsynced"))
            if pattern == "keep":
                want = ["moved", "new", "old", "synced", "unsynced"]
                if names != want or unsynced != blob("unsynced", 3 * 4096) or synced[:5000] != b"X" * 5000:
                    problems.append(f"keep lost something: {names}")
                continue
            # torn lets a seeded part of the unflushed changes of names survive.
            if pattern == "drop" and names != ["old", "synced", "unsynced"]:
                problems.append(f"drop: names after the loss are {names}")
            if pattern == "drop" and sorted(os.listdir(os.path.join(tree, "old"))) != ["gone", "kept"]:
                problems.append("drop: the unflushed move and removal were not undone")
            if pattern == "drop" and (unsynced != b"" or synced != blob("synced", 3 * 4096)):
                problems.append("drop kept unflushed data")
            if pattern == "torn":
                whole = blob("unsynced", 3 * 4096)
                if unsynced is None or len(unsynced) % 4096 or unsynced != whole[:len(unsynced)]:
                    problems.append("torn kept no 4 KiB prefix of the unflushed data")
    except Exception as e:
        problems.append(f"the model check failed: {e}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return problems


def fuse_unusable(fs):
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    probe = tempfile.mkdtemp(prefix="kestrova-fuse-")
    os.makedirs(os.path.join(probe, "tree"))
    try:
        m = Mount(fs, probe)
        m.lose("keep", 0)
        m.close()
        return None
    except Exception as e:
        return f"forgetfs cannot mount here ({e})"
    finally:
        shutil.rmtree(probe, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--fs", required=True)
    p.add_argument("--probe", required=True)
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--small", action="store_true")
    mode.add_argument("--long", action="store_true")
    mode.add_argument("--seeded-fault", action="store_true")
    p.add_argument("--jobs", type=int, default=min(4, max(1, (os.cpu_count() or 2) // 3)))
    p.add_argument("--keep-work", action="store_true")
    p.add_argument("--trace", action="store_true", help="list the calls of each operation")
    p.add_argument("--kinds", help="the operations swept [all; the small sweep leaves the install out, "
                                   "whose folders the record sweep covers, to stay within two minutes]")
    a = p.parse_args()
    a.skip_flush = ".manifest-" if a.seeded_fault else None

    why = fuse_unusable(a.fs)
    if why:
        print(f"power loss: skipped: {why}")
        return 77
    wrong = model_problems(a.fs)
    if wrong:
        for w in wrong:
            print("FAIL forgetfs: " + w)
        print(f"power loss: 0 crash points, 0 patterns, {len(wrong)} failures")
        return 1
    s = Sweep(a)
    try:
        s.setup()
        if a.seeded_fault:
            kinds = ["update"]
        elif a.kinds:
            kinds = a.kinds.split(",")
        else:
            kinds = ["update", "edited", "record", "language", "launcher"] + (["install"] if a.long else [])
        points, patterns = s.sweep(kinds, 4 if a.long else 1)
    finally:
        s.stop()
    shown = s.failures if not a.seeded_fault else s.failures[:3]
    for f in shown:
        print("FAIL " + f)
    print(f"recoveries: {s.recovered} pending folders rolled back and archived after a loss, "
          f"{s.set_aside} of them with backups left aside, {s.notes} with a recovery note")
    # The last line: the sweep's crash points and patterns; the failures of
    # everything above it (recovering runs and refused flushes included).
    print(f"power loss: {points} crash points, {patterns} patterns, {len(s.failures)} failures")
    if a.seeded_fault:
        if not s.failures:
            print("the sweep did not notice the verified record's flush taken away")
            return 1
        return 0
    return 1 if s.failures else 0


if __name__ == "__main__":
    sys.exit(main())
