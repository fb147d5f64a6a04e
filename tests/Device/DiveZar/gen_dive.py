#!/usr/bin/env python3
"""Dive computer memory images and their dive log trees, written independently of the C++ code.

The image layout (all little-endian): a pointer block of five u16 at P (last, logs, head, tail,
crc = sum of image[P+i] + P + i for i < 8, modulo 65536), the log area from P + 10 up to, not
including, P + area, each log a link header (u16 prev, u16 next) and a body of blocks that may
wrap from the end of the area to its start.

The test model's log header (block 0), 19 bytes:
  0 u32 tag 0x45564944, 4 u8 sample interval, 5 u8 parameter count, 6 u8 dive mode, 7 u8 state,
  8..11 four alarm flag bytes, 12 u16 year, 14 month, 15 day, 16 hour, 17 minute, 18 second;
followed by the parameter records (letter, rate, format).

Commands:
  image OUT            the 64 KiB ring of 40 dives (one wrapped, one broken link, one bad block)
  decode IMAGE         the dive log trees of an image, under one "logs" element, as XML
  place DELTA OUT      one log placed at logEnd + DELTA (DELTA -10, -4, -2)
  records              the packed record images as hex lines "name hex"
  numbers              '%.17g' and '%.9g' texts of the number table, one "value text" per line
  bench IMAGE N        decodes IMAGE N times; prints the seconds per decode
  seeds DIR            seeds of the fuzz corpora DIR/divezar_ring and DIR/divezar_blocks
"""
import math
import struct
import sys
import time

P = 400
MEM = 65536
AREA = 60000
LOG_START = P + 10
LOG_END = P + AREA
TAG = 0x45564944

# ---------------------------------------------------------------- building


class Image:
    def __init__(self, mem=MEM, fart=P, area=AREA):
        self.b = bytearray(mem)
        self.p = fart
        self.start = fart + 10
        self.end = fart + area

    def ring_write(self, off, data):
        for x in data:
            self.b[off] = x
            off += 1
            if off == self.end:
                off = self.start
        return off

    def ring_add(self, off, n):
        off += n
        if off >= self.end:
            off = self.start + (off - self.end)
        return off

    def put_log(self, off, prev, nxt, body):
        self.ring_write(off, struct.pack('<HH', prev, nxt) + bytes(body))

    def put_fart(self, last, logs, head, tail, crc=None):
        self.b[self.p:self.p + 8] = struct.pack('<HHHH', last, logs, head, tail)
        if crc is None:
            crc = fart_crc(self.b, self.p)
        self.b[self.p + 8:self.p + 10] = struct.pack('<H', crc)


def fart_crc(b, p):
    return sum(b[p + i] + p + i for i in range(8)) & 0xFFFF


def header_block(interval, params, mode=0, state=0, flags=(0, 0, 0, 0), when=(2024, 5, 17, 9, 30, 0)):
    out = bytes([0]) + struct.pack('<IBBBB4B', TAG, interval, len(params), mode, state, *flags)
    out += struct.pack('<HBBBBB', *when)
    for letter, rate, fmt in params:
        out += bytes([ord(letter), rate, fmt])
    return out


def fmt(size_code, divisor_code, signed):
    return (size_code & 3) | (divisor_code << 2) | (0x80 if signed else 0)


def sample_block(first, values):
    """values: one list of raw byte strings per sample (already packed per parameter)."""
    out = bytes([1]) + struct.pack('<HH', first, len(values))
    for rec in values:
        out += b''.join(rec)
    return out


class Rng:
    def __init__(self, seed):
        self.s = seed

    def next(self, n):
        self.s = (self.s * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.s >> 8) % n


