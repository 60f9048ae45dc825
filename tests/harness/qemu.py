"""One boot of the image in QEMU's AArch64 `virt` machine, driven over its serial line.

    vm = QemuVM(image, config=b"system=v3\\r\\n", machine="acpi=off",
                args=["-device", "ramfb"])
    with vm:                          # starts QEMU; close() on the way out
        vm.expect(line("UEFI BootServices: EXITED"))
        m = vm.expect(line(r"Usable memory: (\\d+) MB"))
        vm.send_line("1 2 + .")

Each QemuVM owns a short temp dir (the serial socket path must fit AF_UNIX's
108 bytes) holding the boot disk, a fresh copy of the firmware's variable
store and QEMU's stderr. The boot disk sits on QEMU's NVMe controller, which
the kernel never drives. The serial line is a unix-socket chardev with
wait=on: the guest does not run until the reader thread is connected, so no
output is lost.

expect() searches the text seen so far from a cursor and moves the cursor past
each match. The text has ANSI escapes and CRs removed; raw bytes are kept too.
A pattern that must see a whole line should end in "\\n" (use line() or
exact_line()), or it may match a line that is still arriving. Timeouts and an
early QEMU exit raise HarnessError with the last lines of output and QEMU's
stderr. close() always stops QEMU (terminate, then kill) and removes the temp
dir unless keep=True; QEMU is also killed if the creating thread dies.
"""

import bisect
import codecs
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import disk

QEMU = "qemu-system-aarch64"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
DEFAULT_TIMEOUT = 60.0
CONNECT_TIMEOUT = 30.0
NVME_BOOT = "nvme,serial=boot0,drive=boot,bootindex=0"
TAIL_LINES = 40


class HarnessError(AssertionError):
    pass


# The console's line tag ("[Hera] ") that may open a printed line once the
# VM registry names the VM whose output follows.
LINE_TAG = r"(?:\[[^\]\n]{1,64}\] )?"


def line(pattern):
    """Regex for one whole line matching pattern (a regex), after the line tag
    if there is one."""
    return r"(?m)^%s(?:%s)\n" % (LINE_TAG, pattern)


def exact_line(text):
    """Regex for one whole line holding exactly text, after the line tag if
    there is one."""
    return r"(?m)^%s%s\n" % (LINE_TAG, re.escape(text).replace("\\ ", " "))


def sparse_copy(src, dst, chunk=1 << 20):
    """Copies src to dst, leaving holes where src has all-zero chunks."""
    zero = bytes(chunk)
    with open(src, "rb") as fi, open(dst, "wb") as fo:
        size = 0
        while True:
            block = fi.read(chunk)
            if not block:
                break
            if block == zero[:len(block)]:
                fo.seek(len(block), os.SEEK_CUR)
            else:
                fo.write(block)
            size += len(block)
        fo.truncate(size)


def make_temp_dir(prefix="qm-"):
    """A private temp dir whose path is short enough for socket names."""
    base = tempfile.gettempdir()
    if len(base) > 60:
        base = "/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def qemu_command(vars_path, disk_path, machine=None, args=(), no_reboot=True,
                 memory="1G", cpu="cortex-a72", boot_device=NVME_BOOT, serial=None,
                 display=False):
    """argv of the canonical boot: firmware pflash, boot disk, no NIC.
    serial: the chardev/serial args (a list); display False adds -display none."""
    m = "virt"
    if machine:
        if not isinstance(machine, str):
            machine = ",".join(machine)
        m += "," + machine
    argv = [QEMU, "-M", m, "-cpu", cpu, "-m", memory,
            "-drive", "if=pflash,format=raw,unit=0,file=%s,readonly=on" % AAVMF_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=%s" % vars_path,
            "-drive", "if=none,id=boot,format=raw,file=%s,snapshot=on" % disk_path,
            "-boot", "menu=on,splash-time=0", "-nic", "none"]
    if not display:
        argv += ["-display", "none"]
    if no_reboot:
        argv.append("-no-reboot")
    argv += list(serial or [])
    argv += [str(a) for a in args]
    # Last, so that a bus it names (a test's qemu-xhci) already exists.
    argv += ["-device", boot_device]
    return argv


