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

# Library and program sources, and the programs and helpers built beside
# them (benchmarks, fuzz targets, test support); test files are not scanned.
SCAN = ["murel/ovra/src", "murel/ovra/include", "murel/ovra/bench", "murel/ovra/fuzz", "murel/ovra/tests/support",
        "murel/src", "murel/include", "murel/fuzz", "murel/tests/support", "murel/common", "workers"]
SKIP_DIRS = {"tests"}
LAYER = "murel/ovra/src/platform"
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
ALLOW = "scripts/outside-names.allow"

# Plain calls of the C library, POSIX and the narrow (or short-name wide)
# Windows calls on names.
CALLS = [
    # environment
    "getenv", "secure_getenv", "_wgetenv", "_dupenv_s", "_wdupenv_s", "setenv", "unsetenv", "putenv", "_putenv",
    "_putenv_s",
    # opening files
    "fopen", "fopen64", "freopen", "_wfopen", "_wfreopen", "fopen_s", "_wfopen_s", "_fsopen", "_wfsopen",
    "open", "open64", "openat", "creat", "_open", "_wopen", "_sopen", "_sopen_s", "_wsopen", "_wsopen_s",
    # asking and changing the file system
    "remove", "_wremove", "rename", "renameat", "_wrename", "unlink", "unlinkat", "_unlink", "_wunlink",
    "stat", "stat64", "lstat", "lstat64", "fstatat", "fstatat64", "statvfs", "statfs", "access", "faccessat",
    "_access", "_waccess", "_stat64", "_wstat", "_wstat64", "truncate", "truncate64", "chmod", "_chmod", "_wchmod",
    "chown", "lchown", "utime", "utimes", "utimensat", "_utime", "_wutime", "link", "linkat", "symlink", "symlinkat",
    "readlink", "readlinkat", "mkfifo", "mknod", "pathconf",
    # folders and temporary names
    "opendir", "scandir", "nftw", "ftw", "glob", "mkdir", "mkdirat", "_mkdir", "_wmkdir", "rmdir", "_rmdir",
    "_wrmdir", "chdir", "_chdir", "_wchdir", "chroot", "getcwd", "_getcwd", "_wgetcwd", "realpath", "_fullpath",
    "_wfullpath", "tmpnam", "tempnam", "mkstemp", "mkdtemp",
    # libraries and programs
    "dlopen", "popen", "_popen", "_wpopen", "system", "_wsystem", "execv", "execve", "execvp", "execl", "execle",
    "execlp", "posix_spawn", "posix_spawnp", "_spawnv", "_spawnvp", "_wspawnv",
    # narrow Windows calls
    "CreateFileA", "LoadLibraryA", "LoadLibraryExA", "GetFileAttributesA", "GetFileAttributesExA",
    "FindFirstFileA", "FindFirstFileExA", "DeleteFileA", "MoveFileA", "MoveFileExA", "CopyFileA",
    "CreateDirectoryA", "RemoveDirectoryA", "GetEnvironmentVariableA", "SetEnvironmentVariableA",
    "GetFullPathNameA", "GetModuleFileNameA", "GetCurrentDirectoryA", "SetCurrentDirectoryA", "GetTempPathA",
    "CreateProcessA", "ShellExecuteA",
]
# Operations of std::filesystem that ask or change the file system.
FS_CALLS = [
    "exists", "status", "symlink_status", "is_directory", "is_regular_file", "is_symlink", "is_other",
    "is_block_file", "is_character_file", "is_fifo", "is_socket", "is_empty", "file_size", "last_write_time",
    "weakly_canonical", "canonical", "absolute", "relative", "proximate", "directory_iterator",
    "recursive_directory_iterator", "create_directory", "create_directories", "create_symlink",
    "create_directory_symlink", "create_hard_link", "copy", "copy_file", "copy_symlink", "remove", "remove_all",
    "rename", "resize_file", "permissions", "read_symlink", "equivalent", "space", "hard_link_count",
    "temp_directory_path", "current_path", "directory_entry",
]
# Members of a directory entry that ask the file system.
ENTRY_CALLS = [
    "exists", "status", "symlink_status", "is_directory", "is_regular_file", "is_symlink", "is_other",
    "is_block_file", "is_character_file", "is_fifo", "is_socket", "file_size", "last_write_time", "hard_link_count",
    "refresh",
]
# File streams open by name.
STREAMS = ["ifstream", "ofstream", "fstream", "basic_ifstream", "basic_ofstream", "basic_fstream", "filebuf"]
# Words that may stand before an expression: a name after them is called,
# not declared, and "return ::f()" is the global f.
EXPR_WORDS = {"return", "else", "do", "case", "throw", "co_return", "co_yield", "co_await", "and", "or", "not",
              "sizeof", "new", "delete"}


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


