#!/usr/bin/env python3
"""Headless start and idle cost of kunde on the direct node.

For each program given (label=path), in turns, ROUNDS times: the time from
the start of the process to its line "Mit Quazeno® verbunden", the resident
memory once it has settled, and its CPU time and wake-ups (voluntary context
switches of all its threads) while it idles. Prints min/median/max of each,
and the ratios of the first program to the others.

  bench/start/start.py [-rounds N] [-idle S] [label=]path ...
"""
import argparse
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LINE = "Mit Quazeno® verbunden".encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def task_stats(pid):
    """CPU seconds and voluntary context switches, summed over all threads."""
    cpu_ns = 0
    switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return cpu_ns / 1e9, switches


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def one_run(path, idle):
    with tempfile.TemporaryDirectory(prefix="kunde-start-") as d:
        port = free_port()
        args = [path, "-nogui", "-code", "123456", "-state", os.path.join(d, "state"),
                "-control", f"direct://127.0.0.1:{port}"]
        env = dict(os.environ, HOME=d, XDG_CACHE_HOME=d, XDG_CONFIG_HOME=d)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        t0 = time.perf_counter()
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            out = b""
            deadline = t0 + 20
            while LINE not in out:
                left = deadline - time.perf_counter()
                if left <= 0 or p.poll() is not None:
                    raise RuntimeError(f"{path}: no connected line; output: {out.decode(errors='replace')}")
                r, _, _ = select.select([p.stdout], [], [], left)
                if r:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    if not chunk:
                        continue
                    out += chunk
            start_ms = (time.perf_counter() - t0) * 1000
            time.sleep(2)  # settle: the first status and log writes are done
            rss = rss_mib(p.pid)
            cpu0, sw0 = task_stats(p.pid)
            time.sleep(idle)
            cpu1, sw1 = task_stats(p.pid)
            return start_ms, rss, (cpu1 - cpu0) / idle * 100, (sw1 - sw0) / idle
        finally:
            p.send_signal(signal.SIGINT)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def spread(xs, fmt):
    return f"{fmt % min(xs)} / {fmt % statistics.median(xs)} / {fmt % max(xs)}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-rounds", type=int, default=3)
    ap.add_argument("-idle", type=float, default=10.0, help="seconds of idling measured per run")
    ap.add_argument("programs", nargs="+")
    a = ap.parse_args()
    progs = []
    for s in a.programs:
        label, _, path = s.rpartition("=")
        progs.append((label or path, path))
    res = {label: [] for label, _ in progs}
    for r in range(a.rounds):
        # Turns rotate, so that no program always runs first after a pause.
        order = progs[r % len(progs):] + progs[:r % len(progs)]
        for label, path in order:
            res[label].append(one_run(path, a.idle))
    print(f"Headless start on the direct node, {a.rounds} rounds interleaved, min / median / max")
    for label, _ in progs:
        rs = res[label]
        print(f"  {label}")
        print(f"    start to connected line  {spread([x[0] for x in rs], '%.1f')} ms")
        print(f"    idle resident memory     {spread([x[1] for x in rs], '%.1f')} MiB")
        print(f"    idle CPU                 {spread([x[2] for x in rs], '%.3f')} % of a core")
        print(f"    idle wake-ups            {spread([x[3] for x in rs], '%.1f')} /s")
    if len(progs) > 1:
        base = progs[0][0]
        for label, _ in progs[1:]:
            ratios = [a[0] / b[0] for a, b in zip(res[base], res[label])]
            mem = [a[1] / b[1] for a, b in zip(res[base], res[label])]
            print(f"  {base} ÷ {label}: start {spread(ratios, '%.2f')}, memory {spread(mem, '%.2f')}")


if __name__ == "__main__":
    sys.exit(main())
