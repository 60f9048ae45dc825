"""The fleet physics and the physics-diagnostic words at Hera's console in
QEMU: Hera, Zizode and Artemis share one unit of heat (65536) and the fleet
is conserved; Zizode, driven with VM-EXEC after Hera has worked for a while,
draws heat from the others; killing Zizode returns its heat to Hera and takes
it out of the status report; a Zizode born again starts with none. Then the
diagnostic words of a build without the cached lookup, and the
dictionary-lookup benchmark with its count checks and confidence labels."""

import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line, line  # noqa: E402

PROMPT = r"ok> "
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def number(t, vm, name, text):
    """The number a line prints with ".", or None."""
    m = t.ask(vm, name, text, [line(r"(-?\d+)  ok")])[0]
    return int(m.group(1)) if m else None


def status(t, vm, name):
    """The VM-PHYSICS-STATUS report as {field: value} and [(name, heat)]."""
    t.expect(vm, name + ": prompt", PROMPT)
    vm.send_line("VM-PHYSICS-STATUS")
    fields = {}
    start = None
    for field in ("fleet_heat_sum", "conserved", "fleet_transfer_slope_q48", "slope_fit_quality_q48",
                  "fleet_window_warm"):
        m = t.expect(vm, "%s: %s" % (name, field), line(r"VM-PHYSICS: %s=(\w+)" % field))
        fields[field] = m.group(1) if m else None
        start = m.end() if m else None
    end = t.expect(vm, name + ": end of the report", exact_line(" ok"))
    nodes = []
    if end and start is not None:
        for m in re.finditer(r"VM-PHYSICS:   vm_id=%s name=(\S*) heat_q48=(\d+)" % UUID, end.string[start:end.start()]):
            nodes.append((m.group(1), int(m.group(2))))
    return fields, nodes


