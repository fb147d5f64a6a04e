#!/usr/bin/env python3
"""Makes persistent-memory images and exercise logs for the PMEM parser tests and benchmarks.

Written from the record layouts alone (struct-based, little-endian) so that the C++ parser is
checked against an independent producer.

  gen_pmem.py full-log OUT               one exercise log (length-prefixed records) with every
                                         record kind, ending with a zero length
  gen_pmem.py long-log SAMPLES OUT       a log of SAMPLES periodic samples (one per second)
  gen_pmem.py altitude-log SAMPLES EVERY OUT
                                         the same with an altitude-source record after every
                                         EVERY samples (offsets varying in sign and size)
  gen_pmem.py swim-log SAMPLES EVERY OUT the same with a swimming turn after every EVERY samples,
                                         each searching for an earlier turn to delete that
                                         is not there
  gen_pmem.py dump EXERCISES [SIZE] OUT  a memory image whose exercise area (from 1000000 to
                                         SIZE, default 3750000) holds EXERCISES logs
  gen_pmem.py eventlog BASE OUT          an event-log area image whose stored addresses are
                                         device addresses based at BASE
  gen_pmem.py corrupt KIND OUT           a damaged exercise area: cycle, fffe, ffff, baddate,
                                         short
  gen_pmem.py seeds DIR                  the seed corpora of the pmem_* fuzz targets under DIR
"""
import struct
import sys

RAT = struct.Struct("<IIIIBB")  # front, back, count, writePos, open, lrc
RING_HEADER = struct.Struct("<4sII")  # "PMEM", next, prev


def lrc(data):
    s = len(data) & 0xFF
    for b in data:
        s ^= b
    return s


def rat_bytes(front, back, count, write_pos, is_open):
    body = RAT.pack(front, back, count, write_pos, is_open, 0)[:17]
    return body + bytes([lrc(body)])


class Ring:
    """A ring of slices laid out as the watch's logger writes them (no slice is ever dropped)."""

    def __init__(self, ring_start, ring_size, start_offset=0, base=0):
        self.base = base  # added to every stored address (device addresses)
        self.start = ring_start
        self.size = ring_size
        self.data = bytearray(b"\xff" * ring_size)
        self.write_pos = ring_start + start_offset
        self.slices = []  # header addresses, oldest first

    def _put(self, addr, blob):
        for i, b in enumerate(blob):
            self.data[(addr - self.start + i) % self.size] = b

    def _adv(self, addr, n):
        return self.start + (addr - self.start + n) % self.size

    def add_slice(self, records, close=True):
        head = self.write_pos
        prev = self.slices[-1] if self.slices else head
        self._put(head, RING_HEADER.pack(b"PMEM", head + self.base, prev + self.base))
        if self.slices:
            # the previous newest slice now points at this one
            self._put(self._adv(prev, 4), struct.pack("<I", head + self.base))
        pos = self._adv(head, 12)
        for rec in records:
            self._put(pos, struct.pack("<H", len(rec)) + rec)
            pos = self._adv(pos, 2 + len(rec))
        self._put(pos, b"\x00\x00")
        self.write_pos = self._adv(pos, 2) if close else pos
        self.slices.append(head)

    def rat(self, is_open=False):
        base = self.base
        front = self.slices[-1] if self.slices else self.start
        back = self.slices[0] if self.slices else self.start
        return rat_bytes(front + base, back + base, len(self.slices), self.write_pos + base, 1 if is_open else 0)


# ----- exercise-log records -------------------------------------------------------------------

def descriptors(items):
    out = struct.pack("<BH", 0, len(items))
    for ident, offset, size in items:
        out += struct.pack("<HHH", ident, offset, size)
    return out


def header_current(year=2014, month=6, day=1, hour=9, minute=59, second=0, duration=36000, item_count=3):
    b = bytearray(180)
    struct.pack_into("<HBBBBB", b, 0, year, month, day, hour, minute, second)
    struct.pack_into("<I", b, 12, duration)        # tenths of a second
    struct.pack_into("<HH", b, 16, 120, 80)        # ascent, descent
    struct.pack_into("<II", b, 20, 600, 500)       # ascent/descent time
    struct.pack_into("<H", b, 28, 30)              # recovery time, minutes
    struct.pack_into("<HH", b, 30, 1000, 2000)     # speed avg/max, km/h x 100
    struct.pack_into("<hh", b, 34, 150, 100)       # altitude max/min
    struct.pack_into("<BB", b, 38, 120, 150)       # HR avg/max, bpm
    struct.pack_into("<BB", b, 40, 25, 3)          # training effect x10, activity type
    b[42:42 + 8] = b"Running\x00"
    struct.pack_into("<B", b, 106, 90)             # HR min
    struct.pack_into("<hh", b, 108, 250, 150)      # temperature max/min, 1/10 C
    struct.pack_into("<II", b, 112, 5000, item_count)
    struct.pack_into("<H", b, 120, 500)            # energy, kcal
    struct.pack_into("<BB", b, 122, 90, 80)        # cadence max/avg, rpm
    struct.pack_into("<IIIIIIII", b, 128, 1000, 2000, 3000, 1500, 2500, 2000, 1000, 1500)
    struct.pack_into("<HB", b, 160, 25, 1)         # pool length 25 yd
    struct.pack_into("<HBB", b, 168, 30, 90, 80)
    struct.pack_into("<I", b, 176, 10)
    return b"\x01" + bytes(b)