def call_kind(code, start):
    """How the name at `start` is used: ("call", where the call text begins),
    or ("member", start), ("other", start) for a member call, a function of
    another namespace or class, or a declaration."""
    lo = max(0, start - 256)  # enough of what stands before the name
    head = code[lo:start]
    qualified = re.search(r"(\w*)[ \t]*::[ \t]*$", head)
    if qualified:
        word = qualified.group(1)
        if word == "std":
            return "call", lo + qualified.start(1)
        if word == "" or word in EXPR_WORDS:
            return "call", lo + head.rfind("::")
        return "other", start  # another namespace's or a class's function
    if re.search(r"(\.|->)\s*$", head):
        return "member", start
    before = re.search(r"(\w+)\s*(?:\*+|(?<!&)&)?\s*$", head)
    if before and before.group(1) not in EXPR_WORDS:
        return "other", start  # a declaration: a type stands before the name
    # Inside a class's members, name lookup finds the class's own function of
    # that name before the C library's.
    name = name_at(code, start)
    own = re.search(r"\w\s*::\s*%s\s*\(" % name, code) or declared(code, name, 0, len(code))
    owner = enclosing_class(code, start) if own else None
    if owner and re.search(r"\b%s\s*::\s*%s\s*\(" % (re.escape(owner[0]), name), code):
        return "member", start  # defined as the class's own
    if owner and owner[1] is not None and declared(code, name, owner[2], owner[1]):
        return "member", start  # declared in the class body around the call
    return "call", start


def declared(code, name, lo, hi):
    """Whether a function `name` is declared (a type before it) between lo and hi."""
    for m in re.finditer(r"(\w+)\s*\b%s\s*\(" % re.escape(name), code[lo:hi]):
        before = code[max(0, lo + m.start() - 16):lo + m.start()].rstrip()
        if m.group(1) not in EXPR_WORDS and not before.endswith(("::", ".", "->")):
            return True
    return False


def name_at(code, start):
    return re.match(r"\w+", code[start:]).group(0)


def enclosing_class(code, at):
    """(class name, end of its body or None, start of its body) of the member
    function or class body that holds `at`, or None."""
    stack = []
    header_from = 0
    for j in range(at):
        c = code[j]
        if c == "{":
            stack.append((j, code[header_from:j]))
            header_from = j + 1
        elif c == "}":
            if stack:
                stack.pop()
            header_from = j + 1
        elif c == ";":
            header_from = j + 1
    for open_at, header in reversed(stack):
        header = " ".join(header.split())
        body = re.match(r"(?:template\s*<[^{]*>\s*)?(?:class|struct)\s+(\w+)[^(]*$", header)
        if body:
            return body.group(1), closing(code, open_at), open_at
        if re.match(r"(if|for|while|switch|return|catch|do|else)\b", header) or header.startswith("["):
            continue
        defined = re.match(r"[\w\s:<>,*&]*?\b(\w+)\s*::\s*~?\w+\s*\(", header)
        if defined:
            return defined.group(1), None, open_at
    return None


def fs_names(code):
    """The prefixes that name std::filesystem in a source, and the names of
    its operations that the source may call without one (after a using
    directive or declaration)."""
    aliases = set(re.findall(r"namespace\s+(\w+)\s*=\s*(?:::\s*)?std\s*::\s*filesystem\s*;", code))
    prefixes = ["std::filesystem", "filesystem"] + sorted(aliases)
    space = r"(?:(?:::\s*)?std\s*::\s*filesystem|%s)" % "|".join(
        [r"(?<![\w:])filesystem"] + [r"(?<![\w:])" + re.escape(a) for a in sorted(aliases)])
    unprefixed = set()
    if re.search(r"\busing\s+namespace\s+%s\s*;" % space, code):
        unprefixed = set(FS_CALLS)
    for name in re.findall(r"\busing\s+%s\s*::\s*(\w+)\s*;" % space, code):
        if name in FS_CALLS:
            unprefixed.add(name)
    return prefixes, unprefixed


