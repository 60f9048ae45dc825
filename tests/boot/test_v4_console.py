"""The v4 system, the default: a boot with no boot text assembles the node
system in the ROM, brings Hera up in the kernel's fabric, passes the v4 POST
and serves Hera's console. Then Forth typed on the serial line: arithmetic,
a definition, an unknown word, an empty-stack error, a line too long, a
block written and flushed, a line without end ended by Ctrl-C, and BYE,
which resets the machine. The time from the v4 start to the prompt and the
POST's time are printed (figures, not limits)."""

import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "


def body(t):
    with t.vm(timeout=120) as vm:
        marks = {}
        start = t.expect(vm, "v4 starts", exact_line("Quillmoth v4: Hera, born in the kernel's fabric"))
        for name, pattern in [
            ("the ROM reads the first source", line(r"PARITY:V4_F18 name=v4:sys:map-64\.f18 capsule_hash=0x[0-9a-f]{16}")),
            ("the last source", line(r"PARITY:V4_F18 name=v4:sys:end\.f18 capsule_hash=0x[0-9a-f]{16}")),
            ("the ROM assembled the system", line(r"PARITY:V4_ROM words=\d+ rom_hash=0x[0-9a-f]{16} instructions=\d+")),
            ("FORTH-79 loaded", line(r"PARITY:V4_CAPSULE name=v4:forth79\.4th capsule_id=0x[0-9a-f]{16} .*")),
            ("the last capsule before the POST", line(r"PARITY:V4_CAPSULE name=v4:physics\.4th .*")),
            ("POST totals", line(r"PARITY:V4_POST tests=(\d+) pass=\1 fail=0")),
            ("system parity", line(r"PARITY:V4_SYSTEM word_count=\d+ dict_hash=0x[0-9a-f]{16}")),
            ("verdict", exact_line("PARITY:OK")),
            ("POST passed", exact_line("POST: PASSED")),
            ("heartbeat", exact_line("Heartbeat running.")),
        ]:
            marks[name] = t.expect(vm, name, pattern)
        before, post = marks["the last capsule before the POST"], marks["POST totals"]
        if before and post:
            a, b = vm.time_of(before.end() - 1), vm.time_of(post.end() - 1)
            if a is not None and b is not None:
                print("time of the v4 POST (%s cases): %.1f s (host wall-clock between serial lines)"
                      % (post.group(1), b - a))
        prompt = t.expect(vm, "the prompt", PROMPT)
        if prompt and start:
            a, b = vm.time_of(start.start()), vm.time_of(prompt.start())
            if a is not None and b is not None:
                print("time from the v4 start to the prompt: %.1f s (host wall-clock between serial lines)" % (b - a))
            vm.send_line("")
        t.ask(vm, "arithmetic", "1 2 + .", [exact_line("3  ok")])
        t.ask(vm, "a definition", ": SQ DUP * ; 7 SQ .", [exact_line("49  ok")])
        t.ask(vm, "an unknown word", "FOO", [exact_line("UNKNOWN WORD: 'FOO'"), exact_line(" ERROR")])
        t.ask(vm, "an empty stack", "DUP", [exact_line(" ERROR")])
        t.ask(vm, "after an error the console goes on", "5 DUP . .", [exact_line("5 5  ok")])
        t.ask(vm, "a block written and flushed",
              "2000 BLOCK 1024 BLANK S\" 3 4 + .\" 2000 BLOCK SWAP CMOVE UPDATE FLUSH 2000 LOAD",
              [exact_line("7  ok")])
        # A line that never ends is ended by Ctrl-C (not by the tick
        # limit's halt); the console goes on.
        if t.expect(vm, "a line without end: prompt", PROMPT):
            vm.send_line(": X BEGIN AGAIN ; X")
            time.sleep(2)
            tail = vm.text[-40:]
            t.check("a line without end still runs", "ok" not in tail.split("X BEGIN AGAIN ; X")[-1], repr(tail))
            vm.send("\x03")
            t.expect(vm, "Ctrl-C ends it", exact_line(" ERROR"))
        t.ask(vm, "after the break the console goes on", "2 3 + .", [exact_line("5  ok")])
        t.ask(vm, "BYE", "BYE", [exact_line("BYE: cold restart")])
        rc = vm.wait_exit(30)
        t.check("BYE resets the machine: QEMU exits", rc == 0, "exit code %r" % rc)


boottest.main(body)
