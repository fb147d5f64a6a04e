#!/usr/bin/env python3
"""Packs a route store image with struct and binascii, independently of the C++ encoder.

usage: route_pack.py routes.json plain|graph map|nomap out.bin
       route_pack.py --jobs jobs.txt     (one "routes.json form map out.bin" per line)

routes.json is a property tree as Boost writes it (every value a string, repeated keys kept in
order). Writes the 130000-byte image, or the word NOT_VALID_DATA, to out.bin.
"""
import binascii
import json
import math
import struct
import sys

PI_F = struct.unpack('<f', struct.pack('<f', math.pi))[0]
TYPE_MAP = [(23, 5, 0), (0, 0, 0), (8, 7, 2), (4, 2, 0), (5, 2, 1), (2, 3, 0), (31, 1, 0), (19, 12, 3),
            (15, 16, 3), (21, 4, 0), (24, 6, 0), (6, 7, 0), (20, 8, 0), (25, 9, 0), (17, 12, 1), (1, 0, 1),
            (10, 10, 1), (11, 10, 2), (14, 16, 2), (9, 10, 0), (30, 11, 0), (16, 12, 0), (3, 3, 1), (7, 7, 1),
            (13, 16, 1), (27, 14, 0), (29, 15, 0), (22, 13, 0), (28, 14, 1), (18, 12, 2), (12, 16, 0),
            (26, 17, 0), (32, 17, 0), (33, 17, 0), (34, 17, 0), (35, 17, 0)]


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def pairs(items):
    return items  # keep repeated keys, in order


def child(node, key):
    for k, v in node:
        if k == key:
            return v
    return None


def num(node, key, default):
    v = child(node, key)
    try:
        return float(v)
    except (TypeError, ValueError):
        return default


def round_away(v):
    a = abs(v)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return int(math.copysign(r, v))


def s32_sat(v):
    return max(-2**31, min(2**31 - 1, round_away(v)))


def e7(radians):
    return s32_sat((radians / math.pi) * 180 * 10000000)


def trunc(v):
    return int(math.trunc(v))


def project(lat, lon, olat, olon):
    def wrap32(v):
        return (v + 2**31) % 2**32 - 2**31
    dlon = wrap32(lon - olon)
    dlat = wrap32(lat - olat)
    scale = math.cos(f32(olat) / 10000000.0 * PI_F / 180.0)
    x = trunc(f32(dlon) / 10000000.0 * 60.0 * 1852.0 * scale)
    y = trunc(f32(dlat) / 10000000.0 * 60.0 * 1852.0)
    return x, y


def map_type(generic):
    for g, t, s in TYPE_MAP:
        if g == generic:
            return t, s
    return 255, 255


class Refused(Exception):
    pass


def pack(source, form, mapping, out):
    tree = json.load(open(source), object_pairs_hook=pairs)
    graph = form == 'graph'
    map_types = mapping == 'map'

    routes = child(tree, 'routes') or []
    if routes == '':
        routes = []
    point_size, route_size, point_offset = (12, 52, 2632) if graph else (8, 48, 2432)

    def refuse():
        raise Refused()

    if len(routes) > 50:
        refuse()
    records = []
    points = b''
    npoints = 0
    for _, route in routes:
        name = child(route, 'name').encode('latin-1')[:15]
        distance = int(child(route, 'distance'))
        rps = child(route, 'routepoints')
        if rps == '':
            rps = []
        if len(rps) > 1000:
            refuse()
        pts = []
        for _, p in rps:
            pts.append([num(p, 'latitude', 0.0), num(p, 'longitude', 0.0), num(p, 'type', 255.0),
                        num(p, 'altitude', 0.0)])
        flags = 0
        clat = clon = 0
        if pts:
            lons = [e7(p[1]) for p in pts]
            if f32(f32(min(lons)) / 1e7) <= -90.0 and f32(f32(max(lons)) / 1e7) >= 90.0:
                flags = 1
                for p in pts:
                    lon = f32(p[1])
                    p[1] = f32(lon - PI_F) if lon >= 0 else f32(lon + PI_F)
            lats = [e7(p[0]) for p in pts]
            lons = [e7(p[1]) for p in pts]
            clat = trunc((min(lats) + max(lats)) / 2.0)
            clon = trunc((min(lons) + max(lons)) / 2.0)
        xy = [project(e7(p[0]), e7(p[1]), clat, clon) for p in pts]
        alts = [max(-2**31, min(2**31 - 1, round_away(p[3]))) for p in pts]
        alts = [((a & 0xFFFF) ^ 0x8000) - 0x8000 for a in alts]
        length = 0.0
        for i in range(1, len(xy)):
            length += math.sqrt((xy[i][0] - xy[i - 1][0]) ** 2 + (xy[i][1] - xy[i - 1][1]) ** 2)
        first_alt = next((a for a in alts if a != 30000), 30000)
        types = [0, 0, 0, 0]
        covered = 0.0
        last_alt = first_alt
        ext_x = ext_y = 0
        for i, p in enumerate(pts):
            t = int(p[2]) if 0 <= p[2] <= 255 else 255
            pair = map_type(t) if map_types else (t, 0)
            if i == 0:
                types[0:2] = pair
            types[2:4] = pair
            x, y = xy[i]
            ext_x, ext_y = max(ext_x, abs(x)), max(ext_y, abs(y))
            rec = struct.pack('<ii', x, y)
            if graph:
                if i:
                    covered += math.sqrt((x - xy[i - 1][0]) ** 2 + (y - xy[i - 1][1]) ** 2)
                share = 0 if length == 0 else trunc(covered / length * 65535.0)
                a = alts[i]
                if a == 30000:
                    a = first_alt if i == 0 else last_alt
                last_alt = a
                rec += struct.pack('<hH', a, share)
            points += rec
        rec = struct.pack('<16sIHIiiiiBBBBBB', name, npoints, len(pts), distance, clat, clon, ext_x, ext_y,
                          types[0], types[1], types[2], types[3], 0, flags)
        if graph:
            rec += struct.pack('<HH', int(child(route, 'ascent')), int(child(route, 'descent')))
        records.append((name, rec))
        npoints += len(pts)
    if npoints > 10000:
        refuse()
    # Descending by name; Python's sort is stable.
    records.sort(key=lambda r: r[0], reverse=True)
    # reverse=True keeps equal names in their original order too.
    body = b''.join(r for _, r in records)
    crc = 0 if not records and not points else binascii.crc_hqx(body + points, 0xFFFF)
    header = struct.pack('<BBBBIIH18x', point_size, route_size, 0, 1, len(records), npoints, crc)
    image = bytearray(b'\xff' * 130000)
    image[0:32] = header
    image[32:32 + len(body)] = body
    image[point_offset:point_offset + len(points)] = points
    open(out, 'wb').write(bytes(image))


def main():
    jobs = [line.split() for line in open(sys.argv[2])] if sys.argv[1] == '--jobs' else [sys.argv[1:5]]
    for job in jobs:
        try:
            pack(*job)
        except Refused:
            open(job[3], 'w').write('NOT_VALID_DATA')


if __name__ == "__main__":
    main()
