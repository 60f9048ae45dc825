"""The L8 configuration learner in Hera, in one boot: her bandit's first
steps logged during the bring-up (arm 8, then arm 0 and arm 1 in context 2,
the values of a fresh learner), then the L8 words typed at her console:
L8-MODE, L8-TABLE-FORCE switching heat decay off (arm 17) and on (arm 8),
L8-UPDATE's hysteresis and pop order read back through L8-MODE, L8-APPLY
writing the mode's decay flag, and the faults that answer " ERROR" and leave
the stack empty.

The learner steps at every heartbeat (every 256 words or tokens), and a
heartbeat may fall inside a typed line and choose another arm there; the
lines whose answer depends on the arm are therefore typed again (at most
five times) until one runs between two heartbeats."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "
INFO_LOG = r"\[ROZAZ\]\[INFO \] \[VURUDID: \d+\] "
ERROR_LOG = r"\[ROZAZ\]\[ERROR\] \[VURUDID: \d+\] "
ANSWER = line(r"(.*?) ?(ok|ERROR)")
TRIES = 5

# A word's heat after 100 heat-clock ticks and one more run, with the
# learner's config as the text before it left it.
HEAT_AFTER_WAIT = '1000 S" LW" HEAT! 100 WAIT LW S" LW" HEAT@ .'
# Five classifications of one regime after one of another, so that the
# fifth always changes the mode: entropy cv temporal stability (Q48.16).
REGIME_0 = "0 0 0 0 L8-UPDATE "
REGIME_12 = "49152 0 32768 0 L8-UPDATE " * 5  # entropy 0.75, temporal 0.5
REGIME_8 = "-1 0 0 0 L8-UPDATE " * 5  # -1 is the largest unsigned entropy


def ask_until(t, vm, name, text, accept, detail):
    """Types text until its answer (the text before " ok") passes accept;
    one named check for all the tries."""
    answers = []
    for _ in range(TRIES):
        if not t.expect(vm, "%s: prompt" % name, PROMPT):
            return None
        vm.send_line(text)
        m = t.expect(vm, "%s: answer" % name, ANSWER)
        if m is None:
            return None
        answers.append(m.group(1).strip() + " " + m.group(2))
        if m.group(2) == "ok" and accept(m.group(1).split()):
            break
    t.check(name, m.group(2) == "ok" and accept(m.group(1).split()),
            "%s (answers: %s)" % (detail, ", ".join(answers)))
    return m


def ints(words):
    try:
        return [int(w) for w in words]
    except ValueError:
        return None


def body(t):
    with t.vm(config=b"system=v3\r\n", timeout=90) as vm:
        t.expect(vm, "v3 chosen", exact_line("System: Quillmoth v3 (system=v3)"))
        # The bring-up logs at INFO: Hera's first heartbeat updates the start
        # arm 8 in context 2 (no window records, no prefetch attempts) and
        # picks arm 0, whose value there is still its prior (40 %); the
        # second goes on to arm 1. The lines are cut at 63 characters.
        t.expect(vm, "first step: arm 8 to arm 0",
                 line(INFO_LOG + r"L8\[TABLE\]: Config 8 \u2192 0 regime=2 score=26214 L1=0 L2=0 L3=0 L"))
        t.expect(vm, "second step: arm 0 to arm 1",
                 line(INFO_LOG + r"L8\[TABLE\]: Config 0 \u2192 1 regime=2 score=26214 L1=0 L2=0 L3=0 L"))
        t.expect(vm, "third step: arm 1 to arm 2",
                 line(INFO_LOG + r"L8\[TABLE\]: Config 1 \u2192 2 regime=2 score=26214 L1=0 L2=0 L3=0 L"))
        t.expect(vm, "the self-test passes with the learner on", line(r".*ALL IMPLEMENTED TESTS PASSED!"))
        t.expect(vm, "bring-up done", exact_line("VM: parity bootstrap complete"))

        ask_until(t, vm, "L8-MODE is a mode 0..15", "L8-MODE .",
                      lambda w: ints(w) is not None and len(w) == 1 and 0 <= int(w[0]) <= 15, "one mode")
        t.ask(vm, "a word to heat", ": LW ; LW", [exact_line(" ok")])

        # Arm 17 (35 = pattern 0100011: L2, L6, L7) has heat decay off: the
        # word keeps its 1000 over 100 ticks and gains 1.
        ask_until(t, vm, "35 L8-TABLE-FORCE: no decay", "35 L8-TABLE-FORCE " + HEAT_AFTER_WAIT,
                  lambda w: w == ["1001"], "1001")
        # Arm 8 (17 = pattern 0010001: L3, L7) has it on: 100 ticks cost heat.
        ask_until(t, vm, "17 L8-TABLE-FORCE: decay", "17 L8-TABLE-FORCE " + HEAT_AFTER_WAIT,
                  lambda w: ints(w) is not None and len(w) == 1 and 1 <= int(w[0]) < 1001, "below 1001")

        # L8-UPDATE pops stability, temporal, cv, entropy: entropy 0.75 and
        # temporal 0.5 are regime 12 (read the other way round, 2). The
        # fifth equal classification sets the mode; L8-APPLY writes its L3
        # (set in 12, clear in 8) into the config.
        ask_until(t, vm, "L8-UPDATE: regime 12 after five", REGIME_0 + REGIME_12 + "L8-MODE .",
                  lambda w: w == ["12"], "12")
        ask_until(t, vm, "L8-APPLY of mode 12: decay on",
                  REGIME_0 + REGIME_12 + "L8-APPLY L8-MODE . " + HEAT_AFTER_WAIT,
                  lambda w: ints(w) is not None and len(w) == 2 and w[0] == "12" and 1 <= int(w[1]) < 1001,
                  "12 and below 1001")
        ask_until(t, vm, "L8-APPLY of mode 8: decay off",
                  REGIME_0 + REGIME_8 + "L8-APPLY L8-MODE . " + HEAT_AFTER_WAIT,
                  lambda w: w == ["8", "1001"], "8 1001")
        ask_until(t, vm, "four classifications leave the mode",
                  REGIME_0 + REGIME_8 + REGIME_0 + "49152 0 32768 0 L8-UPDATE " * 4 + "L8-MODE .",
                  lambda w: w == ["8"], "8")

        # Too few cells: the pops' underflow report, " ERROR", nothing left.
        t.ask(vm, "L8-TABLE-FORCE on an empty stack", "L8-TABLE-FORCE",
              [line(ERROR_LOG + r"Stack underflow \(dsp=-1\)"), exact_line(" ERROR")])
        t.ask(vm, "L8-UPDATE with three cells", "1 2 3 L8-UPDATE",
              [line(ERROR_LOG + r"Stack underflow \(dsp=-1\)"), exact_line(" ERROR")])
        t.ask(vm, "the cells are consumed", "DEPTH .", [exact_line("0  ok")])
        t.ask(vm, "still serving", "2 3 + .", [exact_line("5  ok")])


boottest.main(body)
