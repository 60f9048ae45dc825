"""The screen console on QEMU's ramfb, read back with QMP screendumps and
compared with what screen-render (the system's own framebuffer and vt100 code,
built for the host) draws from the same bytes the serial line carried.

One boot of the boot-test image with "system=v3 test=screen": the test hook
holds the start-up just before the console's start, while the terminal is
still in boot mode, so the first picture shows the start-up lines in the 8x16
boot font. A key lets the start go on; the console switches to TrueType and
prints the CLI banner and the prompt (second picture). "1000000 SCROLL-BACK"
then shows the oldest history, the frozen boot-mode lines, redrawn in
TrueType cells (third picture).

The pictures land as PNGs in <build dir>/artifacts/screen-*.png (the build dir
is the working directory CTest gives), each beside the reference it was
compared with (screen-*-expected.png); their paths are printed.
"""

import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
import ppm  # noqa: E402
from qemu import LINE_TAG, QemuVM, exact_line  # noqa: E402

WIDTH, HEIGHT = 800, 600
BOOT_CELL_H = 16          # font_8x16 at scale 1 (800 pixels wide)
TTF_CELL_H = 24
TTF_CELL_W = 12
BLACK = (0, 0, 0)
HOLD_LINE = "Test hook: boot screen held until a key"
# The first line the screen receives: the screen console starts as the last
# step of the device start, and the Mama birth report follows it.
FIRST_SCREEN_LINE = b"Init: Mama birth...\r\n"
BANNER_FIRST = b"TavrinOssend v4.0.0-alpha.5 aarch64\r\n"
PROMPT = b"ok> "

# Largest share of differing pixels inside a compared box. The reference is
# drawn by the same integer-only code (fb, vt100, the TrueType rasteriser)
# from the same bytes, so the expected difference is zero; the one allowed
# difference is the blinking cursor bar at the prompt (1 x 24 = 24 pixels,
# 0.018% of the 800 x 168 banner box). Measured real faults lie well above
# 0.03% in that box: one wrong glyph 68 pixels (0.05%), the prompt's colour
# with red and blue exchanged 139 (0.10%), the text one pixel to the side
# 4144 (3%), the banner drawn in the boot font instead of TrueType 7573 (5.6%).
MAX_DIFF_FRACTION = 0.0003


def line_start(data, at):
    """The offset where the line holding offset at begins (at when at < 0)."""
    if at < 0:
        return at
    nl = data.rfind(b"\n" if isinstance(data, bytes) else "\n", 0, at)
    return nl + 1


def grid_rows(text):
    """The boot-mode terminal rows that text fills: a line longer than the
    grid's width wraps onto the next rows."""
    cols = WIDTH // 8
    rows = []
    for ln in text.split("\n"):
        rows.extend([ln[i:i + cols] for i in range(0, len(ln), cols)] or [""])
    return rows


