#!/usr/bin/python3
"""allOf merges, pattern lengths, references and the README's schema subset:
schemas with values, each marked by the jsonschema package (Draft 2020-12, or
the draft a meta-schema names),
for test_json_schema_merges.cpp. Prints one JSON array:
[{"schema": ..., "values": [{"text": ..., "takes": bool}]}].

A plain value must be taken exactly when it is valid. Lenient and Strict
values are where the README says the grammar departs from the schema: a
Lenient value is invalid and taken, a Strict one valid and refused; the
generator checks that the validator still says so.
"""
import json
import sys

import jsonschema


class Lenient:
    def __init__(self, value):
        self.value = value


class Strict:
    def __init__(self, value):
        self.value = value


class Raw:
    """A value given as its JSON text, white space included."""

    def __init__(self, text):
        self.text = text


CONTENT = {"type": "object", "additionalProperties": {"type": "object"}}
EXAMPLE_XOR_EXAMPLES = {"description": "Example and examples are mutually exclusive",
                        "not": {"required": ["example", "examples"]}}
SCHEMA_XOR_CONTENT = {
    "description": "Schema and content are mutually exclusive, at least one is required",
    "not": {"required": ["schema", "content"]},
    "oneOf": [{"required": ["schema"]},
              {"required": ["content"], "description": "Some properties are not allowed if content is present",
               "allOf": [{"not": {"required": ["style"]}}, {"not": {"required": ["explode"]}},
                         {"not": {"required": ["example"]}}, {"not": {"required": ["examples"]}}]}]}


def described(parts):
    """A model with members, no other members but extensions, and parts that only describe or choose."""
    return {"type": "object", "properties": {"description": {"type": "string"}, "style": {"enum": ["simple"]},
                                             "schema": {"type": "object"}, "content": CONTENT},
            "patternProperties": {"^x-": {}}, "additionalProperties": False, "allOf": parts}


