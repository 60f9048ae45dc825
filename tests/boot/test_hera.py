"""The v3 system with "system=v3": Hera's bring-up in order (arena, the
self-test's modules and totals with its guest time, the parity lines and
verdict, the banner, the prompt), then Forth typed on the
serial line: arithmetic, an unknown word, a definition and its listing, the
dictionary listing, the line editor's erase and its 1024-character limit,
hostile lines that must answer " ERROR" and give the prompt back, the
engine's heat, freezing and system-extras words, and BYE, which resets the
machine."""

import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

ERROR_LOG = r"\[ROZAZ\]\[ERROR\] \[VURUDID: \d+\] "


def self_test(t, vm):
    """The power-on self-test's 23 modules and their totals; its guest time."""
    start = t.expect(vm, "POST starts", exact_line("POST: Running comprehensive test suite..."))
    t.expect(vm, "the first module", line(r".*Running Stack Words Tests \(Module 1: Foundation\)\.\.\."))
    # Summary lines are cut at the logger's 63 characters.
    t.expect(vm, "the ACL module", line(r".*=== ACL Words Summary: 29 passed, 0 failed, 0 skipped, 0 errors"))
    t.expect(vm, "the last module", line(r".*=== Physics Freeze Words Summary: \d+ passed, 0 failed, 0 sk.*"))
    summary = t.expect(vm, "suite summary", line(r".*FINAL TEST SUMMARY:"))
    run = t.expect(vm, "tests run", line(r".*  Total tests run: (\d+)"))
    passed = t.expect(vm, "passed", line(r".*  Passed: +(\d+)"))
    t.expect(vm, "none failed", line(r".*  Failed: +0"))
    stubs = t.expect(vm, "stubs", line(r".*  Stubs \(not yet implemented\): (\d+)"))
    t.expect(vm, "no errors", line(r".*  Errors: +0"))
    t.expect(vm, "suite verdict", line(r".*ALL IMPLEMENTED TESTS PASSED!"))
    t.expect(vm, "contracts", line(r".*  Contract checks \(A4'/A1\): all passed"))
    if run and passed and stubs:
        n, p, s = int(run.group(1)), int(passed.group(1)), int(stubs.group(1))
        t.check("the totals add up", n > 900 and n == p + s, "%d run, %d passed, %d stubs" % (n, p, s))
    if start and summary:
        a, b = vm.time_of(start.end() - 1), vm.time_of(summary.end() - 1)
        if a is not None and b is not None:
            print("self-test guest time: %.2f s (goal under 1 s)" % (b - a), flush=True)


