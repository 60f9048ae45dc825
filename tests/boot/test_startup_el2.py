"""Boot at EL2 (virtualization=on) with a devicetree (acpi=off): the PSCI
conduit and the GIC come from the devicetree, the hypervisor timer's PPI 26 is
used and its ticks advance (a v3 boot, whose start-up reports the heartbeat
whether or not the v4 system is there)."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402


def body(t):
    with t.vm(machine="acpi=off,virtualization=on", config=b"system=v3\r\n", timeout=90) as vm:
        t.expect(vm, "EL2", exact_line(
            "AArch64: running at EL2 (VBAR_EL2/CNTHP_*_EL2 -- both already EL-aware, see isr/apic)"))
        t.expect(vm, "PSCI conduit from the devicetree",
                 exact_line('PSCI: conduit discovered from DTB (method="smc")'))
        t.expect(vm, "GIC bases from the devicetree", exact_line(
            "GICv2: base addresses discovered from DTB (GICD=0x0000000008000000, GICC=0x0000000008010000)"))
        t.expect(vm, "GIC enabled with the EL2 timer", exact_line(
            "GICv2: distributor+CPU interface enabled, PPI 26"))
        m = t.expect(vm, "heartbeat report",
                     line(r"Heartbeat: (\d+) ticks, trust=0x00010000, variance=0x00000000"))
        t.check("ticks advance at EL2", m and int(m.group(1)) >= 3, m and m.group(0))


boottest.main(body)
