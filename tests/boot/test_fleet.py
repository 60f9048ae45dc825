"""The v3 fleet at Hera's console in QEMU: Zizode and Artemis are born at
start-up from their capsules; Hera runs command lines in them with VM-EXEC
(their output under their own line tag) and takes a result back with
VM-CALL; an error in the target is reported as the target's; BIRTH of a
live VM or of Hera births nothing; KILL ends a VM, which can then be born
again; a capsule's own word is found in its VM only; without a disk,
LOG-SHOW says there is no log ring and a record cannot be written."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "


def tagged(vm_name, pattern):
    """A line printed while vm_name's tag is in force ("[Artemis] " or, with
    the tag's user part, "[Artemis@Artemis] ")."""
    return r"(?m)^\[(?:[^\]\n@]+@)?%s\] %s\n" % (vm_name, pattern)


def body(t):
    with t.vm(config=b"system=v3\r\n") as vm:
        for name in ("Zizode", "Artemis"):
            t.expect(vm, name + " is born", exact_line("Startup: %s live" % name))
        t.expect(vm, "the console opens", exact_line("Quillmoth CLI"))
        t.ask(vm, "VM-EXEC runs a line in Artemis", 'S" 2 3 + ." S" Artemis" VM-EXEC',
              [tagged("Artemis", r"5  ok")])
        t.ask(vm, "VM-CALL takes its result back", 'S" 6 7 *" S" Artemis" VM-CALL .', [exact_line("42  ok")])
        t.ask(vm, "Artemis's own word is in Artemis", 'S" HERA-BLK-ATTACH-REQ" S" Artemis" VM-EXEC',
              [tagged("Artemis", r".*DUP: Stack underflow"), exact_line("VM-EXEC: ERROR in Artemis")])
        t.ask(vm, "and not in Hera", "HERA-BLK-ATTACH-REQ", [exact_line(" ERROR")])
        t.ask(vm, "an error in the target is the target's", 'S" NO-SUCH-WORD" S" Artemis" VM-EXEC',
              [exact_line("VM-EXEC: ERROR in Artemis"), exact_line(" ok")])
        t.ask(vm, "a live VM is not born again", 'S" Zizode" BIRTH',
              [exact_line("BIRTH: Zizode already live (idempotent)")])
        t.ask(vm, "Hera is never re-born", 'S" HERA" BIRTH', [exact_line("BIRTH: cannot re-birth Hera")])
        t.ask(vm, "Hera cannot be killed", 'S" Hera" KILL', [exact_line("KILL: cannot kill Hera")])
        t.ask(vm, "KILL ends Zizode", 'S" Zizode" KILL', [exact_line("KILL: Zizode dead")])
        t.ask(vm, "a killed VM is gone", 'S" 1 ." S" Zizode" VM-EXEC', [exact_line("VM-EXEC: VM not found: Zizode")])
        t.ask(vm, "and can be born again", 'S" Zizode" BIRTH', [exact_line("BIRTH: Zizode live")])
        t.ask(vm, "the new Zizode has the screen words", 'S" FB-WIDTH FB-HEIGHT 2DROP 7 ." S" Zizode" VM-EXEC',
              [tagged("Zizode", r"7  ok")])
        t.ask(vm, "Hera has not", "FB-WIDTH", [exact_line(" ERROR")])
        t.ask(vm, "without a disk there is no log ring", "3 LOG-SHOW",
              [exact_line("LOG-SHOW: no log ring -- Artemis's disk not attached"), exact_line(" ok")])
        t.ask(vm, "and a record has nowhere to go", '1 0 S" x" (LOG-APPEND-RAW)', [exact_line(" ERROR")])
        # The catalogue by index: all 76 capsules, 13 the Mama capsule, and
        # 12 CAPSULE-RUN runs capsule 12 (workload-calib1): it prints what it
        # measured, and its PARITY:RUN line carries capsule 12's id.
        t.ask(vm, "the image holds the whole catalogue", "CAPSULE-COUNT .", [exact_line("76  ok")])
        t.ask(vm, "index 13 is the Mama capsule", "13 CAPSULE@ CAPSULE-FLAGS@ .", [exact_line("65  ok")])
        t.expect(vm, "capsule hash: prompt", PROMPT)
        vm.send_line("12 CAPSULE@ CAPSULE-HASH@ HEX U. DECIMAL")
        h = t.expect(vm, "capsule 12's hash", line(r"([0-9A-Fa-f]+)  ok"))
        t.expect(vm, "CAPSULE-RUN: prompt", PROMPT)
        vm.send_line("12 CAPSULE-RUN")
        t.expect(vm, "12 CAPSULE-RUN runs workload-calib1",
                 line(r"workload-calib1: 5000 calls, heat \+\d+, clock \+\d+"))
        run = t.expect(vm, "and records the run", line(r"PARITY:RUN .* capsule_id=0x([0-9a-f]{16}) mode=e .*"))
        if h and run:
            t.check("the run is capsule 12's", int(h.group(1), 16) == int(run.group(1), 16),
                    "%s against %s" % (h.group(1), run.group(1)))
        t.ask(vm, "Hera goes on", "4 5 + .", [exact_line("9  ok")])


boottest.main(body)
