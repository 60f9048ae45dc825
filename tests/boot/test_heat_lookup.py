"""The heat-sorted lookup and the BAYES words at Hera's v3 console: the
lookup strategy and its refusals, COMPARE-LOOKUPS with no and with 100
rounds, HEAT-PERCENTILES in order, SHOW-HEAT-OPTIMIZATION, REORG-BUCKETS
with a hot older namesake still losing to the newest definition under both
strategies, and the six BAYES words (0 while the cached lookup is compiled
out). One boot."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

NUMBER = r"-?\d+"


def body(t):
    with t.vm(config=b"system=v3\r\n", timeout=90) as vm:
        t.expect(vm, "v3 chosen", exact_line("System: Quillmoth v3 (system=v3)"))
        t.expect(vm, "the banner", exact_line("FORTH-79 interpreter type BYE or power off to exit"))

        # The heartbeat retunes the strategy at most once a second, between
        # the words of a line only when a 256-word heartbeat falls there.
        t.ask(vm, "LOOKUP-STRATEGY! 1", "1 LOOKUP-STRATEGY! LOOKUP-STRATEGY@ .", [exact_line("1  ok")])
        t.ask(vm, "LOOKUP-STRATEGY! 2 is ignored",
              "1 LOOKUP-STRATEGY! 2 LOOKUP-STRATEGY! LOOKUP-STRATEGY@ . DEPTH .", [exact_line("1 0  ok")])
        t.ask(vm, "LOOKUP-STRATEGY! 0", "0 LOOKUP-STRATEGY! LOOKUP-STRATEGY@ .", [exact_line("0  ok")])
        t.ask(vm, "LOOKUP-STRATEGY! on an empty stack", "LOOKUP-STRATEGY!", [exact_line(" ERROR")])
        t.ask(vm, "0 COMPARE-LOOKUPS", "0 COMPARE-LOOKUPS",
              [exact_line("Need positive iteration count"), exact_line(" ok")])
        t.ask(vm, "0 COMPARE-LOOKUPS consumes the 0", "DEPTH .", [exact_line("0  ok")])

        # A hot older CUBE and a newer one: the newest is found either way.
        t.ask(vm, "a hot older namesake",
              ": CUBE DUP DUP * * ; : HEATUP 300 0 DO 2 CUBE DROP LOOP ; HEATUP : CUBE DUP * ; 3 CUBE .",
              [exact_line("9  ok")])
        for strategy in ("0", "1"):
            t.ask(vm, "REORG-BUCKETS, strategy " + strategy,
                  "REORG-BUCKETS %s LOOKUP-STRATEGY! 3 CUBE . 4 CUBE ." % strategy, [exact_line("9 16  ok")])

        m = t.ask(vm, "HEAT-PERCENTILES", "REORG-BUCKETS HEAT-PERCENTILES . . .",
                  [line(r"(%s) (%s) (%s)  ok" % (NUMBER, NUMBER, NUMBER))])[0]
        if m:
            p75, p50, p25 = (int(m.group(i)) for i in (1, 2, 3))
            t.check("HEAT-PERCENTILES: p75 >= p50 >= p25 >= 0", p75 >= p50 >= p25 >= 0, m.group(0))
        t.ask(vm, "HEAT-PERCENTILES leaves three cells", "HEAT-PERCENTILES DEPTH . DROP DROP DROP",
              [exact_line("3  ok")])

        t.ask(vm, "SHOW-HEAT-OPTIMIZATION", "SHOW-HEAT-OPTIMIZATION",
              [exact_line("=== Dictionary Heat Optimization Status ==="),
               line(r"Lookup Strategy: (NAIVE \(newest-first search\)|HEAT-AWARE \(hot words first\))"),
               exact_line("Heat Percentile Thresholds:"),
               line(r"  25th percentile: \d+"), line(r"  50th percentile: \d+"), line(r"  75th percentile: \d+"),
               exact_line("Heat Zones:"),
               line(r"  TOP 25%   \(hot\)   : >= \d+ heat"),
               line(r"  MIDDLE 50% \(warm\)  : \d+ - \d+ heat"),
               line(r"  BOTTOM 25% \(cool\)  : < \d+ heat"),
               exact_line(" ok")])

        t.ask(vm, "100 COMPARE-LOOKUPS", "1 LOOKUP-STRATEGY! 100 COMPARE-LOOKUPS",
              [exact_line("=== Dictionary Lookup Comparison ==="), exact_line("Iterations: 100"),
               exact_line("Naive (newest-first) lookup:"), exact_line("Heat-aware lookup:"),
               exact_line("=== Benchmark Results ==="),
               line(r"Naive time:      \d+\.\d{3} ms"), line(r"Heat-aware time: \d+\.\d{3} ms"),
               line(r"(Speedup: \d+\.\d{2}% faster|Slowdown: \d+\.\d{2}% slower)"),
               exact_line(" ok")])
        t.ask(vm, "COMPARE-LOOKUPS puts the strategy back", "LOOKUP-STRATEGY@ .", [exact_line("1  ok")])

        t.ask(vm, "the BAYES words",
              "BAYES-CACHE-MEAN . BAYES-CACHE-LOWER . BAYES-CACHE-UPPER . "
              "BAYES-BUCKET-MEAN . BAYES-BUCKET-LOWER . BAYES-BUCKET-UPPER .",
              [exact_line("0 0 0 0 0 0  ok")])
        t.ask(vm, "still serving", "1 2 + .", [exact_line("3  ok")])


boottest.main(body)
