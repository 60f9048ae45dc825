"""Writes a PNG of the screen of a running `make run SCREEN=1` (`make screenshot`).

    python3 tests/harness/screenshot.py --qmp build/qmp.sock build/screen.png

Asks QEMU over its QMP socket for a screendump (a PPM in a temp dir) and
converts it with ppm.py. The machine must have a display device (ramfb).
"""

import argparse
import json
import os
import shutil
import socket
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ppm  # noqa: E402
import qemu  # noqa: E402

TIMEOUT = 30


class QmpError(RuntimeError):
    pass


def _connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    here = os.getcwd()
    try:
        # A socket name is limited to about 100 bytes: connect from its folder.
        folder, name = os.path.split(os.path.abspath(path))
        os.chdir(folder)
        s.connect(name)
    except OSError as e:
        s.close()
        raise QmpError("no QEMU at %s (%s): is make run SCREEN=1 running?" % (path, e))
    finally:
        os.chdir(here)
    return s


def _reply(s, buf):
    while b"\n" not in buf[0]:
        data = s.recv(65536)
        if not data:
            raise QmpError("QEMU closed the QMP socket")
        buf[0] += data
    line, buf[0] = buf[0].split(b"\n", 1)
    return json.loads(line)


def _call(s, buf, command, arguments=None):
    msg = {"execute": command}
    if arguments:
        msg["arguments"] = arguments
    s.sendall(json.dumps(msg).encode() + b"\n")
    while True:
        reply = _reply(s, buf)
        if "return" in reply:
            return reply["return"]
        if "error" in reply:
            raise QmpError("%s: %s" % (command, reply["error"].get("desc", reply["error"])))


def screendump_png(qmp_path, png_path):
    """Saves the running screen at png_path; returns (width, height)."""
    tmp = qemu.make_temp_dir("qshot-")
    try:
        ppm_path = os.path.join(tmp, "screen.ppm")
        s = _connect(qmp_path)
        try:
            buf = [b""]
            _reply(s, buf)  # greeting
            _call(s, buf, "qmp_capabilities")
            _call(s, buf, "screendump", {"filename": ppm_path})
        finally:
            s.close()
        img = ppm.read_ppm(ppm_path)
        parent = os.path.dirname(os.path.abspath(png_path))
        os.makedirs(parent, exist_ok=True)
        ppm.write_png(png_path, img)
        return img.width, img.height
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Save the running screen as a PNG.")
    ap.add_argument("--qmp", default="build/qmp.sock", help="QMP socket of the running QEMU")
    ap.add_argument("png", nargs="?", default="build/screen.png")
    opts = ap.parse_args(argv)
    try:
        w, h = screendump_png(opts.qmp, opts.png)
    except (QmpError, OSError, ValueError) as e:
        print("screenshot: %s" % e, file=sys.stderr)
        return 1
    print("screenshot: %s (%dx%d)" % (opts.png, w, h))
    return 0


if __name__ == "__main__":
    sys.exit(main())
