"""The virtio devices on the v3 path, over two boots on one 8 MiB raw disk.

First boot, on a blank disk with the entropy source and the keyboard: the
bring-up lines, the disk attached from LBN 3072 and stamped with the Artemis
superblock; at Hera's console the volume is formatted, block 3100 is filled
with a pattern, UPDATEd and FLUSHed, and BYE resets the machine. The host
then finds the header, the superblock and the block at its byte offset with
its metadata record, whose CRC-64 the test computes itself. Second boot, on
the same image: no second stamp, the block reads back at the console, and a
line typed on the virtio keyboard through QMP is answered."""

import os
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boottest  # noqa: E402
import disk  # noqa: E402
import qemu  # noqa: E402
import volume_image  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = "ok> "
CONFIG = b"system=v3 --log-level=info\r\n"
LBN = 3100
PATTERN = bytes((i * 7) & 0xFF for i in range(1024))
# Fills block 3100 with byte i = 7i mod 256.
FILL = ": PAT %d BLOCK 1024 0 DO I 7 * 255 AND OVER I + C! LOOP DROP ;" % LBN


def devices(image):
    return ["-drive", "if=none,id=d0,format=raw,file=" + image, "-device", "virtio-blk-pci,drive=d0",
            "-device", "virtio-keyboard-pci", "-device", "virtio-rng-pci"]


def ask(t, vm, name, text, answers):
    if not t.expect(vm, name + ": prompt", PROMPT):
        return
    vm.send_line(text)
    for i, pattern in enumerate(answers):
        t.expect(vm, "%s: answer %d" % (name, i + 1), pattern)


def first_boot(t, image):
    with t.vm(config=CONFIG, args=devices(image), timeout=90) as vm:
        for name, pattern in [
            ("rng found", exact_line("virtio-rng: found device")),
            ("rng backend", exact_line("rng: backend = virtio-rng")),
            ("entropy ready", exact_line("entropy: ready")),
            ("blk found", exact_line("virtio-blk: found device")),
            ("disk attached", exact_line("Artemis: virtio-blk attached")),
            ("attached after the RAM drive", line(r".*blk: disk 'Quillmoth Volume' v2 LBN 3072\.\.\d+ .*")),
            ("blank disk stamped", exact_line("Artemis: genesis signature stamped")),
            ("input found", exact_line("virtio-input: found device")),
            ("input ready", exact_line("virtio-input: driver ready")),
            ("the start goes on", exact_line("Heartbeat running.")),
        ]:
            t.expect(vm, name, pattern)
        with open(image, "rb") as f:
            sb = volume_image.artemis_superblock(f.read())
        t.check("superblock on fence page 64, CRC right", volume_image.artemis_superblock_valid(sb),
                sb[:56].hex())

        ask(t, vm, "format", "3072 BLK-CONFIRM-FORMAT", [exact_line(" ok")])
        ask(t, vm, "define the pattern", FILL, [exact_line(" ok")])
        ask(t, vm, "write and flush", "PAT UPDATE FLUSH", [exact_line(" ok")])
        ask(t, vm, "BYE", "BYE", [exact_line("BYE: cold restart")])
        t.check("QEMU exits after BYE", vm.wait_exit(30) == 0)


def check_image(t, image):
    with open(image, "rb") as f:
        img = f.read()
    vol = volume_image.Volume(img, first_lbn=3072)
    t.check("volume header magic and version", vol.magic == volume_image.VOLUME_MAGIC and vol.version == 2,
            img[:8])
    data, meta = vol.block(LBN)
    at, cell, _ = vol.place(LBN)
    t.check("block %d at byte %d holds the pattern" % (LBN, at), data == PATTERN, data[:16].hex())
    t.check("metadata record at byte %d has the magic" % cell, meta["magic"] == volume_image.META_MAGIC,
            meta["magic"])
    t.check("its CRC-64 is the block's", meta["crc"] == volume_image.crc64(PATTERN),
            "%#x vs %#x" % (meta["crc"], volume_image.crc64(PATTERN)))
    t.check("created and modified stamped", meta["created"] != 0 and meta["modified"] >= meta["created"], meta)
    t.check("allocated in the bitmap", vol.allocated(LBN) == 1)
    t.check("superblock kept", volume_image.artemis_superblock_valid(volume_image.artemis_superblock(img)))
    return img


def second_boot(t, image, before):
    with t.vm(config=CONFIG, args=devices(image), qmp=True, timeout=90) as vm:
        t.expect(vm, "disk attached again", exact_line("Artemis: virtio-blk attached"))
        m = t.expect(vm, "keyboard ready", exact_line("virtio-input: driver ready"))
        again = "genesis signature" in vm.text
        t.check("a stamped disk is not stamped again", m and not again, vm.tail(12) if again else "")
        ask(t, vm, "the block reads back", "%d BLOCK DUP 1+ C@ . 1023 + C@ ." % LBN,
            [exact_line("%d %d  ok" % (PATTERN[1], PATTERN[1023]))])
        t.check("no CRC warning on its page", "CRC-64 mismatch" not in vm.text)

        if t.expect(vm, "keyboard: prompt", PROMPT):
            volume_image.type_keys(vm, "1 2 + .")
            t.expect(vm, "typed on the virtio keyboard", exact_line("3  ok"))
        if t.expect(vm, "typed: prompt", PROMPT):
            volume_image.type_keys(vm, "VKBD-DEBUG .")
            m = t.expect(vm, "interrupts counted", line(r"([1-9]\d*)  ok"))
        with open(image, "rb") as f:
            after = f.read()
        # Log lines may reach Artemis's log ring in the fence pages; nothing else changes.
        t.check("reading changed nothing on the disk outside the log ring",
                volume_image.without_log_ring(after) == volume_image.without_log_ring(before))


def body(t):
    work = qemu.make_temp_dir("qv-")
    try:
        image = disk.make_blank_disk(os.path.join(work, "artemis.img"), 8)
        first_boot(t, image)
        before = check_image(t, image)
        second_boot(t, image, before)
    finally:
        if t.opts.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


boottest.main(body)