def findings(text):
    """(line, call text) of every call of the kinds above in one source."""
    code = blank_code(text)
    found = {}

    def add(at, end, suffix=""):
        line = code.count("\n", 0, at) + 1
        # The literal arguments are part of the call's name in the list.
        found[at] = (line, " ".join(text[at:end].split()) + suffix)

    for m in re.finditer(r"\b(%s)\s*\(" % "|".join(CALLS), code):
        kind, start = call_kind(code, m.start())
        if kind != "call":
            continue
        end, commas = call_end(code, start)
        if m.group(1) == "remove" and commas >= 2:
            continue  # the algorithm over a range
        add(start, end)

    prefixes, unprefixed = fs_names(code)
    fs_re = r"(?<![\w:])(%s)\s*::\s*(%s)\b" % ("|".join(re.escape(p) for p in prefixes), "|".join(FS_CALLS))
    for m in re.finditer(fs_re, code):
        if re.search(r"\busing\s+$", code[max(0, m.start() - 16):m.start()]):
            continue  # a using declaration; its calls are found below
        rest = code[m.end():]
        if m.group(2) == "directory_entry":
            # Made from a name it asks the file system; the bare type does not.
            made = re.match(r"\s*(\w+\s*)?[({]", rest)
            if made:
                add(m.start(), closing(code, m.end() + made.end() - 1) + 1)
            continue
        called = rest.lstrip().startswith("(")
        add(m.start(), call_end(code, m.start())[0] if called else m.end())

    # After a using directive or declaration, unprefixed; and in any source
    # that names std::filesystem, a directory entry's members.
    if unprefixed:
        for m in re.finditer(r"\b(%s)\s*\(" % "|".join(sorted(unprefixed)), code):
            kind, start = call_kind(code, m.start())
            # Qualified names are another namespace's (std::copy is the algorithm).
            if kind == "call" and start == m.start() and start not in found:
                add(start, call_end(code, start)[0])
    if re.search(r"\bfilesystem\b", code) or re.search(r"#\s*include\s*<filesystem>", text):
        for m in re.finditer(r"(?:\.|->)\s*(%s)\s*\(" % "|".join(ENTRY_CALLS), code):
            # The call text starts at the object: a name, or a name and its
            # call's or index's brackets (directory_entry(p).exists()).
            at = m.start()
            while at > 0 and code[at - 1].isspace():
                at -= 1
            if at > 0 and code[at - 1] in ")]":
                at = opening(code, at - 1)
            name = re.search(r"[\w:]*\w\s*$", code[max(0, at - 128):at])
            at -= len(name.group(0)) if name else 0
            add(at, call_end(code, m.start(1))[0])

    for m in re.finditer(r"(?<![\w:.>])(?:std\s*::\s*)?(%s)\b" % "|".join(STREAMS), code):
        add(m.start(), m.end(), " ...")
    return sorted(found.values())


def closing(code, open_at):
    """The position of the bracket that closes the one at `open_at`."""
    depth = 0
    for j in range(open_at, len(code)):
        if code[j] in "([{":
            depth += 1
        elif code[j] in ")]}":
            depth -= 1
            if depth == 0:
                return j
    return len(code) - 1


def opening(code, close):
    """The position of the bracket that the one at `close` closes."""
    depth = 0
    for j in range(close, -1, -1):
        if code[j] in ")]}":
            depth += 1
        elif code[j] in "([{":
            depth -= 1
            if depth == 0:
                return j
    return close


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
    """{(file, call text): [reason, ...]} from "file | call | reason" lines;
    each line stands for one call, so a file that makes the same call twice
    names it twice."""
    allow = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            # The call may hold " | " itself (flags): the file comes first, the reason last.
            parts = line.split(" | ", 1)
            parts = [parts[0]] + parts[1].rsplit(" | ", 1) if len(parts) == 2 else parts
            parts = [p.strip() for p in parts]
            if len(parts) != 3 or not all(parts):
                raise SystemExit("%s:%d: want \"file | call | reason\"" % (path, number))
            allow.setdefault((parts[0], key(parts[1])), []).append(parts[2])
    return allow


def check(root, allow_path):
    """The messages of every finding past what the allow list names and of
    every allow entry that matches no call."""
    allow = read_allow(allow_path)
    used = {}
    problems = []
    for rel in sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, call in findings(text):
            entry = (rel, key(call))
            allowed = len(allow.get(entry, []))
            used[entry] = used.get(entry, 0) + 1
            if used[entry] > allowed:
                more = " (the allow list names %d such call%s here)" % (allowed, "" if allowed == 1 else "s") \
                    if allowed else ""
                problems.append("%s:%d: %s takes an outside name past the platform layer%s" % (rel, line, call, more))
    for entry in sorted(allow):
        for _ in range(len(allow[entry]) - used.get(entry, 0)):
            problems.append("%s: allow entry \"%s | %s\" matches no call" % (allow_path, entry[0], entry[1]))
    return problems