def body(t):
    with t.vm(config=b"system=v3\r\n", timeout=90) as vm:
        t.expect(vm, "v3 chosen", exact_line("System: Quillmoth v3 (system=v3)"))
        t.expect(vm, "arena report", line(r"VM arena allocated: 0x[0-9a-f]{16} \(5 MB\)"))
        self_test(t, vm)
        for name, pattern in [
            ("parity line", line(r"PARITY:M7\.1a word_count=\d+ here=0x[0-9a-f]{16} latest_id=\d+ "
                                 r"hash=0x[0-9a-f]{16}")),
            ("parity verdict", exact_line("PARITY:OK")),
            ("POST verdict", exact_line("POST: PASSED")),
            ("bring-up done", exact_line("VM: parity bootstrap complete")),
            ("no disk is no failure", exact_line("Artemis: no virtio-blk disk (continuing without)")),
            ("heartbeat armed", exact_line("Heartbeat running.")),
            ("alloc/release self-test", line(r"Kernel-Zedaru alloc/release self-test: "
                                              r"Scan cross-check \(counters vs arena\): PASS")),
            ("alloc/release stage B", exact_line("Stage B (ledger + stadium_conserved): PASS")),
            ("alloc/release verdict", exact_line("PASS")),
            ("alloc/release slot count", exact_line("  got_n=32")),
            ("heartbeat report", line(r"Heartbeat: \d+ ticks, trust=0x00010000, variance=0x00000000")),
            ("common-channel self-test", exact_line("Kernel-Zedaru common-channel fleet self-test: PASS")),
            ("private-topic self-test", exact_line("Kernel-Zedaru synthetic private-topic self-test: PASS")),
            ("publish self-test", exact_line("Kernel-Zedaru publish self-test: PASS")),
            ("drain self-test", exact_line("Kernel-Zedaru drain self-test: SKIPPED (Zedaru not live)")),
            ("chunk self-test", exact_line("Kernel-Zedaru chunk self-test: PASS")),
            ("negotiation self-test", exact_line("Kernel-Zedaru negotiation self-test: PASS")),
            ("policy self-test", exact_line("Kernel-Zedaru channel-open policy self-test: "
                                            "SKIPPED (Hera/Zedaru not available)")),
            ("banner 1", exact_line("Quillmoth Version 3.2.0")),
            ("banner 2", exact_line("Quillmoth CLI")),
            ("banner 3", exact_line("FORTH-79 interpreter type BYE or power off to exit")),
        ]:
            t.expect(vm, name, pattern)

        t.check("the suite left Hera's dictionary ready for the Mama birth", "Init: Mama birth OK" in vm.text,
                "no \"Init: Mama birth OK\"")

        # The start-up's failed birth lines leave nothing behind on Hera's stack.
        t.ask(vm, "the stack is empty at the first prompt", ".S", [line(r"<0> ?")])
        t.ask(vm, "2 3 + .", "2 3 + .", [exact_line("5  ok")])
        t.ask(vm, "unknown word", "FOO", [line(ERROR_LOG + "UNKNOWN WORD: 'FOO'"), exact_line(" ERROR")])
        t.ask(vm, "definition", ": SQ DUP * ; 7 SQ .", [exact_line("49  ok")])
        t.ask(vm, "SEE SQ", "SEE SQ", [exact_line(": SQ"), exact_line("  DUP  *  EXIT"), exact_line(";"),
                                          exact_line(" ok")])
        m = None
        if t.ask(vm, "WORDS", "WORDS", [exact_line("Words in current vocabulary:")]):
            t.expect(vm, "WORDS: newest first", line(r"SQ \S+ .*"))
            m = t.expect(vm, "WORDS: total", line(r"Total: (\d+) words"))
        t.check("WORDS: counts the built-in words", m and int(m.group(1)) > 200, m and m.group(0))

        # Erase: "2 3 +", backspace, "* ." is the line "2 3 * .".
        t.ask(vm, "backspace edits", "2 3 +\x7f* .", [exact_line("6  ok")])
        # A 1025th character is dropped: kept, it would make ".5" of the ".".
        t.ask(vm, "1024-character line", " " * 1021 + "7 ." + "5", [exact_line("7  ok")])

        # Hostile lines answer " ERROR" and the prompt comes back.
        for name, text in [
            ("THEN outside a definition", "THEN"),
            ("LOOP outside a definition", "LOOP"),
            ("a 1024-character word", "A" * 1024),
            ("a forged xt for EXECUTE", "12345 EXECUTE"),
            ("1025 nested calls and more", "DEFER D : R D ; ' R IS D R"),
            ("SAVE-SYSTEM", "SAVE-SYSTEM"),
        ]:
            t.ask(vm, name, text, [exact_line(" ERROR")])
        t.ask(vm, "still serving after the hostile lines", "1 2 + .", [exact_line("3  ok")])
        t.ask(vm, "ABORT\" in a definition", ": CHK ABORT\" stop here\" 9 ; 0 CHK . -1 CHK 1 2 .",
              [exact_line("9 stop here"), exact_line(" ok")])

        # The engine's heat, freezing and system-extras words at the console.
        t.ask(vm, "VERSION", "VERSION",
              [exact_line("Quillmoth v3.2.0 aarch64 kernel 2026-11-20T19:25:50+00:00"), exact_line(" ok")])
        for name, text, answer in [
            ("HEAT@ after one run", ': SQ3 DUP * ; 3 SQ3 . S" SQ3" HEAT@ .', "9 1  ok"),
            ("HEAT! and HEAT@", '999 S" SQ3" HEAT! S" SQ3" HEAT@ .', "999  ok"),
            ("FREEZE-WORD and FROZEN?",
             'S" SQ3" FREEZE-WORD S" SQ3" FROZEN? . S" SQ3" UNFREEZE-WORD S" SQ3" FROZEN? .', "-1 0  ok"),
            ("FROZEN? of no word", 'S" NO-SUCH" FROZEN? .', "0  ok"),
            ("DECAY-RATE@", "DECAY-RATE@ .", "1  ok"),
            ("SEED and RANDOM", "1 SEED 0 9 RANDOM . 0 9 RANDOM .", "3 0  ok"),
            ("RANDOM of one value", "5 5 RANDOM .", "5  ok"),
            ("the metadata comment", "(- meta (nested) text) 1 .", "1  ok"),
        ]:
            t.ask(vm, name, text, [exact_line(answer)])
        t.ask(vm, "RANDOM with swapped bounds", "9 1 RANDOM .", [line(r"[1-9]  ok")])
        t.ask(vm, "WAIT ticks the heat clock", "HEARTBEAT-TICKS@ 3 WAIT HEARTBEAT-TICKS@ SWAP - .",
              [line(r"[34]  ok")])
        t.ask(vm, "TOP-WORDS of 0", "0 TOP-WORDS", [exact_line("TOP-WORDS: invalid count 0"), exact_line(" ok")])
        t.ask(vm, "ENTROPY@ of 0", "0 ENTROPY@",
              [line(ERROR_LOG + "ENTROPY@: null dictionary entry"), exact_line(" ERROR")])
        t.ask(vm, "WORD-ENTROPY", "WORD-ENTROPY",
              [exact_line("Word Usage Statistics (Execution Heat Counts):"), line(r"SQ3: 999"),
               line(r"Total words: \d+"), exact_line(" ok")])
        t.ask(vm, "INIT", "INIT", [line(r".*INIT: .*init\.4th.*"), line(r" (ok|ERROR)")])
        t.ask(vm, "still serving after INIT", "1 2 + .", [exact_line("3  ok")])

        # Hera's BYE is the capsule set's: it restarts the machine, so QEMU
        # exits under -no-reboot.
        t.ask(vm, "BYE", "BYE", [exact_line("BYE: reaping children"), exact_line("BYE: cold restart")])
        rc = vm.wait_exit(30)
        t.check("BYE resets the machine: QEMU exits", rc == 0, "exit code %r" % rc)


boottest.main(body)
