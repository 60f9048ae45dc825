"""Boot text from quillmoth.cfg on the ESP: "system=v3" starts v3 (the boot
disk is no stick); a file holding only a line end counts as absent, so v4
starts as this build's default. The two boots run in parallel."""

import os
import sys
import threading

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line  # noqa: E402

CASES = [
    # (name, quillmoth.cfg bytes, expected system line)
    ("system=v3", b"system=v3\r\n", "System: Quillmoth v3 (system=v3)"),
    ("line end only", b"\r\n", "System: Quillmoth v4 (this build's default)"),
]


def boot(t, name, config, expected):
    try:
        with t.vm(config=config, name=name) as vm:
            t.expect(vm, name + ": command line parsed",
                     exact_line("[CKPT 004] Command line parsed"))
            t.expect(vm, name + ": boot disk is no stick",
                     exact_line("Boot disk: not a TorvelinOS stick"))
            t.expect(vm, name + ": " + expected, exact_line(expected))
    except Exception as e:  # reported as a failed check; the other boot goes on
        t.check(name + ": boot ran", False, "%s: %s" % (type(e).__name__, e))


def body(t):
    # Each thread creates, drives and closes its own QEMU (QEMU dies with the
    # thread that started it).
    threads = [threading.Thread(target=boot, args=(t,) + case) for case in CASES]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


boottest.main(body)
