#!/usr/bin/env python3
"""An independent reader of the watches' binary custom-mode image (OXML binary).

Every element is a little-endian u16 tag, a u16 payload length and the payload. The reader
checks the grammar of a custom-mode image: which element may stand where, that children tile
their parent exactly, and that every record has a width its layout allows. It prints a JSON
summary and exits 0, or prints the first fault and exits 1.

usage: oxml_walk.py IMAGE... [--repeat N] [--time]

With --time it prints only the seconds that the walks of the first image took.
"""
import json
import struct
import sys
import time

TAGS = {
    0x0003: "DEVICE_CUSTOM", 0x0100: "EXERCISE_MODES", 0x0101: "EXERCISE_MODES_MODE",
    0x0102: "EXERCISE_MODES_SETTING", 0x0103: "EXERCISE_MODES_SETTING_NAME_LEN64",
    0x0105: "EXERCISE_MODES_DISPLAYS", 0x0106: "EXERCISE_MODES_DISPLAY",
    0x0107: "EXERCISE_MODES_DISP_SETTING", 0x0108: "EXERCISE_MODES_DISP_FIELD",
    0x0109: "EXERCISE_MODES_DISP_FIELD_SETTING", 0x010A: "EXERCISE_MODES_DISP_FIELD_SHORTCUT",
    0x010B: "EXERCISE_MODES_TYPE", 0x010C: "EXERCISE_MODES_RULES", 0x010D: "EXERCISE_MODES_RULE",
    0x0200: "SPORT_MODES", 0x0210: "SPORT_MODE", 0x0212: "SPORT_MODE_SETTING_NAME",
    0x0213: "SPORT_MODE_ACTIVITY_ID", 0x0214: "SPORT_MODE_EXERCISE",
    0x0215: "SPORT_MODE_SETTING_NAME_LEN64",
}
MODE_TYPES = {1: "MT_MAIN", 2: "MT_EXERCISE", 65534: "MT_NONE"}


def setting_sizes(name_width):
    """Every width the setting record can have, over all option sets."""
    sizes = set()
    for cmid in (0, 4):
        for hr in (0, 2):
            for display in (0, 4):
                for nav in (0, 2):
                    base = name_width + 2 + cmid + 7 * 2 + hr + display + nav
                    # interval-timer layout: autostart, autopause, [autoscrolling], flags, count,
                    # three records of 1+1+2+2+2+4 bytes
                    for scroll in (0, 2):
                        sizes.add(base + 2 + 2 + scroll + 2 + 2 + 3 * 12)
                    # older layout: three words, [autostart], [autopause]
                    for extra in (0, 2, 4):
                        sizes.add(base + 6 + extra)
    return sizes


SETTING_SIZES = {0x0102: setting_sizes(16), 0x0103: setting_sizes(64)}


class Fault(Exception):
    pass


def children(data, start, end):
    """The elements that tile data[start:end] exactly, as (tag, payload start, payload end)."""
    out = []
    pos = start
    while pos < end:
        if pos + 4 > end:
            raise Fault("header at %d runs past %d" % (pos, end))
        tag, length = struct.unpack_from("<HH", data, pos)
        if tag not in TAGS:
            raise Fault("unknown tag 0x%04x at %d" % (tag, pos))
        if pos + 4 + length > end:
            raise Fault("%s at %d: length %d runs past %d" % (TAGS[tag], pos, length, end))
        out.append((tag, pos + 4, pos + 4 + length))
        pos += 4 + length
    return out


def expect(tag, allowed, where):
    if tag not in allowed:
        raise Fault("%s not allowed in %s" % (TAGS[tag], where))


def cstring(raw):
    return raw.split(b"\0", 1)[0]


