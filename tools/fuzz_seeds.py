#!/usr/bin/env python3
"""Seed corpora for the Forth fuzz targets, from the host tests' sessions.

Every string literal passed to a session's run(...) or line(...), or to
vm_interpret(vm, ...), in tests/host is a Forth line some test runs. Each
test file gives seeds of one line and of its lines in a row (a definition
and its use), as plain lines for the line targets and as "Block N" payloads
for the capsule payload target. Usage:
  fuzz_seeds.py SOURCE_DIR OUT_DIR
writes OUT_DIR/lines/ and OUT_DIR/payload/ (old files there are replaced),
and OUT_DIR/blk/: formatted-volume starts of a few sizes for blk_fuzz.
"""
import hashlib
import os
import re
import sys

CALL = re.compile(r'\b(?:run|line|vm_interpret\s*\(\s*[A-Za-z_>.()-]+\s*,)\s*\(?\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)')
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', '\\': '\\', '"': '"', "'": "'", '0': '\0'}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '\\' and i + 1 < len(text):
            n = text[i + 1]
            if n == 'x':
                m = re.match(r'[0-9a-fA-F]{1,2}', text[i + 2:])
                if m:
                    out.append(chr(int(m.group(0), 16)))
                    i += 2 + len(m.group(0))
                    continue
            out.append(ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def lines_of(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        src = f.read()
    found = []
    for m in CALL.finditer(src):
        text = ''.join(unescape(s) for s in LITERAL.findall(m.group(1)))
        if text.strip() and '\0' not in text and len(text) <= 1024:
            found.append(text)
    return found


def write(directory, data):
    name = hashlib.sha1(data.encode('latin-1', 'replace')).hexdigest()
    with open(os.path.join(directory, name), 'w', encoding='latin-1', errors='replace') as f:
        f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, out = sys.argv[1], sys.argv[2]
    dirs = {k: os.path.join(out, k) for k in ('lines', 'payload', 'blk')}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
        for old in os.listdir(d):
            os.unlink(os.path.join(d, old))
    count = 0
    for root, _, files in os.walk(os.path.join(src, 'tests', 'host')):
        for name in sorted(files):
            if not name.endswith('.cpp'):
                continue
            found = lines_of(os.path.join(root, name))
            for text in found:
                write(dirs['lines'], text)
                count += 1
            # The file's lines in a row, in chunks a fuzz input can hold.
            for i in range(0, len(found), 8):
                chunk = found[i:i + 8]
                write(dirs['lines'], '\n'.join(chunk))
                blocks = ''.join('Block %d\n%s\n' % (n, t) for n, t in enumerate(chunk, start=1))
                write(dirs['payload'], blocks)
    for n in (0, 1, 8, 31, 63):
        with open(os.path.join(dirs['blk'], 'formatted-%d' % n), 'wb') as f:
            f.write(bytes([n, 1]))
    print('fuzz seeds: %d lines from the host tests' % count)


if __name__ == '__main__':
    main()
