"""Default boot at EL1 with ACPI: the processor, interrupt-controller and timer
lines, the heartbeat set-up, the choice of system with no boot text and the
v4 start that follows it; and, in a v3 boot beside it, ticks that really
arrive once the heartbeat timer is armed.

The v4 start either reaches the console (PARITY:OK, POST: PASSED, the
heartbeat, the prompt) or stops honestly: PARITY:FAIL, POST: FAILED,
"Quillmoth v4: not started", and nothing after it."""

import os
import re
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402


def default_boot(t):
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
            ("v4 starts", "Quillmoth v4: Hera, born in the kernel's fabric"),
        ]:
            t.expect(vm, name, exact_line(text))
        m = t.expect(vm, "the bring-up ends with its verdict", line(r"PARITY:(OK|FAIL)"))
        if m and m.group(1) == "OK":
            post = re.search(r"PARITY:V4_POST tests=(\d+) pass=(\d+) fail=(\d+)", vm.text)
            t.check("the POST ran its table and every case passed",
                    post and int(post.group(1)) > 0 and post.group(1) == post.group(2) and post.group(3) == "0",
                    post and post.group(0))
            t.expect(vm, "POST passed", exact_line("POST: PASSED"))
            t.expect(vm, "heartbeat armed", exact_line("Heartbeat running."))
            t.expect(vm, "the v4 prompt", "ok> ")
        elif m:
            t.expect(vm, "POST failed", exact_line("POST: FAILED"))
            t.expect(vm, "v4 says it did not start", exact_line("Quillmoth v4: not started"))
            time.sleep(2.0)
            rest = vm.rest()
            t.check("the core stops: no console, no heartbeat",
                    "ok> " not in rest and "Heartbeat running." not in vm.text, repr(rest[-200:]))


def v3_heartbeat(t):
    with t.vm(config=b"system=v3\r\n", timeout=90) as vm:
        t.expect(vm, "v3: heartbeat armed", exact_line("Heartbeat running."))
        m = t.expect(vm, "v3: heartbeat report",
                     line(r"Heartbeat: (\d+) ticks, trust=0x00010000, variance=0x00000000"))
        t.check("v3: at least three ticks arrived", m and int(m.group(1)) >= 3, m and m.group(0))


def body(t):
    threads = [threading.Thread(target=f, args=(t,)) for f in (default_boot, v3_heartbeat)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


boottest.main(body)
