"""The Artemis log ring and the access policy on the v3 path, over two boots
on one fresh 8 MiB virtio-blk disk.

First boot: the blank disk is stamped; the Mama capsule's policy logs
"ACL: active" and the superuser bootstrap's answer; at Hera's console a
record written with (LOG-APPEND-RAW) is listed by LOG-SHOW, a child VM's
record carries its own name, a line staged in Hera reaches the ring through
LOG-FLUSH and Artemis, a child cannot move Hera's log threshold, and the ACL
words answer on a user word (the interpreter's countdown and denial, a
strict word's TTL and allow, the policy's pinned strict words). The host
then reads the ring from the disk image itself. Second boot, same disk: no
second stamp, and the records are still listed."""

import os
import re
import shutil
import sys
import time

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
HELLO = "Hera WARN  hello"
CHILD = "Zizode INFO  Hi"
FLUSHED = "Hera WARN  kept by Artemis"


def devices(image):
    return ["-drive", "if=none,id=d0,format=raw,file=" + image, "-device", "virtio-blk-pci,drive=d0",
            "-device", "virtio-rng-pci"]


def tagged(vm_name, pattern):
    """A line printed while vm_name's tag is in force."""
    return r"(?m)^\[(?:[^\]\n@]+@)?%s\] %s\n" % (vm_name, pattern)


def shown(t, vm, count):
    """The lines one `count LOG-SHOW` prints (up to its " ok")."""
    if not t.expect(vm, "LOG-SHOW: prompt", PROMPT):
        return ""
    start = len(vm.text)
    vm.send_line("%d LOG-SHOW" % count)
    if not t.expect(vm, "LOG-SHOW %d answers" % count, exact_line(" ok")):
        return ""
    return vm.text[start:vm.cursor]


def listed(text, record):
    return re.search(r"(?m)^(?:\[[^\]\n]+\] )?%s$" % re.escape(record), text) is not None