def dive_body(number, rng):
    params = [('d', 1, fmt(1, 6, False)), ('t', 2, fmt(0, 0, True))]
    if number % 3 == 0:
        params.append(('h', 3, fmt(1, 0, False)))
    if number % 4 == 0:
        params.append(('n', 4, fmt(0, 0, False)))
    interval = [1, 2, 5, 10, 20][number % 5]
    flags = (number & 0xFF, 0, 0x01 if number % 7 == 0 else 0, 0)
    body = header_block(interval, params, mode=number % 7, state=0x01 if number % 2 else 0,
                        flags=flags, when=(2024, 1 + number % 12, 1 + number % 28, number % 24, number % 60, 7))

    def record(k):
        rec = []
        for letter, rate, f in params:
            if k % rate:
                continue
            if letter == 'd':
                rec.append(struct.pack('<H', 0xFFFF if k == 7 else 100 + rng.next(3000)))
            elif letter == 't':
                rec.append(struct.pack('<b', 20 - rng.next(30)))
            elif letter == 'h':
                rec.append(struct.pack('<H', 200 - k))
            else:
                rec.append(struct.pack('<B', rng.next(99)))
        return rec

    n = 4 + rng.next(4)
    body += sample_block(1, [record(k) for k in range(1, n)])
    body += bytes([2, 0x05, 0])                # state: Dive Active joins the last sample
    body += bytes([3, rng.next(28), 1 + rng.next(3)])  # an alarm edge after it
    body += bytes([4, 0, 0]) + struct.pack('<H', [180, 0xFFFF, 0, 90][number % 4])
    body += bytes([5, 0, 0])                   # oxygen change: gas number 2
    body += bytes([7, 3, 9, 1, 2, 3])          # variable-size block
    body += sample_block(n, [record(k) for k in range(n, n + 2)])
    body += bytes([6, number % 3, 0, 0, 2])    # gas change
    body += bytes([5, 0, 4])                   # oxygen change: gas number 3
    body += bytes([3, 0x80 | 4, 0])            # Ascent Speed off
    if number == 10:
        body += bytes([9])                     # the bad block
    return body


def ring_image():
    img = Image()
    rng = Rng(2024)
    bodies = [dive_body(i, rng) for i in range(1, 41)]
    total = sum(4 + len(b) for b in bodies)
    # Start so that dive 31 straddles the end of the area.
    before = sum(4 + len(b) for b in bodies[:30])
    tail = LOG_END - before - 7
    offsets = []
    off = tail
    for b in bodies:
        offsets.append(off)
        off = img.ring_add(off, 4 + len(b))
    head = off
    for i, b in enumerate(bodies):
        prev = offsets[i - 1] if i else 0
        nxt = offsets[i + 1] if i + 1 < len(offsets) else head
        if i == 24:
            prev = offsets[i - 1] + 2  # the broken link: dive 25's prev
        img.put_log(offsets[i], prev, nxt, b)
    img.put_fart(offsets[-1], len(bodies), head, tail)
    assert total < AREA
    return img.b


def place_image(delta):
    img = Image()
    at = LOG_END + delta
    body = header_block(2, [('d', 1, fmt(1, 6, False))]) + sample_block(0, [[struct.pack('<H', 1230)]])
    nxt = img.ring_add(at, 4 + len(body))
    img.put_log(at, 0, nxt, body)
    img.put_fart(at, 1, nxt, at)
    return img.b

# ---------------------------------------------------------------- reading


class Node:
    __slots__ = ('value', 'children')

    def __init__(self, value=''):
        self.value = value
        self.children = []

    def add(self, key, node):
        self.children.append((key, node))
        return node

    def child(self, key):
        for k, n in self.children:
            if k == key:
                return n
        return None

    def put(self, key, text):
        n = self.child(key)
        if n is None:
            n = self.add(key, Node())
        n.value = text
        return n


def g17(x):
    return '%.17g' % x


