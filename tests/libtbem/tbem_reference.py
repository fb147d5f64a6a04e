#!/usr/bin/env python3
"""Independent TBEM writer for the codec's tests.

Reads a JSON description of messages and writes one .tbem file per case, built with struct
from the wire layout alone (8-byte header "TBEM" "0102", chunk headers with 0xFF escapes for
ids and sizes of 255 and more, little-endian values). Usage:

    tbem_reference.py CASES.json OUTDIR

Each case: {"name": ..., "descriptors": [{"id": n, "entries": ["<PTH>...", ...]}],
            "chunks": [{"id": n, "values": [[format, value], ...]} | {"id": n, "hex": "..."}
                       | {"rawhex": "..."}]}
A chunk's values are packed back to back (a group record is several values of its members).
"""
import json
import math
import os
import struct
import sys

WIDTHS = {
    "bool": "<B", "uint8": "<B", "uint16": "<H", "uint32": "<I", "uint64": "<Q",
    "int8": "<b", "int16": "<h", "int32": "<i", "int64": "<q",
    "duint8": "<B", "duint16": "<H", "dint8": "<b", "dint16": "<h",
    "float32": "<f", "float64": "<d", "enum": "<B", "utc32": "<I", "utc64": "<Q",
}


def chunk_header(chunk_id, size):
    out = bytearray()
    if chunk_id >= 255:
        out += struct.pack("<BH", 0xFF, chunk_id)
    else:
        out += struct.pack("<B", chunk_id)
    if size >= 255:
        out += struct.pack("<BI", 0xFF, size)
    else:
        out += struct.pack("<B", size)
    return bytes(out)


def pack_value(fmt, value):
    if fmt == "utf8":
        return value.encode("utf-8") + b"\0"
    if fmt == "none":
        return b""
    if fmt == "time64":
        # seconds (uint32), zone minutes (int16), zone hours (int16)
        return struct.pack("<Ihh", value["seconds"], value["minutes"], value["hours"])
    if fmt == "local64":
        # 56-bit milliseconds, then the zone in quarter hours (int8)
        ms = value["ms"]
        return struct.pack("<I", ms & 0xFFFFFFFF) + struct.pack("<I", ms >> 32)[:3] + struct.pack("<b", value["quarters"])
    if fmt == "bool":
        return struct.pack("<B", 1 if value else 0)
    if fmt in ("float32", "float64") and isinstance(value, str):
        value = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}[value]
    return struct.pack(WIDTHS[fmt], value)


def descriptor_payload(desc):
    text = b"".join(e.encode("utf-8") + b"\n" for e in desc["entries"])
    return struct.pack("<H", desc["id"]) + text


def message(case):
    out = bytearray(b"TBEM" + b"0102")
    for desc in case.get("descriptors", []):
        payload = descriptor_payload(desc)
        out += chunk_header(0, len(payload)) + payload
    for chunk in case.get("chunks", []):
        if "rawhex" in chunk:  # bytes as they are, e.g. a chunk cut short
            out += bytes.fromhex(chunk["rawhex"])
            continue
        if "hex" in chunk:
            payload = bytes.fromhex(chunk["hex"])
        else:
            payload = b"".join(pack_value(fmt, value) for fmt, value in chunk["values"])
        out += chunk_header(chunk["id"], len(payload)) + payload
    return bytes(out)


def selftest():
    assert chunk_header(12, 2) == bytes([0x0C, 0x02])
    assert chunk_header(300, 300) == bytes([0xFF, 0x2C, 0x01, 0xFF, 0x2C, 0x01, 0x00, 0x00])
    assert chunk_header(255, 0) == bytes([0xFF, 0xFF, 0x00, 0x00])
    assert pack_value("local64", {"ms": 1500, "quarters": -2}) == bytes([0xDC, 0x05, 0, 0, 0, 0, 0, 0xFE])
    assert pack_value("time64", {"seconds": 3600, "hours": 2, "minutes": 0}) == bytes(
        [0x10, 0x0E, 0, 0, 0, 0, 2, 0])


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--selftest":
        selftest()
        print("selftest: 1 passed, 0 failed")
        return 0
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    selftest()
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    os.makedirs(sys.argv[2], exist_ok=True)
    for case in cases:
        with open(os.path.join(sys.argv[2], case["name"] + ".tbem"), "wb") as f:
            f.write(message(case))
    return 0


if __name__ == "__main__":
    sys.exit(main())
