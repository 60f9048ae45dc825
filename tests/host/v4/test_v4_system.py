#!/usr/bin/env python3
"""build/host/v4-system itself, its console on standard input and output:
the whole native bring-up in its order, then console answers (the standard
words, an empty-stack error, a colon definition, the 1024/1025-character
edge of the line, a child node born from Hera answering a message) and BYE.

    test_v4_system.py --v4-system build/host/v4-system

Prints one PASS/FAIL line per check and exits non-zero when any failed."""

import argparse
import re
import subprocess
import sys

SOURCES = ["map-64", "core", "input", "dict", "codegen", "compile", "quit", "forth", "numout",
           "words", "system", "qmath", "blocks", "log", "acl", "end"]
HOST_CAPSULES = ["forth79", "torvelinos", "centre", "hera", "physics"]
HEX = r"0x[0-9a-f]{16}"
PROMPT = "ok> "

TOO_LONG = "7 " * 512 + "7"      # 1025 characters
LONGEST = " " * 1021 + "1 ."     # 1024 characters

# (name, line typed, the answer after its echo: a regex over the whole answer)
SESSION = [
    ("DUP prints its copy", "5 DUP . . CR", re.escape("5 5 \n ok\n")),
    ("an empty-stack DUP is an error", "DUP", r"(?:[^\n]*\n)* ERROR\n"),
    ("the console goes on after an error", "DEPTH .", re.escape("0  ok\n")),
    ("a colon definition compiled at the console runs",
     ": COUNT-UP 0 DO I . LOOP ; 3 COUNT-UP", re.escape("0 1 2  ok\n")),
    ("a definition calling a definition", ": SQ DUP * ; : CUBE DUP SQ * ; 3 CUBE .", re.escape("27  ok\n")),
    ("a 1025-character line is refused", TOO_LONG, re.escape("Line too long\n ERROR\n")),
    ("nothing of the refused line reached Hera", "DEPTH .", re.escape("0  ok\n")),
    ("a 1024-character line is taken whole", LONGEST, re.escape("1  ok\n")),
    ("a child node is born from Hera", "20 BIRTH",
     r"PARITY:V4_BIRTH node=20 dict_hash=%s\n ok\n" % HEX),
    ("the child answers a message with its own output", 'S" 6 7 * ." 20 TELL .', re.escape("42 1  ok\n")),
    ("the child answers as itself", 'S" (ME) @ ." 20 TELL .', re.escape("20 1  ok\n")),
    ("the child's errors come back as its answer", 'S" NOSUCH" 20 TELL .',
     re.escape("UNKNOWN WORD: 'NOSUCH'\n2  ok\n")),
    ("a message to no one is refused", 'S" 1 ." 30 TELL .', r"TELL: [^\n]*\n ERROR\n"),
]

failed = 0


def check(name, ok, detail=""):
    global failed
    if not ok:
        failed += 1
    print("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail and not ok else ""), flush=True)
    return ok


def without_signature_notes(text):
    # Every capsule lookup prints its signature answer (the image's slots are
    # empty); those lines are no part of what is checked here.
    return "".join(ln for ln in text.splitlines(keepends=True)
                   if not re.match(r"V4: capsule \S+ signature: ", ln))


def check_bring_up(text):
    lines = text.splitlines()
    want = [r"Quillmoth v4: Hera, born in the kernel's fabric"]
    want += [r"PARITY:V4_F18 name=v4:sys:%s\.f18 capsule_hash=%s" % (s, HEX) for s in SOURCES]
    want += [r"PARITY:V4_ROM words=\d+ rom_hash=%s instructions=\d+" % HEX]
    want += [r"PARITY:V4_CAPSULE name=v4:%s\.4th capsule_id=%s capsule_hash=%s dict_hash=%s" % (c, HEX, HEX, HEX)
             for c in HOST_CAPSULES]
    want += [r"PARITY:V4_POST tests=(\d+) pass=\1 fail=0",
             r"PARITY:V4_SYSTEM word_count=\d+ dict_hash=%s" % HEX,
             r"PARITY:V4_CAPSULE name=v4:init\.4th capsule_id=%s capsule_hash=%s dict_hash=%s" % (HEX, HEX, HEX),
             r"PARITY:OK", r"POST: PASSED"]
    # After the verdict the host's own start (the heartbeat's Stadium) may follow.
    check("the bring-up prints its lines in order, nothing between them",
          len(lines) >= len(want) and all(re.fullmatch(w, ln) for w, ln in zip(want, lines)),
          "\n  got:  %r\n  want: %r" % (lines, want))
    post = re.search(r"PARITY:V4_POST tests=(\d+)", text)
    check("the POST ran cases", post and int(post.group(1)) > 0, post and post.group(0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--v4-system", required=True)
    a = ap.parse_args()
    typed = "".join(line + "\n" for _, line, _ in SESSION) + "BYE\n"
    p = subprocess.run([a.v4_system, "--plain"], input=typed.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=600)
    out = without_signature_notes(p.stdout.decode("utf-8", "replace"))
    check("v4-system exits 0 after BYE", p.returncode == 0, "exit code %d" % p.returncode)

    first = out.find(PROMPT)
    if not check("the console's first prompt follows the bring-up", first >= 0, out[-2000:]):
        return 1
    check_bring_up(out[:first])

    # After the bring-up: one part per prompt, the echo of the typed line, a
    # newline, then the answer.
    parts = out[first + len(PROMPT):].split("\n" + PROMPT)
    parts = [parts[0]] + [p_ for p_ in parts[1:]]
    for i, (name, line, answer) in enumerate(SESSION):
        part = parts[i] + "\n" if i < len(parts) else ""
        echoed = part.startswith(line + "\n")
        body = part[len(line) + 1:] if echoed else part
        check(name, echoed and re.fullmatch(answer, body, re.S) is not None, "answer %r" % body[:300])
    last = parts[len(SESSION)] if len(parts) > len(SESSION) else ""
    check("BYE resets: its line is the last", last.startswith("BYE\nBYE: cold restart"), repr(last[:200]))
    print("%d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
