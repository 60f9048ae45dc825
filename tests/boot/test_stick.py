"""The superuser's stick on the v4 system, over two boots from an NVMe boot
disk with the stick (built by mkstick, then made a sparse 8.5 GB file) on a
qemu-xhci controller and more sticks plugged and pulled through QMP.

First boot: the stick's table and volume grow to fill it, the volume is
attached and the blank identity partition gets Vorn's genesis, which opens
the session (VORN-SESSION?); pulling the stick ends the session, plugging it
again confirms the identity. MINT-VORN waits for a stick plugged while it
waits, refuses "yes" and writes only after "YES": a 64 MiB stick becomes the
replacement, which opens the session; pulling it ends the session while the
genesis stick stays; plugging it again confirms it. The host then reads the
replacement stick and the version-2 marker from their image files. Second
boot, both sticks plugged from the start: the replacement opens the
session, with no second genesis or growth; a foreign stick of this system's
kind is not used; MINT-VORN without a session is refused."""

import os
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boottest  # noqa: E402
import disk  # noqa: E402
import qemu  # noqa: E402
import volume_image  # noqa: E402
from sticks import Sticks  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = "ok> "
STICK_BYTES = 8500000000
VOLUME_TYPE = bytes.fromhex("86B5D7BC8E1CEF4E86A3273A8D8EE624")
IDENTITY_TYPE = bytes.fromhex("E1BFBE231748F34CA5379069BF159788")


def mkstick():
    here = os.path.dirname(os.path.abspath(__file__))
    for p in (os.path.join(os.getcwd(), "mkstick"), os.path.join(here, "..", "..", "build", "host", "mkstick")):
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    raise RuntimeError("mkstick not built")


def make_stick(path, size=None):
    subprocess.run([mkstick(), path], check=True, stdout=subprocess.DEVNULL)
    if size:
        with open(path, "r+b") as f:
            f.truncate(size)
    return path


def base_args(stick):
    args = ["-device", "virtio-rng-pci", "-device", "qemu-xhci,id=xhci"]
    if stick:
        args += ["-drive", "if=none,id=vorn,format=raw,file=" + stick,
                 "-device", "usb-storage,bus=xhci.0,drive=vorn,id=vorndev"]
    return args



def ask(t, vm, name, text, answers, timeout=None, fresh=False):
    """Types text at a prompt and expects the answers. fresh: the prompt was
    printed before a stick event's lines, so an empty line brings a new one."""
    if fresh:
        vm.send_line("")
    if not t.expect(vm, name + ": prompt", PROMPT):
        return []
    vm.send_line(text)
    return [t.expect(vm, "%s: answer %d" % (name, i + 1), a, timeout=timeout) for i, a in enumerate(answers)]


def keep_text(t, vm, work, name):
    if t.opts.keep:
        with open(os.path.join(work, name), "w") as f:
            f.write(vm.text)


