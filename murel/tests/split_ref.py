"""Reference pre-tokenizer splitting with the `regex` module.

Input (JSON): {"lists": [[expr, ...], ...], "texts": [text, ...]}. Output: one
line per (list, text) pair, lists outer, holding the piece lengths in code
points. Expressions are applied as the splitter does: each cuts the pieces of
the previous ones, matched and unmatched stretches both kept.

The splitter's own class semantics are written into each expression first:
\\s is the White_Space set, \\d and \\w are ASCII, the letter sub-classes are one
class, and $ means the end of the piece. Expressions without category classes
see every code point as its low 16 bits, with wider white space as U+000B.
"""

import json
import sys

import regex

WS = r"\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
WHITESPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000] +
                 list(range(0x2000, 0x200B)))
CATEGORY_CLASSES = [r"\p{N}", r"\p{L}", r"\p{P}", r"\p{M}", r"\p{S}", r"\p{Lu}", r"\p{Ll}", r"\p{Lt}", r"\p{Lm}",
                    r"\p{Lo}"]


def translate(expr):
    out = []
    in_class = False
    i = 0
    while i < len(expr):
        ch = expr[i]
        if ch == "\\" and i + 1 < len(expr):
            nxt = expr[i + 1]
            if nxt == "s":
                out.append(WS if in_class else "[" + WS + "]")
            elif nxt == "S":
                assert not in_class
                out.append("[^" + WS + "]")
            elif nxt == "d":
                out.append("0-9" if in_class else "[0-9]")
            elif nxt == "w":
                out.append("A-Za-z0-9_" if in_class else "[A-Za-z0-9_]")
            elif nxt == "p" and expr[i + 2:i + 5] in ("{Lu", "{Ll", "{Lt", "{Lm", "{Lo"):
                out.append(r"\p{L}")
                i += 6
                continue
            else:
                out.append(expr[i:i + 2])
            i += 2
            continue
        if ch == "[" and not in_class:
            in_class = True
        elif ch == "]" and in_class:
            in_class = False
        elif ch == "$" and not in_class:
            ch = r"\Z"
        out.append(ch)
        i += 1
    return "".join(out)


def wide(text):
    out = []
    for ch in text:
        c = ord(ch) & 0xFFFF
        out.append("\x0b" if c > 0x7F and c in WHITESPACE else chr(c))
    return "".join(out)


def split(text, exprs):
    offsets = [len(text)]
    for expr in exprs:
        collapsed = any(k in expr for k in CATEGORY_CLASSES)
        pat = translate(expr)
        if not collapsed:
            pat = "".join(chr(ord(c) & 0xFFFF) for c in pat)
        target = text if collapsed else wide(text)
        rx = regex.compile(pat)
        new = []
        start = 0
        for n in offsets:
            sub = target[start:start + n]
            cursor = 0
            for m in rx.finditer(sub):
                p, e = m.span()
                if p > cursor:
                    new.append(p - cursor)
                new.append(e - p)
                cursor = e
            if cursor < n:
                new.append(n - cursor)
            start += n
        offsets = new
    return offsets


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    with open(sys.argv[2], "w") as f:
        for exprs in data["lists"]:
            for text in data["texts"]:
                f.write(" ".join(str(n) for n in split(text, exprs)) + "\n")


if __name__ == "__main__":
    main()
