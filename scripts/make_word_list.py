#!/usr/bin/env python3
"""Writes the plain-language check's English word list: every entry of the given dictionary that is
made of ASCII letters only, lower-cased, once each, sorted, one per line, gzip-compressed with no
time stamp (the same dictionary always gives the same bytes)."""
import gzip
import sys

source, target = sys.argv[1], sys.argv[2]
with open(source, encoding="utf-8", errors="replace") as f:
    words = sorted({w.strip().lower() for w in f if w.strip().isascii() and w.strip().isalpha()})
with open(target, "wb") as out:
    out.write(gzip.compress(("\n".join(words) + "\n").encode("ascii"), compresslevel=9, mtime=0))