def first_boot(t, image):
    with t.vm(config=CONFIG, args=devices(image), timeout=90) as vm:
        for name, pattern in [
            ("disk attached", exact_line("Artemis: virtio-blk attached")),
            ("blank disk stamped", exact_line("Artemis: genesis signature stamped")),
            ("the policy runs in Hera", line(r".*EXEC: capsule 'ACL\.4th'")),
            ("ACL: active is logged", line(r".*\] ACL: active")),
            ("the superuser bootstrap answers", line(r".*\] vorn: NOT activated -- no cert installed")),
            ("the block policy and the library join", line(r".*EXEC: capsule 'lib\.4th'")),
            ("Mama birth", exact_line("Init: Mama birth OK")),
            ("CAPSULE-BIRTH pinned", exact_line("ACL: CAPSULE-BIRTH pinned STRICT")),
            ("BIRTH pinned", exact_line("ACL: BIRTH pinned STRICT")),
            ("Artemis is born", exact_line("Startup: Artemis live")),
            ("the console opens", exact_line("Quillmoth CLI")),
        ]:
            t.expect(vm, name, pattern)
        t.check("no capsule line was deferred", "[CAPSULE]" not in vm.text, vm.tail(20))

        # The log ring at the console.
        t.ask(vm, "LOG-APPEND-RAW and LOG-SHOW", '1 0 S" hello" (LOG-APPEND-RAW) 3 LOG-SHOW',
              [line(re.escape(HELLO)), exact_line(" ok")])
        t.ask(vm, "a child writes under its own name",
              'S" 72 HERE C! 105 HERE 1+ C! 2 0 HERE 2 (LOG-APPEND-RAW)" S" Zizode" VM-EXEC',
              [exact_line(" ok")])
        t.check("the child's record is listed", listed(shown(t, vm, 4), CHILD))
        t.ask(vm, "a staged line is flushed to Artemis", 'LOG-WARN" kept by Artemis" LOG-FLUSH',
              [line(r".*\] kept by Artemis"), exact_line(" ok")])
        # Artemis appends it once the tick hands it the processor.
        found = False
        for _ in range(10):
            time.sleep(0.7)
            if listed(shown(t, vm, 16), FLUSHED):
                found = True
                break
        t.check("Artemis appended the staged line", found, vm.tail(20))

        # Log threshold: Hera's, and a child's own that cannot lower it.
        t.ask(vm, "Hera's threshold", "LOG-LEVEL@ .", [exact_line("2  ok")])
        t.ask(vm, "a child cannot lower it", 'S" 0 LOG-LEVEL! LOG-LEVEL@ ." S" Zizode" VM-EXEC',
              [tagged("Zizode", r"2  ok")])
        t.ask(vm, "Hera's threshold stays", "LOG-LEVEL@ .", [exact_line("2  ok")])
        # Back to warnings: the learner's INFO lines at Hera's heartbeats would
        # otherwise land inside the answers below.
        t.ask(vm, "Hera's threshold back to warnings", "1 LOG-LEVEL! LOG-LEVEL@ .", [exact_line("1  ok")])

        # The ACL words on a user word.
        t.ask(vm, "define a word", ": SQ DUP * ;", [exact_line(" ok")])
        t.ask(vm, "its fields start clear", "' SQ ACL-MODE@ . ' SQ ACL-PINNED? . ' SQ ACL-ALLOW@ .",
              [exact_line("0 0 -1  ok")])
        m = t.ask(vm, "the policy gives it a TTL", "7 SQ . ' SQ ACL-TTL@ .", [line(r"49 (\d+)  ok")])
        ttl = int(m[0].group(1)) if m and m[0] else -1
        t.check("TTL from heat / 4 + 256", 256 <= ttl <= 300, ttl)
        t.ask(vm, "the interpreter counts the TTL down", "5 ' SQ ACL-TTL! 2 SQ DROP 2 SQ DROP ' SQ ACL-TTL@ .",
              [exact_line("3  ok")])
        t.ask(vm, "allow 0 denies it", "100 ' SQ ACL-TTL! 0 ' SQ ACL-ALLOW! 1 2 3 SQ",
              [line(r".*\] ACL: denied 'SQ'"), exact_line(" ERROR")])
        t.ask(vm, "the denial emptied the stack", "DEPTH .", [exact_line("0  ok")])
        t.ask(vm, "a strict word is checked on every execution",
              "' SQ ACL-STRICT 0 ' SQ ACL-TTL! 2 SQ . ' SQ ACL-MODE@ . ' SQ ACL-TTL@ . ' SQ ACL-ALLOW@ .",
              [exact_line("4 1 0 -1  ok")])
        t.ask(vm, "a bad token is refused", "5 12345 ACL-MODE!", [line(r".*ACL word: invalid XT"),
                                                                    exact_line(" ERROR")])
        for word in ("EXEC", "BYE", "BIRTH", "CAPSULE-BIRTH"):
            t.ask(vm, word + " is strict and pinned", "' %s ACL." % word,
                  [exact_line("mode 1 ttl 0 allow -1 pinned -1 "), exact_line(" ok")])
        t.ask(vm, "the policy is pinned", "' ACL-RECHECK ACL-PINNED? . ' ACL-BOOT ACL-PINNED? .",
              [exact_line("-1 -1  ok")])
        t.ask(vm, "BYE", "BYE", [exact_line("BYE: cold restart")])
        t.check("QEMU exits after BYE", vm.wait_exit(30) == 0)


def check_image(t, image):
    with open(image, "rb") as f:
        img = f.read()
    t.check("superblock on fence page 64", volume_image.artemis_superblock_valid(volume_image.artemis_superblock(img)))
    ring = volume_image.log_ring(img)
    t.check("a valid ring header on fence page 65", ring is not None)
    if not ring:
        return
    records = ring["records"]
    t.check("%d records, every CRC right" % len(records), records and all(r[3] for r in records),
            [r for r in records if not r[3]])
    t.check("the hello record as written", ("Hera", 1, "hello", True) in records, records[:6])
    t.check("the child's record", ("Zizode", 2, "Hi", True) in records, records[:6])
    t.check("the flushed line", ("Hera", 1, "kept by Artemis", True) in records, records[:6])


def second_boot(t, image):
    with t.vm(config=CONFIG, args=devices(image), timeout=90) as vm:
        t.expect(vm, "disk attached again", exact_line("Artemis: virtio-blk attached"))
        t.expect(vm, "ACL: active again", line(r".*\] ACL: active"))
        m = t.expect(vm, "the console opens", exact_line("Quillmoth CLI"))
        t.check("a stamped disk is not stamped again", m and "genesis signature" not in vm.text)
        text = shown(t, vm, 128)
        for record in (HELLO, CHILD, FLUSHED):
            t.check("still listed after the reboot: " + record, listed(text, record), text[-600:])


def body(t):
    work = qemu.make_temp_dir("qa-")
    try:
        image = disk.make_blank_disk(os.path.join(work, "artemis.img"), 8)
        first_boot(t, image)
        check_image(t, image)
        second_boot(t, image)
    finally:
        if t.opts.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


boottest.main(body)
