"""The inference words typed at Hera's console in QEMU: the array check of
Q.VARIANCE at the end of VM memory (one cell accepted, two out of bounds, no
cells a bad reference) and for a cell count whose byte size wraps 64 bits
(refused, and the console keeps serving); variance, decay slope and window
width of arrays made at the console; one inference run on demand and the
fetches of its outputs, in their ranges."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

ERROR_LOG = r"\[ROZAZ\]\[ERROR\] \[VURUDID: \d+\] "


def refused(t, vm, name, text, message):
    """A refused array: the ERROR line, " ERROR", and the 0 pushed for it."""
    t.ask(vm, name, text, [line(ERROR_LOG + message), exact_line(" ERROR")])
    t.ask(vm, name + ": 0 pushed", "DECIMAL .", [exact_line("0  ok")])


def body(t):
    with t.vm(config=b"system=v3\r\n", timeout=90) as vm:
        t.expect(vm, "the console opens", exact_line("Quillmoth CLI"))
        t.ask(vm, "the last cell of VM memory", "HEX 4FFFF8 1 Q.VARIANCE . DECIMAL", [exact_line("0  ok")])
        refused(t, vm, "two cells from the last one", "HEX 4FFFF8 2 Q.VARIANCE DECIMAL",
                r"inference: array reference out of bounds \(addr=5242872 u=2\)")
        refused(t, vm, "no cells", "0 0 Q.VARIANCE", r"inference: bad array reference \(addr=0 u=0\)")
        refused(t, vm, "a negative count", "100 -3 INFER-DECAY-SLOPE",
                r"inference: bad array reference \(addr=100 u=-3\)")
        refused(t, vm, "an address past the end", "HEX 500000 1 INFER-WINDOW-WIDTH",
                r"inference: bad array reference \(addr=5242880 u=1\)")
        # 8 x 2^61 wraps to 0 (and 8 x (2^61 + 1) to 8): the read must still be
        # refused. The logger keeps 63 characters of the line.
        refused(t, vm, "a count whose byte size wraps", "0 2305843009213693952 Q.VARIANCE",
                r"inference: array reference out of bounds \(addr=0 u=23058430092.*")
        refused(t, vm, "a count whose byte size wraps to 8", "0 2305843009213693953 INFER-DECAY-SLOPE",
                r"inference: array reference out of bounds \(addr=0 u=23058430092.*")
        t.ask(vm, "still serving after the refusals", "1 2 + . DEPTH .", [exact_line("3 0  ok")])

        for name, text, answer in [
            ("variance of 0 and 2", "CREATE IV 0 , 2 , IV 2 Q.VARIANCE .", "65536  ok"),
            ("variance of equal cells", "CREATE IE 5 , 5 , 5 , 5 , IE 4 Q.VARIANCE .", "0  ok"),
            ("decay slope of doubling heats", "CREATE ID 65536 , 131072 , ID 2 INFER-DECAY-SLOPE .", "45426  ok"),
            ("slope of heats below 1.0", "CREATE IS 10 , 900 , 65535 , IS 3 INFER-DECAY-SLOPE .", "0  ok"),
            ("window of 300 cells", "0 300 INFER-WINDOW-WIDTH .", "300  ok"),
            ("window of all VM memory", "0 655360 INFER-WINDOW-WIDTH 256 4097 WITHIN .", "-1  ok"),
            ("INFER-RUN leaves the stack", "DEPTH INFER-RUN DEPTH SWAP - .", "1  ok"),
            ("the early-exit flag", "INFER-EARLY-EXIT@ 2 U< .", "-1  ok"),
            ("the fit quality", "INFER-FIT@ DUP 0= SWAP 52429 = OR .", "-1  ok"),
            ("the window", "INFER-WINDOW@ 4097 U< .", "-1  ok"),
            ("the variance and slope", "INFER-VARIANCE@ INFER-DECAY@ DEPTH . 2DROP", "2  ok"),
            ("window diversity", "WINDOW-DIVERSITY 4096 U< .", "-1  ok"),
        ]:
            t.ask(vm, name, text, [exact_line(answer)])
        # After a busy stretch the words answer as before.
        t.ask(vm, "a busy loop", ": SPIN 0 DO I DROP LOOP ; 300000 SPIN 7 .", [exact_line("7  ok")])
        t.ask(vm, "a run after it", "INFER-RUN INFER-EARLY-EXIT@ 2 U< INFER-FIT@ 65537 U< AND .",
              [exact_line("-1  ok")])


boottest.main(body)