# Self-test rows: a source text and the calls the check must find in it.
# Rows that find nothing are names the check must leave alone.
SELF_TEST_ROWS = [
    ("narrow getenv", 'const char* v = getenv("PLANTED");', ['getenv("PLANTED")']),
    ("std::fopen", 'FILE* a = std::fopen(p, "rb");', ['std::fopen(p, "rb")']),
    ("global after return", 'const char* f() { return ::getenv("X"); }', ['::getenv("X")']),
    ("global fopen after return", 'FILE* f(const char* path) { return ::fopen(path, "rb"); }',
     ['::fopen(path, "rb")']),
    ("global remove", "void f(const char* p) { ::remove(p); }", ["::remove(p)"]),
    ("after else", "void f(const char* p) { if (keep) ; else unlink(p); }", ["unlink(p)"]),
    ("after &&", "bool f(const char* n) { return !set && getenv(n) != nullptr; }", ["getenv(n)"]),
    ("open", "int fd = open(path, O_RDONLY);", ["open(path, O_RDONLY)"]),
    ("dlopen", "void* h = dlopen(name, RTLD_NOW);", ["dlopen(name, RTLD_NOW)"]),
    ("readlink", "ssize_t n = readlink(p, buf, sizeof buf);", ["readlink(p, buf, sizeof buf)"]),
    ("symlink", "int r = symlink(target, link);", ["symlink(target, link)"]),
    ("chdir", "if (chdir(dir) != 0) return;", ["chdir(dir)"]),
    ("truncate", "truncate(path, 0);", ["truncate(path, 0)"]),
    ("fstatat", "fstatat(dirfd, name, &st, 0);", ["fstatat(dirfd, name, &st, 0)"]),
    ("popen", 'FILE* p = popen(cmd, "r");', ['popen(cmd, "r")']),
    ("std::system", "int rc = std::system(cmd.c_str());", ["std::system(cmd.c_str())"]),
    ("an alias", "namespace fs = std::filesystem;\nbool e = fs::exists(fs::path(p));", ["fs::exists(fs::path(p))"]),
    ("the prefix", "auto w = std::filesystem::weakly_canonical(p, ec);", ["std::filesystem::weakly_canonical(p, ec)"]),
    ("using namespace", "using namespace std::filesystem;\nbool e = exists(p);\nauto n = file_size(p, ec);",
     ["exists(p)", "file_size(p, ec)"]),
    ("using namespace an alias", "namespace fs = std::filesystem;\nusing namespace fs;\nremove_all(p);",
     ["remove_all(p)"]),
    ("using one name", "using std::filesystem::is_directory;\nbool d = is_directory(p);", ["is_directory(p)"]),
    ("an entry's member", "bool e = std::filesystem::directory_entry(p).exists();",
     ["std::filesystem::directory_entry(p).exists()"]),
    ("a listed entry's member", "namespace fs = std::filesystem;\n"
     "for (const auto& e : fs::directory_iterator(d)) n += e.is_regular_file(ec);",
     ["fs::directory_iterator(d)", "e.is_regular_file(ec)"]),
    ("a made entry", "namespace fs = std::filesystem;\nfs::directory_entry e(p);", ["fs::directory_entry e(p)"]),
    ("a stream", "std::ifstream in(p);", ["std::ifstream ..."]),
    # Names the check leaves alone.
    ("comments and strings", '// getenv("IN_A_COMMENT") and std::fopen(name, "r")\n/* fs::exists(p) */\n'
     'const char* s = "getenv(\\"IN_A_STRING\\")";\nconst char* r = R"x(fopen("raw", "r"))x";\nint n = 1\'000;', []),
    ("members", "obj.remove(p);\nfile.open(path);\nf->open(p, 3);\nbool ok = loader.stat(p);", []),
    ("the remove algorithm", "v.erase(std::remove(v.begin(), v.end(), 3), v.end());", []),
    ("another namespace", "Other::rename(p, p);\nmine::open(p);", []),
    ("declarations", "bool open(const char* path);\nchar* mkdtemp(char* t);\nint unlink(int32_t s) const;", []),
    ("a class's own function", "struct reader {\n  bool open(const char* p);\n"
     "  bool again(const char* p) { return open(p); }\n};\n"
     "void cache::unlink(int s) {}\nvoid cache::touch(int s) { unlink(s); }", []),
    ("own names without the file system", "bool b = exists(src->type);\nint s = reply.status();\n"
     "auto p = space();\ncopy(u);", []),
    ("the algorithm beside a using", "using namespace std::filesystem;\nstd::copy(a.begin(), a.end(), out);", []),
    ("a bare entry type", "namespace fs = std::filesystem;\nvoid f(const fs::directory_entry& e);", []),
]


