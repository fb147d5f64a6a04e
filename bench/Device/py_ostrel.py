#!/usr/bin/env python3
"""Python peers of the Ostrel benchmarks; prints the seconds of one round (best of `rounds`).

usage: py_ostrel.py settings <rounds>
       py_ostrel.py routes <routes.json> <rounds>
The settings peer reads the 188-byte block into a dict of 85 values (struct.unpack_from and the
same unit scaling) and packs it back; the routes peer is the independent route packer of the
tests.
"""
import importlib.util
import math
import os
import struct
import sys
import tempfile
import time


def block_fields():
    f = [('personal.weight', 48, 'H', 100), ('personal.birthyear', 50, 'H', 1), ('personal.gender', 55, 'B', 1),
         ('personal.activitylevel', 54, 'B', 10), ('personal.heartrate.max', 52, 'B', 60),
         ('personal.heartrate.rest', 53, 'B', 60), ('personal.height', 56, 'B', 100),
         ('device.buttonlock.sportmode', 1, 'B', 1), ('device.buttonlock.timemode', 2, 'B', 1)]
    f += [('device.units.%d' % i, 8 + i, 'B', 1) for i in range(8)]
    f += [('device.formats.%d' % i, 16 + i, 'B', 1) for i in range(6)]
    f += [('device.time.%d' % o, o, 'b' if o == 33 else 'B', 1) for o in (26, 27, 28, 33, 34, 30, 31, 32, 24, 25)]
    f += [('device.date.format', 36, 'B', 1)] + [('device.display.%d' % o, o, 'B', 1) for o in (44, 45, 46, 47)]
    f += [('device.audio.tones.tonesmode', 40, 'B', 1)] + [('device.altibaro.%d' % o, o, 'B', 1) for o in (60, 62, 61)]
    f += [('exercise.coeff%d' % o, o, 'H', 10000) for o in (128, 130, 132, 134)]
    f += [('exercise.autocalib%d' % o, o, 'B', 1) for o in (136, 137)]
    f += [('swim.%d' % o, o, 'H', 1) for o in range(138, 178, 2)] + [('sports.plans.source', 186, 'B', 1)]
    for k in range(8):
        f += [('pairing.%d.type' % k, 64 + 8 * k, 'B', 1), ('pairing.%d.id' % k, 68 + 8 * k, 'I', 1)]
    return f


def settings_round(block, fields):
    tree = {}
    for key, off, fmt, scale in fields:
        tree[key] = struct.unpack_from('<' + fmt, block, off)[0] / scale
    tree['device.declination'] = (block[5] * 5 / 10.0) * math.pi / 180 * (-1 if block[4] == 1 else 1)
    out = bytearray(188)
    for key, off, fmt, scale in fields:
        v = tree[key] * scale
        struct.pack_into('<' + fmt, out, off, int(math.copysign(math.floor(abs(v) + 0.5), v)))
    return out


def main():
    if sys.argv[1] == 'settings':
        rounds = int(sys.argv[2])
        fields = block_fields()
        block = bytes((i * 7 + 3) & 0x7F for i in range(188))
        best = 1e9
        for _ in range(rounds):
            t = time.perf_counter()
            for _ in range(1000):
                settings_round(block, fields)
            best = min(best, (time.perf_counter() - t) / 1000)
        print('%.9f' % best)
        return
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, '..', '..', 'tests', 'Device', 'Kestiva', 'Ostrel', 'route_pack.py')
    found = importlib.util.spec_from_file_location('route_pack', path)
    packer = importlib.util.module_from_spec(found)
    found.loader.exec_module(packer)
    rounds = int(sys.argv[3])
    out = os.path.join(tempfile.gettempdir(), 'zib_ostrel_bench_%d.bin' % os.getpid())
    best = 1e9
    for _ in range(rounds):
        t = time.perf_counter()
        packer.pack(sys.argv[2], 'graph', 'map', out)
        best = min(best, time.perf_counter() - t)
    os.remove(out)
    print('%.9f' % best)


main()
