#!/usr/bin/env python3
"""Rewrites one section of bench/results.md and keeps the others.

A section is the text between "<!-- bench:NAME -->" and "<!-- /bench:NAME -->";
a section not yet in the file is added at its end. Text outside the markers
(notes written by hand) is never touched.

    sections.py FILE NAME < text      (or sections.write(file, name, text))
"""

import os
import sys


def write(path, name, text):
    begin, end = f"<!-- bench:{name} -->", f"<!-- /bench:{name} -->"
    old = open(path).read() if os.path.exists(path) else ""
    block = f"{begin}\n{text.rstrip()}\n{end}"
    if begin in old and end in old:
        head, rest = old.split(begin, 1)
        tail = rest.split(end, 1)[1]
        new = head + block + tail
    else:
        new = old.rstrip() + ("\n\n" if old.strip() else "") + block + "\n"
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(new)
    os.replace(tmp, path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: sections.py FILE NAME < text")
    write(sys.argv[1], sys.argv[2], sys.stdin.read())