def first_boot(t, work, vorn, second):
    vm = t.vm(args=base_args(vorn), qmp=True, timeout=240)
    with vm:
        sticks = Sticks(vm)
        t.expect(vm, "the heartbeat runs", exact_line("Heartbeat running."))
        t.expect(vm, "the volume grows", exact_line("Artemis: grown to fill the stick"), timeout=60)
        t.expect(vm, "the stick's volume is attached", exact_line("Artemis: the stick's partition attached"))
        t.expect(vm, "genesis", exact_line("Vorn: genesis minted onto attached thumbdrive"), timeout=30)
        ask(t, vm, "the session is open", "VORN-SESSION? .", [exact_line("-1  ok")], fresh=True)
        t.check("the console tag names vorn", "[vorn@Hera] -1  ok" in vm.text)

        # The stick leaves and comes back: the same identity, no new genesis.
        sticks.pull("vorn")
        t.expect(vm, "pulling the stick ends the session",
                 exact_line("Vorn: session ended -- reattach to re-authenticate"), timeout=30)
        ask(t, vm, "no session", "VORN-SESSION? .", [exact_line("0  ok")], fresh=True)
        vorn_node = sticks.plug("vorn", vorn)
        t.expect(vm, "the stick is attached again", exact_line("Artemis: the stick's partition attached"), timeout=60)
        t.expect(vm, "Vorn is confirmed", exact_line("Vorn: identity confirmed from attached thumbdrive"), timeout=30)
        t.check("one genesis, one growth", vm.text.count("genesis minted") == 1 and
                vm.text.count("grown to fill the stick") == 1)

        # MINT-VORN: a stick plugged while it waits; "yes" writes nothing.
        ask(t, vm, "MINT-VORN waits", "MINT-VORN", [exact_line("MINT-VORN: plug in the stick for the real Vorn")], fresh=True)
        second_node = sticks.plug("second", second)
        t.expect(vm, "the plugged stick's size", exact_line("MINT-VORN: a stick of 64 MiB -- all of it is erased"),
                 timeout=60)
        t.expect(vm, "the confirmation is asked", exact_line("MINT-VORN: type YES to write it"))
        vm.send_line("yes")
        t.expect(vm, "yes is no YES", exact_line("MINT-VORN: stopped -- nothing written"))
        t.expect(vm, "MINT-VORN ends", exact_line(" ok"))
        with open(second, "rb") as f:
            t.check("nothing was written to the second stick", not any(f.read(1 << 20)))

        # The parked stick is offered again; YES mints the replacement.
        ask(t, vm, "MINT-VORN again", "MINT-VORN", [
            exact_line("MINT-VORN: plug in the stick for the real Vorn"),
            exact_line("MINT-VORN: a stick of 64 MiB -- all of it is erased"),
            exact_line("MINT-VORN: type YES to write it")])
        vm.send_line("YES")
        t.expect(vm, "the replacement is minted", exact_line("Vorn: real Vorn minted onto the second stick"),
                 timeout=60)
        t.expect(vm, "the replacement opens the session",
                 exact_line("Vorn: identity confirmed from attached thumbdrive"), timeout=30)
        ask(t, vm, "the session is open on the replacement", "VORN-SESSION? .", [exact_line("-1  ok")], fresh=True)

        # Only the replacement holds the session now.
        sticks.pull("second", second_node)
        t.expect(vm, "pulling the replacement ends the session",
                 exact_line("Vorn: session ended -- reattach to re-authenticate"), timeout=30)
        ask(t, vm, "the genesis stick alone opens nothing", "VORN-SESSION? .", [exact_line("0  ok")], fresh=True)
        second_node = sticks.plug("second", second)
        t.expect(vm, "the replacement comes back",
                 exact_line("Vorn: identity confirmed from attached thumbdrive"), timeout=60)
        ask(t, vm, "the session is open again", "VORN-SESSION? .", [exact_line("-1  ok")], fresh=True)
        ask(t, vm, "BYE", "BYE", [exact_line("BYE: cold restart")])
        t.check("QEMU exits after BYE", vm.wait_exit(30) == 0)
        keep_text(t, vm, work, "boot1.txt")


def le32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def le64(b, at):
    return struct.unpack_from("<Q", b, at)[0]


def gpt(path):
    """(disk sectors, backup header LBA, [(type, first, last)]) of a GPT image."""
    with open(path, "rb") as f:
        f.seek(512)
        h = f.read(92)
        f.seek(le64(h, 72) * 512)
        entries = f.read(le32(h, 80) * le32(h, 84))
        size = os.fstat(f.fileno()).st_size
    parts = []
    for i in range(le32(h, 80)):
        e = entries[i * le32(h, 84):(i + 1) * le32(h, 84)]
        if any(e[:16]):
            parts.append((e[:16], le64(e, 32), le64(e, 40)))
    return size // 512, le64(h, 32), h[:8], parts


def read_at(path, offset, n):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(n)