def body(t):
    with t.vm(config=b"system=v3\r\n") as vm:
        t.expect(vm, "the console opens", exact_line("Quillmoth CLI"))

        # Three VMs share the one unit, whatever the start-up moved between them.
        total = number(t, vm, "the three heats add up to one unit",
                       'S" Hera" VM-HEAT S" Zizode" VM-HEAT + S" Artemis" VM-HEAT + .')
        t.check("the fleet holds 65536", total == 65536, str(total))
        t.ask(vm, "VM-CONSERVED? holds", "VM-CONSERVED? .", [exact_line("-1  ok")])
        fields, nodes = status(t, vm, "the first report")
        t.check("the report's sum is 65536 and conserved",
                fields.get("fleet_heat_sum") == "65536" and fields.get("conserved") == "CONSERVED", str(fields))
        t.check("the report lists Artemis, Zizode and Hera, newest first",
                [n for n, _ in nodes] == ["Artemis", "Zizode", "Hera"], str(nodes))
        t.check("their heats add up to the sum", sum(h for _, h in nodes) == 65536, str(nodes))

        # Hera works (her heat clock ticks the fleet); then Zizode is driven twice.
        t.ask(vm, "Zizode is touched", 'S" 1 DROP" S" Zizode" VM-EXEC', [exact_line(" ok")])
        zizode_before = number(t, vm, "Zizode's heat before", 'S" Zizode" VM-HEAT .')
        t.ask(vm, "Hera works", ": SPIN 200000 0 DO LOOP ; SPIN", [exact_line(" ok")])
        t.ask(vm, "Zizode is driven again", 'S" 1 DROP" S" Zizode" VM-EXEC', [exact_line(" ok")])
        zizode = number(t, vm, "Zizode's heat after", 'S" Zizode" VM-HEAT .')
        t.check("Zizode drew heat from the others",
                zizode is not None and zizode_before is not None and zizode > zizode_before,
                "%s -> %s" % (zizode_before, zizode))
        total = number(t, vm, "still one unit", 'S" Hera" VM-HEAT S" Zizode" VM-HEAT + S" Artemis" VM-HEAT + .')
        t.check("the transfer kept the sum", total == 65536, str(total))

        # A kill returns the heat to Hera.
        hera_before = number(t, vm, "Hera's heat before the kill", 'S" Hera" VM-HEAT .')
        t.ask(vm, "KILL ends Zizode", 'S" Zizode" KILL', [exact_line("KILL: Zizode dead")])
        hera = number(t, vm, "Hera's heat after the kill", 'S" Hera" VM-HEAT .')
        t.check("Zizode's heat went back to Hera",
                None not in (hera, hera_before, zizode) and hera >= hera_before + zizode,
                "Hera %s -> %s, Zizode held %s" % (hera_before, hera, zizode))
        t.ask(vm, "a dead VM has no heat", 'S" Zizode" VM-HEAT .', [exact_line("0  ok")])
        t.ask(vm, "the fleet is still conserved", "VM-CONSERVED? .", [exact_line("-1  ok")])
        fields, nodes = status(t, vm, "the report after the kill")
        t.check("the dead VM is out of the report", [n for n, _ in nodes] == ["Artemis", "Hera"], str(nodes))
        t.check("and the sum is still 65536", fields.get("fleet_heat_sum") == "65536", str(fields))
        t.ask(vm, "Zizode is born again", 'S" Zizode" BIRTH', [exact_line("BIRTH: Zizode live")])
        t.ask(vm, "with no heat of its own", 'S" Zizode" VM-HEAT .', [exact_line("0  ok")])
        t.ask(vm, "a name never born has none", 'S" Nobody" VM-HEAT .', [exact_line("0  ok")])
        t.ask(vm, "VM-HEAT on an empty stack pushes 0", "VM-HEAT .", [exact_line("0  ok")])

        # The diagnostic words.
        t.ask(vm, "PHYSICS-BUILD-INFO", "PHYSICS-BUILD-INFO",
              [exact_line("Physics System Build Configuration"), exact_line("Hot-Words Cache:     DISABLED"),
               exact_line("Cache Size:          32 entries"), exact_line("Execution Heat Threshold: 50"),
               exact_line("Reorder Threshold:   100"), exact_line("Cache enabled:       NO"),
               exact_line("Cached entries:      0 / 32"), exact_line(" ok")])
        t.ask(vm, "PHYSICS-TOGGLE-CACHE", "PHYSICS-TOGGLE-CACHE",
              [exact_line("Hot-words cache is disabled at compile time."), exact_line(" ok")])
        t.ask(vm, "PHYSICS-CACHE-STATS", "PHYSICS-CACHE-STATS",
              [exact_line("Hot-words cache is disabled at compile time."), line(r".*ENABLE_HOTWORDS_CACHE=1.*"),
               exact_line(" ok")])
        t.ask(vm, "PHYSICS-RESET-STATS", "PHYSICS-RESET-STATS",
              [exact_line("Cache statistics reset."), exact_line(" ok")])
        t.ask(vm, "PHYSICS-BAYESIAN-REPORT", "PHYSICS-BAYESIAN-REPORT",
              [exact_line("Generating Bayesian inference report..."), exact_line("(Report uses current cache stats)"),
               exact_line(" ok")])

        t.ask(vm, "1 BENCH-DICT-LOOKUP", "1 BENCH-DICT-LOOKUP",
              [line(r".*WARNING: 1 iterations < 10,000 \(minimum for 95% confidence\)"),
               exact_line("   Consider using >= 100,000 for statistically valid results_run_01_2025_12_08"),
               line(r".*Dictionary Lookup Benchmark \(Statistically Valid Sample\).*"),
               line(r".*Iterations: 1 \(confidence: LOW\) \[UNRELIABLE\]"),
               exact_line("WALL-CLOCK TIMING:"), line(r"  Lookups/sec:       \d+"),
               exact_line("  (Hot-words cache disabled at compile time)"), exact_line(" ok")])
        t.ask(vm, "0 BENCH-DICT-LOOKUP", "0 BENCH-DICT-LOOKUP",
              [exact_line("BENCH-DICT-LOOKUP: iterations must be >= 1"), exact_line(" ok")])
        t.ask(vm, "BENCH-DICT-LOOKUP with no count", "BENCH-DICT-LOOKUP",
              [exact_line("BENCH-DICT-LOOKUP: Need iteration count on stack"), exact_line(" ERROR")])
        found = t.ask(vm, "100000 BENCH-DICT-LOOKUP", "100000 BENCH-DICT-LOOKUP",
                      [line(r".*Iterations: 100000 \(confidence: 99%\) \[STANDARD\]"),
                       line(r"  Avg per lookup:    ([0-9.]+) \S+"), line(r"  Lookups/sec:       (\d+)"),
                       exact_line(" ok")])
        if found[1] and found[2]:
            print("figure: dictionary lookup %s us each, %s lookups/s" % (found[1].group(1), found[2].group(1)))
            t.check("the benchmark measured time", int(found[2].group(1)) > 0, found[2].group(1))
        t.ask(vm, "Hera goes on", "4 5 + .", [exact_line("9  ok")])


boottest.main(body)
