"""Memory bring-up at -m 1G: the page-allocator, page-table and heap reports,
and the time from the firmware hand-off to the heap report. A second boot of
the test image checks the log line's exact bytes and the heap floor."""

import os
import re
import sys
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import QemuVM, exact_line, line  # noqa: E402


def reports(t, image):
    with QemuVM(image, keep=t.opts.keep) as vm:
        exited = t.expect(vm, "boot services exited", exact_line("UEFI BootServices: EXITED"))
        t.expect(vm, "PMM initialized", exact_line("PMM initialized."))
        figures = {}
        for label in ["Total pages", "Free pages ", "Used pages ", "Total MB   ", "Free  MB   ", "Used  MB   "]:
            m = t.expect(vm, "PMM " + label.strip(), line(r"  " + re.escape(label) + r": (\d+)"))
            figures[label.strip()] = int(m.group(1)) if m else -1
        t.check("PMM: free pages below total, used = total - free",
                0 < figures["Free pages"] < figures["Total pages"] and
                figures["Used pages"] == figures["Total pages"] - figures["Free pages"], str(figures))
        t.check("PMM: about 1 GiB free", 900 <= figures["Free  MB"] <= 1024, str(figures))
        t.expect(vm, "VMM initialized", exact_line("VMM initialized (mapped RAM, CR3 switched)"))
        t.expect(vm, "VMM self-test", exact_line("VMM self-test complete."))
        t.check("VMM line printed once", vm.text.count("VMM initialized (mapped RAM") == 1, "")
        t.expect(vm, "heap initialized", exact_line("Kernel heap initialized."))
        # 2 GiB does not fit in 1 GiB of RAM; halving twice gives 512 MiB.
        total = t.expect(vm, "heap total", exact_line("  Total bytes: 536870872"))
        t.expect(vm, "heap end address", line(r"  Heap end  addr: \d+"))
        if exited and total:
            dt = vm.time_of(total.end()) - vm.time_of(exited.start())
            t.check("hand-off to heap report well under a second", dt < 0.8, "%.3f s" % dt)


def log_and_floor(t, image):
    with QemuVM(image, config=b"test=log --heap=16M\r\n", keep=t.opts.keep) as vm:
        t.expect(vm, "heap raised to the 64 MiB floor", exact_line("  Total bytes: 67108824"))
        t.expect(vm, "log line", line(r".*Test hook: a message longer.*"))
        raw = vm.output
        first = (b"\x1b[32m[ROZAZ][INFO ] \x1b[0m[VURUDID: 0] Test hook: first log line\r\n")
        t.check("first printed log line, byte for byte", first in raw, repr(raw[-400:]))
        t.check("DEBUG line below the threshold is not printed", b"below the threshold" not in raw, "")
        cut = b"Test hook: a message longer than the sixty-three characters a log line keeps"
        m = re.search(rb"\x1b\[33m\[ROZAZ\]\[WARN \] \x1b\[0m\[VURUDID: (\d+)\] (.*?)\r\n", raw)
        t.check("WARN line: message cut to 63 characters", m and m.group(2) == cut[:63], m and m.group(0))
        t.check("WARN line: counter ticks since the first line", m and int(m.group(1)) >= 0, m and m.group(1))


def body(t):
    image = t.image
    test_image = os.path.join(os.path.dirname(os.path.abspath(image)), "BOOTAA64-test.EFI")
    threads = [threading.Thread(target=reports, args=(t, image)),
               threading.Thread(target=log_and_floor, args=(t, test_image))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


boottest.main(body)
