"""mkcapsule over small capsule folders: a manifest entry without a source
fails the run and leaves no unit behind (leaving it out would shift every
later index); so do two capsules sharing a block, a v3 block outside the RAM
drive and a block text above 1024 bytes; a good folder gives a unit with
every capsule in manifest order, the generated documents included."""

import argparse
import os
import subprocess
import sys
import tempfile


def run(tool, root, names, extra=()):
    with open(os.path.join(root, "manifest"), "w") as f:
        f.write("# test\n" + "".join(n + "\n" for n in names))
    out = os.path.join(root, "out.cpp")
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([tool, "--manifest", os.path.join(root, "manifest"), "--root", root] + list(extra) +
                       ["--out", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr, (open(out).read() if os.path.exists(out) else None)


def write(root, name, text):
    path = os.path.join(root, *name.split(":"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mkcapsule", required=True)
    tool = ap.parse_args().mkcapsule
    failures = []

    def check(what, cond, detail):
        print("%s: %s" % ("PASS" if cond else "FAIL", what))
        if not cond:
            failures.append(what)
            print(detail)

    with tempfile.TemporaryDirectory() as root:
        write(root, "a.4th", "Says what it is.\nBlock 2200\n1 DROP\n")
        write(root, "dir:b.md", "# b\n")
        write(root, "v4:c.4th", "Block 2200\n1 DROP\n")  # the v4 space is its own
        good = ["a.4th", "dir:b.md", "gone.4th", "v4:c.4th", "MAP.md", "AUTO.md"]
        gen = ["--generated", "MAP.md=blockmap", "--generated", "AUTO.md=manifest"]

        rc, text, unit = run(tool, root, good, gen)
        check("a missing source fails the run", rc != 0, text)
        check("the message names the missing capsule", "have no source" in text and "gone.4th" in text, text)
        check("no unit is left behind", unit is None, unit)

        write(root, "gone.4th", "\nBlock 2201\n2 DROP\n")
        rc, text, unit = run(tool, root, good, gen)
        check("a complete folder builds", rc == 0 and unit is not None, text)
        if unit:
            order = [unit.find("},  // " + n + "\n") for n in good]
            check("every capsule is in the unit in manifest order", all(o > 0 for o in order) and order == sorted(order),
                  str(order))
            check("the count is the manifest's", "constexpr uint32_t COUNT = 6;" in unit, unit[:400])

        write(root, "gone.4th", "Block 2200\n2 DROP\n")
        rc, text, _ = run(tool, root, good, gen)
        check("two capsules on one block fail", rc != 0 and "2200 is used by both a.4th and gone.4th" in text, text)

        write(root, "gone.4th", "Scratch blocks: 2199..2200\nBlock 2300\n")
        rc, text, _ = run(tool, root, good, gen)
        check("a scratch block counts as used", rc != 0 and "2200 is used by both" in text, text)

        write(root, "gone.4th", "Block 4986\n")
        rc, text, _ = run(tool, root, good, gen)
        check("a v3 block outside the RAM drive fails", rc != 0 and "4986 lies outside 2048..3071" in text, text)

        write(root, "gone.4th", "Block 2300\n" + "1 DROP\n" * 147)
        rc, text, _ = run(tool, root, good, gen)
        check("a block text above 1024 bytes fails", rc != 0 and "above 1024" in text, text)

    print("mkcapsule: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
