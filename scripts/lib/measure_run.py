#!/usr/bin/env python3
"""Runs a command and prints its wall time in seconds, its peak resident set
(KiB, from the kernel at exit) and the peak of its private memory (RssAnon,
KiB, sampled every millisecond): "SECONDS PEAK_RSS PEAK_ANON".

usage: measure_run.py CMD...   (exit status: the command's)
"""
import os
import subprocess
import sys
import time


def anon(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(sys.argv[1:], stdout=null, stderr=subprocess.DEVNULL)
    peak_anon = 0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid == child.pid:
            break
        peak_anon = max(peak_anon, anon(child.pid))
        time.sleep(0.001)
    seconds = time.monotonic() - start
    child.returncode = 0  # reaped above
    print(f"{seconds:.3f} {usage.ru_maxrss} {peak_anon}")
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
