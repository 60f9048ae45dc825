"""A USB stick at the v3 console, through the block space: the drive service
finds the stick, Hera asks Artemis to attach it, Artemis answers through
kernel-Zedaru and Hera completes the attach. The host wrote a pattern into
every 1 KiB block of the image (each block names its own number), so what
BLOCK shows for an LBN of the stick proves which device block it read; after
BLK-CONFIRM-FORMAT a block written at the console lands in sectors 2n and
2n+1 of the image, where n is the device block the volume puts that LBN on.
Unplugging the stick detaches it from the block space and the console goes
on."""

import os
import struct
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
import disk  # noqa: E402
from qemu import exact_line, line  # noqa: E402
from volume_image import Volume, crc64  # noqa: E402

PROMPT = r"ok> "
STICK_MIB = 16
BLOCK = 1024
RESERVED_INDICES = 32   # user indices of a volume that belong to no LBN
BLOCKS_PER_PAGE = 4     # 1 KiB device blocks per 4 KiB page
SLOTS_PER_PAGE = 3      # user blocks per data page


def tag(n):
    """The pattern the host writes at the start of device block n."""
    return b"DEVBLK%08d" % n


def make_stick(path):
    """A stick with an unformatted first page, a valid home-blocks header in
    blocks 4..7 and every later block starting with its own number."""
    disk.make_blank_disk(path, STICK_MIB)
    header = bytearray(4096)
    header[0:4] = b"TOHB"
    header[8:40] = b"a stick the host wrote blocks to"[:32]
    struct.pack_into("<Q", header, 56, crc64(bytes(header[:56])))
    with open(path, "r+b") as f:
        f.seek(4 * BLOCK)
        f.write(header)
        for n in range(8, STICK_MIB * 1024):
            f.seek(n * BLOCK)
            f.write(tag(n).ljust(BLOCK, b"."))
    return path


def device_block(first_lbn, base_page, lbn):
    """The device block that a volume with data pages from base_page puts lbn on."""
    u = lbn - first_lbn + RESERVED_INDICES
    return (base_page + u // SLOTS_PER_PAGE) * BLOCKS_PER_PAGE + u % SLOTS_PER_PAGE


def ask(t, vm, name, text, answer, timeout=None):
    vm.send_line(text)
    kw = {"timeout": timeout} if timeout else {}
    return t.expect(vm, name, answer, **kw)


def read_block(path, n):
    with open(path, "rb") as f:
        f.seek(2 * n * 512)
        return f.read(2 * 512)


def body(t):
    vm = t.vm(config=b"system=v3 --log-level=info\r\n", qmp=True, timeout=120)
    stick = make_stick(vm.path("stick.img"))
    vm.add_args("-device", "qemu-xhci,id=xhci",
                "-drive", "if=none,id=stick,file=%s,format=raw" % stick,
                "-device", "usb-storage,bus=xhci.0,drive=stick,id=stickdev")
    with vm:
        t.expect(vm, "Artemis is born", exact_line("Startup: Artemis live"))
        t.expect(vm, "first prompt", PROMPT)
        # The drive service finds the stick and the handshake completes.
        m = t.expect(vm, "the stick joins the block space", r"blk: disk '[^'\n]*' v2 LBN (\d+)\.\.(\d+) ",
                     timeout=60)
        t.expect(vm, "Hera takes Artemis's answer",
                 r"Kernel-Zedaru BLK-ATTACH-EVENT \(real, Stage C\): ledger held=\d+ pulled=\d+ "
                 r"returned=\d+ consumed=\d+ stadium_conserved\(Artemis\)=true\n", timeout=30)
        if not m:
            return
        first, last = int(m.group(1)), int(m.group(2))
        t.check("the stick lies above the RAM drive", first >= 3072 and last > first, m.group(0))
        time.sleep(0.5)

        # Reads: the stick is unformatted, so its blocks are read as they are.
        # The first LBN's block tells where the volume's data pages begin; the
        # others must then come from the device blocks the volume layout names.
        r = ask(t, vm, "the first LBN reads a block the host wrote", "%d BLOCK 14 TYPE" % first,
                line(r"DEVBLK(\d{8}) ok"))
        if not r:
            return
        u = RESERVED_INDICES
        base = (int(r.group(1)) - u % SLOTS_PER_PAGE) // BLOCKS_PER_PAGE - u // SLOTS_PER_PAGE
        t.check("it is the first slot's block of a data page", device_block(first, base, first) == int(r.group(1))
                and base >= 1, "data pages from page %d" % base)
        for lbn in (first + 5, first + 1000, last):
            n = device_block(first, base, lbn)
            ask(t, vm, "LBN %d reads device block %d" % (lbn, n), "%d BLOCK 14 TYPE" % lbn,
                exact_line(tag(n).decode() + " ok"))
        ask(t, vm, "an unformatted stick refuses writes", "%d BLOCK DROP UPDATE" % first,
            exact_line(" ERROR"))

        # Writes, once the user has the volume formatted.
        ask(t, vm, "the stick is formatted on request", "%d BLK-CONFIRM-FORMAT" % first, exact_line(" ok"))
        with open(stick, "rb") as f:
            vol = Volume(f.read(1 << 20), first)
        t.check("the volume header on the stick names the same data pages",
                vol.magic == b"TMLQ" and vol.base_page == base, "%r base %d" % (vol.magic, vol.base_page))
        lbn = first + 7
        n = device_block(first, base, lbn)
        text = "written at the console"
        ask(t, vm, "a block written at the console",
            '%d BLOCK 1024 67 FILL S" %s" %d BLOCK SWAP CMOVE UPDATE FLUSH' % (lbn, text, lbn),
            exact_line(" ok"))
        want = text.encode().ljust(BLOCK, b"C")
        got = b""
        for _ in range(20):
            got = read_block(stick, n)
            if got == want:
                break
            time.sleep(0.25)
        t.check("it lands at sectors %d and %d of the image" % (2 * n, 2 * n + 1), got == want,
                repr(got[:40]) + " ... " + repr(got[-8:]))
        ask(t, vm, "and reads back through BLOCK", "%d BLOCK 22 TYPE" % lbn, exact_line(text + " ok"))

        # The stick goes: it leaves the block space and the console goes on.
        vm.qmp("device_del", id="stickdev")
        t.expect(vm, "the stick is detached from the block space",
                 r"blk: detaching disk '[^'\n]*' LBN %d\.\." % first,
                 timeout=30)
        time.sleep(0.5)
        ask(t, vm, "its LBNs are gone", "%d BLOCK DROP" % first, exact_line(" ERROR"))
        ask(t, vm, "the console goes on", "6 5 + .", exact_line("11  ok"))


boottest.main(body)
