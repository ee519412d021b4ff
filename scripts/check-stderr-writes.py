#!/usr/bin/env python3
"""Finds writes to standard error outside the platform layer that pass by
its writer (ovra_plat_log_printf, ovra_plat_log_write, ovra_plat_write_all).

The writer waits while a non-blocking (no-wait) standard error is full, holds
the standard-streams lock and SIGPIPE for the whole line, and writes a line
in one call; a stdio or iostream write to stderr drops or tears its line on
such a stream. The check scans the sources that check-outside-names.py scans
and the library's benchmarks (test files aside), and knows no exceptions: a
diagnostic goes through the layer.

  check-stderr-writes.py [ROOT]   check the tree at ROOT (default: this clone)
  check-stderr-writes.py --self-test
"""
import importlib.util
import os
import re
import sys
import tempfile

_spec = importlib.util.spec_from_file_location(
    "outside_names", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-outside-names.py"))
names = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(names)
# The library's own benchmarks too, which take no outside names.
names.SCAN = names.SCAN + ["murel/bench"]

# The C library's stream writers; a call writes to standard error when one
# of its arguments is stderr.
WRITERS = ["fprintf", "vfprintf", "fwprintf", "vfwprintf", "fprintf_s", "vfprintf_s", "fputs", "fputws", "fputc",
           "fputwc", "putc", "putwc", "fwrite", "perror", "_fputts", "_ftprintf", "vdprintf", "dprintf"]
# The system calls' writers, and standard error's descriptor or handle as
# their first argument (a handle handed to a child process is no write).
SYSTEM_WRITERS = ["write", "_write", "WriteFile", "WriteConsoleA", "WriteConsoleW", "WriteConsole"]
STANDARD_ERROR = r"(?:::\s*)?(?:STDERR_FILENO|2|(?:::\s*)?GetStdHandle\s*\(\s*STD_ERROR_HANDLE\s*\))"
# The iostream objects on standard error (a call of clog is the complex logarithm).
IOSTREAMS = r"(?<![\w:.>])(?:std\s*::\s*)?(w?cerr|w?clog)\b(?!\s*\()"


def top_level_args(code, start):
    """The arguments of the call whose name begins at `start`, split at its
    top-level commas."""
    open_at = code.find("(", start)
    end, _ = names.call_end(code, start)
    args, depth, begin = [], 0, open_at + 1
    for j in range(open_at + 1, end - 1):
        c = code[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(code[begin:j].strip())
            begin = j + 1
    args.append(code[begin:end - 1].strip())
    return args, end


def findings(text):
    """(line, call text) of every write to standard error in one source."""
    code = names.blank_code(text)
    found = {}

    def add(at, end):
        found[at] = (code.count("\n", 0, at) + 1, " ".join(text[at:end].split()))

    for m in re.finditer(r"\b(%s)\s*\(" % "|".join(WRITERS), code):
        kind, start = names.call_kind(code, m.start())
        if kind != "call":
            continue
        args, end = top_level_args(code, start)
        if m.group(1) == "perror" or any(re.fullmatch(r"(?:::\s*)?stderr", a) for a in args):
            add(start, end)
    for m in re.finditer(r"\b(%s)\s*\(" % "|".join(SYSTEM_WRITERS), code):
        kind, start = names.call_kind(code, m.start())
        if kind != "call":
            continue
        args, end = top_level_args(code, start)
        if re.fullmatch(STANDARD_ERROR, args[0]):
            add(start, end)
    for m in re.finditer(IOSTREAMS, code):
        add(m.start(), m.end())
    return sorted(found.values())


def check(root):
    problems = []
    for rel in names.sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, call in findings(text):
            problems.append("%s:%d: %s writes to standard error past the platform layer's writer" % (rel, line, call))
    return problems


# Self-test rows: a source text and the writes the check must find in it.
# Rows that find nothing are uses the check must leave alone.
SELF_TEST_ROWS = [
    ("fprintf", 'fprintf(stderr, "planted %d\\n", n);', ['fprintf(stderr, "planted %d\\n", n)']),
    ("std::fprintf", 'std::fprintf(stderr, "x");', ['std::fprintf(stderr, "x")']),
    ("global fprintf", 'void f() { ::fprintf(stderr, "x"); }', ['::fprintf(stderr, "x")']),
    ("on two lines", 'fprintf(\n    stderr,\n    "x");', ['fprintf( stderr, "x")']),
    ("vfprintf", "vfprintf(stderr, fmt, args);", ["vfprintf(stderr, fmt, args)"]),
    ("fputs", 'if (bad) fputs("x\\n", stderr);', ['fputs("x\\n", stderr)']),
    ("fputc and putc", "fputc('x', stderr);\nputc(c, stderr);", ["fputc('x', stderr)", "putc(c, stderr)"]),
    ("fwrite", "fwrite(buf, 1, n, stderr);", ["fwrite(buf, 1, n, stderr)"]),
    ("perror", 'perror("open");', ['perror("open")']),
    ("an iostream", 'std::cerr << "x" << std::endl;\nstd::clog << 1;\ncerr << 2;', ["std::cerr", "std::clog", "cerr"]),
    ("the descriptor", 'write(STDERR_FILENO, "x", 1);\n::write(2, p, n);\n'
     "WriteFile(GetStdHandle(STD_ERROR_HANDLE), p, n, &done, nullptr);",
     ['write(STDERR_FILENO, "x", 1)', "::write(2, p, n)",
      "WriteFile(GetStdHandle(STD_ERROR_HANDLE), p, n, &done, nullptr)"]),
    ("in a macro", '#define SAY(...) fprintf(stderr, __VA_ARGS__)', ["fprintf(stderr, __VA_ARGS__)"]),
    # Uses the check leaves alone.
    ("comments and strings", '// fprintf(stderr, "x")\n/* std::cerr << 1; */\nconst char* s = "fputs(t, stderr)";', []),
    ("other streams", 'fprintf(stdout, "usage\\n");\nfprintf(out, "x");\nfputs(text, f);\nfwrite(b, 1, n, stdout);',
     []),
    ("not a write", "fflush(stderr);\nif (out == stderr) {}\nbool t = ovra_plat_is_terminal(stderr);\n"
     "FILE* out = stderr;\nvoid say(FILE* out = stderr);", []),
    ("the writer", 'ovra_plat_log_printf("x %d\\n", n);\novra_plat_write_all(stderr, p, n);', []),
    ("members and others", 'log.fprintf(stderr, "x");\nmine::fputs(t, stderr);\nstd::complex<double> z = clog(w);', []),
    ("other descriptors", "write(fd, p, n);\nsi.hStdError = GetStdHandle(STD_ERROR_HANDLE);\nfile.write(2, p);", []),
    ("declarations", "int fprintf(FILE* stream, const char* format, ...);", []),
]


def self_test():
    """The check over planted sources: each row finds exactly its writes, and
    over a planted tree the scanned folders are read and tests and the layer
    are not."""
    ok = names.rows_hold(SELF_TEST_ROWS, findings)
    with tempfile.TemporaryDirectory() as root:
        planted = {
            "murel/common/planted.cpp": 'void f() {\n    fprintf(stderr, "planted\\n");\n}\n',
            "workers/lm/planted.cpp": "void f() { std::cerr << 1; }\n",
            "murel/ovra/src/planted.cpp": 'void f() { fputs("x", stderr); }\n',
            "murel/bench/planted.cpp": 'void f() { perror("x"); }\n',
            names.LAYER + "/layer.cpp": 'void g() { fprintf(stderr, "in the layer\\n"); }\n',
            "murel/common/tests/test_x.cpp": 'void g() { fprintf(stderr, "a test\\n"); }\n',
        }
        names.plant(root, planted)
        problems = check(root)
        want = [
            "murel/common/planted.cpp:2: fprintf(stderr, \"planted\\n\") writes to standard error past the platform "
            "layer's writer",
            "workers/lm/planted.cpp:1: std::cerr writes to standard error past the platform layer's writer",
            "murel/ovra/src/planted.cpp:1: fputs(\"x\", stderr) writes to standard error past the platform layer's "
            "writer",
            "murel/bench/planted.cpp:1: perror(\"x\") writes to standard error past the platform layer's writer",
        ]
        ok = names.problems_hold(problems, want) and ok
    print("self-test: %s" % ("ok" if ok else "FAILED"))
    return 0 if ok else 1


def main():
    return names.run_command(__doc__, self_test, check,
                             "%d write(s): send them through ovra_plat_log_printf or ovra_plat_log_write "
                             "(ovra-platform.h)",
                             "no write to standard error passes the platform layer's writer")

if __name__ == "__main__":
    sys.exit(main())
