#!/usr/bin/env python3
"""Independent TBEM reader for the codec's tests: decodes a message to TML text.

Written from the wire layout and the TML/JSON shapes alone, with struct; it shares no code with
the codec. Usage:

    tbem_decode_reference.py tml MESSAGE [DESCRIPTORS]

DESCRIPTORS is a TBEM message whose descriptor chunks are read first (the encoders' output
carries none). Modifiers are evaluated for arithmetic in x only (+ - * / and parentheses).
"""
import ast
import re
import json
import math
import struct
import sys
from datetime import datetime, timezone

MARKER = "__VERMILA_EXPLICIT_TAG__"
FORMATS = {"none": 1, "bool": 2, "uint8": 10, "uint16": 11, "uint32": 12, "uint64": 13, "int8": 20,
           "int16": 21, "int32": 22, "int64": 23, "duint8": 30, "duint16": 31, "dint8": 40, "dint16": 41,
           "float32": 50, "float64": 51, "enum": 60, "time64": 70, "utc32": 71, "utc64": 72,
           "local64": 73, "utf8": 80}
STRUCTS = {2: "<B", 10: "<B", 11: "<H", 12: "<I", 13: "<Q", 20: "<b", 21: "<h", 22: "<i", 23: "<q",
           30: "<B", 31: "<H", 40: "<b", 41: "<h", 50: "<f", 51: "<d", 60: "<B", 70: "<Q", 71: "<I",
           72: "<Q", 73: "<Q"}
TIMES = (70, 71, 72, 73)
DIFFS = (30, 31, 40, 41)


class Desc:
    def __init__(self, cid):
        self.id = cid
        self.ref = None
        self.fmt = 0
        self.prec = 255
        self.nill = False
        self.nil = ""
        self.mod = None
        self.path = ""
        self.repeat = False
        self.rpos = 0
        self.group = []
        self.enum = {}
        self.block_open = False
        self.closer = False
        self.block_path = ""


def evaluate(expr, x):
    def ev(n):
        if isinstance(n, ast.Expression):
            return ev(n.body)
        if isinstance(n, ast.BinOp):
            a, b = ev(n.left), ev(n.right)
            return {ast.Add: a + b, ast.Sub: a - b, ast.Mult: a * b}.get(type(n.op), None) \
                if not isinstance(n.op, ast.Div) else a / b
        if isinstance(n, ast.UnaryOp) and isinstance(n.op, ast.USub):
            return -ev(n.operand)
        if isinstance(n, ast.Constant):
            return float(n.value)
        if isinstance(n, ast.Name) and n.id == "x":
            return x
        raise ValueError("unsupported modifier")
    return ev(ast.parse(expr, mode="eval"))


def parse_descriptor(payload, table):
    d = Desc(struct.unpack_from("<H", payload)[0])
    text = payload[2:].replace(b"\0", b"\n").decode("utf-8")
    for entry in text.split("\n"):
        if not entry.startswith("<") or ">" not in entry:
            continue
        tag, value = entry[1:].split(">", 1)
        if tag == "PTH":
            p = value
            if "+" in p:
                d.repeat, d.rpos = True, p.index("+")
                p = p[1:] if d.rpos == 0 else p.replace("+", ".", 1)
            if "{" in p:
                d.block_open, d.fmt = True, 1
                p, d.block_path = p.split("{", 1)
                if d.repeat and d.rpos >= len(p):
                    d.repeat, d.rpos = False, 0
            if "}" in p:
                d.closer, d.repeat, d.rpos, p = True, False, 0, ""
            if p.endswith("."):
                p += MARKER
            d.path = p
        elif tag == "GRP":
            d.group = [int(i) for i in value.split(",") if i]
        elif tag == "FRM":
            if ":" in value:
                name, table_text = value.split(":", 1)
                d.fmt = FORMATS[name]
                for item in table_text.split(","):
                    if not item:
                        continue
                    if "=" not in item:
                        break
                    k, v = item.split("=", 1)
                    digits = re.match(r"\s*[+-]?\d*", k).group().strip()
                    d.enum[(int(digits) if digits.lstrip("+-") else 0) & 0xFF] = v
            else:
                parts = value.split(",")
                d.fmt = FORMATS[parts[0]]
                for opt in parts[1:]:
                    if opt.startswith("nill"):
                        d.nill, d.nil = True, opt.split("=", 1)[1] if "=" in opt else ""
                    elif opt.startswith("prec="):
                        d.prec = int(opt[5:]) & 0xFF
        elif tag == "MOD":
            d.mod = value.split(",", 1)[0]
        elif tag == "REF":
            d.ref = table[int(value)]
            d.path = d.ref.path
    table[d.id] = d


