#!/usr/bin/env python3
"""Memory images of the ZAR dive computer models and the dive log trees they hold, written from
the record layouts independently of the C++ code. The ring, the pointer block, the profile and
state blocks and the base's alarm table come from ../DiveZar/gen_dive.py; this file adds the
log headers of every model generation, the upgrade generation's gas-change and bookmark blocks
and the alarm tables of the first and second generation.

Commands:
  image NAME OUT     the image of scenario NAME (64 KiB or 32 KiB, by model)
  decode NAME        the dive log trees of that image under one "logs" element, as XML
  names              the scenario names with their model classes, one "name class" per line
  storelog N         the log file the device load writes for dive N of the "store" image
  golden DIR         DIR/<name>.xml for every scenario, DIR/store-N.xml for the store image
  seeds DIR          seeds of the fuzz corpora under DIR: divemodels_logs (model byte + log
                     body) and one per header generation (GENERATIONS: the log body, after a
                     model byte where the target holds several models)
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'DiveZar'))
import gen_dive  # noqa: E402
from gen_dive import Node, g17, MODES, MODE_MAP, KINDS, NAMES  # noqa: E402

P = 400
BIG = (65536, 60000)
SMALL = (32768, 32366)
WHEN = (2016, 5, 4, 9, 41, 7)
CONFIG = bytes([ord('d'), 1, gen_dive.fmt(1, 6, False)])

# The Device subtree every test model reports (see divemodels_test_util.h).
DEVICE = [('name', 'Diver'), ('model', 'DiveModel'), ('serial', '12345678'), ('realname', 'VKTEST'),
          ('version', [('software', '1.2.3'), ('hardware', '4.5.6'), ('bsl', '7.8.9')])]


def node_of(pairs):
    n = Node()
    for k, v in pairs:
        n.add(k, node_of(v) if isinstance(v, list) else Node(v))
    return n

# ---------------------------------------------------------------- tree paths (property tree rules)


def walk(node, path, create=True):
    parts = path.split('.')
    for p in parts[:-1]:
        c = node.child(p)
        if c is None:
            c = node.add(p, Node())
        node = c
    return node, parts[-1]


def put(node, path, value):
    parent, key = walk(node, path)
    c = parent.child(key)
    if c is None:
        c = parent.add(key, Node())
    c.value = value
    return c


def add(node, path, value):
    parent, key = walk(node, path)
    return parent.add(key, Node(value))


def put_child(node, path, child):
    parent, key = walk(node, path)
    for i, (k, _) in enumerate(parent.children):
        if k == key:
            parent.children[i] = (key, child)
            return child
    parent.add(key, child)
    return child


def add_child(node, path, child):
    parent, key = walk(node, path)
    return parent.add(key, child)


def erase(node, key):
    node.children = [(k, n) for k, n in node.children if k != key]


def u16(b, at):
    return b[at] | (b[at + 1] << 8)


def struct_tree(b, rows):
    """rows: (path, offset, width, scale) with scale a function of the raw value."""
    t = Node()
    for path, at, width, scale in rows:
        raw = b[at] if width == 1 else u16(b, at)
        put(t, path, g17(scale(raw)))
    return t


def ident(x):
    return float(x)


def cm(x):
    return x / 100


def minutes(x):
    return 60 * x


def mv(x):
    return x / 1000


def date_text(b, year, month, day, hour, minute, second):
    y, mo, d = u16(b, year), b[month], b[day]
    h, mi, s = b[hour], b[minute], b[second]
    if y < 1980 or y > 2100 or not 1 <= mo <= 12 or not 1 <= d <= 31:
        y, mo, d = 1980, 1, 1
    if h > 23 or mi > 59 or s > 59:
        h, mi, s = 1, 0, 0
    import datetime
    try:
        datetime.date(y, mo, d)
    except ValueError:
        return '1980-01-01T00:00:00'
    return '%04d-%02d-%02dT%02d:%02d:%02d' % (y, mo, d, h, mi, s)


def time_rows(year, month, day, hour, minute, second):
    return [('time.start.year', year, 2, ident), ('time.start.month', month, 1, ident),
            ('time.start.day', day, 1, ident), ('time.start.hour', hour, 1, ident),
            ('time.start.minute', minute, 1, ident), ('time.start.second', second, 1, ident)]

# ---------------------------------------------------------------- the readers


class ModelReader(gen_dive.Reader):
    """The base's walk with the model's header; subclasses replace blocks 0, 3, 4 and 6."""

    def __init__(self, b, area):
        gen_dive.Reader.__init__(self, b, P, area)

    def start_flags(self, log, state, flags):
        self.state(log, state, 0)
        for p, byte in enumerate(flags):
            for bit in range(8):
                if byte & (1 << bit):
                    gen_dive.Reader.alarm(self, log, 0x80 | ((8 * p + bit) % 128), 0)

    def finish(self, off, left, length, log, header, sample, count, interval, state, flags):
        log.add('Device', node_of(DEVICE))
        log.add('header', header)
        put_child(log, 'Samples.Sample', sample)
        off, left = self.add(off, length), left - length
        self.interval = interval
        used = 0
        if 0 < count < 32 and left >= 3 * count:
            raw = self.read(off, 3 * count)
            self.config = [(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]) for i in range(count)]
            used = 0 if any(r == 0 for _, r, _ in self.config) else 3 * count
        self.start_flags(log, state, flags)
        return used + length if used else 0

    def bookmark(self, off, size, log):
        if size < 4:
            return 0
        _, dt, raw = struct.unpack('<BBH', self.read(off, 4))
        heading = 0.0 if raw == 0xFFFF else raw * gen_dive.math.pi / 360
        self.place(log, self.sample_time + dt, 'Events.Bookmark', Node(), heading)
        return 4

    def gas_change(self, off, size, log):
        if size < 4:
            return 0
        g, _, _, dt = self.read(off, 4)
        e = Node()
        e.put('GasNumber', str(g + 1))
        self.place(log, self.sample_time + dt, 'Events.GasSwitch', e)
        return 4

    def alarm_block(self, off, size, log):
        if size < 2:
            return 0
        a, dt = self.read(off, 2)
        self.alarm(log, a, dt)
        return 2

    def log(self, off, size, log):
        self.sample_time = 0
        self.last_state = 0
        while size > 0:
            bid = self.read(off, 1)[0]
            off, size = self.add(off, 1), size - 1
            if bid == 0:
                used = self.header(off, size, log)
            elif bid == 1:
                used = self.params(off, size, log)
            elif bid == 2 and size >= 2:
                st, dt = self.read(off, 2)
                self.state(log, st, dt)
                used = 2
            elif bid == 3:
                used = self.alarm_block(off, size, log)
            elif bid == 4:
                used = self.bookmark(off, size, log)
            elif bid == 6:
                used = self.gas_change(off, size, log)
            else:
                return False
            if used == 0 or used > size:
                return False
            off, size = self.add(off, used), size - used
        return True


class UpgradeReader(ModelReader):
    def bookmark(self, off, size, log):
        if size < 4:
            return 0
        _, dt, raw = struct.unpack('<BBH', self.read(off, 4))
        heading = 0.0 if raw == 0xFFFF else raw * gen_dive.math.pi / 180
        self.place(log, self.sample_time + dt, 'Events.Bookmark', Node(), heading)
        return 4


ALTITUDE = [0, 1500, 3000]


def gas_node(pairs):
    return node_of(pairs)


class Vk8Reader(UpgradeReader):
    V1 = dict(length=260, bitmap=50, state=54, cns=56, otu=58, tis=60, rn=120, rh=122, cnse=124, otue=126,
              tise=128, rne=188, rhe=190, dil=192, mix=210, count=258)
    V2 = dict(length=262, bitmap=52, state=56, cns=58, otu=60, tis=62, rn=122, rh=124, cnse=126, otue=128,
              tise=130, rne=190, rhe=192, dil=194, mix=212, count=260)

    def header(self, off, left, log):
        if left < 4:
            return 0
        tag = struct.unpack('<I', self.read(off, 4))[0]
        L = {0x18922062: self.V1, 0x18924062: self.V2}.get(tag)
        if L is None:
            return 0
        n = L['length']
        if left < n:
            return 0
        b = self.read(off, n)
        rows = time_rows(22, 24, 25, 26, 27, 28) + [
            ('Battery', 44, 2, mv), ('DateTime', 22, 2, ident), ('Duration', 12, 2, ident),
            ('Depth.Max', 8, 2, cm), ('Depth.Avg', 10, 2, cm), ('Diving.DiveMode', 32, 1, ident),
            ('Diving.Conservatism', 36, 1, ident), ('Diving.Altitude', 37, 1, ident),
            ('Diving.AlgorithmTransitionDepth', 29, 1, ident), ('Diving.SurfaceTime', 31, 2, minutes),
            ('Diving.DaysInSeries', 40, 1, ident), ('Diving.PreviousDiveDepth', 38, 2, cm),
            ('Diving.NumberInSeries', 34, 2, ident), ('Diving.SurfacePressure', 42, 2, ident),
            ('Diving.AlgorithmBottomTime', 14, 2, minutes), ('Diving.AlgorithmAscentTime', 16, 2, minutes),
            ('SampleInterval', 33, 1, ident)]
        h = struct_tree(b, rows)
        put(h, 'DateTime', date_text(b, 22, 24, 25, 26, 27, 28))
        erase(h, 'time')
        put(h, 'Diving.SurfaceTime', str((b[31] + b[30] * 60) * 60))
        mode = MODE_MAP[b[32]] if b[32] < 6 else 0
        put(h, 'Diving.DiveMode', MODES[mode])
        put(h, 'Diving.Conservatism', str(b[36] - 2))
        put(h, 'Diving.Altitude', str(ALTITUDE[b[37]] if b[37] <= 2 else 0))
        if n == 262 and u16(b, 50) < 2880:
            put(h, 'Diving.TimeFromReset', str(u16(b, 50) * 60))
        if 17 <= b[29] <= 19:
            put(h, 'Diving.AlgorithmTransitionDepth', str(b[29] * 10 - 160))
        else:
            erase(h.child('Diving'), 'AlgorithmTransitionDepth')
        put(h, 'Diving.SurfacePressure', str(u16(b, 42) * 100))
        sample, gases, start, end = Node(), Node(), Node(), Node()
        put(sample, 'Time', '0')
        used = u16(b, 18)
        if mode >= 3:
            put(h, 'Diving.Algorithm', 'Tuvaro Velcor RGBM')
            for t, cns, otu, tis, rn, rh, olf in ((start, L['cns'], L['otu'], L['tis'], L['rn'], L['rh'], False),
                                                  (end, L['cnse'], L['otue'], L['tise'], L['rne'], L['rhe'], True)):
                add(t, 'CNS', g17(u16(b, cns) / 100))
                add(t, 'OTU', str(u16(b, otu)))
                if olf:
                    m = max(3 * u16(b, cns), u16(b, otu)) if 3 * u16(b, cns) > u16(b, otu) else u16(b, otu)
                    add(t, 'OLF', g17(m / 300))
                for k in range(15):
                    add(t, 'Nitrogen.Pressure', str(u16(b, tis + 4 * k) * 100))
                for k in range(15):
                    add(t, 'Helium.Pressure', str(u16(b, tis + 4 * k + 2) * 100))
                add(t, 'RgbmNitrogen', g17(u16(b, rn) / 65535))
                add(t, 'RgbmHelium', g17(u16(b, rh) / 65535))
            if mode >= 4:
                g = b[48] & 0x7F
                closed = bool(b[48] & 0x80)
                put(sample, 'Events.GasSwitch.GasNumber', str(gas_number(g, closed, mode)))
                if closed:
                    put(sample, 'Events.SetPoint.Type', 'Low')
                    put(sample, 'Events.SetPoint.PO2', str(b[49] * 10000))
            if mode == 8:
                gases.add('Gas', gas_node([('State', 'Oxygen'), ('Oxygen', '1')]))
                for j in range(3):
                    d = b[L['dil'] + 6 * j:L['dil'] + 6 * j + 6]
                    if d[0] == 3:
                        gases.add('Gas', gas_node([('State', 'Diluent'), ('Oxygen', g17(d[1] / 100)),
                                                   ('Helium', g17(d[2] / 100))]))
                    else:
                        gases.add('Gas', gas_node([('State', 'Off')]))
            if mode >= 4:
                mixes = [b[L['mix'] + 6 * k:L['mix'] + 6 * k + 6] for k in range(8)]
                chosen, bound = 0, 100 if mode == 8 else 0
                for k, m in enumerate(mixes):
                    if m[2] > bound:
                        chosen, bound = k, m[2]
                for k, m in enumerate(mixes):
                    if m[0] > 2:
                        continue
                    pairs = [('State', ['Off', 'Primary', 'Secondary'][m[0]])]
                    if m[0]:
                        pairs.append(('Oxygen', g17(m[1] / 100)))
                        if m[2]:
                            pairs.append(('Helium', g17(m[2] / 100)))
                        pairs.append(('PO2', str(m[3] * 10000)))
                        if k == chosen and used != 0xFFFF:
                            pairs.append(('UsedPressure', str(used * 10000)))
                    gases.add('Gas', gas_node(pairs))
            else:
                pairs = [('State', 'Air'), ('Oxygen', '0.210')]
                if used != 0xFFFF:
                    pairs.append(('UsedPressure', str(used * 10000)))
                gases.add('Gas', gas_node(pairs))
        elif mode == 1:
            gases.add('Gas', gas_node([('State', 'Off')]))
            erase(h.child('Diving'), 'AlgorithmBottomTime')
            erase(h.child('Diving'), 'AlgorithmAscentTime')
        if gases.children:
            add_child(h, 'Diving.Gases', gases)
        put_child(h, 'Diving.StartTissue', start)
        put_child(h, 'Diving.EndTissue', end)
        return self.finish(off, left, n, log, h, sample, b[L['count']], b[33], b[L['state']],
                           b[L['bitmap']:L['bitmap'] + 4])

    def gas_change(self, off, size, log):
        if size < 5:
            return 0
        r = self.read(off, 5)
        index, kind, auto, closed = r[0] & 15, (r[0] >> 4) & 3, bool(r[0] & 0x40), bool(r[0] & 0x80)
        t = self.sample_time + r[4]
        if kind == 0:
            dm = log.child('header')
            dm = dm.child('Diving') if dm else None
            dm = dm.child('DiveMode') if dm else None
            mode = 8 if dm is not None and dm.value == 'CCR' else 0
            e = Node()
            e.put('GasNumber', str(gas_number(index, closed, mode)))
            self.place(log, t, 'Events.GasSwitch', e)
        if closed:
            e = Node()
            e.put('Type', ['', 'Low', 'High', 'Custom'][kind])
            e.put('Automatic', 'true' if kind in (1, 2) and auto else 'false')
            e.put('PO2', str(r[3] * 10000))
            samples = log.child('Samples')
            last = samples.children[-1][1] if samples and samples.children else None
            tn = last.child('Time') if last else None
            ev = last.child('Events') if last else None
            if tn is not None and float(tn.value) == t and ev is not None and ev.child('SetPoint') is not None:
                put_child(ev, 'SetPoint', e)
            else:
                self.place(log, t, 'Events.SetPoint', e)
        return 5


def gas_number(index, closed, mode):
    n = index + 1
    if mode == 8:
        n += 1
        if not closed:
            n += 3
    return n


class CompactReader(UpgradeReader):
    """Vk2e, Vk5e and Vk7m."""
    model = 'Vk2e'

    def layouts(self, tag):
        V1 = dict(v2=False, modes=4, gas=39, bitmap=40, state=44, cns=46, otu=48, tis=50, rn=68, rh=None,
                  cnse=70, otue=72, tise=74, rne=92, rhe=None, pairs=False, mix=94, maxstate=2, choose=255,
                  offvalues=False, hezero=False)
        V2 = dict(V1, v2=True, gas=44, bitmap=48, state=52, cns=54, otu=56, tis=58, rn=76, cnse=78, otue=80,
                  tise=82, rne=100, mix=102)
        if self.model == 'Vk2e':
            return {0x1871C062: dict(V1, r=102, n=102, mixes=1, count=100, offvalues=True),
                    0x18724062: dict(V2, r=110, n=110, mixes=1, count=108)}.get(tag)
        if self.model == 'Vk5e':
            return {0x1871C062: dict(V1, r=108, n=108, mixes=2, count=106),
                    0x1871C063: dict(V1, r=114, n=114, mixes=3, count=112),
                    0x18724062: dict(V2, r=122, n=122, mixes=3, count=120)}.get(tag)
        return {0x1871C062: dict(V1, r=184, n=184, modes=5, rn=86, rh=88, cnse=90, otue=92, tise=94, rne=130,
                                 rhe=132, pairs=True, mix=134, mixes=8, maxstate=4, choose=4, hezero=True,
                                 count=182)}.get(tag)

    def header(self, off, left, log):
        if left < 4:
            return 0
        tag = struct.unpack('<I', self.read(off, 4))[0]
        L = self.layouts(tag)
        if L is None:
            return 0
        if self.model == 'Vk5e':
            self.v2 = L['v2']
        if left < L['r']:
            return 0
        b = self.read(off, L['r'])
        v2 = L['v2']
        rows = time_rows(18, 20, 21, 22, 23, 24) + [
            ('Battery', 40 if v2 else 36, 2, mv), ('DateTime', 18, 2, ident), ('Duration', 12, 2, ident),
            ('Depth.Max', 8, 2, cm), ('Depth.Avg', 10, 2, cm), ('Diving.DiveMode', 28, 1, ident),
            ('Diving.Conservatism', 32, 1, ident), ('Diving.Altitude', 33, 1, ident),
            ('Diving.SurfaceTime', 27, 2, minutes)]
        if v2:
            rows += [('Diving.DaysInSeries', 36, 1, ident), ('Diving.PreviousDiveDepth', 34, 2, ident),
                     ('Diving.NumberInSeries', 30, 1, ident), ('Diving.SurfacePressure', 38, 2, ident)]
        else:
            rows += [('Diving.NumberInSeries', 30, 1, ident), ('Diving.SurfacePressure', 34, 2, ident)]
        rows.append(('SampleInterval', 29, 1, ident))
        h = struct_tree(b, rows)
        put(h, 'DateTime', date_text(b, 18, 20, 21, 22, 23, 24))
        erase(h, 'time')
        put(h, 'Diving.SurfaceTime', str((b[27] + b[26] * 60) * 60))
        mode = MODE_MAP[b[28]] if b[28] < L['modes'] else 0
        put(h, 'Diving.DiveMode', MODES[mode])
        put(h, 'Diving.Conservatism', str(b[32] - 2))
        put(h, 'Diving.Altitude', str(ALTITUDE[b[33]] if b[33] <= 2 else 0))
        if v2 and u16(b, 46) < 2880:
            put(h, 'Diving.TimeFromReset', str(u16(b, 46) * 60))
        sp = 38 if v2 else 34
        put(h, 'Diving.SurfacePressure', str(u16(b, sp) * 100))
        if v2:
            put(h, 'Diving.PreviousDiveDepth', g17(u16(b, 34) / 100))
        sample, gases, start, end = Node(), Node(), Node(), Node()
        put(sample, 'Time', '0')
        used = u16(b, 14)
        if mode >= 3:
            put(h, 'Diving.Algorithm', 'Tuvaro Technical RGBM')
            for t, cns, otu, tis, rn, rh, olf in ((start, L['cns'], L['otu'], L['tis'], L['rn'], L['rh'], False),
                                                  (end, L['cnse'], L['otue'], L['tise'], L['rne'], L['rhe'], True)):
                add(t, 'CNS', g17(u16(b, cns) / 25600))
                add(t, 'OTU', g17(u16(b, otu) / 25600 * 300))
                if olf:
                    add(t, 'OLF', g17(max(u16(b, cns), u16(b, otu)) / 25600))
                step = 4 if L['pairs'] else 2
                for k in range(9):
                    add(t, 'Nitrogen.Pressure', str(u16(b, tis + step * k) * 100))
                if L['pairs']:
                    for k in range(9):
                        add(t, 'Helium.Pressure', str(u16(b, tis + step * k + 2) * 100))
                add(t, 'RgbmNitrogen', g17(u16(b, rn) / 65535))
                if rh is not None:
                    add(t, 'RgbmHelium', g17(u16(b, rh) / 65535))
            if mode >= 4:
                put(sample, 'Events.GasSwitch.GasNumber', str(b[L['gas']] + 1))
                mixes = [b[L['mix'] + 6 * k:L['mix'] + 6 * k + 6] for k in range(L['mixes'])]
                chosen, bound = 0, 0
                for k, m in enumerate(mixes):
                    if m[0] <= L['choose'] and m[2] > bound:
                        chosen, bound = k, m[2]
                names = ['Off', 'Primary', 'Secondary', 'Diluent', 'Air']
                for k, m in enumerate(mixes):
                    if m[0] > L['maxstate']:
                        continue
                    pairs = [('State', names[m[0]])]
                    if m[0] or L['offvalues']:
                        pairs.append(('Oxygen', g17(m[1] / 100)))
                        if not L['hezero'] or m[2]:
                            pairs.append(('Helium', g17(m[2] / 100)))
                        pairs.append(('PO2', str(m[3] * 10000)))
                        if k == chosen and used != 0xFFFF:
                            pairs.append(('UsedPressure', str(used * 10000)))
                    gases.add('Gas', gas_node(pairs))
            else:
                pairs = [('State', 'Air'), ('Oxygen', '0.210')]
                if used != 0xFFFF:
                    pairs.append(('UsedPressure', str(used * 10000)))
                gases.add('Gas', gas_node(pairs))
        elif mode == 1:
            gases.add('Gas', gas_node([('State', 'Off')]))
        if gases.children:
            add_child(h, 'Diving.Gases', gases)
        put_child(h, 'Diving.StartTissue', start)
        put_child(h, 'Diving.EndTissue', end)
        return self.finish(off, left, L['n'], log, h, sample, b[L['count']], b[29], b[L['state']],
                           b[L['bitmap']:L['bitmap'] + 4])

    def gas_change(self, off, size, log):
        if self.model == 'Vk5e' and getattr(self, 'v2', False) and size >= 5:
            r = self.read(off, 5)
            s = Node()
            s.put('Time', str(self.sample_time + r[4]))
            put(s, 'Events.GasSwitch.GasNumber', str((r[0] & 15) + 1))
            samples = log.child('Samples')
            if samples is not None:
                samples.add('Sample', s)
            else:
                put_child(log, 'Samples.Sample', s)
            return 5
        return ModelReader.gas_change(self, off, size, log)


FIRST_ALARMS = [(7, 1, 5), (7, 2, 6), (7, 1, 7), (7, 1, 8), (7, 3, 9), (7, 3, 10), (7, 3, 22), (7, 1, 11),
                (1, 1, 12), (7, 2, 13), (1, 2, 14), (1, 2, 15), (7, 3, 27), (7, 2, 16), (1, 1, 17), (1, 1, 12),
                (7, 2, 13), (1, 1, 23), (1, 1, 24)]
SECOND_ALARMS = FIRST_ALARMS[:13] + [(7, 2, 36), (7, 2, 13), (1, 1, 23)]


class OldReader(ModelReader):
    """Vk2, Vk5/Vk7 (first generation) and Brenth3 (second generation)."""
    model = 'Vk5'

    def header(self, off, left, log):
        vk2 = self.model == 'Vk2'
        second = self.model == 'Brenth3'
        n = 60 if vk2 else 59
        if left < n:
            return 0
        b = self.read(off, n)
        if struct.unpack('<I', b[:4])[0] != (0x1662A061 if vk2 else 0x16629061):
            return 0
        rows = time_rows(19, 21, 22, 16, 17, 18) + [
            ('DateTime', 19, 2, ident), ('Duration', 10, 2, ident if vk2 else minutes), ('Depth.Max', 8, 2, cm),
            ('Diving.DiveMode', 24, 1, ident), ('Diving.Conservatism', 29, 1, ident),
            ('Diving.Altitude', 30, 1, ident), ('Diving.SurfaceTime', 27, 2, minutes),
            ('Diving.NumberInSeries', 25, 1, ident), ('SampleInterval', 23, 1, ident)]
        h = struct_tree(b, rows)
        put(h, 'DateTime', date_text(b, 19, 21, 22, 16, 17, 18))
        erase(h, 'time')
        put(h, 'Diving.SurfaceTime', str((b[27] + b[26] * 60) * 60))
        mode = MODE_MAP[b[24]] if b[24] < (3 if second else 4) else 0
        put(h, 'Diving.DiveMode', MODES[mode])
        if vk2:
            put(h, 'Diving.Conservatism', str(b[29] - 2))
        sample, gases, start, end = Node(), Node(), Node(), Node()
        put(sample, 'Time', '0')
        used = u16(b, 12)
        if mode >= 3:
            if not second:
                put(h, 'Diving.Algorithm', 'Tuvaro RGBM')
            nitrogen = start.add('Nitrogen', Node())
            for k in range(9):
                nitrogen.add('Pressure', Node(str(old_tissue(u16(b, 36 + 2 * k), k))))
            if not second:
                add(end, 'OLF', g17(b[14] / 100))
            if mode >= 4:
                put(sample, 'Events.GasSwitch.GasNumber', '1')
                for i in range(1 if vk2 else 3):
                    o = b[32 + i]
                    if o == 0:
                        continue
                    if o >= 100:
                        pairs = [('State', 'Off')] + ([('Oxygen', g17(o / 100))] if vk2 else [])
                    else:
                        pairs = [('State', 'Primary' if i == 0 else 'Secondary'), ('Oxygen', g17(o / 100))]
                        if not vk2 and used != 0xFFFF:
                            pairs.append(('UsedPressure', str(used * 10000)))
                    gases.add('Gas', gas_node(pairs))
            else:
                pairs = [('State', 'Air'), ('Oxygen', '0.210')]
                if not vk2 and used != 0xFFFF:
                    pairs.append(('UsedPressure', str(used * 10000)))
                gases.add('Gas', gas_node(pairs))
        elif mode == 1:
            pairs = [('State', 'Off')]
            if not second and b[31] > 0 and used != 0xFFFF:
                pairs.append(('UsedPressure', str(used * 10000)))
            gases.add('Gas', gas_node(pairs))
        if gases.children:
            add_child(h, 'Diving.Gases', gases)
        put_child(h, 'Diving.StartTissue', start)
        put_child(h, 'Diving.EndTissue', end)
        state, count = (57, 58) if vk2 else (56, 57)
        return self.finish(off, left, n, log, h, sample, b[count], b[23], b[state], b[54:54 + (3 if vk2 else 2)])

    def alarm(self, log, byte, dt):
        table = SECOND_ALARMS if self.model == 'Brenth3' else FIRST_ALARMS
        aid, end = byte & 0x7F, bool(byte & 0x80)
        if aid >= len(table):
            return
        flags, kind, name = table[aid]
        if not flags & (2 if end else 1):
            return
        e = Node()
        e.put('Type', NAMES[name])
        if flags & 4:
            e.put('Active', 'false' if end else 'true')
        self.place(log, self.sample_time + dt, KINDS[kind], e)


SHIFTS = [3, 3, 3, 4, 4, 4, 5, 6, 6]


def old_tissue(raw, k):
    # The base's first-generation tissue word: (raw * 100 >> shift) + 79000 pascals.
    return ((raw * 100) >> SHIFTS[k]) + 79000


class ZantroReader(ModelReader):
    def header(self, off, left, log):
        if left < 133:
            return 0
        b = self.read(off, 133)
        if struct.unpack('<I', b[:4])[0] != 0x18919062:
            return 0
        rows = time_rows(25, 27, 28, 22, 23, 24) + [
            ('DateTime', 25, 2, ident), ('Duration', 12, 2, minutes), ('Depth.Max', 8, 2, cm),
            ('Depth.Avg', 10, 2, cm), ('Diving.DiveMode', 30, 1, ident), ('Diving.Conservatism', 34, 1, ident),
            ('Diving.Altitude', 35, 1, ident), ('Diving.SurfaceTime', 33, 2, minutes),
            ('Diving.NumberInSeries', 31, 1, ident), ('SampleInterval', 29, 1, ident)]
        h = struct_tree(b, rows)
        put(h, 'DateTime', date_text(b, 25, 27, 28, 22, 23, 24))
        erase(h, 'time')
        put(h, 'Diving.SurfaceTime', str((b[33] + b[32] * 60) * 60))
        mode = MODE_MAP[b[30]] if b[30] < 5 else 0
        put(h, 'Diving.DiveMode', MODES[mode])
        put(h, 'Diving.Conservatism', str(b[34] - 2))
        put(h, 'Diving.Altitude', str(ALTITUDE[b[35]] if b[35] <= 2 else 0))
        sample, gases, start, end = Node(), Node(), Node(), Node()
        put(sample, 'Time', '0')
        if mode >= 3:
            put(h, 'Diving.Algorithm', 'Tuvaro Technical RGBM')
            for k in range(9):
                add(start, 'Nitrogen.Pressure', str(u16(b, 47 + 4 * k) * 100))
                add(start, 'Helium.Pressure', str(u16(b, 49 + 4 * k) * 100))
            put(end, 'OLF', g17(b[16] / 100))
            put(end, 'CNS', g17(u16(b, 17) / 25600))
            put(end, 'OTU', g17(u16(b, 19) / 25600 * 300))
            put(end, 'RgbmNitrogen', g17(u16(b, 39) / 65535))
            put(end, 'RgbmHelium', g17(u16(b, 41) / 65535))
            if mode < 4:
                pairs = [('State', 'Air'), ('Oxygen', '0.210')]
                if u16(b, 14) != 0xFFFF:
                    pairs.append(('UsedPressure', str(u16(b, 14) * 10000)))
                gases.add('Gas', gas_node(pairs))
            else:
                put(sample, 'Events.GasSwitch.GasNumber', str(b[37] + 1))
                for j in range(8):
                    m = b[83 + 6 * j:89 + 6 * j]
                    if m[0] > 2:
                        continue
                    gases.add('Gas', gas_node([('State', ['Off', 'Primary', 'Secondary'][m[0]]),
                                               ('Oxygen', g17(m[1] / 100)), ('Helium', g17(m[2] / 100))]))
        elif mode == 1:
            gases.add('Gas', gas_node([('State', 'Off')]))
        if gases.children:
            add_child(h, 'Diving.Gases', gases)
        put_child(h, 'Diving.StartTissue', start)
        put_child(h, 'Diving.EndTissue', end)
        return self.finish(off, left, 133, log, h, sample, b[131], b[29], b[46], b[43:46])

# ---------------------------------------------------------------- building


def fill(n, fields):
    """fields: (offset, value) with value an int (one byte), ('H', v), ('I', v) or bytes."""
    b = bytearray(n)
    for at, v in fields:
        if isinstance(v, int):
            b[at] = v
        elif isinstance(v, (bytes, bytearray)):
            b[at:at + len(v)] = v
        else:
            fmt, x = v
            b[at:at + struct.calcsize('<' + fmt)] = struct.pack('<' + fmt, x)
    return bytes(b)


def mixes(*records):
    return b''.join(bytes(r) + bytes(6 - len(r)) for r in records)


def tissues(count, base, pairs):
    out = b''
    for k in range(count):
        out += struct.pack('<H', base + 10 * k)
        if pairs:
            out += struct.pack('<H', 7 * k)
    return out


def vk8(v2, mode, start_gas, diluents, mixtures, when=WHEN, transition=18, used=200, bitmap=(0, 0, 0, 0),
        state=0):
    d = 2 if v2 else 0
    y, mo, da, hh, mi, ss = when
    f = [(0, ('I', 0x18924062 if v2 else 0x18922062)), (8, ('H', 2345)), (10, ('H', 1200)), (12, ('H', 3000)),
         (14, ('H', 12)), (16, ('H', 5)), (18, ('H', used)), (22, ('H', y)), (24, mo), (25, da), (26, hh),
         (27, mi), (28, ss), (29, transition), (30, 2), (31, 15), (32, mode), (33, 10), (34, ('H', 3)),
         (36, 4), (37, 1), (38, ('H', 1234)), (40, 2), (41, 3), (42, ('H', 1013)), (44, ('H', 3050)),
         (48, start_gas), (49, 13), (50 + d, bytes(bitmap)), (54 + d, state), (56 + d, ('H', 45)),
         (58 + d, ('H', 90)), (60 + d, tissues(15, 700, True)), (120 + d, ('H', 32768)), (122 + d, ('H', 100)),
         (124 + d, ('H', 50)), (126 + d, ('H', 100)), (128 + d, tissues(15, 900, True)), (188 + d, ('H', 65535)),
         (190 + d, ('H', 1)), (192 + d, diluents), (210 + d, mixtures), (258 + d, 1)]
    if v2:
        f.append((50, ('H', 100)))
    return bytes([0]) + fill(262 if v2 else 260, f) + CONFIG


def compact(model, tag, mode, mixtures, used=200, when=WHEN, start_gas=1, reset=100):
    v2 = tag == 0x18724062
    y, mo, da, hh, mi, ss = when
    f = [(0, ('I', tag)), (8, ('H', 2345)), (10, ('H', 1200)), (12, ('H', 3000)), (14, ('H', used)),
         (18, ('H', y)), (20, mo), (21, da), (22, hh), (23, mi), (24, ss), (26, 2), (27, 15), (28, mode),
         (29, 20), (30, 3), (32, 3), (33, 2)]
    if model == 'Vk7m':
        n, count = 184, 182
        f += [(34, ('H', 1013)), (36, ('H', 3050)), (39, start_gas), (40, bytes([0, 2, 0, 0])), (44, 1),
              (46, ('H', 11520)), (48, ('H', 2560)), (50, tissues(9, 700, True)), (86, ('H', 1000)),
              (88, ('H', 2000)), (90, ('H', 12800)), (92, ('H', 6400)), (94, tissues(9, 900, True)),
              (130, ('H', 3000)), (132, ('H', 4000)), (134, mixtures)]
    elif not v2:
        n, count = {(0x1871C062, 'Vk2e'): (102, 100), (0x1871C062, 'Vk5e'): (108, 106),
                    (0x1871C063, 'Vk5e'): (114, 112)}[(tag, model)]
        f += [(34, ('H', 1013)), (36, ('H', 3050)), (39, start_gas), (40, bytes([0, 2, 0, 0])), (44, 1),
              (46, ('H', 11520)), (48, ('H', 2560)), (50, tissues(9, 700, False)), (68, ('H', 1000)),
              (70, ('H', 12800)), (72, ('H', 6400)), (74, tissues(9, 900, False)), (92, ('H', 3000)),
              (94, mixtures)]
    else:
        n, count = (110, 108) if model == 'Vk2e' else (122, 120)
        f += [(34, ('H', 1234)), (36, 4), (38, ('H', 1013)), (40, ('H', 3050)), (44, start_gas),
              (46, ('H', reset)), (48, bytes([0, 2, 0, 0])), (52, 1), (54, ('H', 11520)), (56, ('H', 2560)),
              (58, tissues(9, 700, False)), (76, ('H', 1000)), (78, ('H', 12800)), (80, ('H', 6400)),
              (82, tissues(9, 900, False)), (100, ('H', 3000)), (102, mixtures)]
    f.append((count, 1))
    return bytes([0]) + fill(n, f) + CONFIG


def old(model, mode, oxygen, used=150, count_byte=0, when=WHEN):
    vk2 = model == 'Vk2'
    y, mo, da, hh, mi, ss = when
    f = [(0, ('I', 0x1662A061 if vk2 else 0x16629061)), (8, ('H', 2345)), (10, ('H', 50)), (12, ('H', used)),
         (14, 37), (16, hh), (17, mi), (18, ss), (19, ('H', y)), (21, mo), (22, da), (23, 20), (24, mode),
         (25, 2), (26, 1), (27, 30), (29, 4), (30, 1), (31, count_byte), (32, bytes(oxygen)),
         (36, tissues(9, 300, False)), (54, bytes([1, 0, 0] if vk2 else [1, 0])), (57 if vk2 else 56, 1),
         (58 if vk2 else 57, 1)]
    return bytes([0]) + fill(60 if vk2 else 59, f) + CONFIG


def zantro(mode, mixtures, used=200):
    y, mo, da, hh, mi, ss = WHEN
    f = [(0, ('I', 0x18919062)), (8, ('H', 2345)), (10, ('H', 1200)), (12, ('H', 50)), (14, ('H', used)),
         (16, 45), (17, ('H', 25600)), (19, ('H', 12800)), (22, hh), (23, mi), (24, ss), (25, ('H', y)),
         (27, mo), (28, da), (29, 20), (30, mode), (31, 2), (32, 1), (33, 5), (34, 4), (35, 1), (37, 2),
         (39, ('H', 1000)), (41, ('H', 2000)), (43, bytes([0, 1, 0])), (46, 1),
         (47, b''.join(struct.pack('<HH', 790 + k, 3 * k) for k in range(9))), (83, mixtures), (131, 1)]
    return bytes([0]) + fill(133, f) + CONFIG


def bookmark(seconds, compass):
    return bytes([4, 1, seconds]) + struct.pack('<H', compass)


def alarm(*pairs):
    return b''.join(bytes([3, a, t]) for a, t in pairs)


OFF = [3, 0, 0, 0]
EAN_MIXES = mixes([1, 32, 0, 14], [2, 50, 35, 16], [2, 80, 35, 16], [0, 21, 0, 14], OFF, OFF, OFF, OFF)
SCENARIOS = {
    'vk8_v1_ean': ('Vk8Device', BIG, [
        vk8(False, 1, 0x02, mixes(OFF, OFF, OFF), EAN_MIXES, bitmap=(1, 0, 0, 0), state=1)
        + bytes([6, 0x02, 0, 0, 0, 10]) + bytes([6, 0x01, 0, 0, 0, 0]) + bookmark(20, 90)
        + bookmark(20, 0xFFFF) + alarm((0x04, 20))]),
    'vk8_v2_ccr': ('Vk8Device', BIG, [
        vk8(True, 5, 0x81, mixes([3, 21, 0], [0, 0, 0], [3, 18, 45]), EAN_MIXES, when=(2101, 5, 4, 10, 20, 30),
            transition=16)
        + bytes([6, 0x81, 1, 2, 12, 5]) + bytes([6, 0xD0, 0, 0, 13, 6]) + bytes([6, 0x50, 0, 0, 0, 6])
        + bytes([6, 0xA0, 0, 0, 14, 7]) + bookmark(7, 180)]),
    'vk8_gauge': ('Vk8Device', BIG, [vk8(False, 2, 0, mixes(OFF, OFF, OFF), EAN_MIXES, used=0xFFFF)]),
    'vk2e_v1': ('Vk2eDevice', BIG, [compact('Vk2e', 0x1871C062, 1, mixes([0, 32, 10, 14]))]),
    'vk2e_v2': ('Vk2eDevice', BIG, [compact('Vk2e', 0x18724062, 0, mixes([1, 32, 0, 14]), used=0xFFFF,
                                            reset=2880) + bookmark(3, 0)]),
    'vk5e_108': ('Vk5eDevice', BIG, [compact('Vk5e', 0x1871C062, 1, mixes([1, 32, 0, 14], [2, 50, 0, 16]))
                                     + bytes([6, 1, 0, 0, 3])]),
    'vk5e_114': ('Vk5eDevice', BIG, [compact('Vk5e', 0x1871C063, 4, mixes([1, 32, 0, 14], [2, 50, 0, 16],
                                                                          [2, 80, 0, 16]))]),
    'vk5e_122': ('Vk5eDevice', BIG, [compact('Vk5e', 0x18724062, 1, mixes([1, 32, 0, 14], [2, 50, 20, 16],
                                                                          [3, 21, 40, 14]))
                                     + bytes([6, 1, 0, 0, 0, 0]) + bytes([6, 2, 0, 0, 0, 0])]),
    'vk7m_mixed': ('Vk7mDevice', BIG, [compact('Vk7m', 0x1871C062, 4, mixes(
        [1, 32, 0, 14], [2, 50, 20, 16], [4, 21, 0, 14], [5, 21, 60, 14], [0, 21, 0, 14], [3, 18, 45, 12],
        [2, 80, 0, 16], [1, 99, 0, 16]))]),
    'vk2_seconds': ('Vk2', SMALL, [old('Vk2', 1, [100, 0, 0]) + alarm((0x04, 5), (0x84, 5))]),
    'vk5_minutes': ('Vk5', SMALL, [old('Vk5', 0, [0, 0, 0]) + alarm(
        (0x04, 5), (0x84, 5), (0x08, 0), (0x88, 0), (0x8D, 0), (0x13, 0), (0x93, 0))]),
    'vk7_gauge': ('Vk7', SMALL, [old('Vk7', 2, [0, 0, 0], count_byte=1)]),
    'vk7_ean': ('Vk7', SMALL, [old('Vk7', 1, [32, 100, 50], used=0xFFFF)]),
    'brenth3_unknow': ('Brenth3', SMALL, [old('Brenth3', 3, [32, 0, 0]) + alarm((0x8D, 0), (0x10, 0))]),
    'brenth3_ean': ('Brenth3', SMALL, [old('Brenth3', 1, [32, 50, 0])]),
    'zantro_mixed': ('Zantro', SMALL, [zantro(4, mixes([1, 21, 35, 14], [0, 50, 0, 16], [3, 18, 45, 12],
                                                       [4, 21, 0, 14], [2, 80, 10, 16], OFF, OFF, OFF))]),
    'zantro_air': ('Zantro', SMALL, [zantro(0, mixes(OFF, OFF, OFF, OFF, OFF, OFF, OFF, OFF), used=0xFFFF)]),
}

READERS = {'Vk8Device': Vk8Reader, 'Vk2eDevice': CompactReader, 'Vk5eDevice': CompactReader,
           'Vk7mDevice': CompactReader, 'Vk2': OldReader, 'Vk5': OldReader, 'Vk7': OldReader,
           'Brenth3': OldReader, 'Zantro': ZantroReader}


# The fuzz target of each model's header generation and the model byte it expects (None: the
# target holds one model and takes the bare log body).
GENERATIONS = {'Vk8Device': ('divemodels_upgrade', None), 'Vk2eDevice': ('divemodels_compact', 0),
               'Vk5eDevice': ('divemodels_compact', 1), 'Vk7mDevice': ('divemodels_compact', 2),
               'Vk2': ('divemodels_oldgen', 0), 'Vk5': ('divemodels_oldgen', 1), 'Vk7': ('divemodels_oldgen', 2),
               'Brenth3': ('divemodels_oldgen', 3), 'Zantro': ('divemodels_zantro', None)}


def build(bodies, geometry):
    mem, area = geometry
    img = gen_dive.Image(mem, P, area)
    off = img.start
    offsets = []
    for body in bodies:
        offsets.append(off)
        off = img.ring_add(off, 4 + len(body))
    head = off
    for i, body in enumerate(bodies):
        prev = offsets[i - 1] if i else 0
        nxt = offsets[i + 1] if i + 1 < len(offsets) else head
        img.put_log(offsets[i], prev, nxt, body)
    img.put_fart(offsets[-1], len(bodies), head, offsets[0])
    return img.b


def reader_for(cls, image, geometry):
    r = READERS[cls](image, geometry[1])
    r.model = {'Vk2eDevice': 'Vk2e', 'Vk5eDevice': 'Vk5e', 'Vk7mDevice': 'Vk7m'}.get(cls, cls)
    return r


def decode(name):
    cls, geometry, bodies = SCENARIOS[name]
    image = build(bodies, geometry)
    root = Node()
    root.add('logs', reader_for(cls, image, geometry).walk())
    return gen_dive.xml(root)


# Three Vk2e dives for the device load: two good dates, one impossible date.
STORE = [compact('Vk2e', 0x1871C062, 0, mixes([1, 32, 0, 14]), when=(2016, 5, 4, 9, 41, 7)),
         compact('Vk2e', 0x18724062, 1, mixes([1, 32, 0, 14]), when=(2016, 5, 5, 10, 0, 0)),
         compact('Vk2e', 0x1871C062, 0, mixes([1, 32, 0, 14]), when=(2016, 13, 5, 11, 0, 0))]


def store_log(n):
    """The file the device load writes for dive n of the store image: one "log" root."""
    r = reader_for('Vk2eDevice', build(STORE, BIG), BIG)
    logs = r.walk()
    root = Node()
    root.add('log', logs.children[n][1])
    return gen_dive.xml(root)


def main():
    cmd = sys.argv[1]
    if cmd == 'image':
        name, out = sys.argv[2], sys.argv[3]
        if name == 'store':
            data = build(STORE, BIG)
        elif name == 'store_same':
            data = build([STORE[2], STORE[2]], BIG)
        else:
            cls, geometry, bodies = SCENARIOS[name]
            data = build(bodies, geometry)
        with open(out, 'wb') as f:
            f.write(data)
    elif cmd == 'storelog':
        sys.stdout.write(store_log(int(sys.argv[2])))
    elif cmd == 'decode':
        sys.stdout.write(decode(sys.argv[2]))
    elif cmd == 'names':
        for name, (cls, _, _) in SCENARIOS.items():
            print(name, cls)
    elif cmd == 'golden':
        for name in SCENARIOS:
            with open(os.path.join(sys.argv[2], name + '.xml'), 'w') as f:
                f.write(decode(name))
        for n in range(len(STORE)):
            with open(os.path.join(sys.argv[2], 'store-%d.xml' % n), 'w') as f:
                f.write(store_log(n))
    elif cmd == 'seeds':
        out = os.path.join(sys.argv[2], 'divemodels_logs')
        os.makedirs(out, exist_ok=True)
        classes = list(READERS)
        for name, (cls, _, bodies) in SCENARIOS.items():
            with open(os.path.join(out, name), 'wb') as f:
                f.write(bytes([classes.index(cls)]) + bodies[0])
            target, selector = GENERATIONS[cls]
            os.makedirs(os.path.join(sys.argv[2], target), exist_ok=True)
            with open(os.path.join(sys.argv[2], target, name), 'wb') as f:
                f.write((bytes([selector]) if selector is not None else b'') + bodies[0])
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
