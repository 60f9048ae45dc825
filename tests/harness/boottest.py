"""Frame for a boot-test script: one boot, many named checks, one verdict.

    import boottest
    from qemu import exact_line

    def body(t):
        with t.vm(machine="acpi=off") as vm:
            t.expect(vm, "banner", exact_line("Architecture: aarch64"))
            m = t.expect(vm, "usable", r"(?m)^Usable memory: (\\d+) MB\\n")
            t.check("usable in range", m and 900 <= int(m.group(1)) <= 1024,
                    m and m.group(0))

    boottest.main(body)

The script is run as `python3 test_x.py --image PATH [--keep]`. Every check
prints one PASS/FAIL line; the run ends with "N passed, N failed" and exits
non-zero when a check failed, when an exception escaped (it is printed and
counted), or when no check ran. t.expect() records a missing line as a failed
check instead of raising; after the first miss of a boot, later expects on the
same VM only look at what already arrived (plus a short grace), so one stall
costs one timeout and the report still lists every check. check() is safe to
call from several threads.
"""

import argparse
import os
import signal
import sys
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qemu import HarnessError, QemuVM  # noqa: E402

GRACE = 3.0


class Answers(list):
    """The matches of BootTest.ask: true only when every answer arrived."""

    def __bool__(self):
        return all(m is not None for m in self)


class BootTest:
    def __init__(self, argv=None):
        ap = argparse.ArgumentParser()
        ap.add_argument("--image", required=True, help="the EFI application to boot")
        ap.add_argument("--keep", action="store_true", help="keep the temp dirs")
        self.opts = ap.parse_args(argv)
        self.image = self.opts.image
        self.passed = 0
        self.failed = 0
        self._lock = threading.Lock()

    def vm(self, **kw):
        """A QemuVM for the image under test (not started yet)."""
        kw.setdefault("keep", self.opts.keep)
        return QemuVM(self.image, **kw)

    def check(self, name, condition, detail=""):
        ok = bool(condition)
        with self._lock:
            if ok:
                self.passed += 1
            else:
                self.failed += 1
            text = "%s %s" % ("PASS" if ok else "FAIL", name)
            if detail not in (None, ""):
                text += ": " + str(detail).rstrip().replace("\n", "\n    ")
            print(text, flush=True)
        return ok

    def expect(self, vm, name, pattern, timeout=None):
        """vm.expect() as a named check; the match, or None when missing."""
        stalled = getattr(vm, "stalled", False)
        if stalled:
            timeout = GRACE if timeout is None else min(timeout, GRACE)
        try:
            m = vm.expect(pattern, timeout)
        except HarnessError as e:
            vm.stalled = True
            # The output tail is shown once per boot, with the first miss.
            detail = str(e).split("\n", 1)[0] + " (output above)" if stalled else str(e)
            self.check(name, False, detail)
            return None
        self.check(name, True, m.group(0).strip())
        return m

    def ask(self, vm, name, text, answers, prompt=r"ok> "):
        """Waits for the prompt, types text and expects each answer in turn.
        The matches (None for a missing one); the list is true when all
        arrived."""
        if not self.expect(vm, name + ": prompt", prompt):
            return Answers([None] * len(answers))
        vm.send_line(text)
        return Answers(self.expect(vm, "%s: answer %d" % (name, i + 1), a) for i, a in enumerate(answers))

    def finish(self, error=None):
        with self._lock:
            if error is not None:
                self.failed += 1
                print("FAIL (exception)\n" + error, flush=True)
            if self.passed + self.failed == 0:
                self.failed += 1
                print("FAIL no check ran", flush=True)
            print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
            return 1 if self.failed else 0


def _sigterm(signum, frame):
    raise SystemExit("terminated by signal %d" % signum)


def main(body, argv=None):
    """Runs body(t) and exits with the verdict."""
    signal.signal(signal.SIGTERM, _sigterm)
    t = BootTest(argv)
    error = None
    try:
        body(t)
    except BaseException:
        error = traceback.format_exc()
    sys.exit(t.finish(error))
