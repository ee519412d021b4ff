#!/usr/bin/python3
"""Texts for the JSON and Python value parsers of test_peg_values.cpp, each
marked by Python itself: json.loads (no NaN or Infinity, raw control characters
allowed in strings) for JSON, and
ast.literal_eval for Python literals. Prints {"json": [[text, valid], ...],
"python": [[text, valid], ...]}."""
import ast
import json
import random
import sys

JSON_TEXTS = [
    '{"a": [1, -2.5e+3, true, null], "b": "x\\u00e9\\n"}', '[1 , 2]', '[1, 2]', '{}', '[]', '{ }', '[ ]',
    '"plain"', '"esc \\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9"', '"bad \\x41"', '"raw\nline"', '"tab\there"',
    '"unterminated', '"\u00e9\u20ac\U0001F600"', '0', '-0', '0.0', '1E-7', '1e+10', '01', '1.', '.5', '+1', '1e',
    '-', '--1', '1.5e3.2', 'true', 'false', 'null', 'nul', 'True', '[1,]', '[,1]', '{"a":1,}', '{"a" 1}',
    '{"a":1 "b":2}', '{1:2}', "{'a':1}", '[1 2]', '[[[]]]', '{"a":{"b":{"c":[{}]}}}', '"\\ud83d\\ude00"',
    '123456789012345678901234567890', '-12.5E-0005', '[true,false,null]', '"a" ', ' 1', '[1]]', 'NaN', 'Infinity',
]

PYTHON_TEXTS = [
    "[1, 2]", "{'a': 1, \"b\": [True, False, None]}", "'it\\'s'", "\"say \\\"hi\\\"\"", "'say \\\"hi\\\"'",
    "None", "True", "False", "{'k': {'n': [1, -2.5, 'x']}}", "[]", "{}", "-0", "1e5", "'\\u00e9'",
    "[1 , 2]", "{'a' : 1}", "[1,2]", "['a','b']", "(1, 2)", "[1, 2,]", "{1, 2}", "0x10", "1_000", "'a' 'b'",
    "'unterminated", "true", "null", "[None, [None, [None]]]",
]


def json_valid(text):
    try:
        # strict=False: raw control characters inside strings are accepted, as the parser does
        json.loads(text, strict=False, parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))
        return text == text.strip()
    except ValueError:
        return False


def python_valid(text):
    try:
        ast.literal_eval(text)
        return True
    except (ValueError, SyntaxError):
        return False


def random_json(rng, depth=0):
    k = rng.randrange(7 if depth < 4 else 4)
    if k == 0:
        return rng.choice([0, -3, 17, 2.5, -0.125, 1e21])
    if k == 1:
        return rng.choice(["", "a", "q\"uote", "back\\slash", "\u00e9", "tab\t", "new\nline"])
    if k == 2:
        return rng.choice([True, False])
    if k == 3:
        return None
    if k in (4, 5):
        return [random_json(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(["a", "b", "k\u00e9"]): random_json(rng, depth + 1) for _ in range(rng.randrange(3))}


def main():
    rng = random.Random(45)
    texts = list(JSON_TEXTS)
    for _ in range(150):
        v = random_json(rng)
        text = json.dumps(v, ensure_ascii=rng.random() < 0.5, separators=rng.choice([(",", ":"), (", ", ": ")]))
        texts.append(text)
        if len(text) > 2:
            cut = rng.randrange(1, len(text))
            texts.append(text[:cut] + rng.choice(["", ",", "]", "}", "\"", " "]) + text[cut:])
    out = {"json": [[t, json_valid(t)] for t in texts], "python": [[t, python_valid(t)] for t in PYTHON_TEXTS]}
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
