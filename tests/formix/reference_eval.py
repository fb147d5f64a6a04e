#!/usr/bin/env python3
"""An independent evaluator of the formix expression language, for differential testing.

Written from the language's definition, not from the C++ code: it tokenizes, parses each token
range at its loosest operator, and evaluates the resulting tuples. It reproduces what the C++
evaluator must show to a host: the value, the variables left in the value list (in list order),
and for a failure the exception's type code, value text and start/end positions.

Math errors follow the C library's errno: a call whose result the C library reports through
errno (domain, pole, overflow, and underflow to zero) sets the flag here too. Python's math module
raises ValueError or OverflowError for the first three; underflow to zero is tested explicitly.

Number tokens are converted as the C++ side does it, accumulating in x87 extended precision
(64-bit significand, every step rounded) and rounding to double once at the end.
"""

import math
import sys
from fractions import Fraction

# Exception type codes.
NOT_FOUND, ALREADY_EXISTS, NULL_POINTER, MATH, DIVIDE_BY_ZERO = 2, 3, 4, 5, 6
NO_VALUE_LIST, NO_FUNCTION_LIST, ABORT, EMPTY, UNKNOWN_TOKEN = 7, 8, 9, 10, 11
ARG_COUNT, CONST_ASSIGN, CONST_REFERENCE, SYNTAX, UNMATCHED = 12, 13, 14, 15, 16

MAX_DEPTH = 100  # nesting of region parses beyond which a text is a syntax error


class FormixError(Exception):
    def __init__(self, code, value="", start=None, end=None):
        super().__init__(code, value, start, end)
        self.code, self.value, self.start, self.end = code, value, start, end


# ----------------------------------------------------------------------------------------------
# Numbers


def _round_significand(x, bits):
    """Rounds a Fraction to `bits` significant bits, ties to even (no exponent limits)."""
    if x == 0:
        return Fraction(0)
    sign = -1 if x < 0 else 1
    a = abs(x)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    # 2^e <= a < 2^(e+1)
    scale = Fraction(2) ** (bits - 1 - e)
    m = a * scale
    q, r = divmod(m.numerator, m.denominator)
    twice = 2 * r
    if twice > m.denominator or (twice == m.denominator and q % 2 == 1):
        q += 1
    return sign * Fraction(q) / scale


def _ld(x):
    return _round_significand(x, 64)


def number_value(digits):
    """The value of a number token: digits, optionally '.', digits."""
    value = Fraction(0)
    i = 0
    while i < len(digits) and digits[i].isdigit():
        value = _ld(_ld(value * 10) + int(digits[i]))
        i += 1
    if i < len(digits) and digits[i] == ".":
        i += 1
        divisor = Fraction(1)
        while i < len(digits) and digits[i].isdigit():
            value = _ld(_ld(value * 10) + int(digits[i]))
            divisor = _ld(divisor * 10)
            i += 1
        value = _ld(value / divisor)
    return float(value)  # correctly rounded to double


# ----------------------------------------------------------------------------------------------
# Tokens: (kind, text or value, start, end)

OPERATORS = {"(": "(", ")": ")", "=": "=", "+": "+", "-": "-", "*": "*", "/": "/", "^": "^",
             "&": "&", ",": ",", ";": ";"}
ASCII_LETTERS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
ASCII_DIGITS = set("0123456789")
BLANKS = set(" \t\r\n")


def tokenize(text):
    if len(text) == 0:
        raise FormixError(EMPTY)
    tokens = []
    n = len(text)

    def ch(i):
        return text[i] if i < n else ""

    comment = False
    i = 0
    while i < n:
        c = text[i]
        if c in ("\n", "\r"):
            comment = False
            i += 1
        elif c == "#":
            comment = True
            i += 1
        elif c in OPERATORS:
            if not comment:
                tokens.append((c, None, i, i))
            i += 1
        elif comment:
            i += 1
        elif c == "." or c in ASCII_DIGITS:
            s = i
            while ch(i) in ASCII_DIGITS and ch(i) != "":
                i += 1
            if ch(i) == ".":
                i += 1
                while ch(i) in ASCII_DIGITS and ch(i) != "":
                    i += 1
            tokens.append(("num", number_value(text[s:i]), s, i - 1))
        elif c == "_" or c in ASCII_LETTERS:
            s = i
            while True:
                while ch(i) != "" and (ch(i) == "_" or ch(i) in ASCII_LETTERS or ch(i) in ASCII_DIGITS):
                    i += 1
                if ch(i) == "." and ch(i + 1) != "" and (ch(i + 1) == "_" or ch(i + 1) in ASCII_LETTERS):
                    i += 1
                    continue
                break
            tokens.append(("id", text[s:i], s, i - 1))
        elif c in BLANKS:
            i += 1
        else:
            raise FormixError(UNKNOWN_TOKEN, "", i, i)
    return tokens


