#!/usr/bin/env python3
"""Runs the classic Forth programs in bench/forth on the host build of the v3
VM (v3-forth) and on gforth-fast, checks that both print the same result, and
prints v3/gforth-fast time ratios with the Stadium's word patrons on (the
system as it runs) and off, the v3 VM's executed words per second, each with
the adaptive engine on (as the system runs it) and off, and the time of each
program with the engine on over its time with the engine off. With
--heartbeat it also prints the cost of one heartbeat chain on Hera after the
start-up (v3-heartbeat): time natively, instructions under callgrind.

The machine may be shared, so every run is pinned to one CPU with taskset,
the systems take turns (gforth, v3 patrons on, v3 patrons off, the same with
the engine off, again ...), each figure is the median of the runs' CPU times
(user + system) less the median of an empty program's, and the spread
(slowest run over fastest) is printed with it."""

import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def cpu_time(cmd, stdin_path):
    """CPU seconds (user + system) of one run, and its output."""
    with open(stdin_path, "rb") as f:
        p = subprocess.Popen(cmd, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = status
    return usage.ru_utime + usage.ru_stime, out.decode("utf-8", "replace")


def idlest_cpu(cpus):
    """The allowed CPU that was busy least over half a second."""
    def sample():
        d = {}
        with open("/proc/stat") as f:
            for ln in f:
                p = ln.split()
                if p[0].startswith("cpu") and p[0] != "cpu":
                    d[int(p[0][3:])] = list(map(int, p[1:]))
        return d
    try:
        a = sample()
        time.sleep(0.5)
        b = sample()
    except OSError:
        return cpus[-1]
    def busy(c):
        tot = sum(b[c]) - sum(a[c])
        idle = (b[c][3] + b[c][4]) - (a[c][3] + a[c][4])
        return (tot - idle) / tot if tot else 1.0
    return min((c for c in cpus if c in a and c in b), key=busy, default=cpus[-1])


def numbers(text):
    return re.findall(r"-?\d+", text)


def strip_comments(src):
    """The programs without their comments, so they need no comment words."""
    out = []
    for ln in src.splitlines():
        ln = re.sub(r"(^|\s)\\(\s.*)?$", "", ln)
        ln = re.sub(r"(^|\s)\( [^)]*\)", " ", ln)
        out.append(ln)
    return "\n".join(out) + "\n"


def words_executed(text):
    m = re.search(r"words executed: (\d+)", text)
    return int(m.group(1)) if m else 0


def heartbeat_cost(tool, pin):
    """The heartbeat line: v3-heartbeat's time natively and, when valgrind is
    there, the instructions callgrind collects inside vm_heartbeat_tick."""
    try:
        out = subprocess.run(pin + [tool], capture_output=True, text=True, timeout=300).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        return "heartbeat chain: not measured (%s)" % e
    m = re.search(r"entries (\d+) heartbeats (\d+) ns/heartbeat ([\d.]+)", out)
    if not m:
        return "heartbeat chain: not measured (%s)" % out.strip()[:200]
    entries, ns = int(m.group(1)), float(m.group(3))
    instr = "instructions not measured (no valgrind)"
    if shutil.which("valgrind"):
        ticks = 2000
        with tempfile.TemporaryDirectory() as tmp:
            cg = os.path.join(tmp, "cg.out")
            subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=vm_heartbeat_tick*",
                            "--callgrind-out-file=" + cg, tool, "--ticks", str(ticks), "--batches", "1"],
                           capture_output=True, timeout=600)
            try:
                with open(cg) as f:
                    total = next(int(ln.split()[1]) for ln in f if ln.startswith("summary:"))
                instr = "%.0f instructions" % (total / ticks)
            except (OSError, StopIteration, ValueError):
                instr = "instructions not measured (callgrind failed)"
    return ("heartbeat chain (vm_heartbeat_tick on Hera after the start-up, %d entries): %.1f ns, %s "
            "per heartbeat" % (entries, ns, instr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--v3", required=True, help="path of the v3-forth runner")
    ap.add_argument("--gforth", default="gforth-fast")
    ap.add_argument("--runs", type=int, default=5, help="runs of each system per program")
    ap.add_argument("--cpu", type=int, default=None, help="CPU to pin to (default: the idlest one allowed)")
    ap.add_argument("--v3-flag", action="append", default=[], help="extra flag for every v3 run")
    ap.add_argument("--engine", choices=("both", "on", "off"), default="both",
                    help="runs with the adaptive engine on, off, or both (default)")
    ap.add_argument("--heartbeat", default=None, help="path of v3-heartbeat: also the heartbeat chain's cost")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))

    cpus = sorted(os.sched_getaffinity(0))
    cpu = args.cpu if args.cpu is not None else idlest_cpu(cpus)
    pin = ["taskset", "-c", str(cpu)] if shutil.which("taskset") else []
    systems = {"gforth": pin + [args.gforth, "-e", "include /dev/stdin bye"]}
    engines = {"both": ("on", "off"), "on": ("on",), "off": ("off",)}[args.engine]
    for e in engines:
        extra = args.v3_flag + (["--engine-off"] if e == "off" else [])
        systems["v3 on " + e] = pin + [args.v3, "--plain", "--patrons", "--stats"] + extra
        systems["v3 off " + e] = pin + [args.v3, "--plain", "--stats"] + extra

    def measure(path):
        times = {k: [] for k in systems}
        outs = {}
        for _ in range(args.runs):
            for name, cmd in systems.items():
                t, out = cpu_time(cmd, path)
                times[name].append(t)
                outs[name] = out
        return {k: statistics.median(v) for k, v in times.items()}, times, outs

    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty.fs")
        open(empty, "w").close()
        base, _, _ = measure(empty)
        rows = []
        for src in sorted(glob.glob(os.path.join(here, "forth", "*.fs"))):
            name = os.path.splitext(os.path.basename(src))[0]
            prog = os.path.join(tmp, name + ".fs")
            with open(src) as f, open(prog, "w") as g:
                g.write(strip_comments(f.read()))
            med, times, outs = measure(prog)
            t = {k: max(med[k] - base[k], 1e-6) for k in med}
            # The last numbers each system printed are the program's result.
            rg = numbers(outs["gforth"].replace("words executed", ""))[-2:]
            notes = []
            for k in systems:
                if k == "gforth":
                    continue
                text = outs[k]
                body = text[:text.rfind("words executed")] if "words executed" in text else text
                rv = numbers(body)[-2:]
                if not (rv == rg or rv[-1:] == rg[-1:]):
                    notes.append("%s result %s, gforth %s" % (k, rv, rg))
            words = words_executed(outs["v3 on " + engines[0]])
            spread = max(max(v) / max(min(v), 1e-6) for v in times.values())
            rows.append((name, t, words, spread, notes))

    print("pinned to CPU %d, %d alternating runs per system, medians of CPU time less start-up" % (cpu, args.runs))
    titles = {"on": "engine on (as the system runs it)", "off": "engine off"}
    for e in engines:
        print("%s:" % titles[e])
        print("%-8s %9s %9s %9s %8s %8s %14s %14s %7s" %
              ("program", "gforth s", "v3 on s", "v3 off s", "on/gf", "off/gf", "words/s on", "words/s off",
               "spread"))
        for name, t, words, spread, notes in rows:
            on, off = t["v3 on " + e], t["v3 off " + e]
            print("%-8s %9.3f %9.3f %9.3f %8.2f %8.2f %14.0f %14.0f %6.2fx%s" %
                  (name, t["gforth"], on, off, on / t["gforth"], off / t["gforth"], words / on, words / off, spread,
                   ("  (" + "; ".join(notes) + ")") if notes else ""))
    if len(engines) == 2:
        print("engine on / engine off (the same program's time):")
        print("%-8s %11s %11s" % ("program", "patrons on", "patrons off"))
        for name, t, _, _, _ in rows:
            print("%-8s %11.2f %11.2f" % (name, t["v3 on on"] / t["v3 on off"], t["v3 off on"] / t["v3 off off"]))
    if args.heartbeat:
        print(heartbeat_cost(args.heartbeat, pin))
    return 0


if __name__ == "__main__":
    sys.exit(main())