CASES = [
    # a part of alternatives beside string parts, at the root and as a member
    ({"allOf": [{"type": "string"}, {"oneOf": [{"const": "a"}, {"const": "b"}]}]}, ["a", "b", "zzz", "", 1, None]),
    ({"type": "object", "properties": {"m": {"allOf": [{"type": "string"}, {"oneOf": [{"const": "a"}, {"const": "b"}]}]}}},
     [{"m": "a"}, {"m": "b"}, {"m": "zzz"}, {}, {"m": 1}]),
    ({"allOf": [{"type": "string", "maxLength": 3}, {"anyOf": [{"type": "string", "minLength": 2}, {"const": "x"},
                                                             {"type": "null"}, {"const": "long"}]}]},
     ["x", "y", "ab", "abc", "abcd", "long", None, ""]),
    # beside integer parts, and two parts of alternatives
    ({"allOf": [{"type": "integer", "minimum": 0, "maximum": 10},
                {"anyOf": [{"type": "integer", "maximum": 3}, {"type": "integer", "minimum": 8}]}]},
     [-1, 0, 3, 4, 7, 8, 10, 11, "3"]),
    # a combination whose bounds leave one integer
    ({"allOf": [{"type": "integer", "minimum": 0, "maximum": 10},
                {"anyOf": [{"type": "integer", "maximum": 0}, {"type": "integer", "minimum": 8}]}]},
     [-1, 0, 1, 7, 8, 10, 11]),
    ({"allOf": [{"type": "integer", "maximum": 100},
                {"anyOf": [{"type": "integer", "maximum": 10}, {"type": "integer", "minimum": 50}]},
                {"anyOf": [{"type": "integer", "minimum": 5}, {"type": "string"}]}]},
     [4, 5, 10, 11, 49, 50, 100, 101, "a"]),
    # a type list with a pattern and a bound: its other type admits nothing here
    ({"allOf": [{"type": ["string", "null"]}, {"type": "string", "pattern": "^[a-z]+$"}, {"maxLength": 3}]},
     ["ab", "abc", "abcd", "", "A", None]),
    # parts of alternatives reached through references, nested allOf among them
    ({"$defs": {"short": {"anyOf": [{"type": "string", "maxLength": 1}, {"type": "integer", "minimum": 0}]},
                "named": {"allOf": [{"type": "string"}, {"$ref": "#/$defs/short"}]}},
      "allOf": [{"$ref": "#/$defs/named"}, {"$ref": "#/$defs/short"}]},
     ["a", "", "ab", 0, None]),
    # object alternatives beside parts that admit no object: only the others count
    ({"allOf": [{"type": "string", "maxLength": 2},
                {"anyOf": [{"type": "string"}, {"type": "object", "properties": {"c": {"type": "integer"}}}]}]},
     ["ab", "abc", {"c": 1}]),
    ({"$defs": {"small": {"anyOf": [{"type": "integer", "maximum": 3},
                                    {"type": "object", "properties": {"c": {"type": "integer"}}}]}},
      "allOf": [{"type": "integer", "minimum": 0}, {"anyOf": [{"$ref": "#/$defs/small"}, {"type": "integer", "minimum": 10}]}]},
     [0, 3, 5, 10, -1, {"c": 1}]),
    ({"$defs": {"o": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}},
      "allOf": [{"type": "null"}, {"anyOf": [{"$ref": "#/$defs/o"}, {"type": "null"}]}]},
     [None, {"a": 1}]),
    # an alternative that cannot be judged here before one that settles the value
    ({"allOf": [{"enum": ["x", None, 1]},
                {"anyOf": [{"anyOf": [{"type": "string", "pattern": "^a.$"}, {"const": "x"}]}, {"type": "null"}]}]},
     ["x", None, 1, "ab", "y"]),
    # parts that only require members declared beside the allOf or in another part
    ({"type": "object", "properties": {"c": {"type": "integer"}}, "allOf": [{"required": ["c"]}]},
     [{"c": 1}, {}, {"c": "x"}]),
    ({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}},
      "allOf": [{"required": ["a"]}, {"description": "d"}]},
     [{"a": "x"}, {"a": "x", "b": 1}, {"b": 1}, {}]),
    ({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}, "required": ["a"],
      "additionalProperties": {"type": "boolean"}, "allOf": [{"required": ["b"]}]},
     [{"a": "x", "b": 1}, {"a": "x"}, {"b": 1}, {"a": "x", "b": 1, "z": True}, {"a": "x", "b": 1, "z": 1}]),
    ({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}, "required": ["a"],
      "allOf": [{"type": "object", "required": ["b"]}]},
     [{"a": "x", "b": 1}, {"a": "x"}, {"b": 1}]),
    # a bound at a pattern's own characters, and lengths beside a pattern in one schema
    ({"type": "string", "pattern": "^ab*c$", "maxLength": 2}, ["ac", "abc", "a", ""]),
    ({"allOf": [{"type": "string", "pattern": "^ab*c$"}, {"maxLength": 3}]}, ["ac", "abc", "abbc"]),
    ({"type": "string", "pattern": "^[a-z]+$", "maxLength": 3}, ["a", "abc", "abcd", "", "aB"]),
    ({"type": "string", "pattern": "^[a-z]+$", "minLength": 2}, ["a", "ab", "abcdef"]),
    ({"type": "string", "pattern": "^(foo|bar)$", "maxLength": 5}, ["foo", "bar", "fo", "foobar"]),
    ({"allOf": [{"type": "string", "pattern": "^(foo|x)$"}, {"maxLength": 3}]}, ["foo", "x", "fox"]),
    # a pattern the converter does not read is any string of the bounds beside it
    ({"type": "string", "pattern": "^\\d+$", "maxLength": 2}, ["12", "123", Lenient("ab")]),
    # also when the escape it does not read is inside a class, which counts as one character
    ({"type": "string", "pattern": "^[\\w]$", "minLength": 1, "maxLength": 1}, ["a", Lenient("!"), "", "ab"]),
    ({"allOf": [{"type": "string", "pattern": "^[\\w]$"}, {"minLength": 1}, {"type": "string", "maxLength": 1}]},
     ["a", Lenient("!"), "", "ab"]),
    ({"type": "string", "pattern": "^[\\w-]+$", "maxLength": 2}, ["a-", Lenient("!"), "abc"]),
    ({"allOf": [{"type": "string", "pattern": "^[\\w-]+$"}, {"type": "string", "maxLength": 2}]},
     ["a-", Lenient("!"), "abc"]),
    ({"type": "string", "pattern": "^(a)\\1$", "minLength": 2}, ["aa", Lenient("ab"), "a"]),
    # an OpenAPI 3.0 model whose allOf reaches choices through references, and the same written in place
    ({"definitions": {"ExampleXORExamples": EXAMPLE_XOR_EXAMPLES, "SchemaXORContent": SCHEMA_XOR_CONTENT,
                      "Header": described([{"$ref": "#/definitions/ExampleXORExamples"},
                                           {"$ref": "#/definitions/SchemaXORContent"}])},
      "$ref": "#/definitions/Header"},
     [{"schema": {}}, {"description": "d", "schema": {"type": "string"}}, {"content": {"a": {}}},
      {"style": "simple", "schema": {}}, {"description": 1, "schema": {}}, {"schema": {}, "other": 1},
      {"style": "form", "schema": {}}, Lenient({}), Lenient({"schema": {}, "content": {}}),
      Strict({"schema": {}, "x-extension": 1})]),
    (described([EXAMPLE_XOR_EXAMPLES, SCHEMA_XOR_CONTENT]),
     [{"schema": {}}, {"content": {"a": {}}}, {"description": 1, "schema": {}}, {"schema": {}, "other": 1},
      Lenient({})]),
    # references: pointer escapes, URI escapes and the whole document
    ({"definitions": {"a/b": {"type": "integer"}, "a~1b": {"type": "string"}}, "$ref": "#/definitions/a~1b"},
     [1, "s"]),
    ({"definitions": {"a~b": {"type": "integer"}}, "$ref": "#/definitions/a~0b"}, [1, "s"]),
    ({"definitions": {"Record<string,unknown>": {"type": "object", "additionalProperties": {"type": "integer"}}},
      "$ref": "#/definitions/Record%3Cstring%2Cunknown%3E"},
     [{"k": 1}, {"k": "v"}, {}]),
    ({"type": "object", "properties": {"v": {"type": "integer"}, "next": {"$ref": "#"}}, "required": ["v"]},
     [{"v": 1}, {"v": 1, "next": {"v": 2}}, {"v": 1, "next": {"v": 2, "next": {"v": 3}}}, {"v": 1, "next": {}},
      {"v": 1, "next": {"v": "x"}}]),
    ({"definitions": {"list": {"type": "array", "items": {"$ref": "#"}}},
      "anyOf": [{"type": "integer"}, {"$ref": "#/definitions/list"}]},
     [1, [], [1, [2, [3]]], ["a"], [1, ["a"]]]),
    # meta-schemas, which refer to the whole document ("$ref": "#")
    (jsonschema.Draft7Validator.META_SCHEMA,
     [{}, True, {"type": "string"}, {"type": ["string", "null"]}, {"items": {"type": "integer"}},
      {"properties": {"a": {"$ref": "#/definitions/x"}}}, {"not": {"maxLength": 2}}, {"type": 5}, {"minLength": -1},
      {"items": [{"type": 5}]}, {"title": 1}, 5, "x", Lenient({"required": ["a", "a"]})]),
    (jsonschema.Draft6Validator.META_SCHEMA, [{"allOf": [{"type": "object"}]}, {"allOf": []}, {"anyOf": [3]}]),
    # the README's subset: what is not read, and where the grammar is stricter
    ({"$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s", "maxLength": 1}, ["a", Lenient("abc"), 1]),
    ({"anyOf": [{"type": "string"}], "maxLength": 1}, ["a", Lenient("abc")]),
    ({"enum": ["a", "abc"], "maxLength": 1}, ["a", Lenient("abc"), "b"]),
    ({"oneOf": [{"type": "integer"}, {"type": "number"}]}, [1.5, Lenient(1), "x"]),
    ({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["b"]}, [Lenient({"a": 1})]),
    ({"type": "object", "properties": {"a": {"type": "integer"}}}, [{"a": 1}, {}, Strict({"a": 1, "b": 2})]),
    ({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}},
     [{"a": 1, "b": 2}, Strict({"b": 2, "a": 1})]),
    # required members first, each group in the order properties declares them
    ({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}, "c": {"type": "integer"},
                                       "d": {"type": "integer"}}, "required": ["d", "b"]},
     [{"b": 2, "d": 4}, {"b": 2, "d": 4, "a": 1, "c": 3}, {"b": 2, "d": 4, "c": 3}, {"b": 2}, Strict({"d": 4, "b": 2}),
      Strict({"a": 1, "b": 2, "c": 3, "d": 4}), Strict({"b": 2, "a": 1, "d": 4}), Strict({"b": 2, "d": 4, "c": 3, "a": 1})]),
    ({"properties": {"a": {}, "b": {}}, "required": ["b"]}, [{"b": 2, "a": 1}, Strict({"a": 1, "b": 2})]),
    ({"properties": {"a": {}}}, [Raw('{"a":1}'), Strict(Raw('{"\\u0061":1}'))]),
    ({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": {"type": "integer"}},
     [{"a": 1, "k": 2}, {"k": 2}, Strict({"k": 2, "a": 1})]),
    ({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
      "allOf": [{"required": ["b"]}]},
     [{"b": 2, "a": 1}, {"b": 2}, Strict({"a": 1, "b": 2})]),
    # numbers of more than 16 digits, in the integral part, the fraction or the exponent
    ({"type": "number"}, [1234567890123456, 0.1234567890123456, 1e16, Strict(12345678901234567),
                          Strict(0.30000000000000004), Raw("1e1234567890123456"), Strict(Raw("1e12345678901234567"))]),
    ({"type": "integer"}, [-1234567890123456, Strict(-12345678901234567), Strict(12345678901234567)]),
    ({}, [[0.5, 1234567890123456], Strict([12345678901234567]), Strict({"a": 0.30000000000000004})]),
    ({"type": "integer", "minimum": 0, "maximum": 100000000000000000},
     [100000000000000000, 99999999999999999, 5, -1, 100000000000000001]),
    ({"type": "integer", "minimum": 12345678901234567}, [12345678901234567, 123456789012345678, 12345678901234566]),
    # an exponent without leading zeros; an integer without fraction or exponent
    ({"type": "number"}, [Raw("1e5"), Raw("1E+5"), Raw("1e-0"), Strict(Raw("1e05")), Strict(Raw("1E+05")), Strict(Raw("0.5e-00"))]),
    ({"type": "integer"}, [Raw("1"), Strict(Raw("1.0")), Strict(Raw("1e5"))]),
    # a bound at the end of the 64-bit range is read as none
    ({"type": "integer", "minimum": 0, "maximum": 9223372036854775807}, [1234567890123456, Strict(12345678901234567), -1]),
    ({"type": "integer", "minimum": -9223372036854775808, "maximum": 0}, [-1234567890123456, Strict(-12345678901234567), 1]),
    ({"type": "integer", "minimum": -9223372036854775807, "maximum": 9223372036854775806},
     [-9223372036854775807, 9223372036854775806, 12345678901234567, -9223372036854775808, 9223372036854775807]),
    # without "type": members or other members make an object, items an array
    ({"properties": {"a": {"type": "integer"}}}, [{"a": 1}, {}, Strict(5), Strict("x"), Strict([1])]),
    ({"additionalProperties": {"type": "integer"}}, [{"k": 1}, {"k": "v"}, Strict([1]), Strict(None)]),
    ({"additionalProperties": False}, [{}, {"k": 1}, Strict(1), Strict("x")]),
    ({"additionalProperties": True}, [{}, 1, "x", [1]]),
    ({"items": {"type": "integer"}}, [[1, 2], ["a"], Strict("x"), Strict({})]),
    ({"prefixItems": [{"type": "integer"}]}, [[1], Strict(1), Strict(None)]),
    ({"properties": {"a": {"type": "integer"}}, "items": {"type": "integer"}}, [{"a": 1}, Strict([1])]),
    # white space: after an opening bracket, ":" and ",", before a closing one and a declared member's ":"
    ({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "array"}}, "required": ["a"]},
     [Raw('{"a":1}'), Raw('{"a": 1}'), Raw('{ "a" : 1 }'), Raw('{\n  "a": 1,\n\t"b": [ 1, 2 ]\n}'),
      Raw('{"a":1\n\n' + " " * 20 + '}'), Strict(Raw(' {"a":1}')), Strict(Raw('{"a":1} ')),
      Strict(Raw('{"a":1\n\n\n}')), Strict(Raw('{"a":1\n' + " " * 21 + '}')), Strict(Raw('{"a":1  }')),
      Strict(Raw('{"a":1\t}')), Strict(Raw('{"a":1 ,"b":[]}')), Strict(Raw('{"a":1,"b":[1 ,2]}'))]),
    ({"type": "object", "additionalProperties": {"type": "integer"}}, [Raw('{ "k": 1 }'), Strict(Raw('{"k" :1}'))]),
    ({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": {"type": "integer"}},
     [Raw('{"a" : 1, "k": 2}'), Strict(Raw('{"a":1,"k" :2}'))]),
    ({"prefixItems": [{"type": "integer"}]}, [[1], Strict([1, "x"])]),
    ({"type": "object", "additionalProperties": {"type": "integer"}, "minProperties": 1},
     [{"k": 1}, Lenient({})]),
    ({"maxLength": 2}, ["ab", "abc", Strict(5)]),
    ({"type": "string", "format": "date", "maxLength": 3}, [Lenient("2020-01-01"), 5]),
    ({"type": "string", "pattern": "^a|b$"}, ["a", "b", "x", Strict("axx"), Strict("xxb")]),
    ({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
      "allOf": [{"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}]},
     [{"a": 1}, {"b": 1}, Lenient({})]),
    # "required" of an anyOf alternative: read in a plain anyOf, not inside an allOf merge
    ({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}, {"type": "null"}]},
     [{"a": 1}, None, {}]),
    ({"allOf": [{"type": "object", "properties": {"x": {"type": "integer"}}},
                {"anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]},
                           {"properties": {"b": {"type": "integer"}}, "required": ["b"]}]}]},
     [{"x": 1, "a": 1}, {"x": 1, "b": 2}, {"x": "s", "a": 1}, Lenient({"x": 1}), Strict({"a": 1})]),
    ({"allOf": [{"properties": {"x": {}}}, {"anyOf": [{"properties": {"a": {}}, "required": ["a"]},
                                                      {"properties": {"b": {}}, "required": ["b"]}]}]},
     [{"x": 1, "a": 2}, Lenient({"x": 1})]),
    ({"allOf": [{"type": "object", "properties": {"a": {"type": "integer"}}}, {"required": ["a"]}]},
     [{"a": 1}, {}, Strict({"a": 1, "z": 2})]),
]


def main():
    out = []
    for schema, values in CASES:
        validator = jsonschema.validators.validator_for(schema, default=jsonschema.Draft202012Validator)(schema)
        rows = []
        for v in values:
            value = v.value if isinstance(v, (Lenient, Strict)) else v
            text = value.text if isinstance(value, Raw) else json.dumps(value, separators=(",", ":"), ensure_ascii=False)
            valid = validator.is_valid(json.loads(text))
            if isinstance(v, Lenient) and valid:
                sys.exit("a lenient value must be invalid: %s against %s" % (json.dumps(value), json.dumps(schema)))
            if isinstance(v, Strict) and not valid:
                sys.exit("a strict value must be valid: %s against %s" % (json.dumps(value), json.dumps(schema)))
            takes = not valid if isinstance(v, (Lenient, Strict)) else valid
            rows.append({"text": text, "takes": takes})
        out.append({"schema": schema, "values": rows})
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
