#!/usr/bin/env python3
"""ostrel_logs.py COUNT OUT: a PMEM image (OUT) holding COUNT exercise logs that start an hour
apart (09:59, 10:59, ... on 2014-06-01), and each log's slice body as OUT.slice<i>, built with
the PMEM tests' independent generator."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Logging", "PMEM"))
import gen_pmem as g  # noqa: E402


def log(i):
    records = g.full_log()
    records[1] = g.header_current(hour=9 + i)
    return records


def main(argv):
    count, out = int(argv[1]), argv[2]
    image, _ = g.exercise_area(count, log=log)
    with open(out, "wb") as f:
        f.write(image)
    for i in range(count):
        with open("%s.slice%d" % (out, i), "wb") as f:
            f.write(g.slice_body(log(i)))


if __name__ == "__main__":
    main(sys.argv)