def artifacts_dir():
    d = os.path.join(os.getcwd(), "artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def find_screen_render():
    path = os.path.join(os.getcwd(), "screen-render")
    return path if os.access(path, os.X_OK) else None


def render(tool, data, ttf, out):
    """The reference picture of data (raw terminal bytes) from screen-render."""
    argv = [tool] + (["--ttf"] if ttf else []) + ["--width", str(WIDTH), "--height", str(HEIGHT), out]
    r = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("screen-render failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    return ppm.read_ppm(out)


def snap(vm, name):
    """A screendump of the running VM as an Image."""
    path = vm.path(name + ".ppm")
    vm.screendump(path)
    return ppm.read_ppm(path)


def compare(t, vm, name, shot, tool, data, ttf, rows, cell_h):
    """Checks shot against screen-render's drawing of data in the box of the
    first rows text rows, and that the screen below them is blank. Writes
    both pictures as PNGs."""
    art = artifacts_dir()
    shot_png = ppm.write_png(os.path.join(art, "screen-%s.png" % name), shot)
    print("picture: %s" % shot_png, flush=True)
    t.check(name + ": screen is %dx%d" % (WIDTH, HEIGHT),
            (shot.width, shot.height) == (WIDTH, HEIGHT), "%dx%d" % (shot.width, shot.height))
    if (shot.width, shot.height) != (WIDTH, HEIGHT):
        return
    box = (0, 0, WIDTH, rows * cell_h)
    ink = ppm.count_not(shot, box, BLACK)
    if tool is None:
        t.check(name + ": screen shows text", ink > 1000, "%d non-background pixels" % ink)
        return
    ref = render(tool, data, ttf, vm.path(name + "-expected.ppm"))
    ref_png = ppm.write_png(os.path.join(art, "screen-%s-expected.png" % name), ref)
    print("reference: %s" % ref_png, flush=True)
    ref_ink = ppm.count_not(ref, box, BLACK)
    t.check(name + ": screen shows text", ref_ink > 0 and ink * 2 >= ref_ink,
            "%d non-background pixels, the reference %d" % (ink, ref_ink))
    n = ppm.count_differing(shot, ref, box)
    frac = n / float(box[2] * box[3])
    t.check(name + ": rows 0..%d match the %s reference" % (rows - 1, "TrueType" if ttf else "font_8x16"),
            frac <= MAX_DIFF_FRACTION,
            "%d of %d pixels differ (%.4f%%, at most %.4f%% allowed)"
            % (n, box[2] * box[3], 100 * frac, 100 * MAX_DIFF_FRACTION))


def blank_below(t, name, shot, top):
    if (shot.width, shot.height) != (WIDTH, HEIGHT) or top >= HEIGHT:
        return
    n = ppm.count_not(shot, (0, top, WIDTH, HEIGHT - top), BLACK)
    t.check(name + ": screen below the text is background", n == 0, "%d pixels drawn below row %d" % (n, top))


def body(t):
    tool = find_screen_render()
    if tool is None:
        print("SKIP reference compares: screen-render not found at %s (build the host tree's "
              "screen-render target, and run from the host build dir)"
              % os.path.join(os.getcwd(), "screen-render"), flush=True)
    image = os.path.join(os.path.dirname(os.path.abspath(t.image)), "BOOTAA64-test.EFI")
    if not t.check("boot-test image present", os.path.exists(image), image):
        return
    with QemuVM(image, config=b"system=v3 test=screen\r\n", machine="acpi=off",
                args=["-device", "ramfb"], qmp=True, keep=t.opts.keep, timeout=90) as vm:
        # 1. Boot mode: the start-up lines since the screen console started.
        if not t.expect(vm, "boot screen held", exact_line(HOLD_LINE)):
            return
        time.sleep(0.3)
        shot = snap(vm, "boot")
        raw, text = vm.output, vm.text
        # A line starts with the console's line tag, before the text.
        start = line_start(raw, raw.rfind(FIRST_SCREEN_LINE))
        end = raw.rfind(HOLD_LINE.encode())
        if not t.check("first screen line on serial", start >= 0 and end > start,
                       FIRST_SCREEN_LINE.decode().strip()):
            return
        boot_bytes = raw[start:end + len(HOLD_LINE) + 2]
        # More lines than the screen holds have scrolled; the reference scrolls alike.
        boot_text = text[line_start(text, text.rfind(FIRST_SCREEN_LINE.decode().strip())):]
        boot_text = boot_text[:boot_text.rfind(HOLD_LINE) + len(HOLD_LINE)]
        boot_rows = min(len(grid_rows(boot_text)), HEIGHT // BOOT_CELL_H)
        compare(t, vm, "boot", shot, tool, boot_bytes, False, boot_rows, BOOT_CELL_H)
        blank_below(t, "boot", shot, boot_rows * BOOT_CELL_H)

        # 2. TrueType mode: the CLI banner and the prompt.
        vm.send(" ")
        if not t.expect(vm, "prompt", r"ok> "):
            return
        time.sleep(0.5)
        shot = snap(vm, "ttf")
        raw = vm.output
        i = line_start(raw, raw.rfind(BANNER_FIRST))
        if not t.check("banner on serial", i > end, BANNER_FIRST.decode().strip()):
            return
        banner = raw[i:]
        rows = banner.count(b"\n") + 1   # the banner lines and the prompt's row
        compare(t, vm, "ttf", shot, tool, banner, True, rows, TTF_CELL_H)
        blank_below(t, "ttf", shot, rows * TTF_CELL_H)

        # 3. The history view: scrolled back to the oldest line, the screen
        # shows the frozen boot-mode lines in TrueType cells, in the default
        # colours (the grid keeps no attributes). The reply " ok" and the new
        # prompt are drawn at the live cursor, row `rows` and below; the rows
        # above it show history only.
        vm.send_line("1000000 SCROLL-BACK")
        if not t.expect(vm, "scroll-back answered", r"SCROLL-BACK\n%s ok\n%sok> " % (LINE_TAG, LINE_TAG)):
            return
        time.sleep(0.5)
        shot = snap(vm, "scrollback")
        # The serial text has the escapes and CRs removed already: the grid's text.
        first = FIRST_SCREEN_LINE.decode().replace("\r", "")
        # Each frozen row is shown from its first column, cut at the TrueType width.
        history = [r[:WIDTH // TTF_CELL_W] for r in grid_rows(text[line_start(text, text.rfind(first)):])[:rows]]
        # A row that fills the width wraps by itself in the reference terminal.
        data = "".join(r if len(r) == WIDTH // TTF_CELL_W else r + "\n" for r in history)
        compare(t, vm, "scrollback", shot, tool, data.encode("latin-1"), True, rows, TTF_CELL_H)


boottest.main(body)
