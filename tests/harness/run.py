"""Boots the image in QEMU with the serial console on this terminal (`make run`).

    python3 tests/harness/run.py --image build/image/BOOTAA64.EFI \\
        [--boot-text "system=v3"] [--display] [--no-reboot] [--keep] [-- QEMU ARGS...]

The boot disk is the same GPT disk the boot tests use (quillmoth.cfg holds the
boot text when one is given), on QEMU's NVMe controller, with a fresh copy of
the firmware variables. The serial line and QEMU's monitor share stdio:
Ctrl-A x quits, Ctrl-A c switches to the monitor and back. --display keeps
QEMU's window (add a display device after "--", e.g. -device ramfb).
Reboots restart the machine unless --no-reboot is given.
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import disk  # noqa: E402
import qemu  # noqa: E402


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        cut = argv.index("--")
        argv, extra = argv[:cut], argv[cut + 1:]
    ap = argparse.ArgumentParser(description="Boot the image in QEMU on this terminal.")
    ap.add_argument("--image", required=True)
    ap.add_argument("--boot-text", default="", help="contents of quillmoth.cfg")
    ap.add_argument("--machine", default=None, help="extra -M options, e.g. acpi=off")
    ap.add_argument("--display", action="store_true", help="keep QEMU's display")
    ap.add_argument("--no-reboot", action="store_true", help="exit QEMU on reset")
    ap.add_argument("--keep", action="store_true", help="keep the temp dir")
    opts = ap.parse_args(argv)

    tmp = qemu.make_temp_dir("qrun-")
    try:
        boot = os.path.join(tmp, "boot.img")
        vars_path = os.path.join(tmp, "vars.fd")
        disk.make_boot_disk(boot, opts.image, opts.boot_text or None)
        qemu.sparse_copy(qemu.AAVMF_VARS, vars_path)
        cmd = qemu.qemu_command(vars_path, boot, machine=opts.machine, args=extra,
                                no_reboot=opts.no_reboot, serial=["-serial", "mon:stdio"],
                                display=opts.display)
        print("QEMU: serial console here; Ctrl-A x quits, Ctrl-A c toggles the monitor.",
              flush=True)
        try:
            return subprocess.call(cmd)
        except KeyboardInterrupt:
            return 130
    except disk.DiskError as e:
        print("run: %s" % e, file=sys.stderr)
        return 2
    finally:
        if opts.keep:
            print("kept %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