def rows_hold(rows, find):
    """Each (name, source, wanted calls) row: find(source) gives exactly its
    calls; a row that does not is printed."""
    ok = True
    for name, source, want in rows:
        got = [call for _, call in find(source)]
        if sorted(got) != sorted(want):
            print("self-test: %s: found %r, wanted %r" % (name, got, want))
            ok = False
    return ok


def plant(root, files):
    """Writes each relative path's text under root."""
    for rel, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)


def problems_hold(problems, want):
    """The problems found over a planted tree are the wanted ones; printed when not."""
    if sorted(problems) == sorted(want):
        return True
    print("self-test: problems %r\n           wanted %r" % (sorted(problems), sorted(want)))
    return False


def self_test():
    """The check over planted sources: each row finds exactly its calls, and
    over a planted tree every scanned folder is read, tests and the layer are
    not, an allowed call counts once, and a stale allow entry is reported."""
    ok = rows_hold(SELF_TEST_ROWS, findings)
    with tempfile.TemporaryDirectory() as root:
        planted = {
            "murel/common/planted.cpp": 'void f() { getenv("PLANTED"); getenv("PLANTED"); }\n',
            "murel/ovra/bench/bench.cpp": 'void f() { getenv("BENCH"); }\n',
            "murel/ovra/fuzz/fuzz.cpp": 'void f() { getenv("OVRA_FUZZ"); }\n',
            "murel/fuzz/fuzz.cpp": 'void f() { getenv("FUZZ"); }\n',
            "murel/tests/support/helper.h": 'void f() { getenv("SUPPORT"); }\n',
            "murel/src/flags.cpp": "void f() { open(p, O_RDONLY | O_DIRECT); }\n",
            LAYER + "/layer.cpp": 'void g() { getenv("SKIPPED"); }\n',
            "murel/common/tests/test_x.cpp": 'void g() { getenv("SKIPPED"); }\n',
        }
        plant(root, planted)
        allow = os.path.join(root, "allow")
        with open(allow, "w") as f:
            f.write('# a comment\nmurel/common/planted.cpp | getenv( "PLANTED" ) | a planted flag\n'
                    "murel/src/flags.cpp | open(p, O_RDONLY | O_DIRECT) | flags in the call\n"
                    'murel/common/gone.cpp | getenv("GONE") | stale\n')
        problems = check(root, allow)
        want = [
            'murel/common/planted.cpp:1: getenv("PLANTED") takes an outside name past the platform layer'
            " (the allow list names 1 such call here)",
            'murel/ovra/bench/bench.cpp:1: getenv("BENCH") takes an outside name past the platform layer',
            'murel/ovra/fuzz/fuzz.cpp:1: getenv("OVRA_FUZZ") takes an outside name past the platform layer',
            'murel/fuzz/fuzz.cpp:1: getenv("FUZZ") takes an outside name past the platform layer',
            'murel/tests/support/helper.h:1: getenv("SUPPORT") takes an outside name past the platform layer',
            '%s: allow entry "murel/common/gone.cpp | getenv("GONE")" matches no call' % allow,
        ]
        ok = problems_hold(problems, want) and ok
    print("self-test: %s" % ("ok" if ok else "FAILED"))
    return 0 if ok else 1


def run_command(doc, self_test, find, fix_hint, clean):
    """The command line both source checks share: --help, --self-test, or a
    ROOT whose problems find(root) lists, each printed, then fix_hint (given
    their count) or clean."""
    args = sys.argv[1:]
    if args in (["-h"], ["--help"]):
        print(doc.strip())
        return 0
    if args == ["--self-test"]:
        return self_test()
    # A mistyped option read as ROOT would check a tree with no sources and pass.
    bad = [a for a in args if a.startswith("-")] or args[1:]
    if bad:
        print("%s: unknown option or extra word %s (--help lists the options)" % (sys.argv[0], bad[0]), file=sys.stderr)
        return 2
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if not os.path.isdir(root):
        print("%s: %s is no folder" % (sys.argv[0], root), file=sys.stderr)
        return 2
    problems = find(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(fix_hint % len(problems))
        return 1
    print(clean)
    return 0


def main():
    return run_command(__doc__, self_test, lambda root: check(root, os.path.join(root, ALLOW)),
                       "%%d call(s): route them through ovra-platform.h, or add \"file | call | reason\" to %s" % ALLOW,
                       "no outside name passes the platform layer")

if __name__ == "__main__":
    sys.exit(main())