SNAMES = ['Below Surface', 'Wet Outside', 'Dive Active', 'Below Wet Activation Depth']
KINDS = ['Events.Unknow', 'Events.Notify', 'Events.Warning', 'Events.Alarm', 'Events.Error', 'Types']
NAMES = {5: 'Safety Stop', 6: 'Mandatory Safety Stop', 7: 'Deep Stop', 8: 'Deco', 9: 'Ascent Speed',
         10: 'Ceiling Broken', 11: 'Below Floor', 12: 'Dive Time', 13: 'Max.Depth', 14: 'OLF80%',
         15: 'OLF100%', 16: 'Air Time', 17: 'RGBM Dive', 22: 'Mandatory Safety Stop Broken', 23: 'Depth',
         24: 'Surface Time', 26: 'Gas Available', 27: 'PO2 High', 28: 'PO2 Low', 29: 'Tissue Level',
         30: 'Tissue Overflow', 31: 'Violated Deep Stop', 36: 'Tank Pressure', 38: 'Automatic Low SetPoint',
         0: 'Unknow'}
ALARMS = [(7, 1, 5), (7, 2, 6), (7, 1, 7), (7, 1, 8), (7, 3, 9), (7, 3, 10), (7, 3, 22), (7, 1, 11),
          (1, 1, 12), (7, 2, 13), (1, 2, 14), (1, 2, 15), (7, 2, 16), (1, 1, 17), (1, 1, 26), (7, 3, 27),
          (7, 3, 28), (1, 1, 29), (1, 4, 30), (7, 3, 31), (7, 1, 36), (7, 2, 36), (1, 1, 12), (7, 2, 13),
          (1, 1, 23), (1, 1, 24), (0, 0, 0), (1, 2, 38)]
MODES = ['Unknow', 'Gauge', 'Free', 'Air', 'EAN', 'Nitrox', 'Mixed', 'Trimix', 'CCR', 'CCR Nitrox', 'CCR Trimix']
MODE_MAP = [3, 4, 1, 2, 6, 8]
DIVISORS = [1, 2, 4, 5, 10, 50, 100, 1000]


