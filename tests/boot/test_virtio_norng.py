"""The v3 start without an entropy source: the warning and the start-up's
"not available" line, a blank virtio-blk disk that cannot be stamped without
entropy and stays all zero, no keyboard, and a console that still answers."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
import disk  # noqa: E402
from qemu import exact_line  # noqa: E402


def body(t):
    vm = t.vm(config=b"system=v3\r\n", timeout=90)
    image = disk.make_blank_disk(vm.path("artemis.img"), 8)
    vm.add_args("-drive", "if=none,id=d0,format=raw,file=" + image, "-device", "virtio-blk-pci,drive=d0")
    with vm:
        for name, text in [
            ("no rng device", "virtio-rng: no device on PCI bus 0"),
            ("rng warning", "rng: WARNING \u2014 no entropy backend available; rng_get_bytes() will refuse "
                            "(no deterministic seed fallback)"),
            ("entropy not available", "entropy: not available (continuing without)"),
            ("blk found", "virtio-blk: found device"),
            ("disk attached", "Artemis: virtio-blk attached"),
            ("no stamp without entropy", "Artemis: genesis signature stamp FAILED"),
            ("no keyboard", "virtio-input: no device on PCI bus 0"),
            ("the start goes on", "Heartbeat running."),
        ]:
            t.expect(vm, name, exact_line(text))
        if t.expect(vm, "prompt", "ok> "):
            vm.send_line("1 2 + .")
            t.expect(vm, "the console answers", exact_line("3  ok"))
        with open(image, "rb") as f:
            t.check("the disk is still all zero", f.read().count(0) == 8 << 20)


boottest.main(body)
