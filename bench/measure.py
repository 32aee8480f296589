#!/usr/bin/env python3
"""Runs one command and prints its wall time, peak RSS and bytes read as one JSON line.

Bytes read is rchar: a reaped child's I/O counts are added to its parent's /proc/self/io, so the
difference across the run is the command's (and its children's) reads, page cache included.
Peak RSS comes from GNU time: a child forked from this interpreter would report the
interpreter's own size as its high-water mark.
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return -1


def main():
    out = open(os.environ.get("MEASURE_STDOUT", os.devnull), "wb")
    with tempfile.NamedTemporaryFile("r") as rss_file:
        before = rchar()
        start = time.monotonic()
        code = subprocess.call(["/usr/bin/time", "-q", "-f", "%M", "-o", rss_file.name] + sys.argv[1:],
                               stdout=out, stderr=subprocess.DEVNULL)
        wall = time.monotonic() - start
        read = rchar() - before
        rss = int(rss_file.read().split()[-1])
    print(json.dumps({"exit": code, "wall": round(wall, 4), "maxrss_kib": rss, "rchar": read}))


if __name__ == "__main__":
    main()
