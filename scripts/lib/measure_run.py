#!/usr/bin/env python3
"""Runs a command and prints its wall time in seconds, its peak resident set
(KiB, from the kernel at exit), the peak of its private memory (RssAnon,
KiB, sampled every millisecond) and of its mapped files (RssFile, KiB, the
same way): "SECONDS PEAK_RSS PEAK_ANON PEAK_FILE".

usage: measure_run.py [--stdout FILE] CMD...   (exit status: the command's;
       its output is discarded, or its standard output kept in FILE)
"""
import os
import subprocess
import sys
import time


def resident(pid):
    out = {"RssAnon:": 0, "RssFile:": 0}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key = line.split(None, 1)[0] if line.strip() else ""
                if key in out:
                    out[key] = int(line.split()[1])
    except OSError:
        pass
    return out["RssAnon:"], out["RssFile:"]


def main():
    args = sys.argv[1:]
    out = os.devnull
    if args[:1] == ["--stdout"]:
        out, args = args[1], args[2:]
    start = time.monotonic()
    with open(out, "wb") as sink:
        child = subprocess.Popen(args, stdout=sink, stderr=subprocess.DEVNULL)
    peak_anon = peak_file = 0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid == child.pid:
            break
        anon, mapped = resident(child.pid)
        peak_anon = max(peak_anon, anon)
        peak_file = max(peak_file, mapped)
        time.sleep(0.001)
    seconds = time.monotonic() - start
    child.returncode = 0  # reaped above
    print(f"{seconds:.3f} {usage.ru_maxrss} {peak_anon} {peak_file}")
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
