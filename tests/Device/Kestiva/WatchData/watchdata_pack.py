#!/usr/bin/env python3
"""Independent packer of the watch-data images, written from their layouts with struct.

Usage: watchdata_pack.py KIND SIZE JSON
  rules SIZE '[[1,2,3],[]]'                          rule store of SIZE bytes (0xFF filled)
  apps  SIZE '[["guidance",12,"name",[1,2]],...]'    Apps area of SIZE bytes (0 filled)
  plans SIZE '{"date":[2026,1,5],"zones":[60,70,85,95],
               "plans":[[days,activity,id,distance,minutes,intensity,"name"],...]}'
Prints the image as lower-case hexadecimal.
"""
import json
import struct
import sys


def lrc(data):
    value = len(data) & 0xFF
    for b in data:
        value ^= b
    return value


def rules(size, items):
    image = bytearray(b"\xff" * size)
    n = len(items)
    header = struct.pack("<H", n)
    image[0:3] = header + bytes([lrc(header)])
    pos = 4 * n + 7
    for i, item in enumerate(items):
        data = bytes(v & 0xFF for v in item)
        struct.pack_into("<I", image, 3 + 4 * i, pos)
        image[pos:pos + len(data) + 1] = data + bytes([lrc(data)])
        pos += len(data) + 1
    struct.pack_into("<I", image, 3 + 4 * n, pos)
    return bytes(image)


def apps(size, items):
    image = bytearray(size)
    n = len(items)
    header = struct.pack("<H", n)
    image[0:4] = header + bytes([lrc(header), 0])
    pos = 4 * n + 8
    for i, (kind, activity, name, values) in enumerate(items):
        data = bytes(v & 0xFF for v in values)
        struct.pack_into("<I", image, 4 + 4 * i, pos)
        head = struct.pack("<BBB29s", {"generic": 0, "guidance": 1}.get(kind, 0), activity,
                           lrc(data) if data else 0, name.encode()[:29])
        image[pos:pos + 32 + len(data)] = head + data
        pos += 32 + len(data)
    struct.pack_into("<I", image, 4 + 4 * n, pos)
    return bytes(image)


def plans(size, program):
    image = bytearray(b"\xff" * size)
    year, month, day = program["date"]
    records = program["plans"]
    struct.pack_into("<HBB4BH", image, 0, year, month, day, *program["zones"], len(records))
    for i, (days, activity, ident, distance, minutes, intensity, name) in enumerate(records):
        struct.pack_into("<BBHIIHBB24s", image, 12 + 40 * i, days, 0, activity, ident, distance, minutes,
                         intensity, 0xFF, name.encode("latin-1")[:23])
    return bytes(image)


def main():
    kind, size, description = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    image = {"rules": rules, "apps": apps, "plans": plans}[kind](size, description)
    sys.stdout.write(image.hex())


if __name__ == "__main__":
    main()
