#!/usr/bin/python3
"""Length bounds beside patterns of every kind of atom, and integer bounds,
each written once in one schema and once spread over the parts of an allOf,
for test_json_schema_merges.cpp. The jsonschema package (Draft 2020-12) marks
the values. Prints one JSON array:
[{"schemas": [one, all_of], "outcome": ..., "values": [{"text": ..., "valid": bool}]}].

outcome "takes": both grammars take exactly the valid values; "none": no
candidate is valid and both schemas are refused as meeting no value;
"unbounded": both are refused as a pattern the bounds cannot be put on (a
group or more than one varying item, cut by the bounds).
"""
import json
import sys

import jsonschema

# pattern, then (minLength, maxLength, outcome) with None for an absent bound
# and outcome None where the validator decides (some candidate valid: takes;
# none: none), then candidate strings
PATTERNS = [
    # literals, one of them optional
    ("^abc$", [(3, 3, None), (2, None, None), (4, None, None), (None, 2, None)], ["abc", "ab", "abcd"]),
    ("^ab?$", [(2, None, None), (None, 1, None), (1, 1, None), (2, 2, None), (3, None, None)], ["a", "ab", "abb", ""]),
    # escapes: \xHH, \uHHHH beside a repeat, an escaped metacharacter
    ("^\\x41$", [(1, 1, None), (2, None, None), (None, 0, None)], ["A", "AA", "x41", ""]),
    ("^\\u00e9b*$", [(2, 3, None), (None, 1, None), (3, 3, None)], ["\u00e9", "\u00e9b", "\u00e9bb", "\u00e9bbb", "b"]),
    ("^\\.x{0,2}$", [(2, 2, None), (None, 1, None), (4, None, None)], [".", ".x", ".xx", "ax", ""]),
    ("^a\\nb?$", [(3, None, None), (None, 2, None)], ["a\nb", "a\n", "ab"]),
    # classes and the dot
    ("^[a-z]+$", [(3, 3, None), (None, 2, None), (2, None, None), (None, 0, None), (4, 3, None)], ["", "a", "ab", "abc", "abcd", "aB"]),
    ("^[a-z\\.]{2,4}$", [(3, None, None), (None, 2, None), (3, 3, None), (5, None, None)],
     ["a", "a.", "a.b", "a.b.", "a.b.c", "a!"]),
    ("^.{1,3}x$", [(2, 2, None), (4, None, None), (5, None, None)], ["x", "ax", "abx", "abcx", "abcdx"]),
    ("^[^0-9]?y$", [(2, None, None), (None, 1, None)], ["y", "ay", "1y", "aay"]),
    # counted repeats: closed, open below, open above, exact
    ("^a{2,3}$", [(3, None, None), (None, 2, None), (3, 3, None), (4, None, None)], ["a", "aa", "aaa", "aaaa"]),
    ("^a{,2}b$", [(2, None, None), (None, 1, None), (3, 3, None), (4, None, None)], ["b", "ab", "aab", "aaab"]),
    ("^a{2,}$", [(None, 3, None), (4, 4, None), (None, 1, None)], ["a", "aa", "aaa", "aaaa", "aaaaa"]),
    ("^a{3}$", [(3, 3, None), (None, 2, None), (1, None, None)], ["aa", "aaa", "aaaa"]),
    # groups: kept when the bounds cut nothing, refused as empty when they cut everything
    ("^(ab)+$", [(2, None, None), (None, 1, None), (None, 3, "unbounded"), (4, 4, "unbounded")],
     ["", "ab", "abab", "ababab"]),
    ("^(ab){2}$", [(4, 4, None), (3, None, None), (None, 3, None), (5, None, None), (4, 3, None)], ["ab", "abab", "ababab"]),
    ("^(foo|x)$", [(None, 3, None), (4, None, None), (None, 0, None), (2, None, "unbounded")], ["foo", "x", "fo", ""]),
    ("^(ab)?c$", [(None, 3, None), (1, None, None), (4, None, None), (None, 1, "unbounded")],
     ["c", "abc", "ab", "ababc"]),
    ("^a(bc)?$", [(1, 3, None), (4, None, None), (2, None, "unbounded")], ["a", "abc", "ab", "abcbc"]),
    # two varying items: only bounds that cut nothing or everything
    ("^a+b*$", [(1, None, None), (None, 0, None), (None, 2, "unbounded")], ["a", "ab", "aab", "b", ""]),
    # no pattern: the bounds alone
    (None, [(2, 2, None), (None, 0, None), (1, None, None), (3, 2, None)], ["", "a", "ab", "abc"]),
]

# (bounds of the lower part, bounds of the upper part): one value, empty and open ranges
INTEGERS = [
    ({"minimum": 3}, {"maximum": 3}),
    ({"minimum": -2}, {"maximum": -2}),
    ({"exclusiveMinimum": 2}, {"maximum": 3}),
    ({"minimum": 3}, {"exclusiveMaximum": 4}),
    ({"minimum": 0}, {"maximum": 0}),
    ({"minimum": 5}, {"maximum": 4}),
    ({"exclusiveMinimum": 3}, {"exclusiveMaximum": 4}),
    ({"minimum": 3}, {}),
    ({}, {"maximum": -3}),
    ({"minimum": -10}, {"maximum": 10}),
]


def string_schemas(pattern, lo, hi):
    one = {"type": "string"}
    parts = []
    if pattern is not None:
        one["pattern"] = pattern
        parts.append({"type": "string", "pattern": pattern})
    if lo is not None:
        one["minLength"] = lo
        parts.append({"minLength": lo})
    if hi is not None:
        one["maxLength"] = hi
        parts.append({"type": "string", "maxLength": hi})
    if len(parts) == 1:
        parts.append({"type": "string"})
    return one, {"allOf": parts}


def integer_values(bounds):
    values = {0}
    for b in bounds:
        values.update(b + d for d in range(-2, 3))
    return sorted(values)


def rows():
    for pattern, bound_list, candidates in PATTERNS:
        for lo, hi, outcome in bound_list:
            yield string_schemas(pattern, lo, hi), outcome, candidates
    for lower, upper in INTEGERS:
        one = dict({"type": "integer"}, **lower, **upper)
        parts = [dict({"type": "integer"}, **lower), dict({"type": "integer"}, **upper)]
        yield (one, {"allOf": parts}), None, integer_values(list(lower.values()) + list(upper.values())) + ["3"]


def main():
    out = []
    for (one, all_of), outcome, candidates in rows():
        validator = jsonschema.Draft202012Validator(one)
        values = [{"text": json.dumps(c, ensure_ascii=False), "valid": validator.is_valid(c)} for c in candidates]
        check = jsonschema.Draft202012Validator(all_of)
        if any(check.is_valid(c) != v["valid"] for c, v in zip(candidates, values)):
            sys.exit("the two forms disagree: %s" % json.dumps(one))
        some_valid = any(v["valid"] for v in values)
        if outcome is None:
            outcome = "takes" if some_valid else "none"
        if outcome == "takes" and all(v["valid"] for v in values):
            sys.exit("no candidate is refused: %s" % json.dumps(one))
        if outcome == "unbounded" and not some_valid:
            sys.exit("an unbounded case needs a valid candidate: %s" % json.dumps(one))
        out.append({"schemas": [one, all_of], "outcome": outcome, "values": values})
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
