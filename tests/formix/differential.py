#!/usr/bin/env python3
"""Differential test: the C++ evaluator (through formix_eval_driver) against reference_eval.py.

Generates a seeded table of expressions over variables, constants and the built-in functions,
valid ones and mutated ones that fail, plus the documented edge cases; runs every row through
both evaluators; and requires that results and variables agree to 1e-12 relative and that every
failure agrees in its exception code, value and positions. The table is written as JSON lines
when --table is given, so a failing row can be replayed by hand.
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_eval  # noqa: E402

FUNCTIONS = dict(reference_eval.FUNCTIONS)
del FUNCTIONS["randomize"]  # depends on the clock
REF_FUNCTIONS = {"rand", "random", "rect2pol", "pol2rect"}
VARIABLES = ["x", "y", "z", "a.b", "_k"]
NEW_NAMES = ["n1", "t", "acc", "s.x", "q_2"]


def to_hex(v):
    h = float(v).hex()
    return h.replace("0x", "")  # std::from_chars takes no prefix


def from_hex(text):
    return float.fromhex(text)


class Generator:
    def __init__(self, rng):
        self.rng = rng

    def number(self):
        r = self.rng
        form = r.randrange(10)
        if form == 0:
            return "." + str(r.randrange(1000))
        if form == 1:
            return str(r.randrange(100)) + "."
        if form == 2:
            return "%d.%d" % (r.randrange(10 ** 9), r.randrange(10 ** 12))
        if form == 3:
            return "0.%s%d" % ("0" * r.randrange(8), r.randrange(1, 100))
        if form == 4:
            return str(r.choice([0, 1, 2, 10, 100, 360, 1000]))
        if form == 5:
            return "".join(r.choice("0123456789") for _ in range(r.randrange(15, 30)))
        return "%d.%d" % (r.randrange(100), r.randrange(100))

    def atom(self):
        r = self.rng.random()
        if r < 0.4:
            return self.number()
        if r < 0.8:
            return self.rng.choice(VARIABLES)
        if r < 0.9:
            return self.rng.choice(["E", "PI"])
        return self.rng.choice(NEW_NAMES)

    def space(self):
        r = self.rng.random()
        if r < 0.75:
            return ""
        if r < 0.95:
            return self.rng.choice([" ", "  ", "\t"])
        return " # note (" + self.rng.choice(["\n", "\r"])

    def expr(self, depth):
        r = self.rng
        if depth <= 0 or r.random() < 0.2:
            return self.atom()
        kind = r.random()
        s = self.space
        if kind < 0.35:
            op = r.choice("+-*/^+-*")
            left = self.expr(depth - 1)
            right = self.expr(depth - 1) if op != "^" else r.choice(["2", "0.5", "3", "-1", "x", self.atom()])
            return left + s() + op + s() + right
        if kind < 0.45:
            return r.choice("-+") + s() + self.expr(depth - 1)
        if kind < 0.55:
            return "(" + s() + self.expr(depth - 1) + s() + ")"
        if kind < 0.85:
            return self.call(depth)
        if kind < 0.93:
            target = r.choice(VARIABLES + NEW_NAMES) if r.random() < 0.97 else r.choice(["E", "PI"])
            return target + s() + "=" + s() + self.expr(depth - 1)
        return "(" + self.expr(depth - 1) + ";" + s() + self.expr(depth - 1) + ")"

    def call(self, depth):
        r = self.rng
        name = r.choice(sorted(FUNCTIONS))
        lo_v, hi_v, lo_r, hi_r = FUNCTIONS[name]
        if hi_v is None:
            hi_v = lo_v + 4
        nv = r.randint(lo_v, hi_v)
        nr = r.randint(lo_r, hi_r)
        if r.random() < 0.05:
            nv += r.choice([-1, 1])  # wrong count
        args = [self.expr(depth - 1) for _ in range(max(nv, 0))]
        for _ in range(nr):
            args.insert(r.randrange(len(args) + 1), "&" + r.choice(VARIABLES + NEW_NAMES + ["seed", "seed", "PI"]))
        return name + "(" + ("," + self.space()).join(args) + ")"

    def mutate(self, text):
        r = self.rng
        for _ in range(r.randint(1, 2)):
            if not text:
                break
            i = r.randrange(len(text) + 1)
            choice = r.random()
            if choice < 0.35 and i < len(text):
                text = text[:i] + text[i + 1:]
            elif choice < 0.75:
                text = text[:i] + r.choice("()()+-*/^&,;;=.$#\n 05a_x") + text[i:]
            elif choice < 0.9:
                j = r.randrange(len(text) + 1)
                a, b = min(i, j), max(i, j)
                text = text[:a] + text[b:]
            else:
                text = text[:i] + text[i:i + 3] + text[i:]
        return text

    def row(self):
        r = self.rng
        variables = []
        for name in VARIABLES:
            pick = r.random()
            if pick < 0.6:
                v = round(r.uniform(-100, 100), r.randrange(4))
            elif pick < 0.7:
                v = 0.0
            elif pick < 0.8:
                v = r.uniform(-1, 1)
            elif pick < 0.9:
                v = r.choice([1e300, -1e300, 2.0 ** 70, 1e-300, 0.5, -0.0])
            else:
                v = r.choice([math.nan, math.inf, -math.inf, 9.0e18])
            variables.append((name, v))
        text = self.expr(r.randint(1, 5))
        if r.random() < 0.25:
            text = self.mutate(text)
        repeat = 1 if r.random() < 0.85 else r.randint(2, 4)
        return {"vars": variables, "text": text, "repeat": repeat}


# The documented edge cases, run with default variables.
FIXED = [
    "2^3^2", "-2^2", "2*-3", "+5", "--3", "8-4-2", "8/4/2", "a=b=3", ".5", "5.", ".", "1.2.3", "a.b",
    "a.5", "()", "(1)(2)", "(1", "1)", "nofunc(1)", "SQRT(4)", "2 3", "x y", "1/0", "0/0", "1/-0",
    "(a=2)/(a=4)", "(a=2)-(a=4)", "2^0.5", "0^0", "PI=3", "a=a+1", "x", "1;2;3", "1;2;", ";1", "1;;2",
    ";", "(x=3;x*x)+1", "sqrt()", "sqrt(1,2)", "min(1,,2)", "rand(&x)", "rand(&PI)", "rand(&x+1)",
    "rand(&5)", "", "   ", "# only a comment", "1 # note\n+2", "+", "-", "$", "\u00e9", "min(3)",
    "if(1, 2)", "rand()", "rand(&s)", "random(5, 10, &s)", "random(10, 5, &s)",
    "rect2pol(0, -1, &r, &a)", "rect2pol(-1, 0, &r, &a)", "pol2rect(2, 0, &x, &y)", "log(100)",
    "ln(E)", "logn(8, 2)", "logn(5, 1)", "deg(PI)", "rad(180)", "ipart(-2.5)", "fpart(-2.5)",
    "mod(-7, 3)", "clip(5, 0, 3)", "clip(-1, 0, 3)", "clamp(370, 0, 360)", "clamp(-10, 0, 360)",
    "clamp(5, 3, 3)", "rescale(5, 0, 10, 0, 100)", "rescale(5, 2, 2, 7, 9)", "poly(x, 4)",
    "poly(2, 1, 2, 3)", "select(-1, 10, 20, 30)", "select(0, 10, 20, 30)", "select(1, 10, 20, 30)",
    "select(1, 10, 20)", "if(0, x = 1, x = 2)", "and(0, x = 5)", "or(1, x = 5)", "min(4, 2, 8)",
    "max(4, 2, 8)", "Sqrt(4)", "SIN(0)", "5(3)", "5=3", "sqrt(-1)", "exp(1000)", "exp(-1000)",
    "10^-400", "(-8)^(1/3)", "clamp(1/0.0000000000000000000001^20,0,1)", "3.14159265358979323846264338",
    "123456789012345678901234567890.123456789", "0.1+0.2", "(" * 99 + "1" + ")" * 99,
    "(" * 100 + "1" + ")" * 100, "-" * 300 + "1", "abs(" * 200 + "1" + ")" * 200,
    "+".join(["1"] * 150), "-".join(["x"] * 150), "*".join(["1.01"] * 150), "/".join(["2"] * 150),
    "^".join(["1"] * 150), "1+2*3/4^2-5*-6/7+8^0.5" + "".join("+%d*%d/3" % (i, i) for i in range(120)),
    "+".join(["1"] * 149) + "+", "*".join(["2"] * 149) + "**2", "1/2/0/4", "(a=2)/(a=4)/(a=8)",
    "(" * 98 + "1+2*3^2" + ")" * 98, "(" * 99 + "1+2*3^2" + ")" * 99, "(" * 97 + "-1-2" + ")" * 97,
]


def fixed_rows():
    variables = [("x", 0.0), ("y", 0.0)]
    return [{"vars": variables, "text": t, "repeat": 1} for t in FIXED] + [
        {"vars": variables, "text": "a=a+1", "repeat": 3},
        {"vars": variables, "text": "rand(&s)+rand(&s)", "repeat": 4},
    ]


def agree(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    if a == b:
        return True
    return abs(a - b) <= 1e-12 * max(abs(a), abs(b))


def compare(row, driver_out):
    text = row["text"]
    # Positions are byte offsets on both sides.
    ref_text = text.encode("utf-8").decode("latin-1")
    ok, result, items = reference_eval.run(ref_text, row["vars"], row["repeat"])
    problems = []
    if ok != driver_out["ok"]:
        problems.append("outcome: reference %s, driver %s" % ((ok, result), driver_out))
        return problems
    if ok:
        got = from_hex(driver_out["value"])
        if not agree(result, got):
            problems.append("value: reference %r, driver %r" % (result, got))
    else:
        code, value, start, end = result
        want = (code, value, -1 if start is None else start, -1 if end is None else end)
        got = (driver_out["code"], driver_out["value"], driver_out["start"], driver_out["end"])
        if want != got:
            problems.append("failure: reference %r, driver %r" % (want, got))
    driver_items = [(n, from_hex(v)) for n, v in driver_out["vars"]]
    ref_items = [(n.encode("latin-1").decode("utf-8", "replace"), v) for n, v in items]
    if [n for n, _ in ref_items] != [n for n, _ in driver_items]:
        problems.append("variables: reference %r, driver %r" % (ref_items, driver_items))
    else:
        for (n, a), (_, b) in zip(ref_items, driver_items):
            if not agree(a, b):
                problems.append("variable %s: reference %r, driver %r" % (n, a, b))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--table")
    args = parser.parse_args()
    sys.setrecursionlimit(20000)

    gen = Generator(random.Random(args.seed))
    rows = fixed_rows() + [gen.row() for _ in range(args.count)]
    lines = []
    for row in rows:
        lines.append(json.dumps({"vars": [[n, to_hex(v)] for n, v in row["vars"]], "text": row["text"],
                                 "repeat": row["repeat"]}))
    proc = subprocess.run([args.driver], input="\n".join(lines) + "\n", capture_output=True, text=True,
                          check=False)
    if proc.returncode != 0:
        print("driver failed (%d): %s" % (proc.returncode, proc.stderr[-4000:]))
        return 1
    outputs = [json.loads(l) for l in proc.stdout.splitlines()]
    if len(outputs) != len(rows):
        print("driver answered %d of %d rows" % (len(outputs), len(rows)))
        return 1

    failures = 0
    stats = {"ok": 0, "error": 0}
    codes = {}
    table = open(args.table, "w") if args.table else None
    for row, line, out in zip(rows, lines, outputs):
        stats["ok" if out["ok"] else "error"] += 1
        if not out["ok"]:
            codes[out["code"]] = codes.get(out["code"], 0) + 1
        problems = compare(row, out)
        if table:
            table.write(json.dumps({"input": json.loads(line), "driver": out, "agree": not problems}) + "\n")
        if problems:
            failures += 1
            if failures <= 20:
                print("MISMATCH %r vars=%r" % (row["text"], row["vars"]))
                for p in problems:
                    print("   ", p)
    if table:
        table.close()
    print("%d rows: %d evaluated, %d failed with codes %s; %d mismatches"
          % (len(rows), stats["ok"], stats["error"], dict(sorted(codes.items())), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