# ----------------------------------------------------------------------------------------------
# Functions: name -> (min values, max values, min references, max references); None: no limit

FUNCTIONS = {
    "abs": (1, 1, 0, 0), "mod": (2, 2, 0, 0), "ipart": (1, 1, 0, 0), "fpart": (1, 1, 0, 0),
    "min": (2, None, 0, 0), "max": (2, None, 0, 0), "sqrt": (1, 1, 0, 0), "sin": (1, 1, 0, 0),
    "cos": (1, 1, 0, 0), "tan": (1, 1, 0, 0), "sinh": (1, 1, 0, 0), "cosh": (1, 1, 0, 0),
    "tanh": (1, 1, 0, 0), "asin": (1, 1, 0, 0), "acos": (1, 1, 0, 0), "atan": (1, 1, 0, 0),
    "atan2": (2, 2, 0, 0), "log": (1, 1, 0, 0), "ln": (1, 1, 0, 0), "exp": (1, 1, 0, 0),
    "logn": (2, 2, 0, 0), "ceil": (1, 1, 0, 0), "floor": (1, 1, 0, 0), "rand": (0, 0, 1, 1),
    "random": (2, 2, 1, 1), "randomize": (0, 0, 1, 1), "deg": (1, 1, 0, 0), "rad": (1, 1, 0, 0),
    "rect2pol": (2, 2, 2, 2), "pol2rect": (2, 2, 2, 2), "if": (3, 3, 0, 0), "select": (3, 4, 0, 0),
    "equal": (2, 2, 0, 0), "above": (2, 2, 0, 0), "below": (2, 2, 0, 0), "clip": (3, 3, 0, 0),
    "clamp": (3, 3, 0, 0), "rescale": (5, 5, 0, 0), "poly": (2, None, 0, 0), "and": (2, 2, 0, 0),
    "or": (2, 2, 0, 0), "not": (1, 1, 0, 0),
}

PI = 3.141592653589793


def _odd_integer(y):
    return math.isfinite(y) and y == math.floor(y) and math.fmod(y, 2.0) != 0


def _ieee_result(fn, *args):
    """The value C99 Annex F gives where Python's math module raises instead."""
    x = args[0]
    if fn in (math.log, math.log10):
        return -math.inf if x == 0 else math.nan
    if fn in (math.exp, math.cosh):
        return math.inf
    if fn is math.sinh:
        return math.copysign(math.inf, x)
    if fn is math.pow:
        y = args[1]
        if x == 0:  # pole: zero to a negative power
            return math.copysign(math.inf, x) if _odd_integer(y) else math.inf
        if x < 0 and y != math.floor(y):
            return math.nan
        return -math.inf if x < 0 and _odd_integer(y) else math.inf  # overflow
    return math.nan


