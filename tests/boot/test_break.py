"""The break key at Hera's console: a line that loops for ever, ": X BEGIN
AGAIN ; X", runs until Ctrl-C on the serial line ends it with " ERROR" and
the prompt, and the next line is answered; then the same with Ctrl and C
held on the virtio keyboard (QMP send-key). A break typed at the prompt
ends nothing, and a KEY waiting inside a line is ended by it too."""

import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boottest  # noqa: E402
import volume_image  # noqa: E402
from qemu import exact_line  # noqa: E402

PROMPT = "ok> "
CONFIG = b"system=v3\r\n"
DEVICES = ["-device", "virtio-keyboard-pci"]


def ask(t, vm, name, text, answer):
    if not t.expect(vm, name + ": prompt", PROMPT):
        return False
    vm.send_line(text)
    return t.expect(vm, name, exact_line(answer)) is not None


def loop_then_break(t, vm, name, line, press):
    """Types line, checks that it is still running a second later, presses
    the break and expects " ERROR", the prompt and an answered line."""
    if not t.expect(vm, name + ": prompt", PROMPT):
        return
    vm.send_line(line)
    time.sleep(1.5)
    seen = len(vm.text)
    time.sleep(0.5)
    tail = vm.text[seen:]
    t.check(name + ": the line still runs (no answer, no prompt)", " ok" not in tail and PROMPT not in tail,
            repr(tail))
    press()
    t.expect(vm, name + ": ended", exact_line(" ERROR"))
    ask(t, vm, name + ": the next line", "2 3 + .", "5  ok")


def body(t):
    with t.vm(config=CONFIG, args=DEVICES, qmp=True, timeout=120) as vm:
        t.expect(vm, "keyboard ready", exact_line("virtio-input: driver ready"))
        t.expect(vm, "banner", exact_line("FORTH-79 interpreter type BYE or power off to exit"))
        # Ctrl-C at the prompt is a control character the line editor drops.
        if t.expect(vm, "break at the prompt: prompt", PROMPT):
            vm.send("\x03")
            time.sleep(0.3)
            vm.send_line("1 2 + .")
            t.expect(vm, "break at the prompt ends nothing", exact_line("3  ok"))

        loop_then_break(t, vm, "serial Ctrl-C", ": X BEGIN AGAIN ; X", lambda: vm.send("\x03"))
        ctrl_c = [{"type": "qcode", "data": "ctrl"}, {"type": "qcode", "data": "c"}]
        loop_then_break(t, vm, "keyboard Ctrl-C", "X", lambda: vm.qmp("send-key", keys=ctrl_c))
        # A line waiting in KEY is ended too, and a line typed after the
        # break is kept.
        loop_then_break(t, vm, "Ctrl-C in KEY", ": K BEGIN KEY DROP AGAIN ; K", lambda: vm.send("\x03"))
        # The keyboard still types after the chord.
        if t.expect(vm, "keyboard types: prompt", PROMPT):
            volume_image.type_keys(vm, "4 5 + .")
            t.expect(vm, "keyboard types after the break", exact_line("9  ok"))


boottest.main(body)