def chunks(data):
    if data[:4] != b"TBEM":
        raise ValueError("not a TBEM message")
    pos = 8
    while pos < len(data):
        cid = data[pos]
        pos += 1
        if cid == 0xFF:
            cid = struct.unpack_from("<H", data, pos)[0]
            pos += 2
        size = data[pos]
        pos += 1
        if size == 0xFF:
            size = struct.unpack_from("<I", data, pos)[0]
            pos += 4
        yield cid, data[pos:pos + size]
        pos += size


def gfmt(v, digits):
    if math.isnan(v):
        return "-nan" if math.copysign(1, v) < 0 else "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return "%.*g" % (digits, v)


def iso(value, fmt):
    def dt(seconds):
        return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if fmt == 71:
        return dt(value) + ".000+00:00"
    if fmt == 72:
        return dt(value // 1000000) + ".%03d" % ((value % 1000000) // 1000) + "+00:00"
    if fmt == 70:
        seconds, minutes, hours = struct.unpack("<Ihh", struct.pack("<Q", value))
        neg_zero = hours == 0 and -59 <= minutes < 0
        minutes = -minutes if neg_zero else max(minutes, 0)
        return dt(seconds) + ".000" + ("-" if neg_zero or hours < 0 else "+") + "%02d:%02d" % (abs(hours), minutes)
    q = struct.unpack("<b", struct.pack("<B", value >> 56))[0]
    count = value & 0x00FFFFFFFFFFFFFF
    hours, minutes = int(q / 4), abs(q - int(q / 4) * 4) * 15
    return dt(count // 1000) + ".%03d" % (count % 1000) + ("-" if q < 0 else "+") + "%02d:%02d" % (abs(hours), minutes)


class Decoder:
    def __init__(self, table):
        self.table = table
        self.records = []  # (desc, path, repeat, rpos, text, nil, number)
        self.blocks = []
        self.newest = {}

    def value(self, d, data):
        """(text, raw, number or None, used)"""
        f = d.fmt
        if f in (0, 1):
            return "", "", None, 0
        if f == 80:
            end = data.index(b"\0") if b"\0" in data else len(data)
            return data[:end].decode("utf-8", "replace"), "", None, min(end + 1, len(data))
        width = struct.calcsize(STRUCTS[f])
        raw = struct.unpack(STRUCTS[f], data[:width])[0]
        if f == 2:
            t = "true" if raw else "false"
            return t, t, None, width
        if f == 60:
            return d.enum.get(raw, ""), (str(raw) if raw in d.enum else ""), None, width
        rawtext = gfmt(raw, 9) if f == 50 else gfmt(raw, 17) if f == 51 else str(raw)
        x = float(raw)
        if d.mod:
            m = evaluate(d.mod, x)
            text = gfmt(m, 17) if d.prec == 255 else "%.*f" % (d.prec, m)
            return text, rawtext, m, width
        if f in (50, 51) and d.prec != 255:
            return "%.*f" % (d.prec, raw), rawtext, x, width
        return rawtext, rawtext, x, width

    def add(self, d, data, member):
        if d.group:
            pos = 0
            for mid in d.group:
                if pos >= len(data):
                    break
                pos += self.add(self.table[mid], data[pos:], True)
            return pos
        placed = d.ref or d
        path, repeat, rpos = placed.path, placed.repeat, placed.rpos
        if not placed.closer and self.blocks:
            for full, prefix in reversed(self.blocks):
                if not path.startswith(prefix + "."):
                    break
                path = full + path[len(prefix):]
                if repeat:
                    rpos = 0 if rpos < len(prefix) else rpos + len(full) - len(prefix)
            if repeat and (rpos >= len(path) or path[rpos] != "."):
                repeat, rpos = False, 0
        if placed.block_open:
            self.blocks.append((placed.path, placed.block_path))
        text, raw, number, used = self.value(d, data) if data else ("", "", None, 0)
        if not member and d.fmt != 80:
            used = len(data)
        if d.fmt in DIFFS:
            key = d.ref.id if d.ref else d.id
            if key in self.newest:
                base = self.newest[key]
                s = base + (number if number is not None else 0.0)
                text = gfmt(s, 17)
                number = s
        if placed.closer:
            for _ in range(int(text) & 0xFF):
                if self.blocks:
                    self.blocks.pop()
        nil_src = d.ref or d
        nil = False
        if nil_src.nill:
            if nil_src.fmt in (50, 51):
                nil = text == "nan" or abs(float(raw) - float(nil_src.nil)) < 1e-9
            elif nil_src.fmt == 80:
                nil = text == nil_src.nil
            elif nil_src.fmt not in (0, 2, 60):
                nil = raw == nil_src.nil
        elif d.fmt == 60 and text == "" and raw == "":
            nil = True
        if number is not None:
            self.newest[d.id] = number
        self.records.append((d, placed, path, repeat, rpos, text, nil))
        return used


class Node:
    def __init__(self, name, text=""):
        self.name, self.text, self.children, self.attrs = name, text, [], {}


def build(records):
    root = Node("")
    nodes, open_blocks = {}, []

    def create(node, path, prefix):
        current = prefix
        for piece in [p for p in path.split(".") if p]:
            child = Node(piece)
            node.children.append(child)
            node = child
            current = current + "." + piece if current else piece
            nodes[current] = node
        for key in [k for k in nodes if k.startswith(current + ".")]:
            del nodes[key]
        return node

    for d, placed, p, repeat, rpos, text, nil in records:
        if placed.closer:
            for _ in range(int(text) & 0xFF):
                if open_blocks:
                    nodes.pop(open_blocks.pop(), None)
            continue
        dot = p.rfind(".")
        if placed.block_open:
            name, start = "", p
            open_blocks.append(p)
        else:
            name = p[dot + 1:] if dot >= 0 else p
            start = (p[:rpos] if repeat else p[:dot]) if dot >= 0 else ""
        while start not in nodes and "." in start:
            start = start[:start.rfind(".")]
        if start in nodes:
            rest = p[len(start) + 1:] if len(start) < len(p) else ""
            if "." in rest or placed.block_open:
                node = create(nodes[start], rest[:rest.rfind(".")] if "." in rest else rest, start)
            else:
                node = nodes[start]
        else:
            node = create(root, p if placed.block_open else (p[:dot] if dot >= 0 else ""), "")
        if not name:
            continue
        fmt = d.fmt if d.fmt in TIMES else (d.ref.fmt if d.ref and d.ref.fmt in TIMES else 0)
        value = iso(int(text), fmt) if fmt and text and not nil else text
        element = Node(name, "" if nil else value)
        if nil:
            element.attrs["xsi:nil"] = "true"
        single = not repeat and name != MARKER
        existing = next((c for c in node.children if c.name == name), None) if single else None
        if existing is not None:
            if nil:
                existing.text, existing.children, existing.attrs = "", [], element.attrs
            else:
                existing.text = value
        else:
            node.children.append(element)
    return root


def escape(text, attribute=False):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return text.replace('"', "&quot;") if attribute else text


def write(node, depth, out):
    pad = "\t" * depth
    attrs = "".join(' %s="%s"' % (k, escape(v, True)) for k, v in node.attrs.items())
    if not node.children and not node.text:
        out.append("%s<%s%s/>\n" % (pad, node.name, attrs))
    elif not node.children:
        out.append("%s<%s%s>%s</%s>\n" % (pad, node.name, attrs, escape(node.text), node.name))
    else:
        out.append("%s<%s%s>\n" % (pad, node.name, attrs))
        for child in node.children:
            write(child, depth + 1, out)
        out.append("%s</%s>\n" % (pad, node.name))


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] != "tml":
        sys.stderr.write(__doc__)
        return 2
    table = {}
    if len(sys.argv) == 4:
        for cid, payload in chunks(open(sys.argv[3], "rb").read()):
            if cid == 0:
                parse_descriptor(payload, table)
    decoder = Decoder(table)
    for cid, payload in chunks(open(sys.argv[2], "rb").read()):
        if cid == 0:
            parse_descriptor(payload, table)
            continue
        d = table.get(cid)
        if d is None:
            continue
        pos = 0
        while True:
            used = decoder.add(d, payload[pos:], False if not d.group else True)
            pos += used if used else len(payload) - pos
            if pos >= len(payload):
                break
    root = build(decoder.records)
    out = ['<?xml version="1.0" encoding="utf-8"?>\n']
    for child in root.children:
        write(child, 0, out)
    text = "".join(out).replace("<%s>" % MARKER, "").replace("</%s>" % MARKER, "")
    sys.stdout.buffer.write(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
