#!/usr/bin/env python3
"""Boot times in QEMU, one run, two boots one after the other on the same
machine: the default boot (v4: the ROM assembles the node system, Hera's
bring-up, the v4 POST, the prompt) and a boot with the boot text "system=v3"
(the v3 prompt beside it).

The v4 start prints no guest time stamps (its log lines carry the counter,
but none is printed during the bring-up at the default log level), so every
figure here is host wall-clock time between the serial lines, taken as they
arrive. Under QEMU's TCG the guest's counter follows host time, so these are
the guest's times to within the serial line's latency.

Reports, for v4: from "Quillmoth v4: Hera, born in the kernel's fabric" to
the v4 prompt, to the end of the ROM assembly ("PARITY:V4_ROM"), and the
POST (from the last host capsule's line to "PARITY:V4_POST"), the time from
the kernel's entry ("UEFI BootServices: EXITED") to the prompt for both
systems, and the difference against the goal (the v4 prompt within 5 s of
the v3 prompt's time; the POST within 2 s).

Never fails the make target: a missing image or QEMU, or a boot that does
not reach its prompt, is reported as not measured."""

import argparse
import os
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))

from qemu import HarnessError, QemuVM, exact_line, line  # noqa: E402

PROMPT = r"ok> "
KERNEL = exact_line("UEFI BootServices: EXITED")
V4_START = exact_line("Quillmoth v4: Hera, born in the kernel's fabric")
V4_ROM = line(r"PARITY:V4_ROM words=\d+ .*")
POST_START = line(r"PARITY:V4_CAPSULE name=v4:physics\.4th .*")  # the last capsule before the seal and POST
POST_END = line(r"PARITY:V4_POST tests=(\d+) pass=(\d+) fail=(\d+)")
V4_GOAL = 5.0
POST_GOAL = 2.0


def boot(image, config, marks, timeout):
    """Times (seconds from QEMU's start) at which each mark had arrived."""
    times = {}
    matches = {}
    with QemuVM(image, config=config, timeout=timeout) as vm:
        for name, pattern in marks:
            m = vm.expect(pattern, timeout)
            times[name] = vm.time_of(m.end() - 1)
            matches[name] = m
    return times, matches


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--timeout", type=float, default=240.0)
    a = ap.parse_args()
    print("v4 boot times in QEMU (host wall-clock between serial lines):")
    if not os.path.exists(a.image):
        print("  not measured: no image at %s (make image)" % a.image)
        return 0
    if not shutil.which("qemu-system-aarch64"):
        print("  not measured: qemu-system-aarch64 is not installed")
        return 0
    try:
        v4, m4 = boot(a.image, None, [("kernel", KERNEL), ("start", V4_START), ("rom", V4_ROM),
                                      ("post_start", POST_START), ("post_end", POST_END),
                                      ("prompt", PROMPT)], a.timeout)
        v3, _ = boot(a.image, b"system=v3\r\n", [("kernel", KERNEL), ("prompt", PROMPT)], a.timeout)
    except HarnessError as e:
        print("  not measured: a boot did not reach its prompt: %s" % str(e).split("\n", 1)[0])
        return 0
    post = m4["post_end"]
    v4_prompt = v4["prompt"] - v4["kernel"]
    v3_prompt = v3["prompt"] - v3["kernel"]
    post_s = v4["post_end"] - v4["post_start"]
    print("  v4: \"Quillmoth v4\" to the prompt      %6.2f s" % (v4["prompt"] - v4["start"]))
    print("  v4:   of which the ROM assembly       %6.2f s" % (v4["rom"] - v4["start"]))
    print("  v4:   of which the POST (%s cases)   %6.2f s  (goal %.0f s: %s)"
          % (post.group(1), post_s, POST_GOAL, "met" if post_s <= POST_GOAL else "missed"))
    print("  v4: kernel entry to the v4 prompt     %6.2f s" % v4_prompt)
    print("  v3: kernel entry to the v3 prompt     %6.2f s" % v3_prompt)
    d = v4_prompt - v3_prompt
    print("  v4 prompt after the v3 prompt's time  %6.2f s  (goal %.0f s: %s)"
          % (d, V4_GOAL, "met" if d <= V4_GOAL else "missed"))
    print("  from QEMU's start: v4 prompt %.2f s, v3 prompt %.2f s" % (v4["prompt"], v3["prompt"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
