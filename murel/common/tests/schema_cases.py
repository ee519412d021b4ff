#!/usr/bin/python3
"""Schemas with instance texts, each marked valid or invalid by the jsonschema
package (Draft 2020-12), for test_json_schema_table.cpp. Prints one JSON array:
[{"schema": ..., "instances": [{"text": ..., "valid": bool, "exact": bool}]}].

"exact" instances are written in the generated grammars' own style (member
order, spacing), so the grammar must accept exactly the valid ones; the others
are valid spellings a grammar may refuse (it must still refuse the invalid).
"""
import json
import sys

import jsonschema


class Raw:
    """An instance given as text, not as a Python value."""

    def __init__(self, text):
        self.text = text


class Loose:
    """A valid instance the grammar may refuse (another order or spelling)."""

    def __init__(self, value):
        self.value = value


def text_of(value):
    if isinstance(value, Raw):
        return value.text
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def is_valid(validator, text):
    try:
        value = json.loads(text, parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))
    except ValueError:
        return False
    return validator.is_valid(value)


def around(*bounds):
    """Integers next to the bounds and at the powers of ten."""
    values = {0}
    for b in bounds:
        values.update(b + d for d in range(-2, 3))
    for k in range(6):
        values.update({10 ** k - 1, 10 ** k, 10 ** k + 1, -(10 ** k) + 1, -(10 ** k), -(10 ** k) - 1})
    return sorted(values)


