#!/usr/bin/env python3
"""Finds calls outside the platform layer that take an outside name (an
environment value, a file or folder name) through the C or C++ library.

On Windows those calls see names in the code page only (a narrow main's
environment and argument copies, the narrow file calls) and no name past the
classic 260-character limit; the layer (ovra-platform.h) takes UTF-8 and
gives the system wide, long-path names. Every call the check finds must go
through the layer or stand in the allow list (scripts/outside-names.allow)
with the reason it is fine; an allow entry that matches no call fails too,
so the list says what the sources do.

  check-outside-names.py [ROOT]   check the tree at ROOT (default: this clone)
  check-outside-names.py --self-test
"""
import os
import re
import sys
import tempfile

# Library and program sources; tests and fuzz targets are not shipped.
SCAN = ["murel/ovra/src", "murel/ovra/include", "murel/src", "murel/include", "murel/common", "workers"]
SKIP_DIRS = {"tests", "fuzz"}
LAYER = "murel/ovra/src/platform"
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
ALLOW = "scripts/outside-names.allow"

# Plain calls of the C library (and the narrow Windows calls) on names.
CALLS = [
    "getenv", "secure_getenv", "_wgetenv", "_dupenv_s", "_wdupenv_s",
    "fopen", "freopen", "_wfopen", "_wfreopen", "fopen_s", "_fsopen",
    "remove", "rename", "stat", "lstat", "access", "_access", "_waccess", "_stat64", "_wstat",
    "opendir", "mkdir", "_mkdir", "_wmkdir", "rmdir", "realpath", "_fullpath", "tmpnam",
    "CreateFileA", "LoadLibraryA", "LoadLibraryExA", "GetFileAttributesA", "GetFileAttributesExA",
    "FindFirstFileA", "FindFirstFileExA", "DeleteFileA", "MoveFileA", "MoveFileExA", "CopyFileA",
    "CreateDirectoryA", "RemoveDirectoryA", "GetEnvironmentVariableA", "GetFullPathNameA",
]
# Operations of std::filesystem that ask or change the file system.
FS_CALLS = [
    "exists", "status", "symlink_status", "is_directory", "is_regular_file", "is_symlink", "is_other",
    "is_empty", "file_size", "last_write_time", "weakly_canonical", "canonical", "absolute", "relative",
    "proximate", "directory_iterator", "recursive_directory_iterator", "create_directory",
    "create_directories", "create_symlink", "create_directory_symlink", "create_hard_link", "copy",
    "copy_file", "copy_symlink", "remove", "remove_all", "rename", "resize_file", "permissions",
    "read_symlink", "equivalent", "space", "hard_link_count", "temp_directory_path", "current_path",
]
# File streams open by name.
STREAMS = ["ifstream", "ofstream", "fstream", "basic_ifstream", "basic_ofstream", "basic_fstream", "filebuf"]


