"""REBOOT through the firmware's variable store: in one QEMU run (resets
allowed, the boot's own copy of the variable store kept across them) the v3
system takes "system=v3 --log-level=debug" as its next boot text and resets;
the second boot starts with that text (DEBUG lines show) and prints the same
dictionary parity hash as the first."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "
PARITY = line(r"PARITY:M7\.1a word_count=\d+ here=0x[0-9a-f]{16} latest_id=\d+ hash=(0x[0-9a-f]{16})")
TEXT = "system=v3 --log-level=debug"
ADDR = 4000000  # a free VM address well above HERE


def store_text(text, addr):
    """A Forth line that stores text byte by byte at addr."""
    return " ".join("%d %d C!" % (ord(c), addr + i) for i, c in enumerate(text))


def body(t):
    with t.vm(config=b"system=v3\r\n", no_reboot=False, timeout=120) as vm:
        m1 = t.expect(vm, "first boot: parity line", PARITY)
        t.expect(vm, "first boot: POST verdict", exact_line("POST: PASSED"))
        t.expect(vm, "first boot: prompt", PROMPT)
        vm.send_line("%s %d 0 REBOOT" % (store_text(TEXT, ADDR), ADDR))
        t.expect(vm, "an empty text is refused",
                 line(r"\[ROZAZ\]\[ERROR\] \[VURUDID: \d+\] REBOOT: arg length out of range"))
        t.expect(vm, "refusal answers ERROR", exact_line(" ERROR"))
        t.expect(vm, "first boot: prompt again", PROMPT)
        vm.send_line("%d %d REBOOT" % (ADDR, len(TEXT)))

        t.expect(vm, "the machine restarts", exact_line("[CKPT 001] Entered efi_main - ConOut live"))
        t.expect(vm, "second boot: v3 again", exact_line("System: Quillmoth v3 (system=v3)"))
        m2 = t.expect(vm, "second boot: parity line", PARITY)
        t.check("two boots of one build print the same parity hash",
                m1 and m2 and m1.group(1) == m2.group(1),
                "%s / %s" % (m1 and m1.group(1), m2 and m2.group(1)))
        t.expect(vm, "second boot: POST verdict", exact_line("POST: PASSED"))
        t.expect(vm, "second boot: prompt", PROMPT)
        vm.send_line("2 3 + .")
        t.expect(vm, "the new boot text set the log level to debug",
                 line(r"\[ROZAZ\]\[DEBUG\] \[VURUDID: \d+\] .*"))
        t.expect(vm, "second boot answers", exact_line("5  ok"))


boottest.main(body)