def periodic(time_ms, hr, speed, altitude, rule1):
    return struct.pack("<BIBHhH", 2, time_ms, hr, speed, altitude, rule1)


PERIODIC_LAYOUT = [(1, 0, 4), (2, 4, 1), (3, 5, 2), (4, 7, 2), (5, 9, 2)]


def episodic(ts, ident, payload):
    return struct.pack("<BIB", 3, ts, ident) + payload


def lap(lap_type, duration, distance, date=(2014, 6, 1, 10, 0, 5)):
    y, mo, d, h, mi, s = date
    return struct.pack("<BHBBBBBII", lap_type, y, mo, d, h, mi, s, duration, distance) + bytes(10)


def gps_fix(nav_valid=0, nav_type=0x0004, date=(2014, 6, 1, 8, 0), ms=5500, lat=600000000, lon=250000000,
            alt=12345, speed=250, heading=36000, ehpe=1500, sats=7, hdop=10):
    y, mo, d, h, mi = date
    b = struct.pack("<HHHBBBBHiiiHHIBB", nav_valid, nav_type, y, mo, d, h, mi, ms, lat, lon, alt, speed, heading,
                    ehpe, sats, hdop)
    slots = b""
    for i in range(12):
        slots += struct.pack("<BHB", i + 1, 0xA0 if i == 0 else 0, 40 + i)
    return b + slots


def swim_turn(version, delay, distance, total, style, event_distance, vector=(1, 2, 3, 4)):
    b = bytearray(42)
    struct.pack_into("<BBHIH", b, 0, version, delay if version < 6 else 0, delay if version >= 6 else 0, distance,
                     total)
    struct.pack_into("<HHHH", b, 28, *vector)
    struct.pack_into("<B", b, 36, style)
    struct.pack_into("<I", b, 38, event_distance)
    return bytes(b)


def app_data(slot, rule_id, prefix, postfix, name, fmt, running, displayed, logged):
    return (struct.pack("<HHI", 0, slot, rule_id) + prefix.ljust(8, b"\x00") + postfix.ljust(8, b"\x00")
            + name.ljust(40, b"\x00") + struct.pack("<BBBB", fmt, running, displayed, logged))


def interval(phase, target, duration, vkind, lo, hi, text):
    return struct.pack("<ffIHHHHH", lo, hi, 0, vkind, phase, target, duration, 0) + text.ljust(60, b"\x00")


