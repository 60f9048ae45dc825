"""A virtio-blk disk that holds someone else's data and fails some reads and
writes (QEMU's blkdebug driver under the raw format).

The start-up leaves the foreign disk untouched and says how to format it;
BLK-CONFIRM-FORMAT at the console still formats it. A block whose page the
disk cannot read answers " ERROR" (never zeros as data), a flush whose page
write fails answers " ERROR" and keeps failing while the write does, and
the console goes on answering."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boottest  # noqa: E402
import volume_image  # noqa: E402
from qemu import exact_line  # noqa: E402

SIZE = 8 << 20
FIRST_LBN = 3072
FOREIGN = b"someone else's data\n" * 3277  # 64 KiB and a bit, at the end of the disk
READ_FAIL_LBN = 3200
WRITE_FAIL_LBN = 3300


def device_block(lbn):
    """Device block of an LBN once the 8 MiB disk carries the volume."""
    pages = SIZE // volume_image.PAGE
    base = 1 + ((3 * pages + 32764) >> 15) + 1
    u = lbn - FIRST_LBN + 32
    return (base + u // 3) * 4 + u % 3


def blkdebug_config(read_sector, write_sector):
    rule = '[inject-error]\nevent = "%s"\niotype = "%s"\nerrno = "5"\nsector = "%d"\n\n'
    return rule % ("read_aio", "read", read_sector) + rule % ("write_aio", "write", write_sector)


def ask(t, vm, name, text, answer):
    if t.expect(vm, name + ": prompt", "ok> "):
        vm.send_line(text)
        t.expect(vm, name, exact_line(answer))


def body(t):
    vm = t.vm(config=b"system=v3\r\n", timeout=90)
    image = vm.path("foreign.img")
    original = bytes(SIZE - len(FOREIGN)) + FOREIGN
    with open(image, "wb") as f:
        f.write(original)
    config = vm.path("blkdebug.cfg")
    with open(config, "w") as f:
        f.write(blkdebug_config(2 * device_block(READ_FAIL_LBN), 2 * device_block(WRITE_FAIL_LBN)))
    vm.add_args("-drive", "if=none,id=d0,format=raw,file.driver=blkdebug,file.config=%s,file.image.filename=%s"
                % (config, image), "-device", "virtio-blk-pci,drive=d0", "-device", "virtio-rng-pci")
    with vm:
        t.expect(vm, "disk attached", exact_line("Artemis: virtio-blk attached"))
        t.expect(vm, "foreign disk left untouched", exact_line(
            "Artemis: disk holds foreign data -- left untouched (format it with 3072 BLK-CONFIRM-FORMAT)"))
        t.expect(vm, "the start goes on", exact_line("Heartbeat running."))
        if not t.expect(vm, "prompt", "ok> "):
            return
        with open(image, "rb") as f:
            t.check("the foreign disk is byte for byte as it was", f.read() == original)
        vm.send_line("")

        ask(t, vm, "explicit format", "%d BLK-CONFIRM-FORMAT" % FIRST_LBN, " ok")
        with open(image, "rb") as f:
            img = f.read()
        t.check("the volume header is on the disk", img[:4] == volume_image.VOLUME_MAGIC, img[:8])
        t.check("the foreign bytes at the end are kept", img.endswith(FOREIGN))

        ask(t, vm, "a readable block reads", "%d BLOCK C@ ." % (READ_FAIL_LBN + 10), "0  ok")
        ask(t, vm, "an unreadable block is an error", "%d BLOCK C@ ." % READ_FAIL_LBN, " ERROR")
        ask(t, vm, "and so is its LIST", "%d LIST" % READ_FAIL_LBN, " ERROR")
        ask(t, vm, "a write that fails", "%d BLOCK 65 SWAP C! UPDATE FLUSH" % WRITE_FAIL_LBN, " ERROR")
        ask(t, vm, "it fails again, the change kept", "FLUSH", " ERROR")
        ask(t, vm, "the system stays up", "1 2 + .", "3  ok")
        with open(image, "rb") as f:
            f.seek(device_block(WRITE_FAIL_LBN) * 1024)
            t.check("the failed block did not reach the disk", f.read(1) == b"\0")


boottest.main(body)