class Evaluator:
    """One value list (ordered [name, value, constant] entries) and the default functions."""

    def __init__(self, variables=()):
        self.items = []
        self.index = {}
        for name, value in variables:
            self.add(name, value, False)
        self.add("E", 2.718281828459045, True)
        self.add("PI", PI, True)
        self.errno = 0

    def add(self, name, value, constant):
        if name in self.index:
            raise FormixError(ALREADY_EXISTS, name)
        self.index[name] = len(self.items)
        self.items.append([name, value, constant])

    def slot(self, name):
        if name not in self.index:
            self.add(name, 0.0, False)
        return self.index[name]

    # --- parsing ------------------------------------------------------------------------------

    def parse(self, text):
        self.tokens = tokenize(text)
        if not self.tokens:
            raise FormixError(EMPTY)
        self.depth = 0
        return self.region(0, len(self.tokens) - 1)

    def syntax(self, a, b):
        t = self.tokens
        return FormixError(SYNTAX, "", t[a][2], t[b][3])

    def region(self, first, last):
        if first > last:
            raise FormixError(SYNTAX)
        self.depth += 1
        try:
            if self.depth > MAX_DEPTH:
                raise self.syntax(first, last)
            return self.split(first, last)
        finally:
            self.depth -= 1

    def split(self, first, last):
        t = self.tokens
        level = 0
        opening = closing = assign = sign = None
        infix, product, power = [], [], []
        sequence = False
        for i in range(first, last + 1):
            k = t[i][0]
            if k == "(":
                if level == 0 and opening is None:
                    opening = i
                level += 1
            elif k == ")":
                level -= 1
                if level < 0:
                    raise FormixError(UNMATCHED, "", t[i][2], t[i][3])
                if level == 0 and closing is None:
                    closing = i
            elif level > 0:
                pass
            elif k == "=":
                assign = i if assign is None else assign
            elif k in "+-":
                if i == first or t[i - 1][0] in ("=", "+", "-", "*", "/", "^"):
                    sign = i if sign is None else sign
                else:
                    infix.append(i)
            elif k in "*/":
                product.append(i)
            elif k == "^":
                power.append(i)
            elif k == ";":
                sequence = True
        if level != 0:
            raise FormixError(UNMATCHED, "", t[last][2], t[last][3])

        if sequence:
            return self.sequence(first, last)
        if assign is not None:
            return self.assignment(first, last, assign)
        if infix:
            return self.chain(first, last, infix)
        if product:
            return self.chain(first, last, product)
        if sign == first:
            if t[first][0] == "+":
                return self.region(first + 1, last)
            if first >= last:
                raise self.syntax(first, last)
            return ("neg", self.region(first + 1, last))
        if power:
            return self.chain(first, last, power)
        if sign is not None:
            raise self.syntax(sign, sign)
        if opening == first:
            if closing == last and closing > opening + 1:
                return self.region(opening + 1, closing - 1)
            raise self.syntax(opening, closing)
        if opening == first + 1:
            return self.call(first, opening, closing, last)
        if first == last:
            kind = t[first][0]
            if kind == "id":
                return ("var", self.variable(first))
            if kind == "num":
                return ("num", t[first][1])
            raise self.syntax(first, first)
        raise self.syntax(first, last)

    def variable(self, i):
        return self.slot(self.tokens[i][1])

    def chain(self, first, last, ops):
        """A run of left-associative operators of one level, one region deep: the operators are
        checked from the last one inwards, then the operands parsed from left to right, and the
        tree nested to the left is built from them."""
        end = last
        for at in reversed(ops):
            if not first < at < end:
                raise self.syntax(first, end)
            end = at - 1
        starts = [first] + [at + 1 for at in ops]
        ends = [at - 1 for at in ops] + [last]
        operands = [self.region(a, b) for a, b in zip(starts, ends)]
        node = operands[0]
        for at, right in zip(ops, operands[1:]):
            node = (self.tokens[at][0], node, right)
        return node

    def assignment(self, first, last, at):
        t = self.tokens
        if at != first + 1 or at >= last:
            raise self.syntax(first, last)
        if t[first][0] != "id":
            raise self.syntax(first, first)
        name = t[first][1]
        if name in self.index and self.items[self.index[name]][2]:
            raise FormixError(CONST_ASSIGN, name, t[first][2], t[at][3])
        target = self.slot(name)
        return ("=", target, self.region(at + 1, last))

    def sequence(self, first, last):
        t = self.tokens
        if first >= last:
            raise FormixError(SYNTAX)
        statements = []
        level = 0
        s = first
        for i in range(first, last + 1):
            k = t[i][0]
            if k == "(":
                level += 1
            elif k == ")":
                level -= 1
                if level < 0:
                    raise FormixError(UNMATCHED, "", t[i][2], t[i][3])
            elif k == ";" and level == 0:
                if s >= i:
                    raise FormixError(SYNTAX, "", t[i][2], t[i][3])
                statements.append(self.region(s, i - 1))
                s = i + 1
        if level != 0:
            raise FormixError(UNMATCHED, "", t[last][2], t[last][3])
        if s <= last:
            statements.append(self.region(s, last))
        return ("seq", statements)

    def call(self, first, opening, closing, last):
        t = self.tokens
        if closing != last:
            raise self.syntax(opening, closing)
        if t[first][0] != "id":
            raise self.syntax(first, first)
        name = t[first][1]
        if name not in FUNCTIONS:
            raise FormixError(NOT_FOUND, name, t[first][2], t[first][3])
        values, refs = [], []
        level = 0
        s = opening + 1
        if closing > opening + 1:
            for i in range(opening + 1, closing + 1):
                k = t[i][0]
                if k == "(":
                    level += 1
                    continue
                if k == ")" and i != closing:
                    level -= 1
                    if level < 0:
                        raise FormixError(UNMATCHED, "", t[i][2], t[i][3])
                    continue
                if level != 0 or (k != "," and i != closing):
                    continue
                if i == s:
                    raise FormixError(SYNTAX, "", t[i][2], t[i][3])
                if t[s][0] == "&":
                    if i != s + 2 or t[s + 1][0] != "id":
                        raise FormixError(SYNTAX, "", t[s][2], t[i][3])
                    ref = t[s + 1][1]
                    if ref in self.index and self.items[self.index[ref]][2]:
                        raise FormixError(CONST_REFERENCE, ref, t[s + 1][2], t[s + 1][3])
                    refs.append(self.slot(ref))
                else:
                    values.append(self.region(s, i - 1))
                s = i + 1
        if level != 0:
            raise FormixError(UNMATCHED, "", t[closing][2], t[closing][3])
        lo_v, hi_v, lo_r, hi_r = FUNCTIONS[name]
        nv, nr = len(values), len(refs)
        if nv < lo_v or (hi_v is not None and nv > hi_v) or nr < lo_r or (hi_r is not None and nr > hi_r):
            raise FormixError(ARG_COUNT, name, t[opening][2], t[closing][3])
        return ("call", name, values, refs)

    # --- evaluation ---------------------------------------------------------------------------

    def libm(self, fn, *args):
        """Calls a math function, setting errno as the C library does. On an error the value is
        the C library's IEEE result, since a later function may clear errno and use it."""
        try:
            r = fn(*args)
        except (ValueError, OverflowError):
            self.errno = 1
            return _ieee_result(fn, *args)
        finite = all(math.isfinite(a) for a in args)
        if fn is math.exp and r == 0.0 and finite:
            self.errno = 1  # underflow to zero
        if fn is math.pow and r == 0.0 and finite and args[0] != 0:
            self.errno = 1
        if fn is math.atan2 and r == 0.0 and finite and args[0] != 0:
            self.errno = 1
        return r

    def evaluate(self, node):
        kind = node[0]
        if kind == "num":
            return node[1]
        if kind == "var":
            return self.items[node[1]][1]
        if kind == "=":
            v = self.evaluate(node[2])
            self.items[node[1]][1] = v
            return v
        if kind == "seq":
            v = 0.0
            for s in node[1]:
                v = self.evaluate(s)
            return v
        if kind == "neg":
            return -self.evaluate(node[1])
        if kind == "/":
            d = self.evaluate(node[2])
            if d == 0:
                raise FormixError(DIVIDE_BY_ZERO)
            return self.evaluate(node[1]) / d
        if kind == "^":
            self.errno = 0
            a = self.evaluate(node[1])
            b = self.evaluate(node[2])
            r = self.libm(math.pow, a, b)
            if self.errno:
                raise FormixError(MATH, "^")
            return r
        if kind in "+-*":
            a = self.evaluate(node[1])
            b = self.evaluate(node[2])
            return a + b if kind == "+" else a - b if kind == "-" else a * b
        return self.function(node[1], node[2], node[3])

    def function(self, name, args, refs):
        ev = self.evaluate

        def checked(r):
            if self.errno:
                raise FormixError(MATH, name)
            return r

        unary = {"sqrt": math.sqrt, "sin": math.sin, "cos": math.cos, "tan": math.tan, "sinh": math.sinh,
                 "cosh": math.cosh, "tanh": math.tanh, "asin": math.asin, "acos": math.acos,
                 "atan": math.atan, "log": math.log10, "ln": math.log, "exp": math.exp}
        if name in unary:
            self.errno = 0
            return checked(self.libm(unary[name], ev(args[0])))
        if name == "abs":
            return math.fabs(ev(args[0]))
        if name == "mod":
            self.errno = 0
            a = ev(args[0])
            b = ev(args[1])
            return checked(self.libm(math.fmod, a, b))
        if name in ("ipart", "fpart"):
            frac, whole = math.modf(ev(args[0]))
            return whole if name == "ipart" else frac
        if name in ("min", "max"):
            r = ev(args[0])
            for a in args[1:]:
                v = ev(a)
                if (v < r) if name == "min" else (v > r):
                    r = v
            return r
        if name == "atan2":
            self.errno = 0
            y = ev(args[0])
            x = ev(args[1])
            return checked(self.libm(math.atan2, y, x))
        if name == "logn":
            self.errno = 0
            lb = self.libm(math.log, ev(args[1]))
            if lb == 0:
                raise FormixError(MATH, name)
            lx = self.libm(math.log, ev(args[0]))
            return checked(lx / lb)
        if name in ("ceil", "floor"):
            x = ev(args[0])
            if not math.isfinite(x):
                return x
            r = float(math.ceil(x) if name == "ceil" else math.floor(x))
            return math.copysign(0.0, x) if r == 0 else r
        if name == "rand":
            return self.next_random(refs[0])
        if name == "random":
            a = ev(args[0])
            b = ev(args[1])
            return self.next_random(refs[0]) * (b - a) + a
        if name == "randomize":
            raise RuntimeError("randomize depends on the clock; not part of the comparison")
        if name == "deg":
            return ev(args[0]) * 180.0 / PI
        if name == "rad":
            return ev(args[0]) * PI / 180.0
        if name == "rect2pol":
            self.errno = 0
            x = ev(args[0])
            y = ev(args[1])
            mag = self.libm(math.sqrt, x * x + y * y)
            ang = self.libm(math.atan2, y, x)
            if ang < 0:
                ang += 6.283185307179586
            checked(0)
            self.items[refs[0]][1] = mag
            self.items[refs[1]][1] = ang
            return mag
        if name == "pol2rect":
            self.errno = 0
            r = ev(args[0])
            a = ev(args[1])
            x = r * self.libm(math.cos, a)
            y = r * self.libm(math.sin, a)
            checked(0)
            self.items[refs[0]][1] = x
            self.items[refs[1]][1] = y
            return x
        if name == "if":
            return ev(args[1]) if ev(args[0]) != 0 else ev(args[2])
        if name == "select":
            v = ev(args[0])
            if v < 0:
                return ev(args[1])
            if v == 0:
                return ev(args[2])
            return ev(args[3]) if len(args) == 4 else ev(args[2])
        if name in ("equal", "above", "below"):
            a = ev(args[0])
            b = ev(args[1])
            return 1.0 if (a == b if name == "equal" else a > b if name == "above" else a < b) else 0.0
        if name == "clip":
            v, lo, hi = ev(args[0]), ev(args[1]), ev(args[2])
            return lo if lo > v else hi if v > hi else v
        if name == "clamp":
            v, lo, hi = ev(args[0]), ev(args[1]), ev(args[2])
            if lo == hi:
                return lo
            d = self.libm(math.fmod, v - lo, hi - lo)  # errno stays set for an enclosing test
            return d + hi if d < 0 else d + lo
        if name == "rescale":
            v, a1, b1, a2, b2 = (ev(a) for a in args)
            if b1 - a1 == 0:
                return a2
            return ((v - a1) * (b2 - a2)) / (b1 - a1) + a2
        if name == "poly":
            x = ev(args[0])
            self.errno = 0
            total = 0.0
            n = len(args) - 2
            for c in args[1:]:
                cv = ev(c)
                total += cv * self.libm(math.pow, x, float(n))
                n -= 1
            return checked(total)
        if name == "and":
            if ev(args[0]) == 0:
                return 0.0
            return 1.0 if ev(args[1]) != 0 else 0.0
        if name == "or":
            if ev(args[0]) != 0:
                return 1.0
            return 1.0 if ev(args[1]) != 0 else 0.0
        if name == "not":
            return 1.0 if ev(args[0]) == 0 else 0.0
        raise AssertionError(name)

    def next_random(self, slot):
        v = self.items[slot][1]
        if math.isnan(v) or v >= 2.0 ** 63 or v <= -(2.0 ** 63):
            s = -(2 ** 63)
        else:
            s = int(v)  # truncates toward zero
        s = (s * 214013 + 2531011) & 0xFFFFFFFFFFFFFFFF
        if s >= 2 ** 63:
            s -= 2 ** 64
        self.items[slot][1] = float(s)
        return ((s >> 16) & 0x7FFF) / 32767.0


