#!/usr/bin/env python3
"""Writes the seeds of the kestiva_response fuzz target: per command, a run of answers as the
watch sends them (12-byte NSP headers, little-endian, then the data).

  make_kestiva_seeds.py DIR
"""
import os
import struct
import sys

ACK, DEVICE, CONTINUE = 0x08, 0x02, 0x20


def answer(sub, data, number=1, flags=ACK | DEVICE, errors=0):
    # id, sub-id, flags, error flags, connection id, packet number, data size
    return struct.pack("<BBBBHHI", 11, sub, flags, errors, 0, number, len(data)) + data


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "slice_count": bytes([0]) + answer(6, struct.pack("<BBH", 0, 0, 3)),
        "slice_begin_failed": bytes([2]) + answer(7, struct.pack("<BBH", 0, 8, 0)),
        "data_next_split": bytes([5]) + answer(11, struct.pack("<BBHI", 0, 0, 0, 4) + b"abcd", 1, ACK | DEVICE | CONTINUE)
        + answer(11, struct.pack("<BBHI", 0, 0, 0, 2) + b"ef", 2),
        "data_next_oversize": bytes([5]) + answer(11, struct.pack("<BBHI", 0, 0, 0, 1025) + bytes(16)),
        "run_time_flags": bytes([6]) + answer(25, struct.pack("<I", 0x80000001)),
        "serial_long": bytes([8]) + answer(30, bytes(8) + b"\x01" + b"WATCH0123456789" + bytes(10)),
        "finalize_array": bytes([10]) + answer(39, struct.pack("<II", 1, 0x2000) + bytes(32 + 1012 - 40)),
        "self_test": bytes([11]) + answer(40, bytes(8) + b"flash ok"),
        "sgee_age": bytes([12]) + answer(21, struct.pack("<BHBBI", 1, 2026, 12, 14, 7)),
        "event_log": bytes([14]) + struct.pack("<BBBBHHI", 10, 5, ACK | DEVICE, 0, 0, 1, 20) + struct.pack("<II", 0, 5000) + b"eventlog",
        "failed": bytes([16]) + answer(27, b"", 1, DEVICE, 1),
        "raw_read": bytes([18]) + answer(23, struct.pack("<II", 0, 8) + bytes(8)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
