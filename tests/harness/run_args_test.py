"""run.py's argument handling: boot texts that begin with "--", the QEMU
arguments after "--", the data disk, the entropy source and the screen, and
the command line that `make run` hands it.

    python3 tests/harness/run_args_test.py
"""

import os
import shutil
import sys
import unittest

sys.dont_write_bytecode = True  # nothing lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import qemu  # noqa: E402
import run  # noqa: E402

IMAGE = ["--image", "build/image/BOOTAA64.EFI"]


def shows_window(argv):
    return not any(a == "-display" and b == "none" for a, b in zip(argv, argv[1:]))


def command(argv, env=None):
    opts, extra = run.parse_args(argv)
    return run.build_command(opts, extra, "vars.fd", "boot.img", ["-serial", "mon:stdio"], env=env or {})


class BootText(unittest.TestCase):
    def test_any_boot_text(self):
        for text in ["--system=v4 --log-level=info", "--doe", "system=v3", "", "--", "-x"]:
            for argv in (IMAGE + ["--boot-text", text], IMAGE + ["--boot-text=" + text],
                         ["--boot-text", text] + IMAGE):
                with self.subTest(argv=argv):
                    opts, extra = run.parse_args(argv)
                    self.assertEqual(opts.boot_text, text)
                    self.assertEqual(extra, [])

    def test_qemu_args_after_the_separator(self):
        opts, extra = run.parse_args(IMAGE + ["--boot-text", "--doe", "--", "-device", "ramfb", "--x"])
        self.assertEqual(opts.boot_text, "--doe")
        self.assertEqual(extra, ["-device", "ramfb", "--x"])
        opts, extra = run.parse_args(IMAGE + ["--", "--boot-text", "x"])
        self.assertEqual((opts.boot_text, extra), ("", ["--boot-text", "x"]))

    def test_refused(self):
        for argv in (IMAGE + ["--boot-text"], ["--boot-text", "x"], IMAGE + ["--no-such-option"]):
            with self.subTest(argv=argv), self.assertRaises(run.UsageError):
                run.parse_args(argv)

    def test_from_make_run(self):
        for text in ["--system=v4 --log-level=info", "--doe", "system=v3 --heap=64M", ""]:
            with self.subTest(text=text):
                opts, extra = run.parse_args(run.make_run_argv("BOOT=" + text))
                self.assertEqual(opts.boot_text, text)
                self.assertEqual(extra, [])


class Devices(unittest.TestCase):
    def test_make_run_variables(self):
        opts, _ = run.parse_args(run.make_run_argv())
        self.assertEqual(opts.disk, "build/data.img", "a data disk by default")
        self.assertFalse(opts.screen)
        self.assertEqual(run.parse_args(run.make_run_argv("DISK="))[0].disk, "")
        self.assertEqual(run.parse_args(run.make_run_argv("DISK=/tmp/a b.img"))[0].disk, "/tmp/a b.img")
        for screen, on in [("1", True), ("0", False), ("", False)]:
            opts, _ = run.parse_args(run.make_run_argv("SCREEN=" + screen))
            self.assertEqual(opts.screen, on, "SCREEN=" + screen)
            self.assertEqual(bool(opts.qmp), on, "SCREEN=" + screen)

    def test_data_disk_and_entropy(self):
        argv = command(IMAGE + ["--disk", "/d/a,b.img"])
        self.assertIn("if=none,id=data,format=raw,file=/d/a,,b.img", argv)
        i = argv.index("virtio-blk-pci,drive=data")
        self.assertEqual(argv[i - 1], "-device")
        self.assertNotIn("snapshot=on", argv[argv.index("if=none,id=data,format=raw,file=/d/a,,b.img")])
        self.assertIn("virtio-rng-pci", argv)
        # The boot disk stays on NVMe, where the kernel's virtio-blk probe never looks.
        self.assertEqual(argv[-2:], ["-device", qemu.NVME_BOOT])
        none = command(IMAGE + ["--disk", "", "--no-rng"])
        self.assertFalse(any("virtio-blk" in a or "id=data" in a or "virtio-rng" in a for a in none), none)

    def test_screen(self):
        self.assertFalse({"ramfb", "virtio-keyboard-pci"} & set(command(IMAGE)))
        for env, window in [({}, False), ({"DISPLAY": ":0"}, True), ({"WAYLAND_DISPLAY": "w"}, True)]:
            with self.subTest(env=env):
                argv = command(IMAGE + ["--screen", "--qmp", "build/qmp.sock"], env)
                self.assertIn("ramfb", argv)
                self.assertIn("virtio-keyboard-pci", argv)
                self.assertIn("unix:build/qmp.sock,server=on,wait=off", argv)
                self.assertEqual(shows_window(argv), window)
        self.assertFalse(shows_window(command(IMAGE, {"DISPLAY": ":0"})), "no window without a screen")

    def test_blank_disk_made_once(self):
        work = qemu.make_temp_dir("qargs-")
        try:
            path = os.path.join(work, "sub", "data.img")
            opts, _ = run.parse_args(IMAGE + ["--disk", path])
            self.assertEqual(run.prepare_data_disk(opts), path)
            self.assertEqual(os.path.getsize(path), run.DATA_DISK_MIB << 20)
            with open(path, "r+b") as f:
                f.seek(4096)
                f.write(b"kept")
            run.prepare_data_disk(opts)
            with open(path, "rb") as f:
                f.seek(4096)
                self.assertEqual(f.read(4), b"kept", "an existing disk is used as it is")
            self.assertIsNone(run.prepare_data_disk(run.parse_args(IMAGE + ["--disk", ""])[0]))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
