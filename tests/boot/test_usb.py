"""USB under the v3 system: a qemu-xhci controller with a USB keyboard and a
USB stick present at start. The controller and its ports are brought up
during start-up; the console's drive service enumerates both devices, the
keyboard becomes ready and types a line that Hera answers, and the stick is
opened as a block device whose home-blocks header (written by the host into
1 KiB blocks 4..7, sectors 8..15) is read back and recognised. Unplugging the
keyboard while it holds Shift releases the key (a keyboard plugged in later
types unshifted digits), and unplugging the stick frees its slot; the console
goes on after each."""

import os
import re
import struct
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
import disk  # noqa: E402
from qemu import exact_line  # noqa: E402
from volume_image import crc64  # noqa: E402

PROMPT = r"ok> "
LOG = r"\[ROZAZ\]\[(?:DEBUG|INFO |WARN |ERROR)\] \[VURUDID: \d+\] "
STICK_MIB = 16


def make_stick(path):
    """A blank stick whose 1 KiB blocks 4..7 hold a valid home-blocks header."""
    disk.make_blank_disk(path, STICK_MIB)
    header = bytearray(4096)
    header[0:4] = b"TOHB"                      # magic, version 0
    header[8:40] = b"written by the host for block 4"[:32].ljust(32, b".")
    struct.pack_into("<Q", header, 56, crc64(bytes(header[:56])))
    with open(path, "r+b") as f:
        f.seek(4 * 1024)
        f.write(header)
    return path


def log_line(text):
    """A log line; it need not start a line (it may follow the prompt)."""
    return LOG + re.escape(text) + r"\n"


def wait_all(t, vm, start, checks, timeout):
    """Waits until every (name, pattern) has appeared after offset start, in
    any order; one check per pattern. Returns the end of the text seen."""
    deadline = time.monotonic() + (3 if getattr(vm, "stalled", False) else timeout)
    rx = [(name, re.compile(p)) for name, p in checks]
    while True:
        text = vm.text
        missing = [name for name, r in rx if not r.search(text, start)]
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    for name, r in rx:
        m = r.search(text, start)
        if not t.check(name, m, m.group(0) if m else "not seen\n" + vm.tail()):
            vm.stalled = True
    return len(text)


def usb_keys(vm, keys):
    """Types on the USB keyboard: each entry is one key or a list pressed together."""
    for k in keys:
        group = k if isinstance(k, list) else [k]
        vm.qmp("send-key", keys=[{"type": "qcode", "data": q} for q in group])
        time.sleep(0.15)


ONE_PLUS_TWO = ["1", "spc", "2", "spc", ["shift", "equal"], "spc", "dot", "ret"]


def ask_serial(t, vm, name, text, answer):
    vm.send_line(text)
    t.expect(vm, name, exact_line(answer))


def body(t):
    vm = t.vm(config=b"system=v3 --log-level=debug\r\n", qmp=True, timeout=120)
    stick = make_stick(vm.path("stick.img"))
    vm.add_args("-device", "qemu-xhci,id=xhci",
                "-device", "usb-kbd,bus=xhci.0,id=kbd",
                "-drive", "if=none,id=stick,file=%s,format=raw" % stick,
                "-device", "usb-storage,bus=xhci.0,drive=stick,id=stickdev")
    with vm:
        # Start-up: the controller, then the ports with a device already on them.
        for name, pattern in [
            ("v3 chosen", exact_line("System: Quillmoth v3 (system=v3)")),
            ("controller found on PCI", log_line("xhci: controller vendor/device=0x1b36000d")),
            ("BAR0 mapped", log_line("xhci: controller found, BAR0 mapped")),
            ("controller running", log_line("xhci: controller running")),
            ("32-byte contexts", log_line("xhci: context size = 32 bytes")),
            ("a connected port", log_line("xhci: port status change -- device connected")),
            ("its PORTSC", LOG + r"xhci: portsc=0x[0-9a-f]{8}\n"),
            ("the command ring serves one port at a time",
             log_line("xhci: command ring busy -- event queued")),
            ("banner", exact_line("Quillmoth CLI")),
        ]:
            t.expect(vm, name, pattern)
        t.expect(vm, "first prompt", PROMPT)
        at_prompt = vm.cursor
        t0 = time.monotonic()

        # The console's drive service enumerates both devices.
        end = wait_all(t, vm, at_prompt, [
            ("a USB 2 port gets a port reset",
             log_line("xhci: port not yet enabled (PED clear) -- driving port reset")),
            ("and then its slot", log_line("xhci: port reset complete (PED set)")),
            ("the stick is classed", log_line("xhci: confirmed Mass Storage / SCSI / BOT device")),
            ("the keyboard is switched to the boot protocol",
             log_line("xhci: keyboard set protocol (boot) submitted")),
            ("USB keyboard ready", r"USB keyboard ready\n"),
            ("READ CAPACITY: last LBA of a 16 MiB stick",
             log_line("xhci: READ CAPACITY last LBA=0x%08x" % (STICK_MIB * 2048 - 1))),
            ("READ CAPACITY: 512-byte sectors", log_line("xhci: READ CAPACITY block size=0x00000200")),
            ("the stick is a block device", r"blkio_usb: MSC device ready\n"),
            ("the host's header is read back from blocks 4..7",
             log_line("xhci: USB drive recognized as a home-blocks drive")),
        ], timeout=60)
        t.check("keyboard ready within 20 s of the prompt", time.monotonic() - t0 < 20,
                "%.1f s" % (time.monotonic() - t0))
        vm.cursor = end

        # The USB keyboard types a line that Hera answers.
        time.sleep(1)
        usb_keys(vm, ONE_PLUS_TWO)
        t.expect(vm, "USB keys echo", r"1 2 \+ \.\n")
        t.expect(vm, "Hera answers the typed line", exact_line("3  ok"))

        # Shift held on the keyboard reaches the console; then the keyboard goes.
        vm.qmp("input-send-event", events=[
            {"type": "key", "data": {"down": True, "key": {"type": "qcode", "data": "shift"}}}])
        time.sleep(0.3)
        usb_keys(vm, ["a"])
        t.expect(vm, "Shift+A echoes A", r"ok> A")
        vm.send("\x7f")                                  # erase it on the serial line
        time.sleep(0.5)
        vm.qmp("device_del", id="kbd")
        t.expect(vm, "keyboard unplugged", log_line("xhci: port status change -- device disconnected"))
        t.expect(vm, "its slot is freed", log_line("xhci: disable slot succeeded"))
        time.sleep(0.5)
        ask_serial(t, vm, "console goes on after the keyboard left", "4 5 + .", "9  ok")

        # A keyboard plugged in now types digits, not the shifted signs.
        vm.qmp("device_add", driver="usb-kbd", bus="xhci.0", id="kbd2")
        t.expect(vm, "a keyboard plugged in later becomes ready", r"USB keyboard ready\n", timeout=40)
        time.sleep(1)
        usb_keys(vm, ONE_PLUS_TWO)
        t.expect(vm, "no Shift left held: the new keyboard's line", exact_line("3  ok"))

        # The stick goes; its slot is freed and the console goes on.
        t.expect(vm, "prompt before the stick leaves", PROMPT)
        vm.qmp("device_del", id="stickdev")
        t.expect(vm, "stick unplugged", log_line("xhci: port status change -- device disconnected"))
        t.expect(vm, "the stick's slot is freed", log_line("xhci: disable slot succeeded"))
        time.sleep(0.5)
        ask_serial(t, vm, "console goes on after the stick left", "6 5 + .", "11  ok")


boottest.main(body)
