"""Boots the image in QEMU with the serial console on this terminal (`make run`).

    python3 tests/harness/run.py --image build/image/BOOTAA64.EFI \\
        [--boot-text TEXT] [--disk PATH] [--no-rng] [--screen] [--qmp PATH]
        [--display] [--machine OPTS] [--no-reboot] [--keep] [-- QEMU ARGS...]

The boot disk is the same GPT disk the boot tests use (quillmoth.cfg holds the
boot text when one is given), on QEMU's NVMe controller, with a fresh copy of
the firmware variables. Any boot text is taken, one that begins with "--"
too: "--boot-text --doe" and "--boot-text=--doe" are the same.

--disk names a data disk on virtio-blk that is kept between runs (a blank one
of 64 MiB is made when the file does not exist yet); an empty name means no
data disk. A virtio-rng entropy source is attached unless --no-rng is given,
so that the start-up can stamp a blank disk. --screen adds a ramfb screen and
a virtio keyboard and shows QEMU's window when a display is available
($DISPLAY or $WAYLAND_DISPLAY); --qmp puts a QMP socket at PATH, through which
screenshot.py writes a PNG of the running screen. --display keeps QEMU's
display without adding a device.

The serial line and QEMU's monitor share stdio: Ctrl-A x quits, Ctrl-A c
switches to the monitor and back. Reboots restart the machine unless
--no-reboot is given.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import disk  # noqa: E402
import qemu  # noqa: E402

DATA_DISK_MIB = 64


class UsageError(ValueError):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _parser():
    ap = _Parser(description="Boot the image in QEMU on this terminal.", allow_abbrev=False)
    ap.add_argument("--image", required=True)
    ap.add_argument("--boot-text", default="", help="contents of quillmoth.cfg")
    ap.add_argument("--disk", default="", help="data disk kept between runs (made blank when missing)")
    ap.add_argument("--no-rng", action="store_true", help="no virtio-rng entropy source")
    ap.add_argument("--screen", action="store_true", help="add a ramfb screen (a window where possible)")
    ap.add_argument("--qmp", default="", help="QMP socket path (for screenshot.py)")
    ap.add_argument("--machine", default=None, help="extra -M options, e.g. acpi=off")
    ap.add_argument("--display", action="store_true", help="keep QEMU's display")
    ap.add_argument("--no-reboot", action="store_true", help="exit QEMU on reset")
    ap.add_argument("--keep", action="store_true", help="keep the temp dir")
    return ap


def parse_args(argv):
    """(options, extra QEMU args) from run.py's arguments; raises UsageError.

    The boot text is taken out before argparse sees the rest, so that any
    text is kept as it is: the word after --boot-text, or all that follows
    "--boot-text=". The first "--" outside it ends run.py's own arguments."""
    argv = list(argv)
    own, extra, boot_text = [], [], ""
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--boot-text":
            if i + 1 >= len(argv):
                raise UsageError("--boot-text needs a value")
            boot_text = argv[i + 1]
            i += 2
            continue
        if a.startswith("--boot-text="):
            boot_text = a[len("--boot-text="):]
        elif a == "--":
            extra = argv[i + 1:]
            break
        else:
            own.append(a)
        i += 1
    opts = _parser().parse_args(own)
    opts.boot_text = boot_text
    return opts, extra


def make_run_argv(*variables, source=None):
    """run.py's arguments in the command line that `make run VARIABLES...`
    runs, read with make -n (nothing is inherited from a make this runs under,
    so the Makefile's defaults hold)."""
    source = source or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "BUILD", "BOOT")}
    out = subprocess.run(["make", "-s", "-n", "--no-print-directory", "-C", source, "run"] + list(variables),
                         check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env).stdout.decode()
    lines = [ln for ln in out.splitlines() if "tests/harness/run.py" in ln]
    if len(lines) != 1:
        raise UsageError("no single run.py line in make -n run:\n" + out)
    argv = shlex.split(lines[0])
    return argv[argv.index("tests/harness/run.py") + 1:]


def display_available(env=None):
    env = os.environ if env is None else env
    return bool(env.get("DISPLAY") or env.get("WAYLAND_DISPLAY"))


def _drive_file(path):
    # A comma inside a -drive value is written twice.
    return str(path).replace(",", ",,")


def device_args(opts):
    """The QEMU arguments for the data disk, the entropy source and the screen
    (with its keyboard)."""
    args = []
    if opts.disk:
        args += ["-drive", "if=none,id=data,format=raw,file=%s" % _drive_file(opts.disk),
                 "-device", "virtio-blk-pci,drive=data"]
    if not opts.no_rng:
        args += ["-device", "virtio-rng-pci"]
    if opts.screen:
        # A keyboard too, so that keys typed in QEMU's window reach the console.
        args += ["-device", "ramfb", "-device", "virtio-keyboard-pci"]
    return args


def build_command(opts, extra, vars_path, boot_path, serial, env=None):
    """argv of QEMU for these options; serial is the chardev/serial part (the
    terminal for make run, a socket in the boot tests)."""
    serial = list(serial)
    if opts.qmp:
        serial += ["-qmp", "unix:%s,server=on,wait=off" % opts.qmp]
    window = opts.display or (opts.screen and display_available(env))
    return qemu.qemu_command(vars_path, boot_path, machine=opts.machine,
                             args=device_args(opts) + list(extra), no_reboot=opts.no_reboot,
                             serial=serial, display=window)


def prepare_data_disk(opts):
    """Makes the blank data disk on first use; the path, or None without one."""
    if not opts.disk:
        return None
    if not os.path.exists(opts.disk):
        parent = os.path.dirname(os.path.abspath(opts.disk))
        os.makedirs(parent, exist_ok=True)
        disk.make_blank_disk(opts.disk, DATA_DISK_MIB)
        print("run: made a blank %d MiB data disk at %s" % (DATA_DISK_MIB, opts.disk), flush=True)
    return opts.disk


def main(argv=None):
    try:
        opts, extra = parse_args(sys.argv[1:] if argv is None else argv)
    except UsageError as e:
        _parser().print_usage(sys.stderr)
        print("run.py: error: %s" % e, file=sys.stderr)
        return 2

    tmp = qemu.make_temp_dir("qrun-")
    try:
        boot = os.path.join(tmp, "boot.img")
        vars_path = os.path.join(tmp, "vars.fd")
        disk.make_boot_disk(boot, opts.image, opts.boot_text or None)
        prepare_data_disk(opts)
        qemu.sparse_copy(qemu.AAVMF_VARS, vars_path)
        cmd = build_command(opts, extra, vars_path, boot, ["-serial", "mon:stdio"])
        print("QEMU: serial console here; Ctrl-A x quits, Ctrl-A c toggles the monitor.",
              flush=True)
        if opts.disk:
            print("QEMU: data disk %s on virtio-blk (kept between runs)" % opts.disk, flush=True)
        if opts.screen and not display_available() and not opts.display:
            print("QEMU: no display here; the screen can be saved with make screenshot", flush=True)
        try:
            return subprocess.call(cmd)
        except KeyboardInterrupt:
            return 130
    except (disk.DiskError, OSError) as e:
        print("run: %s" % e, file=sys.stderr)
        return 2
    finally:
        if opts.qmp and os.path.exists(opts.qmp):
            try:
                os.unlink(opts.qmp)
            except OSError:
                pass
        if opts.keep:
            print("kept %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
