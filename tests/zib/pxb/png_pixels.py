#!/usr/bin/env python3
"""Prints the pixels of an 8-bit RGB PNG as JSON: {"width", "height", "pixels": [[r,g,b], ...]}.

Uses PIL where it is installed; otherwise reads the file itself with zlib: chunk CRCs are
checked, the IDAT stream is inflated and every filter type (0-4) is undone. Exit status 1 with
a message for anything that is not a valid 8-bit RGB PNG."""
import json
import struct
import sys
import zlib


def read_with_pil(path):
    from PIL import Image
    with Image.open(path) as im:
        if im.mode != "RGB":
            raise ValueError("mode %s" % im.mode)
        return im.width, im.height, [list(p) for p in im.getdata()]


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_with_zlib(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("signature")
    pos, idat, header, ended = 8, b"", None, False
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError("crc of %s" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            ended = True
        pos += 12 + length
    if not header or not ended:
        raise ValueError("IHDR or IEND missing")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 2 or interlace != 0:
        raise ValueError("not 8-bit RGB without interlace")
    raw = zlib.decompress(idat)
    stride = width * 3
    if len(raw) != height * (stride + 1):
        raise ValueError("image data size")
    rows, prev = [], bytearray(stride)
    for r in range(height):
        kind = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 0xFF
            elif kind != 0:
                raise ValueError("filter %d" % kind)
        rows.append(line)
        prev = line
    pixels = [list(row[i:i + 3]) for row in rows for i in range(0, stride, 3)]
    return width, height, pixels


def main():
    try:
        try:
            import PIL  # noqa: F401
            width, height, pixels = read_with_pil(sys.argv[1])
        except ImportError:
            width, height, pixels = read_with_zlib(sys.argv[1])
    except Exception as e:  # noqa: BLE001
        print("invalid PNG: %s" % e)
        return 1
    print(json.dumps({"width": width, "height": height, "pixels": pixels}, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
