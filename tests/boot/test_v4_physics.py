"""The node physics at the v4 console, and the heartbeat adapting: one boot
with the kernel's debug lines shown and the smallest heap (so that the
Stadium, the heartbeat's sample source, is sampled every second service).
At the console the physics words answer: a word's heat after one call
(ENTROPY@), freezing, HEAT! and HEAT@, the hottest words, the inference
over node cells, the L8 card held and released, and their errors. Then,
with the console idle, the heartbeat's first fit (1000 samples, about 20 s
after the console opens) shortens the interval from 10 ms to 8 ms, and the
console still answers."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "

# Card 0 switches decay off first, so that no heat drains between a call and
# the read after it on the same line.
ROWS = [
    ("card 0 held", "0 L8-HOLD L8-CARD@ DROP .", ["0  ok"]),
    ("ENTROPY@ after one call", ": TESTWORD 1 1 + DROP ; TESTWORD ' TESTWORD ENTROPY@ . CR", ["1 ", " ok"]),
    ("(XT-HEAT) and HEAT@", "' TESTWORD (XT-HEAT) . S\" TESTWORD\" HEAT@ .", ["1 1  ok"]),
    ("freezing and HEAT!",
     "S\" TESTWORD\" FREEZE-WORD S\" TESTWORD\" FROZEN? . 7 S\" TESTWORD\" HEAT! S\" TESTWORD\" HEAT@ . "
     "S\" TESTWORD\" UNFREEZE-WORD S\" TESTWORD\" FROZEN? .", ["-1 7 0  ok"]),
    ("ENTROPY!", ": T2 ; 9 ' T2 ENTROPY! ' T2 ENTROPY@ .", ["9  ok"]),
    ("ENTROPY@ of no word", "HERE ENTROPY@", ["ENTROPY@: Argument out of range", " ERROR"]),
    ("RESET-ENTROPY", "RESET-ENTROPY ' T2 ENTROPY@ . ' TESTWORD (XT-HEAT) .", ["0 0  ok"]),
    ("the hottest words", "TESTWORD TESTWORD ' TESTWORD (XT-HEAT) . (HOT#) 0 > . 100000 (HOT) . .",
     ["2 -1 0 0  ok"]),
    ("inference over node cells",
     "CREATE QV 2 , 4 , 4 , 4 , 5 , 5 , 7 , 9 , QV 4 / 8 Q.VARIANCE D. QV 4 / 8 INFER-WINDOW-WIDTH . "
     "QV 4 / 8 INFER-DECAY-SLOPE D.", ["262144 8 11094  ok"]),
    ("cells out of range", "QV 4 / 4097 Q.VARIANCE D. -1 8 Q.VARIANCE D. 32767 2 INFER-WINDOW-WIDTH .",
     ["0 0 0  ok"]),
    ("INFER-RUN and its results",
     "INFER-RUN INFER-WINDOW@ INFER-DECAY@ INFER-VARIANCE@ INFER-FIT@ INFER-EARLY-EXIT@ DEPTH . "
     "2DROP 2DROP 2DROP 2DROP", ["8  ok"]),
    ("L8-HOLD with an empty stack", "L8-HOLD", ["L8-HOLD: Argument out of range", " ERROR"]),
    ("L8-HOLD of no card", "99 L8-HOLD L8-CARD@ DROP .", ["0  ok"]),
    ("HOT", "HOT", [exact_line("TESTWORD 2 "), exact_line(" ok")]),
    ("the hold released", "-1 L8-HOLD", [" ok"]),
]


def body(t):
    with t.vm(timeout=240, config="--log-level=debug --heap=64M") as vm:
        t.expect(vm, "the Stadium", line(r"Stadium: \d+ cells \(\d+ KB\), \d+ VM slots"))
        t.expect(vm, "v4 starts", exact_line("Quillmoth v4: Hera, born in the kernel's fabric"))
        t.expect(vm, "POST passed", exact_line("POST: PASSED"))
        if not t.expect(vm, "the prompt", PROMPT, timeout=120):
            return
        vm.send_line("")
        for name, text, answers in ROWS:
            if not t.expect(vm, name + ": prompt", PROMPT):
                return
            vm.send_line(text)
            for i, answer in enumerate(answers):
                pattern = answer if answer.startswith("(?m)") else exact_line(answer)
                t.expect(vm, "%s: answer %d" % (name, i + 1), pattern)
        t.expect(vm, "the heartbeat's first fit shortens 10 ms to 8 ms",
                 r"Heartbeat: fit 1, interval 10000000 -> 8000000 ns\n", timeout=90)
        vm.send_line("1 2 + .")
        t.expect(vm, "the console goes on after the fit", exact_line("3  ok"))


boottest.main(body)
