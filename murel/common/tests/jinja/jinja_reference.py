#!/usr/bin/env python3
"""Renders every case of a template corpus with Python's jinja2 and prints the
results as JSON: one {"name", "output"} or {"name", "error"} per case.

The environment matches the engine's whitespace rules: the first newline after
a block tag goes, blanks before a block tag on its own line go, and one
trailing newline of the template is dropped."""
import json
import sys

import jinja2


def raise_exception(msg):
    raise jinja2.TemplateError(msg)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        corpus = json.load(f)
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=False,
                             extensions=["jinja2.ext.loopcontrols"])
    env.globals["raise_exception"] = raise_exception
    out = []
    for case in corpus:
        try:
            text = env.from_string(case["template"]).render(**case.get("context", {}))
            out.append({"name": case["name"], "output": text})
        except Exception as e:  # every failure counts as one refusal
            out.append({"name": case["name"], "error": type(e).__name__})
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
