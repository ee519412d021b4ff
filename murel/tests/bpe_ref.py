"""Reference byte-level BPE: regex pre-tokenizing, byte encoding and rank
merging, written from the algorithm's definition.

argv: input file, output file. Input lines: "V" then a case name, "X" + one
expression (hex UTF-8), "T" + a token (hex), "M" + a merge (hex), "I" when
whole words that are tokens skip merging, "S" + a text (hex) to tokenize.
Output: one line of space-separated ids per text, in input order.

The splitter's classes are written into each expression: \\s and \\S stand for
the White_Space set. Matched and unmatched stretches both become pieces, and
each expression cuts the pieces of the one before.
"""

import sys

import regex

WS = r"\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"


def translate(expr):
    out, in_class, i = [], False, 0
    while i < len(expr):
        ch = expr[i]
        if ch == "\\" and i + 1 < len(expr):
            nxt = expr[i + 1]
            if nxt == "s":
                out.append(WS if in_class else "[" + WS + "]")
            elif nxt == "S":
                out.append("[^" + WS + "]")
            else:
                out.append(expr[i:i + 2])
            i += 2
            continue
        if ch == "[" and not in_class:
            in_class = True
        elif ch == "]" and in_class:
            in_class = False
        out.append(ch)
        i += 1
    return "".join(out)


def byte_map():
    bs = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    m, k = {b: chr(b) for b in bs}, 0
    for b in range(256):
        if b not in m:
            m[b] = chr(256 + k)
            k += 1
    return m


BYTES = byte_map()


def split(text, exprs):
    pieces = [text]
    for e in exprs:
        rx = regex.compile(translate(e))
        out = []
        for p in pieces:
            pos = 0
            for m in rx.finditer(p):
                if m.start() > pos:
                    out.append(p[pos:m.start()])
                if m.end() > m.start():
                    out.append(m.group())
                pos = max(pos, m.end())
            if pos < len(p):
                out.append(p[pos:])
        pieces = out
    return pieces


def bpe(word, ranks):
    syms = list(word)
    while len(syms) > 1:
        best = None
        for i in range(len(syms) - 1):
            r = ranks.get((syms[i], syms[i + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        syms[i:i + 2] = [syms[i] + syms[i + 1]]
    return syms


def main():
    cases, cur = [], None
    for line in open(sys.argv[1], encoding="ascii"):
        tag, val = line[0], line[1:].rstrip("\n")
        if tag == "V":
            cur = {"exprs": [], "tokens": [], "merges": [], "ignore": False, "texts": []}
            cases.append(cur)
            continue
        text = bytes.fromhex(val).decode("utf-8") if tag in "XTMS" else None
        if tag == "X":
            cur["exprs"].append(text)
        elif tag == "T":
            cur["tokens"].append(text)
        elif tag == "M":
            cur["merges"].append(text)
        elif tag == "I":
            cur["ignore"] = True
        elif tag == "S":
            cur["texts"].append(text)
    with open(sys.argv[2], "w") as out:
        for c in cases:
            ids = {t: i for i, t in enumerate(c["tokens"])}
            ranks = {}
            for r, m in enumerate(c["merges"]):
                a, b = m.split(" ", 1)
                ranks.setdefault((a, b), r)
            for text in c["texts"]:
                res = []
                for piece in split(text, c["exprs"]):
                    word = "".join(BYTES[b] for b in piece.encode("utf-8"))
                    if c["ignore"] and word in ids:
                        res.append(ids[word])
                        continue
                    for s in bpe(word, ranks):
                        if s in ids:
                            res.append(ids[s])
                        else:
                            # one-byte texts of the symbol's bytes; only ASCII ones can be tokens
                            res.extend(ids[chr(b)] for b in s.encode("utf-8") if b < 0x80 and chr(b) in ids)
                out.write(" ".join(map(str, res)) + "\n")


main()