def _die_with_parent():
    # Runs in the child before exec: SIGKILL when the creating thread exits.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class _AnsiStripper:
    """Incremental removal of escape sequences and CRs (state survives chunks)."""

    def __init__(self):
        self.state = 0  # 0 text, 1 after ESC, 2 CSI, 3 OSC, 4 OSC after ESC, 5 charset

    def feed(self, s):
        out = []
        st = self.state
        for ch in s:
            if st == 0:
                if ch == "\x1b":
                    st = 1
                elif ch != "\r" and ch != "\x00":
                    out.append(ch)
            elif st == 1:
                st = {"[": 2, "]": 3, "(": 5, ")": 5}.get(ch, 0)
            elif st == 2:
                if "\x40" <= ch <= "\x7e":
                    st = 0
            elif st == 3:
                if ch == "\x07":
                    st = 0
                elif ch == "\x1b":
                    st = 4
            elif st == 4:
                st = 0 if ch == "\\" else 3
            else:
                st = 0
        self.state = st
        return "".join(out)


class QemuVM:
    def __init__(self, image=None, config=None, machine=None, args=(), no_reboot=True,
                 qmp=False, keep=False, boot_disk=None, stick=False, boot_device=NVME_BOOT,
                 memory="1G", cpu="cortex-a72", timeout=DEFAULT_TIMEOUT,
                 vars_template=AAVMF_VARS, name="vm"):
        """image: the EFI application (a boot disk is built from it);
        config: bytes/str for quillmoth.cfg, None for no file;
        machine: extra -M options ("acpi=off" or a list); args: extra QEMU args;
        boot_disk: a ready disk image to boot instead of building one;
        stick: build the system's stick (ESP, identity, volume) as boot disk;
        boot_device: the -device value for drive "boot" (NVMe by default)."""
        if image is None and boot_disk is None:
            raise ValueError("QemuVM needs an image or a boot disk")
        self.name = name
        self.image = image
        self.config = config
        self.machine = machine
        self.args = [str(a) for a in args]
        self.no_reboot = no_reboot
        self.use_qmp = qmp
        self.keep = keep
        self.boot_device = boot_device
        self.memory = memory
        self.cpu = cpu
        self.timeout = timeout
        self.vars_template = vars_template
        self.dir = make_temp_dir()
        self.boot_disk = boot_disk or self.path("boot.img")
        self._own_disk = boot_disk is None
        self.stick = stick
        self.vars_path = self.path("vars.fd")
        self.serial_path = self.path("s.sock")
        self.qmp_path = self.path("q.sock")
        self.stderr_path = self.path("qemu.err")
        self.proc = None
        self.cursor = 0
        self._sock = None
        self._qmp = None
        self._qmp_buf = b""
        self._raw = bytearray()
        self._text = ""
        self._marks = []          # (text length, monotonic time) after each chunk
        self._eof = False
        self._cond = threading.Condition()
        self._reader = None
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._strip = _AnsiStripper()
        self._closed = False
        self.started_at = None

    # ---- life cycle -------------------------------------------------------

    def path(self, name):
        """A file name inside this boot's temp dir."""
        return os.path.join(self.dir, name)

    def add_args(self, *args):
        """More QEMU args; only before start()."""
        if self.proc is not None:
            raise HarnessError("add_args after start")
        self.args += [str(a) for a in args]

    def serial_args(self):
        """The serial line on this boot's socket, no monitor, and QMP when asked."""
        serial = ["-chardev", "socket,id=ser0,path=%s,server=on,wait=on" % self.serial_path,
                  "-serial", "chardev:ser0", "-monitor", "none"]
        if self.use_qmp:
            serial += ["-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]
        return serial

    def command(self):
        """QEMU's argv (a subclass may build another around serial_args())."""
        return qemu_command(self.vars_path, self.boot_disk, self.machine, self.args,
                            self.no_reboot, self.memory, self.cpu, self.boot_device,
                            self.serial_args())

    def start(self):
        if self.proc is not None:
            return self
        try:
            if self._own_disk and self.stick:
                disk.make_stick_disk(self.boot_disk, self.image, self.config)
            elif self._own_disk:
                disk.make_boot_disk(self.boot_disk, self.image, self.config)
            sparse_copy(self.vars_template, self.vars_path)
            self._stderr = open(self.stderr_path, "wb")
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                         stdout=self._stderr, stderr=self._stderr,
                                         preexec_fn=_die_with_parent)
            self._connect()
        except BaseException:
            self.close()
            raise
        self.started_at = time.monotonic()
        self._reader = threading.Thread(target=self._read_loop, daemon=True,
                                        name="serial-" + self.name)
        self._reader.start()
        return self

    def _connect(self):
        deadline = time.monotonic() + CONNECT_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                raise HarnessError("QEMU exited (rc %d) before the serial line connected\n%s"
                                   % (self.proc.returncode, self._stderr_text()))
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.serial_path)
                self._sock = s
                return
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
            if time.monotonic() > deadline:
                raise HarnessError("serial socket never appeared\n" + self._stderr_text())
            time.sleep(0.02)

    def _read_loop(self):
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                data = b""
            with self._cond:
                if not data:
                    self._text += self._strip.feed(self._decoder.decode(b"", final=True))
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._raw += data
                self._text += self._strip.feed(self._decoder.decode(data))
                self._marks.append((len(self._text), time.monotonic()))
                self._cond.notify_all()

    def close(self):
        """Stops QEMU (terminate, then kill) and removes the temp dir. Idempotent."""
        if self._closed:
            return
        self._closed = True
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for s in (self._sock, self._qmp):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        if self._reader is not None:
            self._reader.join(5)
        if getattr(self, "_stderr", None) is not None:
            self._stderr.close()
        if self.keep:
            print("kept %s" % self.dir, flush=True)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # ---- output -----------------------------------------------------------

    @property
    def text(self):
        """All serial text so far, escapes and CRs removed."""
        with self._cond:
            return self._text

    @property
    def output(self):
        """All raw serial bytes so far."""
        with self._cond:
            return bytes(self._raw)

    def rest(self):
        """Text from the cursor to the end of what arrived."""
        with self._cond:
            return self._text[self.cursor:]

    def time_of(self, pos):
        """Seconds from start until the text at offset pos had arrived."""
        with self._cond:
            i = bisect.bisect_right([m[0] for m in self._marks], pos)
            if i >= len(self._marks):
                return None
            return self._marks[i][1] - self.started_at

    def tail(self, n=TAIL_LINES):
        return "\n".join(self.text.splitlines()[-n:])

    def _stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace").strip()
        except OSError:
            return ""

    def _report(self, what):
        rc = self.proc.poll() if self.proc else None
        return ("%s\n--- last %d lines of serial output ---\n%s\n--- QEMU %s, stderr ---\n%s"
                % (what, TAIL_LINES, self.tail(),
                   "running" if rc is None else "exit code %d" % rc, self._stderr_text()))

    def expect(self, pattern, timeout=None):
        """Waits for pattern after the cursor; returns the match and moves the
        cursor past it. Raises HarnessError on timeout or QEMU's exit."""
        if self.proc is None:
            raise HarnessError("expect before start")
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self._text, self.cursor)
                if m:
                    self.cursor = m.end()
                    return m
                if self._eof:
                    raise HarnessError(self._report(
                        "serial line closed before /%s/ appeared" % rx.pattern))
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
        raise HarnessError(self._report("timeout after %.0f s waiting for /%s/"
                                        % (timeout, rx.pattern)))

    def expect_in_order(self, patterns, timeout=None):
        """expect() for each pattern in turn; each gets the full timeout."""
        return [self.expect(p, timeout) for p in patterns]

    # ---- input and exit ---------------------------------------------------

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self._sock.sendall(data)

    def send_line(self, text):
        """Types text and Enter (CR) on the serial line."""
        self.send(text + "\r")

    def wait_exit(self, timeout=None):
        """Waits for QEMU to exit and returns its exit code; the output is
        complete afterwards."""
        timeout = self.timeout if timeout is None else timeout
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(self._report("QEMU still running after %.0f s" % timeout))
        if self._reader is not None:
            self._reader.join(5)
        return rc

    # ---- QMP --------------------------------------------------------------

    def qmp(self, command, timeout=30, **arguments):
        """Runs one QMP command (needs qmp=True); returns its "return" value."""
        if not self.use_qmp:
            raise HarnessError("QemuVM was made without qmp=True")
        if self._qmp is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(timeout)
            s.connect(self.qmp_path)
            self._qmp = s
            self._qmp_reply()                      # greeting
            self._qmp_call("qmp_capabilities", {})
        self._qmp.settimeout(timeout)
        return self._qmp_call(command, arguments)

    def _qmp_call(self, command, arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self._qmp.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._qmp_reply()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise HarnessError("QMP %s failed: %s" % (command, reply["error"]))
            # events are skipped

    def _qmp_reply(self):
        while b"\n" not in self._qmp_buf:
            data = self._qmp.recv(65536)
            if not data:
                raise HarnessError(self._report("QMP socket closed"))
            self._qmp_buf += data
        line_, self._qmp_buf = self._qmp_buf.split(b"\n", 1)
        return json.loads(line_)

    def screendump(self, path):
        """Writes the current screen as a PPM file at path."""
        self.qmp("screendump", filename=os.path.abspath(path))
        return path
