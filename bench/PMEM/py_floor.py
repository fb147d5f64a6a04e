#!/usr/bin/env python3
"""The floor for the PMEM benchmarks: reads the same records with Python's struct module.

  py_floor.py slice FILE ROUNDS   walks the length-prefixed records of one log and unpacks the
                                  periodic samples (u32 time, u8 HR, u16 speed, s16 altitude,
                                  u16 rule output) and the episodic heads
  py_floor.py dump FILE ROUNDS    walks the ring of the exercise area at 1000000 slice by slice
                                  and record by record, unpacking the same fields
Prints the seconds of one round.
"""
import struct
import sys
import time

U16 = struct.Struct("<H")
PERIODIC = struct.Struct("<IBHhH")
EPISODIC = struct.Struct("<IB")


def records(data, pos, end):
    out = []
    while pos + 2 <= end:
        (n,) = U16.unpack_from(data, pos)
        pos += 2
        if n == 0 or pos + n > end:
            break
        kind = data[pos]
        if kind == 2:
            out.append(PERIODIC.unpack_from(data, pos + 1))
        elif kind == 3:
            out.append(EPISODIC.unpack_from(data, pos + 1))
        pos += n
    return out


def walk_dump(data):
    start = 1000000
    front, back, count, write_pos, _open, _lrc = struct.unpack_from("<IIIIBB", data, start)
    ring_start, ring_end = start + 18, len(data)
    logs, cur = [], back
    for _ in range(count):
        _magic, nxt, _prev = struct.unpack_from("<4sII", data, cur)
        end = write_pos if cur == front else nxt
        if end < cur:
            end = ring_end
        logs.append(records(data, cur + 12, end))
        if cur == front:
            break
        cur = nxt
    return logs


def main():
    what, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = open(path, "rb").read()
    t0 = time.perf_counter()
    for _ in range(rounds):
        if what == "slice":
            records(data, 0, len(data))
        else:
            walk_dump(data)
    print((time.perf_counter() - t0) / rounds)


main()
