#!/usr/bin/env python3
"""Checks the rooms of the tree against what the build declares.

1. An include of a header whose room the including room does not declare
   fails to compile, and a declared one compiles: probes are compiled with
   each probed room's own include roots (<build>/rooms/<room>.roots).
2. No source escapes its room through a relative include ("../").
3. Every portable source lies in a folder some room builds, so a new folder
   cannot be left out of the build silently.
"""
import argparse, os, re, subprocess, sys, tempfile

# (room, header it includes, compiles?)
PROBES = [
    ("v4_mesh", "mesh/node.h", True),
    ("v4_mesh", "drevalcore/rt/types.h", False),
    ("v4_mesh", "drevalcore/console/console.h", False),
    ("v4_mesh", "forth/vm.h", False),
    ("forth", "forth/vm.h", True),
    ("forth", "drevalcore/vm/zedaru/kernel_zedaru.h", False),
    ("forth", "drevalcore/vm/fleet/vm_registry.h", False),
    ("forth", "drevalcore/usb/xhci.h", False),
    ("block", "drevalcore/block/blk_cache.h", True),
    ("block", "drevalcore/usb/xhci.h", False),
    ("block", "forth/vm.h", False),
    ("crypto", "drevalcore/crypto/sha512.h", True),
    ("crypto", "drevalcore/block/gpt.h", False),
    ("usb", "drevalcore/pci/pci.h", True),
]

PORTABLE_TOPS = ["src", "v3/src", "v4/src"]


def compiles(cxx, roots_file, header):
    roots = [r for r in open(roots_file).read().split("\n") if r]
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write('#include "%s"\n' % header)
        probe = f.name
    try:
        cmd = [cxx, "-std=c++20", "-fsyntax-only", "-DDREVALCORE_HOST=1"] + ["-I" + r for r in roots] + [probe]
        return subprocess.run(cmd, capture_output=True).returncode == 0
    finally:
        os.unlink(probe)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--rooms", required=True, help="the build tree's rooms folder")
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    failures = []

    for room, header, ok in PROBES:
        roots = os.path.join(a.rooms, room + ".roots")
        if not os.path.exists(roots):
            failures.append("no include roots for room %s" % room)
            continue
        if compiles(a.cxx, roots, header) != ok:
            failures.append("room %s including %s: expected %s" % (room, header, "success" if ok else "failure"))

    built = set()
    for line in open(os.path.join(a.rooms, "rooms.txt")):
        for folders in line.split()[1:]:
            built.update(folders.split(";"))  # a room of several folders lists them as a CMake list
    include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for top in PORTABLE_TOPS:
        for dp, _, files in os.walk(os.path.join(a.source, top)):
            rel = os.path.relpath(dp, a.source)
            for name in files:
                path = os.path.join(rel, name)
                if not name.endswith((".cpp", ".h")):
                    continue
                for n, text in enumerate(open(os.path.join(a.source, path), errors="replace"), 1):
                    m = include_re.match(text)
                    if m and ".." in m.group(1).split("/"):
                        failures.append("%s:%d includes through '..': %s" % (path, n, m.group(1)))
                if name.endswith(".cpp") and "/arch/aarch64" not in path and rel not in built:
                    failures.append("%s is in no room's folder" % path)

    for f in failures:
        print("rooms: " + f)
    print("rooms: %d probes, %d failures" % (len(PROBES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