class Reader:
    def __init__(self, b, fart=P, area=AREA):
        self.b = b
        self.start = fart + 10
        self.end = fart + area
        self.p = fart

    def read(self, off, n):
        out = bytearray()
        for _ in range(n):
            out.append(self.b[off])
            off += 1
            if off == self.end:
                off = self.start
        return bytes(out)

    def add(self, off, n):
        off += n
        return self.start + (off - self.end) if off >= self.end else off

    def size(self, a, z):
        return (z - a) & 0xFFFF if a <= z else ((self.end - a) + (z - self.start)) & 0xFFFF

    def valid(self, off):
        return self.start <= off < self.end

    # -- one log
    def place(self, log, t, path, event, heading=0.0):
        samples = log.child('Samples')
        if samples is None or not samples.children:
            return
        last = samples.children[-1][1]
        tn = last.child('Time')
        if tn is None:
            return
        group, kind = path.split('.', 1)

        def attach(s):
            if heading != 0.0:
                s.put('Heading', g17(heading))
            ev = s.child(group) or s.add(group, Node())
            ev.add(kind, event)
        if float(tn.value) == t:
            attach(last)
        else:
            s = Node()
            s.put('Time', str(t))
            attach(s)
            samples.add('Sample', s)

    def state(self, log, st, dt):
        changed = self.last_state ^ st
        self.last_state = st
        for b in range(4):
            if changed & (1 << b):
                e = Node()
                e.put('Type', SNAMES[b])
                e.put('Active', 'true' if st & (1 << b) else 'false')
                self.place(log, self.sample_time + dt, 'Events.State', e)

    def alarm(self, log, byte, dt):
        aid, off = byte & 0x7F, bool(byte & 0x80)
        if aid >= 28:
            return
        flags, kind, name = ALARMS[aid]
        if not flags & (2 if off else 1):
            return
        e = Node()
        e.put('Type', NAMES[name])
        if flags & 4:
            e.put('Active', 'false' if off else 'true')
        self.place(log, self.sample_time + dt, KINDS[kind], e)

    def header(self, off, left, log):
        if left < 19:
            return 0
        tag, interval, count, mode, st, *rest = struct.unpack('<IBBBB4BHBBBBB', self.read(off, 19))
        flags, when = rest[:4], rest[4:]
        if tag != TAG:
            return 0
        dev = log.add('Device', Node())
        dev.put('name', 'TestDive')
        dev.put('serial', '1234')
        h = log.add('header', Node())
        h.put('DateTime', '%04d-%02d-%02dT%02d:%02d:%02d.000' % tuple(when))
        h.put('SampleInterval', str(interval))
        h.put('Diving', '')
        h.child('Diving').put('DiveMode', MODES[MODE_MAP[mode]] if mode < 6 else 'Unknow')
        self.interval = interval
        if count == 0 or count >= 32 or left - 19 < 3 * count:
            return 0
        raw = self.read(self.add(off, 19), 3 * count)
        self.config = [(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]) for i in range(count)]
        if any(r == 0 for _, r, _ in self.config):
            return 0
        s = log.add('Samples', Node()).add('Sample', Node())
        s.put('Time', '0')
        s.put('Depth', '0')
        self.state(log, st, 0)
        for p in range(4):
            for b in range(8):
                if flags[p] & (1 << b):
                    self.alarm(log, 0x80 | ((8 * p + b) % 128), 0)
        return 19 + 3 * count

    def params(self, off, left, log):
        if left < 4:
            return 0
        first, n = struct.unpack('<HH', self.read(off, 4))
        off, left, used = self.add(off, 4), left - 4, 0
        samples = log.child('Samples')
        for i in range(n):
            k = first + i
            self.sample_time = self.interval * k
            s = Node()
            s.put('Time', str(self.sample_time))
            for code, rate, f in self.config:
                if k % rate:
                    continue
                w = (f & 3) + 1
                if left < w or w > 2:
                    return 0
                raw = self.read(off, w)
                signed = bool(f & 0x80)
                v = struct.unpack({(1, False): '<B', (1, True): '<b', (2, False): '<H', (2, True): '<h'}[(w, signed)], raw)[0]
                marker = {(1, False): 0xFF, (1, True): -128, (2, False): 0xFFFF, (2, True): -32768}[(w, signed)]
                if v != marker:
                    d = (f >> 2) & 0x1F
                    if d > 7:
                        return 0
                    x = v / DIVISORS[d]
                    c = chr(code)
                    if c == 'd':
                        s.put('Depth', g17(x))
                    elif c == 't':
                        s.put('Temperature', g17(x + 273.15))
                    elif c == 'h':
                        s.put('TankPressure', g17(x * 100000))
                    elif c == 'c':
                        s.put('Ceiling', g17(x))
                    elif c == 'a':
                        s.put('TimeToSurface', g17(x * 60))
                    elif c == 'n':
                        s.put('NoDecTime', g17(x * 60))
                    else:
                        return 0
                off, left, used = self.add(off, w), left - w, used + w
            if samples is not None:
                samples.add('Sample', s)
        return used + 4

    def log(self, off, size, log):
        self.sample_time = 0
        self.last_state = 0
        gas = 1
        while size > 0:
            bid = self.read(off, 1)[0]
            off, size = self.add(off, 1), size - 1
            used = 0
            if bid == 0:
                used = self.header(off, size, log)
            elif bid == 1:
                used = self.params(off, size, log)
            elif bid == 2 and size >= 2:
                st, dt = self.read(off, 2)
                self.state(log, st, dt)
                used = 2
            elif bid == 3 and size >= 2:
                a, dt = self.read(off, 2)
                self.alarm(log, a, dt)
                used = 2
            elif bid == 4 and size >= 4:
                _, dt, raw = struct.unpack('<BBH', self.read(off, 4))
                heading = 0.0 if raw == 0xFFFF else raw * math.pi / 360
                self.place(log, self.sample_time + dt, 'Events.Bookmark', Node(), heading)
                used = 4
            elif bid == 5:
                gas += 1
                if size >= 2:
                    e = Node()
                    e.put('GasNumber', str(gas))
                    self.place(log, self.sample_time + self.read(off, 2)[1], 'Events.GasSwitch', e)
                    used = 2
            elif bid == 6 and size >= 4:
                g, _, _, dt = self.read(off, 4)
                e = Node()
                e.put('GasNumber', str(g + 1))
                self.place(log, self.sample_time + dt, 'Events.GasSwitch', e)
                used = 4
            elif bid == 7 and size >= 2:
                n = self.read(off, 1)[0] + 2
                used = n if n <= size else 0
            elif bid > 7:
                return False
            if used == 0 or used > size:
                return False
            off, size = self.add(off, used), size - used
        return True

    # -- the walks
    def walk(self):
        tree = Node()
        last, logs, head, tail, crc = struct.unpack('<5H', self.b[self.p:self.p + 10])
        if fart_crc(self.b, self.p) != crc:
            return tree
        seen = set()
        off, previous, i, used = tail, 0, 0, 0
        while i < logs:
            if not self.valid(off) or off in seen:
                break
            prev, nxt = struct.unpack('<HH', self.read(off, 4))
            if i > 0 and prev != previous:
                break
            size = self.size(off, nxt)
            used += size
            if size < 4 or used > self.end - self.start:
                break
            seen.add(off)
            self.one(off, size, tree)
            previous, off, i = off, nxt, i + 1
        if i == logs:
            return tree
        off, previous, used = last, 0, 0
        for j in range(logs - i):
            if not self.valid(off) or off in seen:
                break
            prev, nxt = struct.unpack('<HH', self.read(off, 4))
            if j > 0 and nxt != previous:
                break
            size = self.size(off, nxt)
            used += size
            if size < 4 or used > self.end - self.start:
                break
            seen.add(off)
            self.one(off, size, tree)
            previous, off = off, prev
        return tree

    def one(self, off, size, tree):
        log = Node()
        if self.log(self.add(off, 4), size - 4, log):
            tree.add('log', log)


