"""The capsule catalogue in QEMU, in two v3 boots. With "--doe" the start-up
loads doe.4th, runs its experiment (EXEC-DOE prints its rows) and BYE restarts
the machine. Then, with a ramfb screen: the image holds all 76 capsules, each
index reaching its own; workloads run by index print what they measured; the
turtle, run in Zizode (the one VM with PLOT), draws on the framebuffer, which
a screendump before and after shows.

The pictures land as PNGs in <build dir>/artifacts/capsules-*.png."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
import ppm  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "
CAPSULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "capsules")
MAGENTA = (255, 0, 255)
# The square spans x 480..600, y 400..520; the star x 620..770, y 412..555.
TURTLE_BOX = (470, 390, 310, 176)


def ask(t, vm, name, text, answers):
    t.expect(vm, name + ": prompt", PROMPT)
    vm.send_line(text)
    return [t.expect(vm, "%s (%d)" % (name, i + 1) if len(answers) > 1 else name, a)
            for i, a in enumerate(answers)]


def magenta(img, box):
    x0, y0, w, h = box
    n = 0
    for y in range(y0, min(y0 + h, img.height)):
        row = img.pixels[(y * img.width + x0) * 3:(y * img.width + min(x0 + w, img.width)) * 3]
        n += sum(1 for i in range(0, len(row), 3) if tuple(row[i:i + 3]) == MAGENTA)
    return n


def snap(vm, name):
    img = ppm.read_ppm(vm.screendump(vm.path(name + ".ppm")))
    art = os.path.join(os.getcwd(), "artifacts")
    os.makedirs(art, exist_ok=True)
    print("picture: %s" % ppm.write_png(os.path.join(art, "capsules-%s.png" % name), img), flush=True)
    return img


DOE_ROWS = ([line(r"DOE,run,seed,iterations,heat,clock,l8_mode,infer_window,infer_variance")] +
            [line(r"DOE,%d,12345,\d+,\d+,\d+,\d+,\d+,-?\d+" % i) for i in range(3)])


def body(t):
    with t.vm(config=b"system=v3 --doe\r\n") as vm:
        t.expect(vm, "the --doe start", exact_line("Startup: --doe flag set \u2014 running EXEC-DOE"))
        for i, row in enumerate(DOE_ROWS):
            t.expect(vm, "--doe: the experiment's rows (%d)" % (i + 1), row)
        t.expect(vm, "--doe: BYE restarts the machine", exact_line("BYE: cold restart"))
        t.check("--doe: no EXEC-DOE ERROR", "EXEC-DOE ERROR" not in vm.text, vm.tail())
        vm.wait_exit()

    with t.vm(config=b"system=v3\r\n", args=["-device", "ramfb"], qmp=True) as vm:
        t.expect(vm, "the console opens", exact_line("Quillmoth CLI"))

        # The turtle first, while the text fills only the top of the screen.
        before = snap(vm, "before-turtle")
        ask(t, vm, "the console goes to Zizode", 'S" Zizode" USE', [exact_line("USE: now using Zizode")])
        ask(t, vm, "turtle.4th loads in Zizode", 'S" turtle.4th" EXEC',
            [line(r"turtle: ready, PLOT found"), exact_line(" ok")])
        m = ask(t, vm, "the turtle draws", "TURTLE-DEMO",
                [line(r"turtle: drew (\d+) points in 1230 steps"), exact_line(" ok")])[0]
        after = snap(vm, "turtle")
        dots = int(m.group(1)) if m else 0
        t.check("the turtle plotted its points", dots >= 1200, "%d points" % dots)
        n0, n1 = magenta(before, TURTLE_BOX), magenta(after, TURTLE_BOX)
        t.check("the screen showed no turtle before", n0 == 0, "%d magenta pixels" % n0)
        t.check("the screendump shows the square and the star", n1 >= 900,
                "%d magenta pixels in the box, %d points plotted" % (n1, dots))
        ask(t, vm, "back to Hera", 'S" Hera" USE', [exact_line("USE: now using Hera")])

        # Indices reach their capsules.
        ask(t, vm, "76 capsules", "CAPSULE-COUNT .", [exact_line("76  ok")])
        init_len = os.path.getsize(os.path.join(CAPSULES, "init.4th"))
        w6_len = os.path.getsize(os.path.join(CAPSULES, "workload-6.4th"))
        ask(t, vm, "13 CAPSULE@ is init.4th", "13 CAPSULE@ DUP CAPSULE-FLAGS@ . CAPSULE-LEN@ .",
            [exact_line("65 %d  ok" % init_len)])
        ask(t, vm, "75 CAPSULE@ is workload-6.4th", "75 CAPSULE@ CAPSULE-LEN@ . 76 CAPSULE@ .",
            [exact_line("%d 0  ok" % w6_len)])

        # Workloads by index print what they measured.
        ask(t, vm, "7 CAPSULE-RUN: block traffic", "7 CAPSULE-RUN",
            [line(r"workload-3: 8 blocks written, 8 of 8 read back ok \(8192 bytes each way\)"),
             line(r"PARITY:RUN .* mode=e .*")])
        ask(t, vm, "10 CAPSULE-RUN: the sieve", "10 CAPSULE-RUN",
            [line(r"workload-9: 1028 primes below 8192 ok")])
        ask(t, vm, "68 CAPSULE-RUN: the loop", "68 CAPSULE-RUN",
            [line(r"workload-0: 100000 loop iterations, heat \+\d+, clock \+\d+")])

        # The experiment that --doe asks for, once doe.4th is in Hera.
        ask(t, vm, "doe.4th loads", 'S" doe.4th" EXEC', [exact_line(" ok")])
        ask(t, vm, "EXEC-DOE prints its rows", "12345 3 EXEC-DOE", DOE_ROWS + [exact_line(" ok")])


boottest.main(body)
