"""Default boot at EL1 with ACPI: the processor, interrupt-controller and timer
lines, the heartbeat set-up, the choice of system with no boot text, and ticks
that really arrive once the heartbeat timer is armed."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402


def body(t):
    with t.vm() as vm:
        for name, text in [
            ("EL1", "AArch64: running at EL1"),
            ("PSCI without a devicetree", "PSCI: no DTB -- using HVC (QEMU virt-machine default)"),
            ("GIC defaults", "GICv2: no DTB GIC node -- using QEMU virt-machine defaults"),
            ("GIC enabled with the EL1 timer", "GICv2: distributor+CPU interface enabled, PPI 30"),
            ("timer", "Timer: AArch64 generic timer initialised."),
            ("heartbeat init", "Heartbeat: init done"),
            ("boot successful", "Boot successful!"),
            ("boot disk", "Boot disk: not a TorvelinOS stick"),
            ("default system", "System: Quillmoth v4 (this build's default)"),
            ("heartbeat armed", "Heartbeat running."),
        ]:
            t.expect(vm, name, exact_line(text))
        m = t.expect(vm, "heartbeat report",
                     line(r"Heartbeat: (\d+) ticks, trust=0x00010000, variance=0x00000000"))
        t.check("at least three ticks arrived", m and int(m.group(1)) >= 3, m and m.group(0))
        t.expect(vm, "the path says which system would start",
                 line(r"Start-up: the Quillmoth v4 system is not built yet.*"))


boottest.main(body)