CASES = [
    # types
    ({"type": "string"}, ["abc", "", 'a"b', "\\", "\u00e9\u20ac", "a\u0001", Raw('"\\u0041"'), Raw('"a\nb"'),
                          Raw('"a\\qb"'), Raw('"a"b"'), Raw('"abc'), 1, None]),
    ({"type": "integer"}, [0, -5, 123456, -9999999999999999, 1.5, "1", Raw("01"), Raw("-"), Raw("+1"), Loose(1.0)]),
    ({"type": "number"}, [1.5, -0.25, 0, 100000.0, Raw("1e5"), Raw("-2.5E-3"), Raw("1."), Raw(".5"), Raw("01.5"),
                          "x", None]),
    ({"type": "boolean"}, [True, False, 0, Raw("tru"), "true"]),
    ({"type": "null"}, [None, 0, False]),
    ({}, [{"a": [1, {"b": None}]}, [], "x", 1.5, None, Raw('{"a":1,}'), Raw("[1 2]")]),
    ({"type": ["string", "null"]}, ["a", None, 1, []]),
    # enum and const
    ({"enum": ["a", 1, None]}, ["a", 1, None, "b", 2, Loose(Raw('"a" '))]),
    ({"const": {"k": [1, 2]}}, [{"k": [1, 2]}, {"k": [1]}, {"k": [1, 2], "j": 0}, Loose(Raw('{"k": [1, 2]}'))]),
    # properties, required, additionalProperties
    ({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}, "required": ["a"],
      "additionalProperties": False},
     [{"a": "x"}, {"a": "x", "b": 1}, {"b": 1}, {"a": 1}, {"a": "x", "c": 1}, {}, Raw('{"a":"x", "b":1}'),
      Raw('{ "a" : "x" }'), Raw('{"a":"x",}'), Loose({"b": 1, "a": "x"}), Loose(Raw('{"\\u0061":"x"}'))]),
    ({"properties": {"a": {"type": "string"}}, "additionalProperties": {"type": "number"}},
     [{}, {"a": "x"}, {"a": "x", "z": 1.5}, {"z": 2}, {"z": "s"}, {"a": "x", "z": "s"}, {"ab": 1}, {"": 1},
      {"a\"": 2}, Raw('{"\\u0061":1}'), Raw('{"a\\u0022":"s"}'), Loose(Raw('{"\\u0061":"x"}'))]),
    # the names other members may have: every name but the declared ones, prefixes and the empty name included
    ({"properties": {"": {"type": "integer"}}, "additionalProperties": {"type": "integer"}},
     [{"a": 1}, {"": 1}, {"": 1, "a": 2}, {"a": "x"}, {"": "x"}, {}]),
    ({"properties": {"ab": {"type": "integer"}, "b": {"type": "integer"}}, "additionalProperties": {"type": "string"}},
     [{"a": "x"}, {"abc": "x"}, {"": "x"}, {"ab": 1}, {"ab": "x"}, {"b": "x"}, {"bc": "x"}, {"ba": 1}, {"a": 1}]),
    ({"properties": {"a": {"type": "integer"}, "": {"type": "integer"}}, "additionalProperties": {"type": "string"}},
     [{"b": "x"}, {"aa": "x"}, {"": "x"}, {"a": "x"}, {"a": 2, "": 1, "z": "x"}]),
    ({"type": "object"}, [{}, {"x": [1]}, [], "x"]),
    ({"type": "object", "additionalProperties": {"type": "integer"}}, [{}, {"k": 1, "j": 2}, {"k": "v"}]),
    ({"properties": {"": {"type": "integer"}, "x": {"type": "string"}}, "required": [""],
      "additionalProperties": False},
     [{"": 1}, {"": 1, "x": "s"}, {"": "a"}, {"x": "s"}]),
    # allOf, anyOf, oneOf
    ({"allOf": [{"properties": {"a": {"type": "string"}}, "required": ["a"]},
                {"properties": {"b": {"type": "integer"}}, "required": ["b"]}]},
     [{"a": "x", "b": 1}, {"a": "x"}, {"b": 1}, {"a": 1, "b": 1}, Loose({"a": "x", "b": 1, "c": 2})]),
    ({"allOf": [{"type": "integer", "minimum": 0}, {"type": "integer", "maximum": 10}]}, [0, 10, 11, -1, 5, "5"]),
    ({"allOf": [{"enum": ["b", "a", "c"]}, {"enum": ["a", "b"]}]}, ["a", "b", "c"]),
    ({"anyOf": [{"type": "string", "maxLength": 2}, {"type": "integer", "minimum": 5}]},
     ["ab", "abc", 5, 4, None]),
    ({"oneOf": [{"type": "boolean"}, {"type": "array", "items": {"type": "integer"}}]},
     [True, [1, 2], [], ["a"], 1]),
    # items and prefixItems
    ({"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 3},
     [[1], [1, 2, 3], [], [1, 2, 3, 4], ["a"], Raw("[1, 2]"), Raw("[ 1 ]"), Raw("[1,]"), Raw("[,1]")]),
    ({"type": "array", "items": {"type": "string"}, "maxItems": 1}, [[], ["a"], ["a", "b"]]),
    ({"type": "array", "items": {"type": "integer"}, "maxItems": 0}, [[], [1]]),
    ({"type": "array", "items": {"type": "integer"}, "minItems": 2, "maxItems": 2}, [[1, 2], [1], [1, 2, 3]]),
    ({"prefixItems": [{"type": "string"}, {"type": "number"}]},
     [["a", 1], [1, "a"], ["a", "b"], Loose(["a"]), Loose(["a", 1, 2])]),
    ({"type": "array"}, [[], [1, "a", None], {}]),
    # lengths
    ({"type": "string", "minLength": 2, "maxLength": 3},
     ["ab", "abc", "a", "abcd", "\u00e9\u00e9", "\U0001F600\U0001F600", Raw('"\\n\\t"'), Raw('"\\u0041b"')]),
    ({"type": "string", "maxLength": 0}, ["", "a"]),
    # patterns
    ({"type": "string", "pattern": "^[a-z]+-[0-9]{2,3}$"}, ["ab-12", "ab-123", "ab-1234", "-12", "Ab-12"]),
    ({"type": "string", "pattern": "^(foo|bar)baz?$"}, ["foo", "barba", "barbaz", "foobazz", "baz"]),
    ({"type": "string", "pattern": '^a"b$'}, ['a"b', "ab", Raw('"a"b"')]),
    ({"type": "string", "pattern": "^\\\\.$"}, ["\\x", "\\", "x"]),
    ({"type": "string", "pattern": '^[^"]*$'}, ["abc", 'a"b', "", "a\\b", "a\nb"]),
    ({"type": "string", "pattern": "^.{2}$"}, ["ab", 'a"', "a\\", "a\n", "a"]),
    ({"type": "string", "pattern": "^\u00e9+x?$"}, ["\u00e9\u00e9", "\u00e9x", "e", "x"]),
    ({"type": "string", "pattern": "^[\\x20-\\x7E]{1,4}$"}, ["ab c", "a\u00e9", "", "abcde", 'a"']),
    # escaped metacharacters inside a class are those characters, as outside one
    ({"type": "string", "pattern": "^[a-z\\.]+$"}, ["a.b", "ab", ".", "a!b", "a\\b", "aXb", ""]),
    ({"type": "string", "pattern": "^[a-zA-Z0-9\\.\\-_]+$"}, ["my-name_1.0", "-", "a-b.c", "a b", "a/b", "a\\b", "a,b", "a!b"]),
    ({"type": "string", "pattern": "^[\\|\\^\\(\\)\\$\\{\\}\\*\\+\\?\\[\\]]$"},
     ["|", "^", "(", ")", "$", "{", "}", "*", "+", "?", "[", "]", "a", "\\", ".", "||"]),
    ({"type": "string", "pattern": "^[\\^a]$"}, ["^", "a", "b"]),
    ({"type": "string", "pattern": "^[^\\.\\|]+$"}, ["ab", "a.b", "a|b", "a\\b"]),
    ({"type": "string", "pattern": "^[\\(-\\+]$"}, ["(", ")", "*", "+", "'", ","]),
    # repetitions of groups that may match nothing
    ({"type": "string", "pattern": "^(a*)*b$"}, ["b", "ab", "aaab", "a", "ba", ""]),
    ({"type": "string", "pattern": "^(a?)+b$"}, ["b", "ab", "aaab", "a", "bb"]),
    ({"type": "string", "pattern": "^((a|b?)*c)*$"}, ["", "c", "abcc", "bbc", "ab", "cd"]),
    ({"type": "string", "pattern": "^([0-9]*,?)*$"}, ["", "12,3", ",,", "1,a", "12,,3,", "a"]),
    # repeated groups
    ({"type": "string", "pattern": "^(a+)*b$"}, ["b", "ab", "aaab", "a", "ba", ""]),
    ({"type": "string", "pattern": "^(a|aa)+b$"}, ["ab", "aaab", "b", "a", "bb"]),
    ({"type": "string", "pattern": "^((a|b)*c)*$"}, ["", "c", "abcc", "bbc", "ab", "cd"]),
    # $ref and $defs
    ({"$defs": {"pos": {"type": "integer", "minimum": 1}}, "type": "object",
      "properties": {"x": {"$ref": "#/$defs/pos"}}, "required": ["x"], "additionalProperties": False},
     [{"x": 1}, {"x": 0}, {"x": "1"}, {}]),
    ({"$ref": "#/$defs/node", "$defs": {"node": {
        "type": "object", "properties": {"v": {"type": "integer"}, "kids": {"type": "array",
                                                                            "items": {"$ref": "#/$defs/node"}}},
        "required": ["v"], "additionalProperties": False}}},
     [{"v": 1}, {"v": 1, "kids": [{"v": 2, "kids": []}]}, {"v": 1, "kids": [{}]}, {"kids": []}]),
]

