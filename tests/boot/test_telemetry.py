"""Heartbeat telemetry and the pipelining words at Hera's v3 console, in one
boot. Telemetry is off from start-up to the first prompt (no row in the
whole bring-up and self-test); HB-ON prints the header once and one row per
heartbeat while words run, each row on a line of its own with 29 columns
(Hera, her all-zero id, consecutive heat-clock ticks, the kernel heartbeat's
ticks and trust) ending CR LF; HB-OFF stops them; a second HB-ON prints no
second header. Then the pipelining words' answers over the empty transition
blocks, their count check and the faults that answer " ERROR"."""

import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "
DOE = "[ROZAZ][DOE ] "
RAW_PREFIX = b"\x1b[36m[ROZAZ][DOE ]\x1b[0m "
HEADER = ("vm_name,vm_id_hex,tick_number,elapsed_ns,tick_interval_ns,cache_hits_delta,bucket_hits_delta,"
          "word_executions_delta,hot_word_count,avg_word_heat_q48,window_width,actual_window_size,"
          "predicted_label_hits,jitter_bits,apic_ticks,time_trust_q48,variance_q48,vm_call_depth_max,"
          "hera_heat_q48,zedaru_heat_q48,artemis_heat_q48,fleet_k_q48,fleet_conserved,switch_count_cumulative,"
          "switch_current_slot,switch_hera_readiness,switch_zedaru_readiness,switch_artemis_readiness,"
          "switch_ticks_since")
# A telemetry line as the text shows it: the line tag, the stripped prefix.
DOE_LINE = re.compile(r"(?m)^(\[[^\]\n]{1,64}\] )?" + re.escape(DOE) + r"(.*)$")
LOOP_WORD = ": T 1000 0 DO LOOP ;"


def ask(t, vm, name, text, answers):
    """Waits for the prompt, types text and expects each answer in turn;
    returns the text the line printed up to its last answer."""
    if not t.expect(vm, name + ": prompt", PROMPT):
        return None
    start = vm.cursor
    vm.send_line(text)
    for i, pattern in enumerate(answers):
        if t.expect(vm, "%s: answer %d" % (name, i + 1), pattern) is None:
            return None
    return vm.text[start:vm.cursor]


def doe_lines(text):
    """(header count, rows as field lists, lines whose tag is not Hera's)."""
    headers, rows, foreign = 0, [], 0
    for m in DOE_LINE.finditer(text):
        if m.group(1) not in (None, "[Hera] "):
            foreign += 1
        if m.group(2) == HEADER:
            headers += 1
        else:
            rows.append(m.group(2).split(","))
    return headers, rows, foreign


def check_rows(t, name, rows):
    t.check(name + ": rows arrive", len(rows) >= 2, "%d rows" % len(rows))
    if not rows:
        return
    t.check(name + ": every row has 29 fields", all(len(r) == 29 for r in rows),
            [len(r) for r in rows if len(r) != 29][:5])
    rows = [r for r in rows if len(r) == 29]
    t.check(name + ": the first column is Hera", all(r[0] == "Hera" for r in rows), rows[0][0])
    t.check(name + ": Hera's id, 16 zeros, a dash and 16 zeros",
            all(r[1] == "0" * 16 + "-" + "0" * 16 for r in rows), rows[0][1])
    t.check(name + ": the other columns are decimal", all(f.isdigit() for r in rows for f in r[2:]),
            [f for r in rows for f in r[2:] if not f.isdigit()][:5])
    if not all(f.isdigit() for r in rows for f in r[2:]):
        return
    ticks = [int(r[2]) for r in rows]
    t.check(name + ": one row per heat-clock tick", ticks == list(range(ticks[0], ticks[0] + len(ticks))),
            ticks[:6])
    t.check(name + ": elapsed is ticks x 10000", all(int(r[3]) == int(r[2]) * 10000 for r in rows),
            rows[0][2:4])
    t.check(name + ": the kernel heartbeat has ticked", all(int(r[14]) > 0 for r in rows), rows[0][14])
    t.check(name + ": trust 65536, variance 0", all(r[15] == "65536" and r[16] == "0" for r in rows),
            rows[0][15:17])
    t.check(name + ": no VM is named Zedaru", all(r[19] == "0" and r[26] == "0" for r in rows),
            (rows[0][19], rows[0][26]))


