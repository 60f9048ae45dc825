#!/usr/bin/env python3
"""Runs the classic Forth programs in bench/forth on the host build of the v3
VM (v3-forth) and on gforth-fast, checks that both print the same result, and
prints the time of each and their ratio. Start-up time (an empty program) is
subtracted from both; each figure is the best of three runs."""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import time


def run(cmd, stdin_path):
    with open(stdin_path, "rb") as f:
        t0 = time.perf_counter()
        p = subprocess.run(cmd, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return time.perf_counter() - t0, p.stdout.decode("utf-8", "replace")


def best(cmd, path, n=3):
    times, out = [], ""
    for _ in range(n):
        t, out = run(cmd, path)
        times.append(t)
    return min(times), out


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--v3", required=True, help="path of the v3-forth runner")
    ap.add_argument("--gforth", default="gforth-fast")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty.fs")
        open(empty, "w").close()
        v3_cmd = [args.v3, "--plain"]
        gf_cmd = [args.gforth, "-e", "include /dev/stdin bye"]
        v3_base, _ = best(v3_cmd, empty)
        gf_base, _ = best(gf_cmd, empty)
        print("%-10s %12s %12s %8s" % ("program", "v3 (s)", "gforth (s)", "ratio"))
        for src in sorted(glob.glob(os.path.join(here, "forth", "*.fs"))):
            name = os.path.splitext(os.path.basename(src))[0]
            prog = os.path.join(tmp, name + ".fs")
            with open(src) as f, open(prog, "w") as g:
                g.write(strip_comments(f.read()))
            tv, ov = best(v3_cmd, prog)
            tg, og = best(gf_cmd, prog)
            tv, tg = max(tv - v3_base, 1e-6), max(tg - gf_base, 1e-6)
            # The last numbers each system printed are the program's result.
            rv, rg = numbers(ov)[-2:], numbers(og)[-2:]
            same = rv == rg or rv[-1:] == rg[-1:]
            note = "" if same else "  (results differ: v3 %s, gforth %s)" % (rv, rg)
            print("%-10s %12.3f %12.3f %8.1f%s" % (name, tv, tg, tv / tg, note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