def xml(tree):
    out = ['<?xml version="1.0" encoding="utf-8"?>\n']

    def element(key, node, depth):
        pad = '\t' * depth
        if not node.children:
            if node.value == '':
                out.append('%s<%s/>\n' % (pad, key))
            else:
                out.append('%s<%s>%s</%s>\n' % (pad, key, node.value, key))
            return
        out.append('%s<%s>%s\n' % (pad, key, node.value))
        for k, n in node.children:
            element(k, n, depth + 1)
        out.append('%s</%s>\n' % (pad, key))
    for k, n in tree.children:
        element(k, n, 0)
    return ''.join(out)

# ---------------------------------------------------------------- records and numbers


def records():
    rows = [
        ('DevAlarmData_9_1_0102', struct.pack('<BB', 9, 1) + struct.pack('>H', 0x0102)),
        ('DevAlarmData_3_0_70000', struct.pack('<BB', 3, 0) + struct.pack('>H', 70000 & 0xFFFF)),
        ('DevCalcSetting_1_m2', struct.pack('<BBB', 0, 1, 0)),
        ('DevCalcSetting_0_0', struct.pack('<BBB', 0, 0, 2)),
        ('DiveHistory', struct.pack('<diidii', 123.5, 3600, 42, 7.25, 60, 0)),
        ('FreeDiveHistory', struct.pack('<didiii', 31.5, 95, 12.0, 180, 4000, 77)),
        ('TissueCalcSetting', struct.pack('<ii', -2, 1)),
        ('AlarmData', struct.pack('<?i', True, 4000)),
        ('SetPoint', struct.pack('<ii??ii', 7, 13, True, False, 600, 2100)),
        ('Mixture', struct.pack('<5I', 1, 32, 0, 14, 0)),
        ('MixtureSet', struct.pack('<5I', 0, 21, 0, 14, 0) * 11),
        ('PersonalInfo', b'ABC'.ljust(40, b'\0')),
    ]
    for name, data in rows:
        print(name, data.hex())


NUMBERS = [12.3, 0.3048, 298.15, 268.15, 20000000.0, 1.0, 0.5, 1800.0, 180 * math.pi / 360, 2.47, 1e-7, 123456789.125]


def numbers():
    for x in NUMBERS:
        f = struct.unpack('<f', struct.pack('<f', x))[0]
        print('%r %s %s' % (x, '%.17g' % x, '%.9g' % f))


