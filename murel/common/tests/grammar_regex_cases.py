#!/usr/bin/python3
"""Grammars and string-schema patterns with texts, each text marked by Python's
re.fullmatch against a regular expression of the same language, for
test_grammar_regex_table.cpp. Prints one JSON array:
[{"obnf" or "pattern": ..., "loads": bool, "texts": [{"text": ..., "match": bool}]}].

An "obnf" case is a grammar text given to the grammar engine, with "regex" its
language; a "pattern" case is a string schema's pattern, converted to a grammar
and run on the JSON string of each text (re reads "regex" in its place when
given). A case that does not load lists no texts.
"""
import json
import re
import sys

TEXTS_AB = ["", "a", "b", "ab", "aab", "aaab", "ba", "bb", "abb", "c", "ac"]
TEXTS_ABC = ["", "a", "c", "ab", "cd", "cc", "abcc", "bbc", "acbc", "bccc", "abc", "cab", "ca"]
TEXTS_LIST = ["", "1", "12,3", ",,", "1,a", "12,,3,", "a", "007,", ",1,2,3"]

TEXTS_LONG_AB = ["a" * 15, "a" * 15 + ".", "ab" * 12, "b" * 24 + " " + "a" * 20, "a" * 30 + "c", " " + "a" * 16,
                 "ab  ab", "ba " * 8]
TEXTS_LONG_WORDS = ["abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx.", "thirteenchars " * 3,
                    "twentyfourletterwordsxyz twentyfourletterwordsxyz", "a" * 15 + ".", "a" * 15 + ",",
                    "longwordsmadeofletters-and-numbers0123", "onlyletters but two  spaces", "caps Arenotwords",
                    "x" * 40, "trailingspace ", "digits 0123456789012"]

CASES = [
    # repetitions of groups that are empty only through other rules
    {"obnf": 'root ::= line*\nline ::= [^\\n]* "\\n"?', "regex": r"(?:[^\n]*\n?)*",
     "texts": ["", "a", "a\n", "a\nb", "\n\n", "ab\ncd\n"]},
    {"obnf": 'root ::= line* "."\nline ::= [a-c]* "\\n"?', "regex": r"(?:[a-c]*\n?)*\.",
     "texts": [".", "a.", "abc\nab.", "d.", "a\n\nb.", "\n.", "a\nd.", "a", "a.."]},
    {"obnf": 'root ::= ( [a]* )* "b"', "regex": r"(?:a*)*b", "texts": TEXTS_AB},
    {"obnf": 'root ::= ( [a]? )+ "b"', "regex": r"(?:a?)+b", "texts": TEXTS_AB},
    {"obnf": "root ::= ( ( [a] | [b]? )* [c] )*", "regex": r"(?:(?:a|b?)*c)*", "texts": TEXTS_ABC},
    {"obnf": 'root ::= ( [0-9]* ","? )*', "regex": r"(?:[0-9]*,?)*", "texts": TEXTS_LIST},
    {"obnf": 'root ::= x "!"\nx ::= n x | "y"\nn ::= m\nm ::= "" | "z"', "regex": r"z*y!",
     "texts": ["y!", "zy!", "zzzy!", "z!", "y", "yy!", "!", "zyz!"]},
    # a rule that reaches itself only after a character
    {"obnf": 'root ::= a\na ::= b a\nb ::= "z"', "regex": r"(?!)", "texts": ["", "z", "zz"]},
    # behind rules with an empty alternative of their own: refused
    {"obnf": 'root ::= ( | [a] )* "b"', "loads": False},
    {"obnf": 'root ::= a\na ::= b a | "y"\nb ::= "" | "z"', "loads": False},
    {"obnf": 'root ::= a\na ::= a "x" | "y"', "loads": False},
    # growing the stack on every turn behind rules empty only through others: refused
    {"obnf": 'root ::= b root "z" | "x"\nb ::= c\nc ::= "" | "y"', "loads": False},
    {"obnf": 'root ::= ( [a]* ) root "b" | "c"', "loads": False},
    {"obnf": 'root ::= s\ns ::= g s "q" | "y"\ng ::= ( [0-9]* ","? )', "loads": False},
    # string schemas
    {"pattern": "^([0-9]*,?)*$", "texts": TEXTS_LIST},
    {"pattern": "^(a*)*b$", "texts": TEXTS_AB},
    {"pattern": "^(a?)+b$", "texts": TEXTS_AB},
    {"pattern": "^((a|b?)*c)*$", "texts": TEXTS_ABC},
    {"pattern": "^([a-c]*-?)+x$", "texts": ["x", "a-x", "ab--cx", "-x", "a", "ax-", "dx"]},
    {"pattern": "^(a+)*b$", "texts": TEXTS_AB},
    # word lists with long words, each text also tried as one long piece
    # (the possessive runs give re the same language without its backtracking)
    {"obnf": 'root ::= ( [ab]+ " "? )*', "regex": r"(?:[ab]++ ?)*", "texts": TEXTS_LONG_AB},
    {"obnf": 'root ::= ( [a-z]+ " "? )*', "regex": r"(?:[a-z]++ ?)*", "texts": TEXTS_LONG_WORDS},
    {"obnf": 'root ::= ( [a-z0-9]+ [ -]? )*', "regex": r"(?:[a-z0-9]++[ -]?)*", "texts": TEXTS_LONG_WORDS},
    {"pattern": "^([a-z]+ ?)*$", "regex": r"(?:[a-z]++ ?)*", "texts": TEXTS_LONG_WORDS},
    {"pattern": "^([a-z0-9]+[ -]?)*$", "regex": r"(?:[a-z0-9]++[ -]?)*", "texts": TEXTS_LONG_WORDS},
    {"pattern": "^([a-z]+[ ,.]?)+$", "regex": r"(?:[a-z]++[ ,.]?)+", "texts": TEXTS_LONG_WORDS},
    # groups with an empty alternative, repeated: written over the rest of the group
    {"pattern": "^(|a)*b$", "texts": TEXTS_AB},
    {"pattern": "^(a|)+b$", "texts": TEXTS_AB},
    {"pattern": "^(a?b?|)*c$", "texts": TEXTS_ABC},
    {"pattern": "^((a|)(b|)|)+c$", "texts": TEXTS_ABC},
    {"pattern": "^(a{0})+b$", "texts": TEXTS_AB},
]


def main():
    out = []
    for case in CASES:
        loads = case.get("loads", True)
        row = {"loads": loads, "texts": []}
        if "obnf" in case:
            row["obnf"] = case["obnf"]
            regex = case.get("regex")
        else:
            row["pattern"] = case["pattern"]
            regex = case.get("regex", case["pattern"])
        for text in case.get("texts", []):
            if "pattern" in case and any(c in '"\\' or ord(c) < 0x20 for c in text):
                sys.exit("a text the JSON string would escape: %r" % text)
            row["texts"].append({"text": text, "match": re.fullmatch(regex, text) is not None})
        out.append(row)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