def run(text, variables=(), repeat=1):
    """Returns (ok, value or (code, value, start, end), [(name, value), ...])."""
    ev = Evaluator(variables)
    try:
        tree = ev.parse(text)
        result = 0.0
        for _ in range(repeat):
            result = ev.evaluate(tree)
        outcome = (True, result)
    except FormixError as e:
        outcome = (False, (e.code, e.value, e.start, e.end))
    return outcome[0], outcome[1], [(n, v) for n, v, _ in ev.items]


def _selftest():
    """The language's documented edge cases, checked against this evaluator alone."""
    values = [
        ("2^3^2", 64), ("-2^2", -4), ("2*-3", -6), ("+5", 5), ("--3", 3), ("8-4-2", 2), ("8/4/2", 1),
        ("a=b=3", 3), (".5", 0.5), ("5.", 5), (".", 0), ("1 # note\n+2", 3), ("(a=2)/(a=4)", 0.5),
        ("(a=2)-(a=4)", -2), ("0^0", 1), ("a=a+1", 1), ("1;2;3", 3), ("1;2;", 2), ("(x=3;x*x)+1", 10),
        ("rand(&s)", 38 / 32767), ("random(5, 10, &s)", 5 + 5 * 38 / 32767), ("log(100)", 2),
        ("ln(E)", 1), ("logn(8, 2)", 3), ("deg(PI)", 180), ("rad(180)", PI), ("ipart(-2.5)", -2),
        ("fpart(-2.5)", -0.5), ("mod(-7, 3)", -1), ("clip(5, 0, 3)", 3), ("clamp(370, 0, 360)", 10),
        ("clamp(-10, 0, 360)", 350), ("clamp(5, 3, 3)", 3), ("rescale(5, 0, 10, 0, 100)", 50),
        ("rescale(5, 2, 2, 7, 9)", 7), ("poly(2, 1, 2, 3)", 11), ("select(1, 10, 20)", 20),
        ("if(0, x = 1, x = 2)", 2), ("min(4, 2, 8)", 2), ("max(4, 2, 8)", 8),
        ("rect2pol(0, -1, &r, &a)", 1), ("pol2rect(2, 0, &x, &y)", 2),
    ]
    failures = [
        ("", EMPTY), ("# only a comment", EMPTY), ("+", SYNTAX), ("-", SYNTAX), ("$", UNKNOWN_TOKEN),
        ("1.2.3", SYNTAX), ("a.5", SYNTAX), ("()", SYNTAX), ("(1)(2)", SYNTAX), ("(1", UNMATCHED),
        ("1)", UNMATCHED), ("nofunc(1)", NOT_FOUND), ("SQRT(4)", NOT_FOUND), ("2 3", SYNTAX),
        ("1/0", DIVIDE_BY_ZERO), ("1/-0", DIVIDE_BY_ZERO), ("PI=3", CONST_ASSIGN), (";1", SYNTAX),
        ("1;;2", SYNTAX), ("sqrt()", ARG_COUNT), ("min(1,,2)", SYNTAX), ("rand(&PI)", CONST_REFERENCE),
        ("rand(&5)", SYNTAX), ("logn(5, 1)", MATH), ("sqrt(-1)", MATH), ("5(3)", SYNTAX), ("5=3", SYNTAX),
        ("(" * 300 + "1" + ")" * 300, SYNTAX),
    ]
    bad = 0
    for text, expected in values:
        ok, value, _ = run(text)
        if not ok or abs(value - expected) > 1e-12 * max(1.0, abs(expected)):
            print("FAIL value", repr(text), ok, value, "expected", expected)
            bad += 1
    for text, code in failures:
        ok, value, _ = run(text)
        if ok or value[0] != code:
            print("FAIL code", repr(text), ok, value, "expected", code)
            bad += 1
    ok, value, items = run("rect2pol(0, -1, &r, &a)")
    if dict(items)["a"] != 4.71238898038469:
        print("FAIL rect2pol angle", dict(items)["a"])
        bad += 1
    print("reference self-test:", "ok" if bad == 0 else "%d failures" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.setrecursionlimit(20000)
    if "--selftest" in sys.argv:
        sys.exit(_selftest())
    for line in sys.stdin:
        print(run(line.rstrip("\n")))
