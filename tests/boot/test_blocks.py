"""Blocks and strings at Hera's console in QEMU: a block changed in the
window and UPDATEd shows in LIST and LOADs, THRU loads in ascending order,
the RAM drive above the RAM blocks is reachable, and the string words answer
at the console as they do on the host."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = "ok> "


def ask(t, vm, name, text, patterns):
    vm.expect(PROMPT)
    vm.send_line(text)
    for p in patterns:
        t.expect(vm, name, p)


def put_block(n, text):
    # ( a n b ) SWAP CMOVE copies the text into the window buffer of block n.
    return 'S" %s" %d BLOCK SWAP CMOVE UPDATE' % (text, n)


def body(t):
    with t.vm(config=b"system=v3\r\n") as vm:
        t.expect(vm, "prompt", r"ok> ")
        vm.send_line("")
        ask(t, vm, "change block 7", put_block(7, "1 2 + ."), [exact_line(" ok")])
        ask(t, vm, "LIST shows the change", "7 LIST", [line(r".*1 2 \+ \..*"), exact_line(" ok")])
        ask(t, vm, "LOAD runs it", "7 LOAD", [exact_line("3  ok")])
        for n, code in [(3, 65), (4, 66), (5, 67)]:
            ask(t, vm, "fill block %d" % n, put_block(n, "%d EMIT" % code), [exact_line(" ok")])
        ask(t, vm, "5 3 THRU loads 3, 4, 5 in order", "5 3 THRU", [exact_line("ABC ok")])
        ask(t, vm, "block 0 is refused", "0 BLOCK", [exact_line(" ERROR")])
        ask(t, vm, "the RAM drive above the RAM blocks", put_block(3071, "7 7 * .") + " 3071 LOAD",
            [exact_line("49  ok")])
        ask(t, vm, "FLUSH", "FLUSH", [exact_line(" ok")])
        ask(t, vm, 'S" hello" .', 'S" hello" .', [exact_line("5  ok")])
        ask(t, vm, "COMPARE equal", 'S" abc" S" abc" COMPARE .', [exact_line("0  ok")])
        ask(t, vm, "COMPARE less", 'S" abc" S" abd" COMPARE .', [exact_line("-1  ok")])
        ask(t, vm, "still serving", "1 2 + .", [exact_line("3  ok")])


boottest.main(body)
