"""The `make run` command line, booted twice on one data disk, with the console
over the serial line instead of the terminal.

The QEMU command line is the one run.py builds from the arguments that
`make run BOOT=system=v3 DISK=...` hands it (read with make -n). First boot,
on the blank disk run.py makes: the entropy source and the disk come up and
the disk is stamped; at Hera's console, cursor-, editing- and function-key
sequences typed amid "2 3 + ." leave the line as typed (checked on the raw
echo) and it answers 5; a lone ESC is ignored; the disk is formatted and a
line written into screen 3100 with the editor and saved. Second boot on the
same image: no second stamp, 3100 LIST shows the line and 3100 LOAD runs it."""

import os
import re
import shutil
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
import qemu  # noqa: E402
import run  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = "ok> "
PROMPT_END = b"\x1b[39m"
SCREEN = 3100
TEXT = "( written in the first run ) 6 7 * ."
KEYS = ["\x1b[D", "\x1b[C", "\x1b[A", "\x1b[B", "\x1bOD", "\x1b[H", "\x1b[F", "\x1b[1~",
        "\x1b[4~", "\x1b[3~", "\x1b[1;5D", "\x1bOP", "\x1b[15~", "\x1b[24~", "\x1b[[A"]


class MakeRunVM(qemu.QemuVM):
    """A boot whose QEMU command line is run.py's, around the harness's serial socket."""

    def __init__(self, opts, extra, **kw):
        super().__init__(opts.image, config=opts.boot_text or None, **kw)
        self.opts, self.extra = opts, extra

    def command(self):
        return run.build_command(self.opts, self.extra, self.vars_path, self.boot_disk,
                                 self.serial_args(), env={})


def ask(t, vm, name, text, answers, prompt=PROMPT):
    if not t.expect(vm, name + ": prompt", prompt):
        return
    vm.send_line(text)
    for i, pattern in enumerate(answers):
        t.expect(vm, name if len(answers) == 1 else "%s (%d)" % (name, i + 1), pattern)


def echoed_since(vm, mark):
    """The raw bytes echoed from offset mark (taken at the prompt, before
    typing) up to the line end."""
    # The prompt's colour reset may arrive late, whole or in part after the
    # mark: start after the prompt's reset when it ends within reach of mark.
    start = max(0, mark - len(PROMPT_END))
    reset = vm.output.find(PROMPT_END, start, mark + len(PROMPT_END))
    raw = vm.output[reset + len(PROMPT_END):] if reset >= 0 else vm.output[mark:]
    end = raw.find(b"\r\n")
    return raw if end < 0 else raw[:end]


def first_boot(t, opts, extra):
    with MakeRunVM(opts, extra, keep=t.opts.keep, timeout=90) as vm:
        for name, pattern in [("entropy ready", exact_line("entropy: ready")),
                              ("data disk attached", exact_line("Artemis: virtio-blk attached")),
                              ("blank disk stamped", exact_line("Artemis: genesis signature stamped")),
                              ("the console opens", exact_line("Quillmoth CLI"))]:
            t.expect(vm, name, pattern)
        console_at = len(vm.text)  # the self-test's error cases print their own lines before

        if t.expect(vm, "keys: prompt", PROMPT):
            mark = len(vm.output)
            vm.send("2 3" + "".join(KEYS) + " + ." + "".join(KEYS[:3]) + "\r")
            t.expect(vm, "cursor keys: 2 3 + . answers 5", exact_line("5  ok"))
            echo = echoed_since(vm, mark)
            t.check("the line echoed is the one typed", echo == b"2 3 + .", echo)
        if t.expect(vm, "lone ESC: prompt", PROMPT):
            mark = len(vm.output)
            vm.send("\x1b")
            time.sleep(0.5)
            vm.send_line("4 5 + .")
            t.expect(vm, "a lone ESC is ignored", exact_line("9  ok"))
            echo = echoed_since(vm, mark)
            t.check("and not echoed", echo == b"4 5 + .", echo)
        t.check("no key sequence reached the interpreter", "UNKNOWN WORD" not in vm.text[console_at:], vm.tail(8))

        ask(t, vm, "format the data disk", "3072 BLK-CONFIRM-FORMAT", [exact_line(" ok")])
        ask(t, vm, "EDIT", "%d EDIT" % SCREEN, [exact_line("Screen %d:" % SCREEN)])
        editor = "SCR %d> " % SCREEN
        ask(t, vm, "s sets line 0", "s 0 " + TEXT, [exact_line("ok")], prompt=editor)
        ask(t, vm, "w saves", "w", [exact_line("saved")], prompt=editor)
        ask(t, vm, "q leaves the editor", "q", [exact_line(" ok")], prompt=editor)
        ask(t, vm, "FLUSH", "FLUSH", [exact_line(" ok")])
    with open(opts.disk, "rb") as f:
        t.check("the line is on the disk file", TEXT.encode() in f.read())


def second_boot(t, opts, extra):
    with MakeRunVM(opts, extra, keep=t.opts.keep, timeout=90) as vm:
        t.expect(vm, "data disk attached again", exact_line("Artemis: virtio-blk attached"))
        m = t.expect(vm, "the console opens again", exact_line("Quillmoth CLI"))
        t.check("a stamped disk is not stamped again", m and "genesis signature" not in vm.text,
                vm.tail(12))
        ask(t, vm, "LIST shows the screen of the first run", "%d LIST" % SCREEN,
            [exact_line("Block %d" % SCREEN), line(r"00: %s *" % re.escape(TEXT)), exact_line(" ok")])
        ask(t, vm, "LOAD runs it", "%d LOAD" % SCREEN, [exact_line("42  ok")])


def body(t):
    work = qemu.make_temp_dir("qmr-")
    try:
        disk_path = os.path.join(work, "data.img")
        argv = run.make_run_argv("BOOT=system=v3", "DISK=" + disk_path)
        opts, extra = run.parse_args(argv)
        t.check("make run passes the boot text and the disk",
                opts.boot_text == "system=v3" and opts.disk == disk_path, argv)
        opts.image = t.image
        run.prepare_data_disk(opts)
        t.check("run.py made the blank disk", os.path.getsize(disk_path) == run.DATA_DISK_MIB << 20)
        first_boot(t, opts, extra)
        second_boot(t, opts, extra)
    finally:
        if t.opts.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


boottest.main(body)
