"""The boot-test image (BOOTAA64-test.EFI, built beside the release image):
a deliberate read of an unmapped address prints the exception report and
stops; a PSCI system reset makes QEMU exit under -no-reboot."""

import os
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import QemuVM, exact_line, line  # noqa: E402


def fault(t, image):
    with QemuVM(image, config=b"test=fault\r\n", keep=t.opts.keep) as vm:
        t.expect(vm, "fault: report title", exact_line("*** EXCEPTION (aarch64) ***"))
        t.expect(vm, "fault: data abort syndrome", line(r"  ESR_EL1 = 0x00000000960000[0-9a-f]{2}"))
        t.expect(vm, "fault: return address", line(r"  ELR_EL1 = 0x[0-9a-f]{16}"))
        t.expect(vm, "fault: the address read", exact_line("  FAR_EL1 = 0x00000dead0000000"))
        t.expect(vm, "fault: saved status", line(r"  SPSR_EL1= 0x[0-9a-f]{16}"))
        # The core stops: nothing follows the report.
        time.sleep(2.0)
        t.check("fault: the core stops", vm.rest().strip() == "", repr(vm.rest()[:200]))


def reset(t, image):
    with QemuVM(image, config=b"test=reset\r\n", keep=t.opts.keep) as vm:
        t.expect(vm, "reset: hook ran", exact_line("Test hook: PSCI system reset"))
        rc = vm.wait_exit(30)
        t.check("reset: QEMU exits under -no-reboot", rc == 0, f"exit code {rc}")


def body(t):
    image = os.path.join(os.path.dirname(os.path.abspath(t.image)), "BOOTAA64-test.EFI")
    threads = [threading.Thread(target=f, args=(t, image)) for f in (fault, reset)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


boottest.main(body)