def walk(data):
    summary = {"modes": [], "sport_modes": []}
    top = children(data, 0, len(data))
    if len(top) != 1 or top[0][0] != 0x0003:
        raise Fault("the image must be one DEVICE_CUSTOM element")
    sections = children(data, top[0][1], top[0][2])
    if not sections or sections[0][0] != 0x0100:
        raise Fault("DEVICE_CUSTOM must open with EXERCISE_MODES")
    if len(sections) > 2 or (len(sections) == 2 and sections[1][0] != 0x0200):
        raise Fault("DEVICE_CUSTOM holds EXERCISE_MODES and at most SPORT_MODES")
    modes = children(data, sections[0][1], sections[0][2])
    if not modes or modes[0][0] != 0x010B or modes[0][2] - modes[0][1] != 2:
        raise Fault("EXERCISE_MODES must open with a 2-byte EXERCISE_MODES_TYPE")
    word = struct.unpack_from("<H", data, modes[0][1])[0]
    if word not in MODE_TYPES:
        raise Fault("unknown mode type %d" % word)
    summary["type"] = MODE_TYPES[word]
    for tag, start, end in modes[1:]:
        expect(tag, {0x0101}, "EXERCISE_MODES")
        mode = {"setting": None, "displays": None, "rules": None}
        for ctag, cstart, cend in children(data, start, end):
            expect(ctag, {0x0102, 0x0103, 0x0105, 0x010C}, "EXERCISE_MODES_MODE")
            if ctag in (0x0102, 0x0103):
                size = cend - cstart
                if size not in SETTING_SIZES[ctag] or mode["setting"] is not None:
                    raise Fault("setting record of %d bytes" % size)
                width = 16 if ctag == 0x0102 else 64
                name = cstring(data[cstart:cstart + width])
                if ctag == 0x0103:
                    name.decode("utf-8")  # the long name is UTF-8
                mode["setting"] = {"size": size, "activity": struct.unpack_from("<H", data, cstart + width)[0]}
            elif ctag == 0x0105:
                displays = []
                for dtag, dstart, dend in children(data, cstart, cend):
                    expect(dtag, {0x0106}, "EXERCISE_MODES_DISPLAYS")
                    parts = children(data, dstart, dend)
                    if not parts or parts[0][0] != 0x0107 or parts[0][2] - parts[0][1] not in (0, 2, 4):
                        raise Fault("a display opens with a display setting of 0, 2 or 4 bytes")
                    setting = struct.unpack_from("<%dH" % ((parts[0][2] - parts[0][1]) // 2), data, parts[0][1])
                    fields = []
                    for ftag, fstart, fend in parts[1:]:
                        expect(ftag, {0x0108}, "EXERCISE_MODES_DISPLAY")
                        items = children(data, fstart, fend)
                        if not items or items[0][0] != 0x0109 or items[0][2] - items[0][1] != 4:
                            raise Fault("a field opens with a 4-byte field setting")
                        shortcuts = []
                        for stag, sstart, send in items[1:]:
                            expect(stag, {0x010A}, "EXERCISE_MODES_DISP_FIELD")
                            if send - sstart != 2:
                                raise Fault("a shortcut holds 2 bytes")
                            shortcuts.append(struct.unpack_from("<H", data, sstart)[0])
                        index, ftype = struct.unpack_from("<HH", data, items[0][1])
                        fields.append([index, ftype, shortcuts])
                    displays.append({"setting": list(setting), "fields": fields})
                mode["displays"] = displays
            else:
                rules = []
                for rtag, rstart, rend in children(data, cstart, cend):
                    expect(rtag, {0x010D}, "EXERCISE_MODES_RULES")
                    if rend - rstart != 6:
                        raise Fault("a rule holds 6 bytes")
                    rules.append(list(struct.unpack_from("<HHH", data, rstart)))
                mode["rules"] = rules
        summary["modes"].append(mode)
    if len(sections) == 2:
        for tag, start, end in children(data, sections[1][1], sections[1][2]):
            expect(tag, {0x0210}, "SPORT_MODES")
            sport = {"exercises": []}
            for ctag, cstart, cend in children(data, start, end):
                expect(ctag, {0x0212, 0x0213, 0x0214, 0x0215}, "SPORT_MODE")
                width = {0x0212: 24, 0x0215: 64, 0x0213: 2, 0x0214: 2}[ctag]
                if cend - cstart != width:
                    raise Fault("%s holds %d bytes" % (TAGS[ctag], width))
                if ctag == 0x0212:
                    sport["name"] = cstring(data[cstart:cend]).decode("latin-1")
                elif ctag == 0x0215:
                    sport["name"] = cstring(data[cstart:cend]).decode("utf-8")
                elif ctag == 0x0213:
                    sport["activity"] = struct.unpack_from("<H", data, cstart)[0]
                else:
                    sport["exercises"].append(struct.unpack_from("<H", data, cstart)[0])
            for index in sport["exercises"]:
                if index >= len(summary["modes"]):
                    raise Fault("sport mode names exercise mode %d of %d" % (index, len(summary["modes"])))
            summary["sport_modes"].append(sport)
    return summary


def main(argv):
    """One file: its JSON summary. Several: one line per file, "ok" or the fault."""
    repeat = 1
    args = argv[1:]
    if "--repeat" in args:
        at = args.index("--repeat")
        repeat = int(args[at + 1])
        del args[at:at + 2]
    if "--time" in args:
        args.remove("--time")
        with open(args[0], "rb") as f:
            data = f.read()
        start = time.perf_counter()
        for _ in range(repeat):
            walk(data)
        print("%.9f" % (time.perf_counter() - start))
        return 0
    status = 0
    for path in args:
        with open(path, "rb") as f:
            data = f.read()
        try:
            for _ in range(repeat):
                summary = walk(data)
        except (Fault, UnicodeDecodeError, struct.error) as e:
            print("%s: invalid: %s" % (path, e) if len(args) > 1 else "invalid: %s" % e)
            status = 1
            continue
        print("%s: ok" % path if len(args) > 1 else json.dumps(summary, sort_keys=True))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
