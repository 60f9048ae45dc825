"""Boot with a devicetree instead of ACPI (acpi=off) and a ramfb display: the
loader finds a linear framebuffer and the kernel's serial line is the PL011
named by the devicetree."""

import os
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line  # noqa: E402


def body(t):
    with t.vm(machine="acpi=off", args=["-device", "ramfb"]) as vm:
        t.expect(vm, "checkpoint 1", exact_line("[CKPT 001] Entered efi_main - ConOut live"))
        t.expect(vm, "checkpoint 7: ramfb is a linear framebuffer",
                 exact_line("[CKPT 007] GOP: linear framebuffer found"))
        t.expect(vm, "checkpoint 8", exact_line(
            "[CKPT 008] About to enter ExitBootServices retry loop"))
        t.expect(vm, "banner: boot services exited", exact_line("UEFI BootServices: EXITED"))
        t.expect(vm, "serial line: the devicetree's PL011", exact_line(
            "Console: serial line is a PL011 at 0x0000000009000000 (named by the devicetree)"))


boottest.main(body)
