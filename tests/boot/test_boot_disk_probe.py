"""The loader's boot-disk probe reads the boot disk's GPT through the block
layer: booted from the system's own stick (an ESP, an identity partition and
a volume partition), the start-up reports the stick."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import boottest  # noqa: E402
from qemu import exact_line  # noqa: E402


def body(t):
    with t.vm(stick=True) as vm:
        t.expect(vm, "boot successful", exact_line("Boot successful!"))
        t.expect(vm, "the boot disk is the stick", exact_line("Boot disk: a TorvelinOS stick"))


boottest.main(body)
