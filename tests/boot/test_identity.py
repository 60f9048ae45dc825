"""The superuser and user identities on the v3 path, over two boots with one
fresh virtio-blk system disk and USB sticks plugged into a qemu-xhci
controller and pulled again through QMP while the console waits.

First boot: a blank stick becomes Vorn's (the genesis mint and the marker
on the system disk) and opens the superuser session; a second blank stick is
minted for alice at the console, pulled and plugged again, and binds a
console VM and a user VM; USE sends the console's lines to the user VM,
whose VM-EXEC into Hera is refused; pulling alice's stick sends the console
back to Hera; pulling Vorn's ends the session, after which MINT is refused;
a stick with a damaged header starts nothing. The host then reads the
minted sticks and the marker from their image files. Second boot, same
disk, Vorn's stick plugged from the start: the identity is confirmed; a
restricted user is minted, bound, and locked out of the system words; Vorn's
stick pulled while a newer stick stays is retired in the block space, whose
newer LBNs go on answering."""

import os
import re
import shutil
import struct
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
CONFIG = b"system=v3 --log-level=info\r\n"
STICK_MIB = 16
ATTACHED = r"Kernel-Zedaru BLK-ATTACH-EVENT \(real, Stage C\): ledger held=\d+ pulled=\d+ returned=\d+ " \
           r"consumed=\d+ stadium_conserved\(Artemis\)=true"


def base_args(system):
    return ["-drive", "if=none,id=d0,format=raw,file=" + system, "-device", "virtio-blk-pci,drive=d0",
            "-device", "virtio-rng-pci", "-device", "qemu-xhci,id=xhci"]



def ask(t, vm, name, text, answers, timeout=None):
    if not t.expect(vm, name + ": prompt", PROMPT):
        return []
    vm.send_line(text)
    return [t.expect(vm, "%s: answer %d" % (name, i + 1), a, timeout=timeout) for i, a in enumerate(answers)]


def tagged(vm_name, text):
    """A whole line holding text, printed while vm_name is the console's VM
    (the tag may name the user before the VM, as "vorn@Hera")."""
    return r"(?m)^\[(?:[^\]\n@]+@)?%s\] %s\n" % (re.escape(vm_name), re.escape(text))


def keep_text(t, vm, work, name):
    if t.opts.keep:
        with open(os.path.join(work, name), "w") as f:
            f.write(vm.text)


def attached(t, vm, name):
    return t.expect(vm, name + " is attached", line(ATTACHED), timeout=60)