def check_images(t, vorn, second):
    sectors, backup, sig, parts = gpt(vorn)
    t.check("the stick's table spans it", sig == b"EFI PART" and backup == sectors - 1, (sectors, backup))
    vol = [p for p in parts if p[0] == VOLUME_TYPE]
    ids = [p for p in parts if p[0] == IDENTITY_TYPE]
    t.check("the volume partition grew", len(vol) == 1 and (vol[0][2] - vol[0][1] + 1) > 64 * 2048, vol)
    t.check("the identity partition", len(ids) == 1, ids)
    if len(vol) != 1 or len(ids) != 1:
        return
    first, last = vol[0][1], vol[0][2]
    header = read_at(vorn, first * 512, 0x60)
    pages = le64(header, 0x50)
    t.check("the volume header spans the grown partition", header[:4] == b"TMLQ" and
            pages == (last - first + 1) // 8, (header[:8], pages, (last - first + 1) // 8))
    marker = read_at(vorn, first * 512 + (pages - 1) * 4096, 4096)
    genesis = read_at(vorn, ids[0][1] * 512 + 3 * 4096, 264)
    t.check("the genesis stick's record is Vorn's", genesis[:4] == b"UIDS" and genesis[136:140] == b"vorn")
    t.check("the marker is version 2 at the new last page", marker[:4] == b"VGEN" and le32(marker, 4) == 2,
            marker[:8])
    t.check("its CRC", le64(marker, 80) == volume_image.crc64(marker[:80]))
    t.check("it names the genesis key", marker[8:40] == genesis[40:72])

    s_sectors, s_backup, s_sig, s_parts = gpt(second)
    t.check("the replacement has one identity partition of 126976 sectors",
            s_sig == b"EFI PART" and len(s_parts) == 1 and s_parts[0][0] == IDENTITY_TYPE and
            s_parts[0][1] == 2048 and s_parts[0][2] - s_parts[0][1] + 1 == 126976, s_parts)
    if len(s_parts) != 1:
        return
    base = s_parts[0][1] * 512
    t.check("its home-blocks header", read_at(second, base + 4096, 4) == b"TOHB")
    record = read_at(second, base + 3 * 4096, 264)
    t.check("its record is Vorn's", record[:4] == b"UIDS" and record[136:140] == b"vorn")
    t.check("the marker records the replacement key", le32(marker, 72) == 1 and marker[40:72] == record[40:72])
    t.check("a new key, not the genesis key", record[40:72] != genesis[40:72])


def second_boot(t, work, vorn, second, foreign):
    vm = t.vm(args=base_args(vorn) + [
        "-drive", "if=none,id=second,format=raw,file=" + second,
        "-device", "usb-storage,bus=xhci.0,drive=second,id=seconddev"], qmp=True, timeout=240)
    with vm:
        sticks = Sticks(vm)
        t.expect(vm, "the stick's volume is attached", exact_line("Artemis: the stick's partition attached"),
                 timeout=90)
        t.expect(vm, "the replacement confirms Vorn", exact_line("Vorn: identity confirmed from attached thumbdrive"),
                 timeout=30)
        ask(t, vm, "the session is open", "VORN-SESSION? .", [exact_line("-1  ok")], fresh=True)
        t.check("no second genesis, no growth", "genesis minted" not in vm.text and "grown" not in vm.text)

        foreign_node = sticks.plug("foreign", foreign)
        t.expect(vm, "another system's stick is not used",
                 exact_line("USB: a drive that is not this system's stick -- not used"), timeout=60)
        sticks.pull("second")
        t.expect(vm, "the session ends", exact_line("Vorn: session ended -- reattach to re-authenticate"), timeout=30)
        ask(t, vm, "MINT-VORN needs the session", "MINT-VORN",
            [exact_line("MINT-VORN: refused -- no superuser session"), exact_line(" ok")], fresh=True)
        sticks.pull("foreign", foreign_node)
        ask(t, vm, "the console goes on", "6 7 * .", [exact_line("42  ok")])
        ask(t, vm, "BYE", "BYE", [exact_line("BYE: cold restart")])
        t.check("QEMU exits after BYE", vm.wait_exit(30) == 0)
        keep_text(t, vm, work, "boot2.txt")


def body(t):
    work = qemu.make_temp_dir("qs-")
    try:
        vorn = make_stick(os.path.join(work, "vorn.img"), STICK_BYTES)
        second = disk.make_blank_disk(os.path.join(work, "second.img"), 64)
        foreign = make_stick(os.path.join(work, "foreign.img"))
        first_boot(t, work, vorn, second)
        check_images(t, vorn, second)
        second_boot(t, work, vorn, second, foreign)
    finally:
        if t.opts.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


boottest.main(body)
