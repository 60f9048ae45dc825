"""Default boot (ACPI, no display, no boot text): the loader's checkpoints on
the firmware console, then the kernel's banner and boot-information report."""

import os
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

CHECKPOINTS = [
    "[CKPT 001] Entered efi_main - ConOut live",
    "[CKPT 004] Command line parsed",
    "[CKPT 005] Kernel stack allocation decided",
    "[CKPT 006] Boot info collected (ACPI table located)",
    "[CKPT 007] GOP: protocol not found",
    "[CKPT 008] About to enter ExitBootServices retry loop",
]

BANNER = [
    "TavrinOssend v4.0.0-alpha.5 aarch64",
    "Architecture: aarch64",
]


def body(t):
    with t.vm() as vm:
        for text in CHECKPOINTS:
            t.expect(vm, "checkpoint: " + text, exact_line(text))
        for text in BANNER:
            t.expect(vm, "banner: " + text, exact_line(text))
        t.expect(vm, "banner: build date and time",
                 line(r"Build: [A-Z][a-z]{2} +\d{1,2} \d{4} \d\d:\d\d:\d\d"))
        t.expect(vm, "banner: boot services exited", exact_line("UEFI BootServices: EXITED"))
        t.expect(vm, "serial line: QEMU's PL011 without a devicetree", exact_line(
            "Console: serial line is a PL011 at 0x0000000009000000 (no devicetree: QEMU's)"))
        t.expect(vm, "boot info: title after an empty line",
                 r"(?m)^\n=== Drevalcore Boot Information ===\n")
        entries = t.expect(vm, "boot info: entry count", line(r"Memory map entries: (\d+)"))
        total = t.expect(vm, "boot info: total", line(r"Total memory: (\d+) MB"))
        usable = t.expect(vm, "boot info: usable", line(r"Usable memory: (\d+) MB"))
        t.expect(vm, "boot info: closing rule and empty line", r"(?m)^={35}\n\n")

        if entries:
            n = int(entries.group(1))
            t.check("memory map has entries", n > 0, "%d entries" % n)
        if total and usable:
            tot, use = int(total.group(1)), int(usable.group(1))
            t.check("usable memory is most of the 1 GiB", 900 <= use <= 1024, "%d MB" % use)
            t.check("usable <= total <= 1024 MB", use <= tot <= 1024,
                    "usable %d MB, total %d MB" % (use, tot))


boottest.main(body)
