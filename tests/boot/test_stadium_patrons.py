"""The Stadium's block and opcode patrons at the console in QEMU.

v3 boot: Hera's STADIUM words watch a block patron. A cell admitted and
evicted at once is the free head, so the next new patron lands on it:
1234 BLOCK puts block 1234 there with 2048 heat drawn from the reservoir.
Evicting that cell dispatches MIGRATE for LBN 1234 (the flush, seen in the
debug log). Hera cannot evict, nor read, a patron cell of Zizode's; Zizode
can.

v4 boot: the start-up reports Hera's node's opcode patrons from the feed
before the first prompt."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "
DEBUG, INFO = 4, 2


def tagged(vm_name, pattern):
    return r"(?m)^\[(?:[^\]\n@]+@)?%s\] %s\n" % (vm_name, pattern)


def v3_boot(t):
    with t.vm(config=b"system=v3\r\n", timeout=120) as vm:
        t.expect(vm, "the console opens", exact_line("Quillmoth CLI"))
        # The words between the eviction and the block's admission run once
        # first, so that none of them is a new word patron taking the free
        # head. The pushed heat keeps the reservoir above the draw floor.
        t.ask(vm, "warm-up",
              "0 0 3 STADIUM-ADMIT DUP STADIUM-EVICT DROP DROP 1233 BLOCK DROP 200000 STADIUM-RES-PUSH %d LOG-LEVEL! 7 ." % INFO,
              [exact_line("7  ok")])
        r = t.ask(vm, "a block patron on the freed cell",
                  "0 0 3 STADIUM-ADMIT DUP STADIUM-EVICT 1234 BLOCK DROP OVER STADIUM-HEAT@ ROT DUP CONSTANT BC . . .",
                  [line(r"(\d+) 2048 -1  ok")])
        cell = r[0].group(1) if r and r[0] else None
        t.ask(vm, "UPDATE touches the block in SCR", "1234 BLOCK DROP UPDATE SCR @ .", [exact_line("1234  ok")])
        # Debug lines are staged for Artemis as held messages, which take
        # free cells of Hera's: the eviction comes last.
        r = t.ask(vm, "evicting it flushes block 1234",
                  "BC %d LOG-LEVEL! STADIUM-EVICT %d LOG-LEVEL! ." % (DEBUG, INFO),
                  [line(r".*Stadium: dispatch cell=(\d+) behaviour=MIGRATE lbn=1234"), line(r"-1  ok")])
        if cell and r and r[0]:
            t.check("the MIGRATE patron was that cell", r[0].group(1) == cell, r[0].group(1))
        # Zizode keeps its own copy of the cell it admitted.
        t.ask(vm, "Hera can neither evict nor read Zizode's patron",
              'S" 0 700 3 STADIUM-ADMIT DUP" S" Zizode" VM-CALL DUP STADIUM-EVICT SWAP STADIUM-HEAT@ . .',
              [exact_line("0 0  ok")])
        t.ask(vm, "Zizode reads and evicts it",
              'S" DUP STADIUM-HEAT@ . STADIUM-EVICT ." S" Zizode" VM-EXEC', [tagged("Zizode", r"700 -1  ok")])
        t.ask(vm, "Hera goes on", "4 5 + .", [exact_line("9  ok")])


def v4_boot(t):
    with t.vm(timeout=120) as vm:
        m = t.expect(vm, "the opcode patrons of Hera's node",
                     line(r"Stadium opcodes: (\d+) resident, hottest opcode (\d+)"))
        if m:
            t.check("some opcodes are patrons", 1 <= int(m.group(1)) <= 32, m.group(1))
            t.check("the hottest is an opcode", int(m.group(2)) < 32, m.group(2))
        t.expect(vm, "the word patrons follow", line(r"Stadium words: promotions=\d+ evictions=\d+"))
        t.expect(vm, "the prompt", PROMPT)


def body(t):
    v3_boot(t)
    v4_boot(t)


boottest.main(body)