def body(t):
    with t.vm(config=b"system=v3\r\n", timeout=90) as vm:
        t.expect(vm, "v3 chosen", exact_line("System: Quillmoth v3 (system=v3)"))
        t.expect(vm, "the self-test ends", line(r".*ALL IMPLEMENTED TESTS PASSED!"), timeout=120)
        if not t.expect(vm, "the first prompt", PROMPT, timeout=60):
            return
        vm.send_line("")
        ask(t, vm, "a loop word", LOOP_WORD + " T", [exact_line(" ok")])
        t.check("telemetry is off from start-up: no row so far", DOE not in vm.text)

        # On: the header once, then rows; off again at the end of the line.
        out = ask(t, vm, "HB-ON T T HB-OFF", "HB-ON T T HB-OFF", [exact_line(" ok")])
        if out is not None:
            headers, rows, foreign = doe_lines(out)
            t.check("the header line once", headers == 1, "%d headers" % headers)
            t.check("every line carries Hera's tag only", foreign == 0)
            check_rows(t, "first HB-ON", rows)
        raw = vm.output
        at = raw.find(RAW_PREFIX)
        t.check("the header as printed: cyan tag, reset, the 29 names, CR LF",
                raw[at:at + len(RAW_PREFIX) + len(HEADER) + 1] == RAW_PREFIX + HEADER.encode() + b"\r", at)
        pieces = raw.split(RAW_PREFIX)[1:]
        t.check("every line ends with CR LF", pieces and all(b"\r\n" in p and p.split(b"\n", 1)[0].endswith(b"\r")
                                                              for p in pieces), len(pieces))

        out = ask(t, vm, "HB-OFF: T runs without rows", "T T", [exact_line(" ok")])
        t.check("no rows after HB-OFF", out is not None and DOE not in out)

        # A second HB-ON, with output in progress on the line: rows on lines
        # of their own, no second header.
        out = ask(t, vm, "HB-ON again", "7 . HB-ON T T HB-OFF 8 .", [exact_line("8  ok")])
        if out is not None:
            headers, rows, _ = doe_lines(out)
            t.check("no second header", headers == 0, "%d headers" % headers)
            check_rows(t, "second HB-ON", rows)
            t.check("the line in progress ends before the first row", re.search(r"7 \n(\[Hera\] )?" +
                                                                               re.escape(DOE), out) is not None)
        out = ask(t, vm, "the console goes on", "2 3 + . T", [exact_line("5  ok")])
        t.check("no rows after the second HB-OFF", out is not None and DOE not in out)

        # The pipelining words over the empty transition blocks.
        for name, text, answers in [
            ("PIPELINING-ENABLE", "PIPELINING-ENABLE",
             [exact_line("(pipelining metrics: disabled - recompile with ENABLE_PIPELINING=1)"), exact_line(" ok")]),
            ("top list, count 0", 'S" DUP" 0 PIPELINING-SHOW-TOP-TRANSITIONS',
             [exact_line("(invalid count: must be 1-20)"), exact_line(" ok")]),
            ("top list, count 21", 'S" DUP" 21 PIPELINING-SHOW-TOP-TRANSITIONS',
             [exact_line("(invalid count: must be 1-20)"), exact_line(" ok")]),
            ("top list of DUP", 'S" DUP" 3 PIPELINING-SHOW-TOP-TRANSITIONS',
             [exact_line("(no transitions recorded yet)"), exact_line(" ok")]),
            ("top list of no word", 'S" NO-SUCH" 3 PIPELINING-SHOW-TOP-TRANSITIONS',
             [exact_line("(word not found or no metrics)"), exact_line(" ok")]),
            ("analysis of DUP", 'S" DUP" PIPELINING-ANALYZE-WORD', [exact_line("(no transition data)"),
                                                                    exact_line(" ok")]),
            ("analysis of no word", 'S" NO-SUCH" PIPELINING-ANALYZE-WORD', [exact_line("(word not found)"),
                                                                            exact_line(" ok")]),
            ("stats of no word", 'S" NO-SUCH" PIPELINING-SHOW-STATS', [exact_line("(word not found: NO-SUCH)"),
                                                                       exact_line(" ok")]),
            ("stats of DUP", 'S" DUP" PIPELINING-SHOW-STATS',
             [exact_line("Transition Metrics for: DUP"), exact_line("===================="),
              exact_line("Total Transitions Observed: 0"), exact_line("Prefetch Attempts:          0"),
              exact_line("Prefetch Hits:              0"), exact_line("Prefetch Misses:            0"),
              exact_line("Latency Saved (ns):         0"), exact_line("Misprediction Cost (ns):    0"),
              exact_line("Most Likely Next Word ID:   0"), exact_line("Probability (Q48.16):       0x0"),
              exact_line(" ok")]),
        ]:
            out = ask(t, vm, name, text, answers)
            if name == "stats of DUP":
                t.check("stats of DUP: no hit rate line without transitions", out is not None and "Hit Rate" not in out)
        m = ask(t, vm, "PIPELINING-STATS", "PIPELINING-STATS",
                [exact_line("Pipelining Statistics (Aggregate)"), exact_line("===================="),
                 line(r"Total Words in Dictionary:     \d+"), line(r"Words with Metrics:            \d+ \(100\.0%\)"),
                 exact_line("Total Transitions Observed:    0"), exact_line("Total Prefetch Attempts:       0"),
                 exact_line("Total Prefetch Hits:           0"), exact_line("Total Prefetch Misses:         0"),
                 exact_line(" ok")])
        words = re.search(r"Total Words in Dictionary: +(\d+)", m or "")
        with_metrics = re.search(r"Words with Metrics: +(\d+)", m or "")
        t.check("every word has a block", words and with_metrics and words.group(1) == with_metrics.group(1),
                m and (words and words.group(1), with_metrics and with_metrics.group(1)))
        t.check("no overall hit rate without attempts", m is not None and "Overall Hit Rate" not in m)
        out = ask(t, vm, "PIPELINING-RESET-ALL", "PIPELINING-RESET-ALL",
                  [line(r"\(reset (\d+) word metrics\)"), exact_line(" ok")])
        reset = re.search(r"\(reset (\d+) word metrics\)", out or "")
        t.check("the reset counts every block", reset and words and reset.group(1) == words.group(1),
                reset and reset.group(1))

        # Faults: the error flag, no text of the word's own.
        for name, text in [
            ("stats with an empty stack", "PIPELINING-SHOW-STATS"),
            ("analysis with an empty stack", "PIPELINING-ANALYZE-WORD"),
            ("top list with two cells", "5 3 PIPELINING-SHOW-TOP-TRANSITIONS"),
            ("a name running past VM memory", "5242878 10 PIPELINING-SHOW-STATS"),
            ("a negative length", "0 -1 PIPELINING-ANALYZE-WORD"),
        ]:
            out = ask(t, vm, name, text, [exact_line(" ERROR")])
            t.check(name + ": nothing of the word's own", out is not None and "(" not in out.replace("(dsp=", ""),
                    out)
        ask(t, vm, "still serving", "1 2 + .", [exact_line("3  ok")])


boottest.main(body)