def blank_code(text):
    """The text with comments, string and character literals and preprocessor
    include lines replaced by spaces (line breaks kept, so offsets match)."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    line_start = True
    while i < n:
        c = text[i]
        if line_start:
            m = re.match(r"[ \t]*#[ \t]*include\b[^\n]*", text[i:])
            if m:
                blank(i, i + m.end())
                i += m.end()
                continue
        line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == '"':
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i - 1:i + 20]) if i > 0 and text[i - 1] == "R" else None
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
            else:
                j = i + 1
                while j < n and text[j] != '"' and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                j = min(j + 1, n)
            blank(i, j)
            i = j
        elif c == "'":
            # A digit separator (1'000) is no literal; L'x', u8'x' are.
            word = re.search(r"(\w+)$", text[max(0, i - 8):i])
            if word and word.group(1) not in ("L", "u", "U", "u8"):
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            blank(i, j)
            i = j
        else:
            i += 1
    return "".join(out)


def call_end(code, start):
    """The end of the call at `start` (past its closing parenthesis) and the
    number of top-level commas in its arguments."""
    open_at = code.find("(", start)
    depth, commas, j = 0, 0, open_at
    while j < len(code):
        if code[j] in "([{":
            depth += 1
        elif code[j] in ")]}":
            depth -= 1
            if depth == 0:
                break
        elif code[j] == "," and depth == 1:
            commas += 1
        j += 1
    return j + 1, commas


def findings(text):
    """(line, call text) of every call of the kinds above in one source."""
    code = blank_code(text)
    found = []

    def add(at, end, suffix=""):
        line = code.count("\n", 0, at) + 1
        # The literal arguments are part of the call's name in the list.
        found.append((line, " ".join(text[at:end].split()) + suffix))

    for m in re.finditer(r"\b(%s)\s*\(" % "|".join(CALLS), code):
        start = m.start()
        head = code[:start]
        qualified = re.search(r"(\w*)[ \t]*::[ \t]*$", head)
        if qualified:
            if qualified.group(1) not in ("", "std"):
                continue  # a member or another namespace's function
            start = qualified.start(1) if qualified.group(1) else head.rfind("::")
        elif re.search(r"(\.|->)\s*$", head):
            continue  # a member call
        end, commas = call_end(code, start)
        if m.group(1) == "remove" and commas >= 2:
            continue  # the algorithm over a range
        add(start, end)

    aliases = set(re.findall(r"namespace\s+(\w+)\s*=\s*std\s*::\s*filesystem\s*;", code))
    prefixes = ["std::filesystem", "filesystem"] + sorted(aliases)
    fs_re = r"(?<![\w:])(%s)\s*::\s*(%s)\b" % ("|".join(re.escape(p) for p in prefixes), "|".join(FS_CALLS))
    for m in re.finditer(fs_re, code):
        called = code[m.end():].lstrip().startswith("(")
        add(m.start(), call_end(code, m.start())[0] if called else m.end())

    for m in re.finditer(r"(?<![\w:.>])(?:std\s*::\s*)?(%s)\b" % "|".join(STREAMS), code):
        add(m.start(), m.end(), " ...")
    return sorted(found)


def sources(root):
    for top in SCAN:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in SKIP_DIRS and not (rel_dir + "/" + d).startswith(LAYER))
            for f in sorted(filenames):
                if f.endswith(SUFFIXES):
                    yield rel_dir + "/" + f


def key(call):
    return re.sub(r"\s+", "", call)


def read_allow(path):
    """{(file, call text): reason} from "file | call | reason" lines."""
    allow = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ")]
            if len(parts) != 3 or not all(parts):
                raise SystemExit("%s:%d: want \"file | call | reason\"" % (path, number))
            allow[(parts[0], key(parts[1]))] = parts[2]
    return allow


def check(root, allow_path):
    """The messages of every finding outside the allow list and of every
    allow entry that matches nothing."""
    allow = read_allow(allow_path)
    used = set()
    problems = []
    for rel in sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, call in findings(text):
            if (rel, key(call)) in allow:
                used.add((rel, key(call)))
            else:
                problems.append("%s:%d: %s takes an outside name past the platform layer" % (rel, line, call))
    for entry in sorted(set(allow) - used):
        problems.append("%s: allow entry \"%s | %s\" matches no call" % (allow_path, entry[0], entry[1]))
    return problems


def self_test():
    """The check over a planted tree: the real calls are found, comments,
    strings, members and the remove algorithm are not, and a stale allow
    entry is reported."""
    planted = r'''#include <fstream>
namespace fs = std::filesystem;
// getenv("IN_A_COMMENT") and std::fopen(name, "r")
/* fs::exists(p) */
const char* s = "getenv(\"IN_A_STRING\")";
const char* r = R"x(fopen("raw", "r"))x";
int n = 1'000;
void f(const char* p) {
    const char* v = getenv("PLANTED");
    FILE* a = std::fopen(p, "rb");
    bool e = fs::exists(fs::path(p));
    std::ifstream in(p);
    obj.remove(p);
    v.erase(std::remove(v.begin(), v.end(), 3), v.end());
    Other::rename(p, p);
    ::remove(p);
    auto w = std::filesystem::weakly_canonical(p, ec);
}
'''
    want = [
        (9, 'getenv("PLANTED")'),
        (10, 'std::fopen(p, "rb")'),
        (11, "fs::exists(fs::path(p))"),
        (12, "std::ifstream ..."),
        (16, "::remove(p)"),
        (17, "std::filesystem::weakly_canonical(p, ec)"),
    ]
    got = findings(planted)
    ok = True
    if got != want:
        print("self-test: found %r\n           wanted %r" % (got, want))
        ok = False
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "murel/common"))
        os.makedirs(os.path.join(root, LAYER))
        os.makedirs(os.path.join(root, "murel/common/tests"))
        with open(os.path.join(root, "murel/common/planted.cpp"), "w") as f:
            f.write(planted)
        for skipped in (LAYER + "/layer.cpp", "murel/common/tests/test_x.cpp"):
            with open(os.path.join(root, skipped), "w") as f:
                f.write('void g() { getenv("SKIPPED"); }\n')
        allow = os.path.join(root, "allow")
        with open(allow, "w") as f:
            f.write('# a comment\nmurel/common/planted.cpp | getenv( "PLANTED" ) | a planted flag\n'
                    'murel/common/gone.cpp | getenv("GONE") | stale\n')
        problems = check(root, allow)
        if len(problems) != 6 or not any("GONE" in p and "matches no call" in p for p in problems) or \
                any("PLANTED" in p or "SKIPPED" in p for p in problems):
            print("self-test: problems %r" % problems)
            ok = False
    print("self-test: %s" % ("ok" if ok else "FAILED"))
    return 0 if ok else 1


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(root)
    problems = check(root, os.path.join(root, ALLOW))
    for p in problems:
        print(p)
    if problems:
        print("%d call(s): route them through ovra-platform.h, or add \"file | call | reason\" to %s" %
              (len(problems), ALLOW))
        return 1
    print("no outside name passes the platform layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