INTEGER_BOUNDS = [
    {"minimum": 0}, {"minimum": 1}, {"minimum": 7}, {"minimum": 10}, {"minimum": 25}, {"minimum": 100},
    {"minimum": 105}, {"minimum": 2005}, {"minimum": 115}, {"minimum": -1}, {"minimum": -100},
    {"exclusiveMinimum": 9}, {"minimum": 1.5}, {"exclusiveMinimum": -0.5},
    {"maximum": 0}, {"maximum": 10}, {"maximum": -1}, {"maximum": -100}, {"maximum": -105},
    {"exclusiveMaximum": 10.5}, {"exclusiveMaximum": -10},
    {"minimum": -10, "maximum": 10}, {"minimum": 1, "maximum": 100}, {"minimum": -10, "maximum": -1},
    {"minimum": 42, "maximum": 42}, {"minimum": 99, "maximum": 1001}, {"minimum": -1005, "maximum": -95},
    {"minimum": 1000000000000000, "maximum": 1000000000000099},
]
for bounds in INTEGER_BOUNDS:
    schema = dict({"type": "integer"}, **bounds)
    numbers = [b for b in bounds.values()]
    CASES.append((schema, around(*[int(b) for b in numbers]) + [Raw("-01"), Raw("00")]))


def main():
    out = []
    for schema, instances in CASES:
        validator = jsonschema.Draft202012Validator(schema)
        rows = []
        for inst in instances:
            exact = not isinstance(inst, Loose)
            value = inst.value if isinstance(inst, Loose) else inst
            text = text_of(value)
            valid = is_valid(validator, text)
            if not exact and not valid:
                sys.exit("a loose instance must be valid: %s against %s" % (text, json.dumps(schema)))
            rows.append({"text": text, "valid": valid, "exact": exact})
        out.append({"schema": schema, "instances": rows})
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