def first_boot(t, work, system, vorn, alice, blank, corrupt):
    vm = t.vm(config=CONFIG, args=base_args(system), qmp=True, timeout=240)
    with vm:
        sticks = Sticks(vm)
        t.expect(vm, "disk attached", exact_line("Artemis: virtio-blk attached"))
        t.expect(vm, "no cert yet", line(r".*\] vorn: NOT activated -- no cert installed"))
        t.expect(vm, "Artemis is born", exact_line("Startup: Artemis live"))
        ask(t, vm, "no session at first", "VORN-SESSION? .", [exact_line("0  ok")])
        ask(t, vm, "EJECT with nothing attached", "EJECT", [exact_line("EJECT: nothing attached via WIREBIND")])
        ask(t, vm, "KH-BLK-ATTACH-SEND is Artemis's", "1 1 KH-BLK-ATTACH-SEND",
            [exact_line("KH-BLK-ATTACH-SEND: refused -- only Artemis replies to a storage attach")])

        # Genesis: the first blank stick becomes Vorn's.
        vorn_node = sticks.plug("vorn", vorn)
        attached(t, vm, "Vorn's stick")
        t.expect(vm, "genesis", exact_line("Vorn: genesis minted onto attached thumbdrive"), timeout=30)
        t.expect(vm, "the session opens", line(r".*\] vorn: activated"), timeout=30)
        ask(t, vm, "the session is open", "VORN-SESSION? VORN-CERT-INSTALLED? . .", [exact_line("-1 -1  ok")])

        # A user stick minted at the console, then bound when it comes back.
        alice_node = sticks.plug("alice", alice)
        attached(t, vm, "a blank stick")
        ask(t, vm, "MINT", 'S" Alice A" S" alice" S" alice@example.org" S" " 0 MINT .',
            [exact_line("MINT: identity minted"), exact_line("1  ok")])
        ask(t, vm, "MINT again refuses", 'S" Eve" S" eve" S" " S" " 0 MINT .',
            [exact_line("MINT: refused -- drive already a recognized home-blocks drive"), exact_line("0  ok")])
        sticks.pull("alice", alice_node)
        t.expect(vm, "alice's stick leaves the block space", line(r".*\] blk: detaching disk.*"), timeout=30)
        alice_node = sticks.plug("alice", alice)
        t.expect(vm, "alice is bound", exact_line("WIREBIND: alice attached and ready -- USE it to begin"),
                 timeout=60)
        ask(t, vm, "USE alice~user", 'S" alice~user" USE', [exact_line("USE: now using alice~user")])
        ask(t, vm, "lines go to alice~user", "6 7 * .", [tagged("alice~user", "42  ok")])
        ask(t, vm, "the user VM may not drive Hera", 'S" 1 2 +" S" Hera" VM-EXEC',
            [exact_line("VM-EXEC: refused -- a child VM cannot drive Hera"), exact_line(" ERROR")])
        ask(t, vm, "nor call into Artemis", 'S" 1" S" Artemis" VM-CALL .',
            [exact_line("VM-CALL: refused -- a child VM cannot drive Artemis")])

        # Alice's stick goes: both VMs end and the console is Hera's again.
        sticks.pull("alice", alice_node)
        t.expect(vm, "alice detached", exact_line("WIREBIND: alice~user detached without flush (device already gone)"),
                 timeout=30)
        ask(t, vm, "the console is back at Hera", "2 3 + .", [tagged("Hera", "5  ok")])
        ask(t, vm, "USE of the gone VM", 'S" alice~user" USE', [line(r"USE: alice~user (not found|dead/stillborn)")])

        # Vorn's stick goes: the session ends and nothing can be signed.
        sticks.pull("vorn", vorn_node)
        t.expect(vm, "the session ends", exact_line("Vorn: session ended -- reattach to re-authenticate"), timeout=30)
        ask(t, vm, "no session", "VORN-SESSION? VORN-CERT-INSTALLED? . .", [exact_line("0 0  ok")])
        blank_node = sticks.plug("blank", blank)
        attached(t, vm, "another blank stick")
        t.check("a blank stick is no new Vorn once a marker exists", "genesis minted" not in vm.rest())
        ask(t, vm, "MINT without a session", 'S" Carl" S" carl" S" " S" " 0 MINT .',
            [exact_line("MINT: refused -- Vorn has no installed cert to sign with"), exact_line("0  ok")])
        sticks.pull("blank", blank_node)

        # A damaged header: attached for general use, no session, no binding.
        corrupt_node = sticks.plug("corrupt", corrupt)
        t.expect(vm, "the damaged header is reported",
                 line(r".*\] xhci: USB drive has a home-blocks header that fails.*"), timeout=60)
        attached(t, vm, "the damaged stick")
        ask(t, vm, "still no session", "VORN-SESSION? .", [exact_line("0  ok")])
        t.check("no binding from the damaged stick", "WIREBIND" not in vm.rest())
        sticks.pull("corrupt", corrupt_node)
        ask(t, vm, "BYE", "BYE", [exact_line("BYE: cold restart")])
        t.check("QEMU exits after BYE", vm.wait_exit(30) == 0)
        keep_text(t, vm, work, "boot1.txt")


def le32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def check_images(t, system, vorn, alice):
    with open(vorn, "rb") as f:
        v = f.read(20 * 1024)
    with open(alice, "rb") as f:
        a = f.read(20 * 1024)
    t.check("Vorn's stick carries a home-blocks header", v[4096:4100] == b"TOHB")
    t.check("Vorn's header names no certificate", le32(v, 4096 + 40) == 0 and le32(v, 4096 + 44) == 0)
    t.check("Vorn's record", v[3 * 4096:3 * 4096 + 4] == b"UIDS" and v[3 * 4096 + 136:3 * 4096 + 140] == b"vorn")
    t.check("alice's header names her certificate", le32(a, 4096 + 40) == 2 and le32(a, 4096 + 44) == 1)
    t.check("alice's record", a[3 * 4096 + 136:3 * 4096 + 141] == b"alice")
    t.check("alice's certificate is DER", a[2 * 4096] == 0x30)
    t.check("alice's default personality", a[4 * 4096:4 * 4096 + 10] == b"Block 4999")
    with open(system, "rb") as f:
        img = f.read()
    pages = len(img) // 4096
    marker = img[(pages - 1) * 4096:pages * 4096]
    t.check("the genesis marker on fence page 0", marker[:4] == b"VGEN" and le32(marker, 4) == 1, marker[:16])
    t.check("it names Vorn's key", marker[8:40] == v[3 * 4096 + 40:3 * 4096 + 72])
    t.check("its CRC", struct.unpack_from("<Q", marker, 40)[0] == volume_image.crc64(marker[:40]))