def small_ring(bodies, tail):
    img = Image()
    offsets, off = [], tail
    for b in bodies:
        offsets.append(off)
        off = img.ring_add(off, 4 + len(b))
    for i, b in enumerate(bodies):
        img.put_log(offsets[i], offsets[i - 1] if i else 0, offsets[i + 1] if i + 1 < len(offsets) else off, b)
    img.put_fart(offsets[-1], len(bodies), off, tail)
    return img.b


def seeds(out):
    import os
    ring_dir = os.path.join(out, 'divezar_ring')
    blocks_dir = os.path.join(out, 'divezar_blocks')
    os.makedirs(ring_dir, exist_ok=True)
    os.makedirs(blocks_dir, exist_ok=True)
    rng = Rng(7)
    bodies = [dive_body(i, rng) for i in range(1, 6)]
    ring = small_ring(bodies, LOG_START)
    end = max(i for i, x in enumerate(ring) if x) + 1
    # The fuzz input is one byte choosing the generation (even: upgrade), then the image from P.
    open(os.path.join(ring_dir, 'five_dives'), 'wb').write(b'\0' + bytes(ring[P:end]))
    open(os.path.join(ring_dir, 'five_dives_first_gen'), 'wb').write(b'\1' + bytes(ring[P:end]))
    broken = bytearray(ring)
    broken[P + 10 + 4 + len(bodies[0])] ^= 0x01  # the second dive's prev
    open(os.path.join(ring_dir, 'broken_link'), 'wb').write(b'\0' + bytes(broken[P:end]))
    cyc = small_ring(bodies[:3], LOG_START)
    open(os.path.join(ring_dir, 'empty_fart'), 'wb').write(b'\0' + bytes(8))
    open(os.path.join(ring_dir, 'three_dives'), 'wb').write(b'\0' + bytes(cyc[P:P + 10 + sum(4 + len(b) for b in bodies[:3])]))
    for i, b in enumerate(bodies[:3]):
        open(os.path.join(blocks_dir, 'dive_%d' % (i + 1)), 'wb').write(b)
    open(os.path.join(blocks_dir, 'bad_block'), 'wb').write(dive_body(10, Rng(3)))
    values = [bytes([ord(c), 1, f]) for c, f in (('d', fmt(1, 6, False)), ('t', fmt(0, 0, True)),
                                                  ('h', fmt(1, 0, False)), ('c', fmt(1, 6, True)),
                                                  ('a', fmt(0, 1, False)), ('n', fmt(0, 7, False)))]
    every = header_block(3, [(chr(v[0]), 1, v[2]) for v in values], mode=5, state=0x0F, flags=(0xFF, 0xFF, 0xFF, 0x0F))
    every += sample_block(1, [[b'\x10\x00', b'\x05', b'\xc8\x00', b'\x80\x00', b'\x02', b'\x09']])
    every += bytes([2, 0x0A, 1, 3, 0x85, 0, 4, 0, 2, 0x68, 0x01, 5, 0, 0, 6, 2, 0, 0, 1, 7, 1, 0, 0xEE])
    open(os.path.join(blocks_dir, 'every_block'), 'wb').write(every)


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ''
    if cmd == 'image':
        open(argv[2], 'wb').write(ring_image())
    elif cmd == 'decode':
        root = Node()
        root.add('logs', Reader(open(argv[2], 'rb').read()).walk())
        sys.stdout.write(xml(root))
    elif cmd == 'place':
        open(argv[3], 'wb').write(place_image(int(argv[2])))
    elif cmd == 'records':
        records()
    elif cmd == 'numbers':
        numbers()
    elif cmd == 'seeds':
        seeds(argv[2])
    elif cmd == 'bench':
        data = open(argv[2], 'rb').read()
        n = int(argv[3])
        t0 = time.perf_counter()
        for _ in range(n):
            Reader(data).walk()
        print('%.9f' % ((time.perf_counter() - t0) / n))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