def full_log():
    """Every record kind once or more, in the order a watch could write them."""
    r = []
    r.append(descriptors(PERIODIC_LAYOUT))
    r.append(header_current())
    r.append(episodic(0, 28, bytes([2, 10, 31, 0]) + struct.pack("<HBBBB", 2015, 6, 4, 13, 7) + b"\x00\x00"))
    r.append(episodic(0, 12, struct.pack("<HBBBBBHBBBBB", 2014, 6, 1, 10, 0, 0, 2014, 6, 1, 8, 0, 2)))
    r.append(episodic(0, 10, struct.pack("<Iiihhb", 5000, 600000000, 250000000, 100, 9000, 5)[:17]))
    r.append(periodic(1000, 120, 1000, 150, 123))
    r.append(episodic(200, 19, struct.pack("<HHIB", 0, 1, 700, 10)))
    r.append(episodic(300, 25, app_data(2, 12, b" ab", b"bpm", b"Pace app", 100, 1, 1, 1)))
    r.append(periodic(2000, 125, 1100, 151, 456))
    r.append(episodic(100, 6, struct.pack("<HHH", 812, 790, 801)))
    r.append(episodic(200, 26, bytes([16])))
    r.append(episodic(300, 8, bytes([2])))
    r.append(episodic(400, 13, struct.pack("<Bhh", 1, -12, -3)))
    r.append(episodic(500, 9, lap(1, 12345, 1000)))
    r.append(periodic(3000, 130, 1200, 152, 789))
    r.append(episodic(100, 15, gps_fix()))
    r.append(episodic(600, 16, struct.pack("<hhHBB", 10, -10, 61000, 3, 8)))
    r.append(episodic(700, 17, struct.pack("<bbB", 1, -1, 9)))
    r.append(episodic(800, 11, struct.pack("<HBBBII", 250, 7, 10, 15, 1500, 2500)))
    r.append(episodic(900, 2, bytes([40, 1, 2, 3])))
    r.append(periodic(4000, 135, 1300, 153, 1000))
    r.append(episodic(0, 20, swim_turn(5, 10, 2500, 1, 4, 2500)))
    r.append(episodic(100, 21, bytes([5])))
    r.append(episodic(200, 29, struct.pack("<H", 3)))
    r.append(episodic(2000, 24, struct.pack("<HI", 3, 77)))
    r.append(episodic(400, 30, interval(1, 69, 25, 0, 1.5, 2.5, b"Go hard")))
    r.append(episodic(500, 31, struct.pack("<I", 65536) + bytes(9) + struct.pack("<b", 5) + bytes(2)))
    r.append(episodic(600, 32, struct.pack("<ii", 600000000, 250000000)))
    r.append(episodic(700, 33, struct.pack("<hhI", 3, 2, 0xDEADBEEF) + struct.pack("<ii", 600000000, 250000000)))
    r.append(episodic(800, 14, b"\x01"))
    r.append(episodic(900, 27, b"\x01"))
    r.append(episodic(950, 9, lap(30, 100, 0)))
    r.append(episodic(990, 9, lap(1, 10, 0)))
    r.append(bytes([4, 1, 2]))
    return r


def long_log(samples):
    r = [descriptors(PERIODIC_LAYOUT), header_current(duration=samples * 10, item_count=samples)]
    for i in range(samples):
        r.append(periodic(i * 1000, 100 + i % 50, 1000 + i % 100, 100 + i % 20, i % 1000))
        if i % 60 == 59:
            r.append(episodic(500, 9, lap(0, 600, 1000)))
    return r


def altitude_source(source, altitude_offset, pressure_offset):
    return struct.pack("<Bhh", source, altitude_offset, pressure_offset)