def second_boot(t, work, system, vorn, bob):
    vm = t.vm(config=CONFIG, args=base_args(system) + [
        "-drive", "if=none,id=vorn,format=raw,file=" + vorn,
        "-device", "usb-storage,bus=xhci.0,drive=vorn,id=vorndev"], qmp=True, timeout=240)
    with vm:
        sticks = Sticks(vm)
        t.expect(vm, "the console opens", exact_line("Quillmoth CLI"))
        t.expect(vm, "Vorn is confirmed", exact_line("Vorn: identity confirmed from attached thumbdrive"), timeout=60)
        t.expect(vm, "the session opens", line(r".*\] vorn: activated"), timeout=30)
        t.check("no second genesis", "genesis minted" not in vm.text)

        bob_node = sticks.plug("bob", bob)
        attached(t, vm, "bob's blank stick")
        ask(t, vm, "MINT restricted", 'S" Bob B" S" bob" S" " S" " 1 MINT .',
            [exact_line("MINT: identity minted"), exact_line("1  ok")])
        sticks.pull("bob", bob_node)
        t.expect(vm, "bob's stick leaves", line(r".*\] blk: detaching disk.*"), timeout=30)
        bob_node = sticks.plug("bob", bob)
        # The new VM's learner may log a heartbeat's INFO line right after
        # the text, on the same line.
        t.expect(vm, "the restricted personality runs",
                 line(r".*Minted identity -- FORTH-79/83 standard words only(\[ROZAZ\]\[INFO \] .*)?"), timeout=60)
        t.expect(vm, "bob is bound", exact_line("WIREBIND: bob attached and ready -- USE it to begin"), timeout=30)
        ask(t, vm, "USE bob~user", 'S" bob~user" USE', [exact_line("USE: now using bob~user")])
        ask(t, vm, "standard words work", ": SQ DUP * ; 9 SQ .", [tagged("bob~user", "81  ok")])
        ask(t, vm, "system words are denied", 'S" 1" S" Zizode" VM-EXEC',
            [line(r".*\] ACL: denied 'VM-EXEC'"), exact_line(" ERROR")])
        ask(t, vm, "the ACL words too", "0 ' SQ ACL-ALLOW!", [line(r".*\] ACL: denied 'ACL-ALLOW!'")])
        ask(t, vm, "back to Hera", 'S" Hera" USE', [exact_line("USE: now using Hera")])
        ask(t, vm, "EJECT bob", "EJECT", [exact_line("EJECT: bob~user flushed and detached"),
                                          exact_line("Vorn: session ended -- reattach to re-authenticate")])
        ask(t, vm, "USE of the ejected VM", 'S" bob~user" USE', [line(r"USE: bob~user (not found|dead/stillborn)")])

        # Vorn's stick goes while bob's, attached after it, stays: its range
        # is retired in the block space, and freed when bob's goes too.
        lbns = re.findall(r"blk: disk '[^'\n]*' v2 LBN (\d+)\.\.", vm.text)
        t.check("bob's stick has LBNs", len(lbns) >= 2, lbns)
        vm.qmp("device_del", id="vorndev")
        t.expect(vm, "Vorn's stick is retired", line(r".*\] blk: device of LBN \d+\.\.\d+ gone; its range is retired"),
                 timeout=30)
        ask(t, vm, "bob's LBNs still answer", "%s BLOCK DROP" % (lbns[-1] if lbns else "0"), [exact_line(" ok")])
        sticks.pull("bob", bob_node)
        t.expect(vm, "bob's stick leaves", line(r".*\] blk: detaching disk.*"), timeout=30)
        ask(t, vm, "the console goes on", "6 5 + .", [exact_line("11  ok")])
        keep_text(t, vm, work, "boot2.txt")


def body(t):
    work = qemu.make_temp_dir("qi-")
    try:
        system = disk.make_blank_disk(os.path.join(work, "system.img"), 8)
        vorn = disk.make_blank_disk(os.path.join(work, "vorn.img"), STICK_MIB)
        alice = disk.make_blank_disk(os.path.join(work, "alice.img"), STICK_MIB)
        blank = disk.make_blank_disk(os.path.join(work, "blank.img"), STICK_MIB)
        bob = disk.make_blank_disk(os.path.join(work, "bob.img"), STICK_MIB)
        corrupt = disk.make_blank_disk(os.path.join(work, "corrupt.img"), STICK_MIB)
        header = bytearray(4096)
        header[0:4] = b"TOHB"
        struct.pack_into("<Q", header, 56, volume_image.crc64(bytes(header[:56])) ^ 1)
        with open(corrupt, "r+b") as f:
            f.seek(4096)
            f.write(header)
        first_boot(t, work, system, vorn, alice, blank, corrupt)
        check_images(t, system, vorn, alice)
        second_boot(t, work, system, vorn, bob)
    finally:
        if t.opts.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


boottest.main(body)
