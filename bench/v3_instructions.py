#!/usr/bin/env python3
"""Instructions per executed word of the v3 VM (v3-forth) under callgrind, for
the programs in bench/forth scaled down (callgrind runs some 50 times slower
than native), with the adaptive engine off, with it on and the learner's
flags held at one arm (--arm: 0 no window or decay, 8 decay, 16 window, 24
both), and with it on as the system runs it (the learner picking the arms).
Each figure is (instructions of the program - instructions of an empty
input) / (words executed by the program - by the empty input); the heartbeat
chain's share (every 256 words) is in it.

    bench/v3_instructions.py --v3 build/bench/v3-forth [--patrons] [--arm 24 ...]"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forth_vs_gforth import strip_comments  # noqa: E402

# The repeat counts of the programs, scaled down: (pattern, replacement).
SCALE = {
    "bubble": (r"10 SORTS", "1 SORTS"),
    "fib": (r"1000000 FIBS", "20000 FIBS"),
    "loops": (r"60000 NESTED", "2000 NESTED"),
    "sieve": (r"900 SIEVE", "20 SIEVE"),
}


def run(cmd, path, tmp):
    cg = os.path.join(tmp, "cg.out")
    with open(path, "rb") as f:
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg] + cmd, stdin=f,
                           capture_output=True, timeout=3600)
    out = p.stdout.decode("utf-8", "replace")
    m = re.search(r"words executed: (\d+)", out)
    with open(cg) as f:
        total = next(int(ln.split()[1]) for ln in f if ln.startswith("summary:"))
    return total, int(m.group(1)) if m else 0, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--v3", required=True)
    ap.add_argument("--patrons", action="store_true", help="word patrons on (the system as it runs)")
    ap.add_argument("--arm", type=int, action="append", default=None, help="held arms (default 24)")
    ap.add_argument("--programs", default="bubble,fib,loops,sieve")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    arms = args.arm if args.arm else [24]
    base = [args.v3, "--plain", "--stats"] + (["--patrons"] if args.patrons else [])
    configs = [("engine off", ["--engine-off"])] + [("arm %d" % a, ["--arm", str(a)]) for a in arms] + \
              [("learner", [])]
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty.fs")
        open(empty, "w").close()
        zero = {name: run(base + extra, empty, tmp)[:2] for name, extra in configs}
        print("instructions per executed word (callgrind), patrons %s" % ("on" if args.patrons else "off"))
        print("%-8s" % "program" + "".join("%12s" % name for name, _ in configs) +
              "".join("%12s" % ("%s/off" % name.replace("engine ", "")) for name, _ in configs[1:]))
        for name in args.programs.split(","):
            src = os.path.join(here, "forth", name + ".fs")
            with open(src) as f:
                text = strip_comments(f.read())
            pat, rep = SCALE[name]
            text = re.sub(pat, rep, text)
            prog = os.path.join(tmp, name + ".fs")
            with open(prog, "w") as g:
                g.write(text)
            per = {}
            for cname, extra in configs:
                total, words, _ = run(base + extra, prog, tmp)
                z_total, z_words = zero[cname]
                per[cname] = (total - z_total) / max(words - z_words, 1)
            off = per["engine off"]
            print("%-8s" % name + "".join("%12.1f" % per[c] for c, _ in configs) +
                  "".join("%12.2f" % (per[c] / off) for c, _ in configs[1:]))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