def sample_log(samples, every, extra):
    """long_log(samples)'s periodic samples, each followed by the records extra(i, n) gives,
    where n counts the `every`-th samples so far (from 1)."""
    r = [descriptors(PERIODIC_LAYOUT), header_current(duration=samples * 10, item_count=samples)]
    for i in range(samples):
        r.append(periodic(i * 1000, 100 + i % 50, 1000 + i % 100, 100 + i % 20, i % 1000))
        r.extend(extra(i, (i + 1) // every))
    return r


def altitude_log(samples, every):
    """long_log(samples) with an altitude-source record after every `every` samples: each one
    moves the whole-number altitudes of all samples before it."""
    def extra(i, n):
        out = []
        if i % every == every - 1:
            out.append(episodic(300, 13, altitude_source(n % 2, (n * 7) % 41 - 20, (n * 13) % 61 - 30)))
        if i % 60 == 59:
            out.append(episodic(500, 9, lap(0, 600, 1000)))
        return out

    return sample_log(samples, every, extra)


def swim_log(samples, every):
    """long_log(samples) with a swimming turn after every `every` samples: all at distance 0 in
    alternating styles, so each looks back for a turn to delete and finds none."""
    def extra(i, n):
        return [episodic(300, 20, swim_turn(6, 0, 0, n, 1 + n % 2, 0))] if i % every == every - 1 else []

    return sample_log(samples, every, extra)


def slice_body(records):
    return b"".join(struct.pack("<H", len(rec)) + rec for rec in records) + b"\x00\x00"


def exercise_area(exercises, mem_size=3750000, area_start=1000000, start_offset=0, log=None):
    area_size = mem_size - area_start
    ring = Ring(area_start + 18, area_size - 18, start_offset)
    for i in range(exercises):
        ring.add_slice(log(i) if log else (long_log(20 + i) if exercises > 3 else full_log()))
    image = bytearray(b"\xff" * mem_size)
    image[area_start:area_start + 18] = ring.rat()
    image[area_start + 18:mem_size] = ring.data
    return bytes(image), ring


def event_area(base):
    size = 400
    ring = Ring(18, size - 18, start_offset=300, base=base)  # the second slice wraps
    tick = 5 * 32768

    def start(t, y, mo, d, h, mi, s, n=12):
        return struct.pack("<BIHBBBBB", 2, t, y, mo, d, h, mi, s)[:n]

    ring.add_slice([start(0, 2015, 6, 1, 10, 20, 30), struct.pack("<BI", 6, 32768),
                    struct.pack("<BIH", 3, 65536, 7)])
    ring.add_slice([start(tick, 2015, 6, 2, 0, 0, 0, 9), struct.pack("<BIHH", 4, tick + 100, 42, 7) + b"main.c\x00",
                    struct.pack("<BIHH", 5, tick + 200, 43, 8) + b"ab\x00c\x00", start(0, 2015, 2, 30, 0, 0, 0)])
    ring.add_slice([struct.pack("<BI", 7, 3), struct.pack("<BIH", 4, 4, 1)])
    image = bytearray(size)
    image[0:18] = ring.rat()
    image[18:] = ring.data
    return bytes(image)


def corrupt(kind):
    mem = 20000
    def bad_dates(i):
        r = full_log()
        r[1] = header_current(year=2014, month=2, day=30) if i == 0 else header_current(month=13, hour=25)
        r[13] = episodic(500, 9, lap(1, 12345, 1000, date=(2014, 0, 40, 30, 70, 80)))
        return r

    image, ring = exercise_area(3, mem_size=mem, area_start=1000, log=bad_dates if kind == "baddate" else None)
    image = bytearray(image)
    first = ring.slices[0]
    if kind == "cycle":
        # newest slice points back at the oldest, oldest's next at the middle: a loop, and the
        # header claims a large count
        for head in ring.slices:
            struct.pack_into("<I", image, head + 4, ring.slices[(ring.slices.index(head) + 1) % 3])
        image[1000:1018] = rat_bytes(ring.slices[2], ring.slices[0], 0x7FFFFFFF, ring.write_pos, 0)
    elif kind in ("fffe", "ffff"):
        struct.pack_into("<H", image, first + 12, 0xFFFE if kind == "fffe" else 0xFFFF)
    elif kind == "baddate":
        pass
    elif kind == "short":
        image = image[:1000 + 18 + 100]
    else:
        raise SystemExit("unknown corruption " + kind)
    return bytes(image)


def write_seeds(root):
    import os

    def put(target, name, data):
        os.makedirs(os.path.join(root, target), exist_ok=True)
        with open(os.path.join(root, target, name), "wb") as f:
            f.write(data)

    log = full_log()
    for v in range(3):
        put("pmem_slice", "full_log_v%d" % v, bytes([v | 4]) + slice_body(log))
        hdr = header_current()[1:]
        put("pmem_header", "header_v%d" % v, bytes([v]) + hdr[: (70, 128, 180)[v]])
    put("pmem_slice", "long_log", bytes([2]) + slice_body(long_log(30)))
    put("pmem_slice", "altitude_sources", bytes([2]) + slice_body(altitude_log(240, 2)))
    image, _ = exercise_area(2, mem_size=4000, area_start=0)
    put("pmem_dump", "two_logs", image)
    put("pmem_area", "event_area", struct.pack("<I", 0x100000) + event_area(0x100000))
    put("pmem_episodic", "all_records", b"".join(bytes([len(r)]) + r for r in log if len(r) < 256))
    for r in log:
        if r[0] == 3 and len(r) < 256:
            put("pmem_episodic", "episodic_id_%02d" % r[5], bytes([len(r)]) + r)
    for ident in range(0, 41):
        rec = episodic(0, ident, b"\x01\x02\x03")
        put("pmem_episodic", "short_id_%02d" % ident, bytes([len(rec)]) + rec)
    put("pmem_rr", "three", struct.pack("<HHH", 812, 790, 801))
    put("pmem_rr", "odd", struct.pack("<HHB", 812, 790, 1))


def main(argv):
    # gen_pmem.py KIND [ARGS...] OUT
    if len(argv) < 3:
        raise SystemExit(__doc__)
    what, args, out = argv[1], argv[2:-1], argv[-1]
    if what == "full-log":
        data = slice_body(full_log())
    elif what == "long-log":
        data = slice_body(long_log(int(args[0])))
    elif what == "altitude-log":
        data = slice_body(altitude_log(int(args[0]), int(args[1])))
    elif what == "swim-log":
        data = slice_body(swim_log(int(args[0]), int(args[1])))
    elif what == "dump":
        size = int(args[1]) if len(args) > 1 else 3750000
        data, _ = exercise_area(int(args[0]), mem_size=size)
    elif what == "eventlog":
        data = event_area(int(args[0], 0))
    elif what == "corrupt":
        data = corrupt(args[0])
    elif what == "seeds":
        write_seeds(out)
        return
    else:
        raise SystemExit(__doc__)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
